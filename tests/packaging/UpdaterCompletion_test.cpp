// Tests of the Updater's bash completion: what it offers after each kind of word, read from the store on disk, and that its options are the program's own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/UsageOptions.h"

namespace {

namespace fs = std::filesystem;

class UpdaterCompletion : public testing::Test {
protected:
    // A home whose store holds two modules, the recovery image's directory and a stray
    // directory; a second store elsewhere for -i; a few files for -f.
    void SetUp() override
    {
        char pattern[] = "/tmp/updater-completion-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        const std::string store = home + "/.tessmark/updater";
        for (const char* directory : {"40F5849A", "2181F0EE", "DEADDEAD", "notes"}) {
            fs::create_directories(store + "/" + directory);
        }
        for (const char* file : {"1200.bird", "1210.bird", "old.bird.txt", ".settings"}) {
            write(store + "/40F5849A/" + file, "");
        }
        fs::create_directories(home + "/other/updater/D272031D");
        fs::create_directories(home + "/files/bundles");
        write(home + "/files/build.bird", "");
        write(home + "/files/build.txt", "");
    }
    void TearDown() override { fs::remove_all(home); }

    // What the completion offers when the last of the words is being completed, sorted: bash runs
    // the completion file alone, with HOME at the scratch home.
    std::vector<std::string> Complete(const std::vector<std::string>& words) const
    {
        std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home, "/bin/bash", "--norc", "--noprofile", "-c",
                                      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _Updater; "
                                      "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                      "bash", std::string(KESTRELON_SOURCE_DIR) + "/packaging/UpdaterCompletion.bash"};
        argv.insert(argv.end(), words.begin(), words.end());
        const ChildResult result = RunChild(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::vector<std::string> offered;
        for (const std::string& line : Lines(result.out)) {
            if (!line.empty()) {
                offered.push_back(line);
            }
        }
        std::sort(offered.begin(), offered.end());
        return offered;
    }

    std::string home;
};

TEST_F(UpdaterCompletion, OffersWhatFitsTheWordBefore)
{
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> offered;
    } cases[] = {
        {"a long option", {"Updater", "-O"}, {"-OVERRIDE"}},
        {"the long help", {"Updater", "-G", "--"}, {"--help"}},
        {"transports", {"Updater", "-t", ""}, {"RECOVER", "TCP", "USB"}},
        {"a transport begun", {"Updater", "-t", "T"}, {"TCP"}},
        // DEADDEAD holds the recovery image and "notes" is no serial number: neither is a module.
        {"the store's modules", {"Updater", "-d", ""}, {"2181F0EE", "40F5849A"}},
        {"a serial number begun in lower case", {"Updater", "-G", "-d", "40f"}, {"40F5849A"}},
        {"routers from the store", {"Updater", "-r", "2"}, {"2181F0EE"}},
        {"the store -i names", {"Updater", "-i", "{home}/other", "-d", ""}, {"D272031D"}},
        {"a store that is not there", {"Updater", "-i", "{home}/nowhere", "-d", ""}, {}},
        {"the module's stored builds", {"Updater", "-d", "40F5849A", "-b", ""}, {"1200", "1210"}},
        {"no builds without a module", {"Updater", "-b", ""}, {}},
        {"baud rates", {"Updater", "-o", "1"}, {"115200", "19200"}},
        {"the i.MX boot loader", {"Updater", "-N", "-s", "U"}, {"USB"}},
        {"BIRD files and directories", {"Updater", "-U", "-f", "{home}/files/b"},
         {"{home}/files/build.bird", "{home}/files/bundles"}},
        {"nothing for a URL", {"Updater", "-u", ""}, {}},
        {"an option after an option's argument", {"Updater", "-d", "40F5849A", "-G"}, {"-G"}},
    };
    const auto expand = [this](std::string text) {
        const size_t at = text.find("{home}");
        return at == std::string::npos ? text : text.replace(at, 6, home);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words;
        std::transform(c.words.begin(), c.words.end(), std::back_inserter(words), expand);
        std::vector<std::string> offered;
        std::transform(c.offered.begin(), c.offered.end(), std::back_inserter(offered), expand);
        EXPECT_EQ(Complete(words), offered);
    }
}

// Every option the full help names, and nothing else, so that a new option cannot be missed.
TEST_F(UpdaterCompletion, OffersExactlyTheOptionsOfTheFullHelp)
{
    const ChildResult help = RunChild({KESTRELON_UPDATER_BIN, "-X", "1", "-h"});
    ASSERT_EQ(help.status, 0) << help.err;
    const Options fromHelp = HelpOptions(help.err);
    ASSERT_TRUE(fromHelp.count("-OVERRIDE") && fromHelp.count("--help")) << help.err;
    const std::vector<std::string> offered = Complete({"Updater", ""});
    EXPECT_EQ(Options(offered.begin(), offered.end()), fromHelp);
}

} // namespace
