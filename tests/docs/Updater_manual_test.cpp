// The manual page against the binary: it documents exactly the options the full help text names.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"

namespace {

using Options = std::set<std::string>;

// Words such as -D, -OVERRIDE or --help standing alone in a text.
Options OptionWords(const std::string& text)
{
    static const std::regex word(R"((?:^|\s)(--?[A-Za-z]+)(?=\s|$))");
    Options found;
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

// The help text names an option at the start of an indented line, before the " - " that opens
// its description ("     -i <tessmark_directory>  - The ...", "    -H -h or --help for ...").
// Sample lines start at the margin and are not options of their own.
Options HelpOptions(const std::string& help)
{
    Options found;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, std::regex(R"(^\s+-)"))) {
            continue;
        }
        const Options named = OptionWords(line.substr(0, line.find(" - ")));
        found.insert(named.begin(), named.end());
    }
    return found;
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

TEST(UpdaterManual, ListsExactlyTheOptionsOfTheFullHelp)
{
    const ChildResult help = RunChild({KESTRELON_UPDATER_BIN, "-X", "1", "-h"});
    ASSERT_EQ(help.status, 0) << help.err;
    const Options fromHelp = HelpOptions(help.err);
    ASSERT_TRUE(fromHelp.count("-OVERRIDE") && fromHelp.count("--help") && fromHelp.count("-X")) << help.err;

    const std::string page = contents(std::string(KESTRELON_SOURCE_DIR) + "/docs/Updater.1");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(ManualOptions(page), fromHelp);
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

} // namespace
