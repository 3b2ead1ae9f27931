// The manual page and the README against the binary: the manual documents exactly the options the full help text names and those beyond it, its examples are command lines the Updater takes as they stand, and the README's JSON pipeline gives what it says.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Kestrelon2/unix/ksusb_driver.h"
#include "app/Parameters.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/UsageOptions.h"

namespace {

std::string Manual()
{
    return contents(std::string(KESTRELON_SOURCE_DIR) + "/docs/Updater.1");
}

// The manual names an option in the tag of a .TP paragraph (".B \-D", ".BI \-b " build"",
// ".BR \-h ", " \-H ", " \-\-help"), written with groff's \- for the hyphen.
Options ManualOptions(const std::string& page)
{
    Options found;
    std::istringstream lines(page);
    bool tag = false;
    for (std::string line; std::getline(lines, line);) {
        if (tag && std::regex_search(line, std::regex(R"(^\.B[IR]? \\-)"))) {
            std::string plain = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            plain = std::regex_replace(plain, std::regex(R"(")"), " ");
            const Options named = OptionWords(plain);
            found.insert(named.begin(), named.end());
        }
        tag = line == ".TP";
    }
    return found;
}

TEST(UpdaterManual, ListsExactlyTheOptionsOfTheFullHelpAndThoseBeyondIt)
{
    const ChildResult help = RunChild({KESTRELON_UPDATER_BIN, "-X", "1", "-h"});
    ASSERT_EQ(help.status, 0) << help.err;
    const Options fromHelp = HelpOptions(help.err);
    ASSERT_TRUE(fromHelp.count("-OVERRIDE") && fromHelp.count("--help") && fromHelp.count("-X")) << help.err;

    const std::string page = Manual();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(ManualOptions(page), AllOptions(help.err));
}

// The parsing above, on the shapes it must tell apart.
TEST(UpdaterManual, TellsOptionsFromTheirArgumentsAndDescriptions)
{
    EXPECT_EQ(HelpOptions("     -l 'log message'         - message to place in device history log\n"
                          "    -H -h or --help for full usage information.\n"
                          "-D -t USB                      Discover all the devices connected by USB.\n"
                          "                                given device, override with \"-b\" option.\n"),
              (Options{"-l", "-H", "-h", "--help"}));
    EXPECT_EQ(ManualOptions(".TP\n.BI \\-b \" build_number\"\nThe build, see\n.B \\-G\n"
                            ".TP\n.BR \\-h \", \" \\-H \", \" \\-\\-help\n.PP\n.B \\-U\n"),
              (Options{"-b", "-h", "-H", "--help"}));
}

// The words of a groff request's arguments: quoted ones may hold blanks. .B joins them with
// blanks, .BI and .BR without, alternating the fonts.
std::string RequestText(const std::string& line)
{
    const bool alternating = line.rfind(".B ", 0) != 0;
    std::string text;
    static const std::regex argument(R"re("([^"]*)"|(\S+))re");
    const std::string rest = line.substr(line.find(' ') + 1);
    for (std::sregex_iterator it(rest.begin(), rest.end(), argument), end; it != end; ++it) {
        if (!alternating && !text.empty()) {
            text += ' ';
        }
        text += (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    }
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The command lines of the EXAMPLES section, as words; the placeholder URL stands for a server,
// and a pipe with what follows it is the shell's.
std::vector<std::vector<std::string>> ExampleCommandLines(const std::string& page)
{
    std::vector<std::vector<std::string>> examples;
    const size_t from = page.find("\n.SH EXAMPLES\n");
    const size_t to = page.find("\n.SH ", from + 1);
    std::istringstream lines(page.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, std::regex(R"(^\.BI? "?Updater )"))) {
            continue;
        }
        std::istringstream words(RequestText(line));
        std::vector<std::string> example;
        for (std::string word; words >> word && word != "|";) {
            example.push_back(word == "URL" ? "http://updates.example.com/cgi/u" : word);
        }
        examples.push_back(example);
    }
    return examples;
}

// Each example is taken by the command-line parser without a word of complaint; one that asks the
// update server names it, since the default never answers; serial numbers, a list's each, are
// written as the tool shows them, in eight hexadecimal digits; and discovery, which lists every
// device whatever -d says, is not shown with -d.
TEST(UpdaterManual, ExamplesRunAsWritten)
{
    const std::vector<std::vector<std::string>> examples = ExampleCommandLines(Manual());
    ASSERT_GE(examples.size(), 9u);
    for (const std::vector<std::string>& example : examples) {
        std::string shown;
        std::vector<const char*> argv;
        for (const std::string& word : example) {
            shown += word + " ";
            argv.push_back(word.c_str());
        }
        SCOPED_TRACE(shown);
        Parameters params;
        ktest::RecordingDisplay display;
        EXPECT_EQ(_get_params(display, static_cast<int>(argv.size()), argv.data(), &params), 0);
        EXPECT_TRUE(display.lines.empty()) << testing::PrintToString(display.lines);
        if (params.commands.IsSet(COMMAND_GET_FIRMWARE | COMMAND_UPDATE | COMMAND_LIST_BUILDS | COMMAND_GET_JWT)) {
            EXPECT_NE(params.serverUrl, DEFAULT_SERVER_URL);
        }
        for (size_t i = 1; i + 1 < example.size(); ++i) {
            if (example[i] == "-d") {
                EXPECT_TRUE(std::regex_match(example[i + 1], std::regex("[0-9A-F]{8}(,[0-9A-F]{8})*")))
                    << example[i + 1];
            }
            if (example[i] == "-r") {
                EXPECT_TRUE(std::regex_match(example[i + 1], std::regex("[0-9A-F]{8}"))) << example[i + 1];
            }
        }
        if (params.commands.IsSet(COMMAND_DISCOVER)) {
            EXPECT_EQ(params.serialNumber, 0u);
        }
    }
}

// The README's JSON pipeline, run as it stands with the tool and jq against a server that refuses:
// the devices whose update failed, each with why.
TEST(UpdaterManual, TheReadmesJsonPipelineNamesTheFailedDevices)
{
    const std::string readme = contents(std::string(KESTRELON_SOURCE_DIR) + "/README.md");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(readme, found, std::regex(R"(\n +(Updater -u URL (.*) --json \| jq .*)\n)")));
    const std::string pipeline = found[1];
    char scratch[] = "/tmp/updater-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string command = std::regex_replace(
        pipeline, std::regex("^Updater -u URL"),
        std::string(KESTRELON_UPDATER_BIN) + " -i " + scratch + " -u http://127.0.0.1:1/cgi/u");
    const ChildResult run = RunChild({"/bin/sh", "-c", command});
    std::filesystem::remove_all(scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "40F5849A: Could not find valid build for this device.\n"
                       "2181F0EE: Could not find valid build for this device.\n")
        << pipeline;
}

// The manual and the README tell how to look for the modules with lsusb; the vendor id they give
// is the one the library matches modules by.
TEST(UpdaterManual, LooksForTheModulesByTheLibrarysVendorId)
{
    char lsusb[32];
    std::snprintf(lsusb, sizeof(lsusb), "lsusb -d %04x:", KESTRELON_USB_VENDOR_ID);
    EXPECT_NE(std::regex_replace(Manual(), std::regex(R"(\\-)"), "-").find(lsusb), std::string::npos);
    EXPECT_NE(contents(std::string(KESTRELON_SOURCE_DIR) + "/README.md").find(lsusb), std::string::npos);
}

} // namespace
