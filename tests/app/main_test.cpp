// End-to-end tests of the Updater's command line: exit status and exact output of the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "updater/HTTPRequest.h"

namespace {

namespace fs = std::filesystem;

const std::string kVersion = "Updater (Version: 2.11.5 Oct 13 2025)\n";
// Nothing listens on port 1 of the loopback interface, so every request there is refused at once.
const std::string kDeadServer = "http://127.0.0.1:1/cgi/u";
const std::string kLegal = "Copyright (c) 2025 Tessmark. All rights reserved.\n";
const std::string kHead =
    "\n"
    "Application Usage:\n"
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Kestrelon Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// The README shows the whole usage text, extended section included; it is the reference
// for what -h and -X 1 -h print.
std::string ExtendedUsage()
{
    std::ifstream readme(std::string(KESTRELON_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    const std::string open = "<!-- usage -->\n```\n";
    const size_t start = all.find(open);
    const size_t end = all.find("```\n<!-- /usage -->", start);
    if (start == std::string::npos || end == std::string::npos) {
        return "README.md has no usage section";
    }
    return all.substr(start + open.size(), end - start - open.size());
}

std::string FullUsage()
{
    std::string usage = ExtendedUsage();
    const size_t from = usage.find("  Extended Parameters:\n");
    const size_t to = usage.find(" Sample usage:\n");
    if (from != std::string::npos && to != std::string::npos) {
        usage.erase(from, to - from);
    }
    return usage;
}

class UpdaterCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/updater-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        std::ofstream(base + "/blocker") << "a file where the store should go";
    }
    void TearDown() override { fs::remove_all(base); }

    // Placeholders: {base} is this test's scratch directory, {bin} the binary's path, {dead} an
    // update-server URL on the loopback interface where nothing listens.
    std::string Expand(std::string text) const
    {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{base}", base},
                                         std::pair<std::string, std::string>{"{bin}", KESTRELON_UPDATER_BIN},
                                         std::pair<std::string, std::string>{"{dead}", kDeadServer}}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    }

    ChildResult Run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{KESTRELON_UPDATER_BIN};
        for (const std::string& arg : args) {
            argv.push_back(Expand(arg));
        }
        return RunChild(argv);
    }

    std::string base;
};

struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST_F(UpdaterCommandLine, ExitStatusAndOutput)
{
    const std::string full = FullUsage();
    const std::string extended = ExtendedUsage();
    const std::string get1 = kVersion + "Retrieving firmware for device with serial number 00000001\n";
    const std::string downloadFails = "Server request failed for {dead}\n";
    const std::string latest = "No build specified\nUsing Latest build\n";

    const std::vector<CliCase> cases = {
        {"no arguments", {}, 0, kVersion + kLegal, kHead},
        {"help", {"-h"}, 0, kVersion + kLegal, full},
        {"long help", {"--help"}, 0, kVersion + kLegal, full},
        {"mask before help adds the extended block", {"-X", "1", "-h"}, 0, kVersion + kLegal, extended},
        {"help stops parsing", {"-h", "-X", "1"}, 0, kVersion + kLegal, full},
        {"a failure before help still shows, then help",
         {"-t", "FOO", "-h"},
         0,
         kVersion + kLegal,
         "Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER\n" + full},
        {"zero serial number", {"-D", "-d", "0"}, 1, kVersion + kLegal,
         "Invalid serial number obtained from argument [0]\n" + kHead},
        {"prefix dropped once", {"-D", "-d", "0x0x1"}, 1, kVersion + kLegal,
         "Invalid serial number obtained from argument [0x1]\n" + kHead},
        {"every bad option reported", {"-d", "0", "-t", "x", "-Y"}, 1, kVersion + kLegal,
         "Invalid serial number obtained from argument [0]\nInvalid transport type:[x]\n"
         "Must be one of the following: USB, TCPIP, RECOVER\nUnhandled command: [-Y]\n" +
             kHead},
        {"serial with prefix", {"-i", "{base}", "-G", "-d", "0x40F5849A", "-u", "{dead}"}, 1,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n" + latest, downloadFails},
        {"serial without prefix", {"-i", "{base}", "-G", "-d", "40F5849A", "-u", "{dead}"}, 1,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n" + latest, downloadFails},
        {"serial joined with equals", {"-i", "{base}", "-G", "-d=40F5849A", "-u", "{dead}"}, 1,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n" + latest, downloadFails},
        {"nine digits saturate", {"-i", "{base}", "-G", "-d", "123456789", "-u", "{dead}"}, 1,
         kVersion + "Retrieving firmware for device with serial number FFFFFFFF\n" + latest, downloadFails},
        {"-d without argument is dropped", {"-i", "{base}", "-G", "-d"}, 1, kVersion,
         "-G must specify a specific device via -d\n--help for usage information\n"},
        {"non-numeric build reads 0", {"-i", "{base}", "-G", "-d", "1", "-b", "abc", "-u", "{dead}"}, 1,
         get1 + "Retrieving firmware build 0\n", downloadFails},
        {"option without action", {"-Y"}, 1, kVersion + kLegal, "Unhandled command: [-Y]\n" + kHead},
        {"unknown option ignored", {"-Q"}, 0, kVersion + kLegal, kHead},
        {"discover wins over update", {"-i", "{base}", "-U", "-D", "-d", "1"}, 0,
         kVersion + "Searching for Kestrelon devices\nDiscovered Devices: (USB)\n    No devices found.\n", ""},
        {"discover over TCP", {"-i", "{base}", "-D", "-t", "TCPIP"}, 0,
         kVersion + "Searching for Kestrelon devices\nDiscovered Devices: (TCPIP)\n    No devices found.\n", ""},
        {"discover behind a router", {"-i", "{base}", "-D", "-r", "D272031D"}, 0,
         kVersion + "Searching for Kestrelon Network devices connected to D272031D\n"
                    "Discovered Devices: (Unknown)\n    No devices found.\n",
         ""},
        {"bad mask is reported, not activated", {"-i", "{base}", "-X", "12abc", "-I"}, 0, kVersion,
         "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n"},
        {"bad application mask dumps nothing", {"-i", "{base}", "-X", "65536abc", "-I"}, 0, kVersion,
         "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n"},
        {"application mask dumps the command line", {"-X", "0x10000", "-i", "{base}", "-C"}, 0, kVersion,
         "\nApplication parameters:[Updater]\n\t[{bin}]\n\t[-X]\n\t[0x10000]\n\t[-i]\n\t[{base}]\n\t[-C]\n"},
        {"local builds in the given store", {"-i", "{base}", "-L", "-d", "1"}, 0,
         kVersion + "No builds found for device [00000001]\n", ""},
        {"server builds", {"-i", "{base}", "-B", "-d", "1", "-u", "{dead}"}, 0,
         kVersion + "No builds found for device [00000001]\n", "Server request failed for {dead}\n"},
        {"device token prints an empty line", {"-i", "{base}", "-J", "-d", "1", "-u", "{dead}"}, 0, kVersion + "\n",
         "Server request failed for {dead}\n"},
        {"list builds needs a device", {"-i", "{base}", "-B"}, 1, kVersion,
         "Error must supply a serial number for the List Builds command\n" + kHead},
        {"local builds need a device", {"-i", "{base}", "-L"}, 1, kVersion,
         "Error must supply a serial number for the List Local Builds command\n" + kHead},
        {"token needs a device", {"-i", "{base}", "-J"}, 1, kVersion,
         "Error must supply a serial number for the Get JWT command\n" + kHead},
        {"update needs a device", {"-i", "{base}", "-U"}, 1, kVersion,
         "Must specify the specific device to be updated\n"},
        {"update reports its failure", {"-i", "{base}", "-U", "-d", "1"}, 1, kVersion,
         "Firmware update is not available in this build of Updater\n"},
        {"recovery needs no device", {"-i", "{base}", "-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0"}, 1, kVersion,
         "Recovery is not available in this build of Updater\n"},
        {"fingerprint needs a port", {"-i", "{base}", "-N", "-D"}, 1, kVersion,
         "Must specify the serial port used for connecting\n"},
        {"fingerprint failure does not end the run", {"-i", "{base}", "-N", "-s", "/dev/ttyUSB0", "-D"}, 0,
         kVersion + "Searching for Kestrelon devices\nDiscovered Devices: (USB)\n    No devices found.\n",
         "Reading a chip fingerprint is not available in this build of Updater\nGot no response from chip\n"},
        {"store that cannot be made", {"-i", "{base}/blocker", "-I"}, 1, kVersion,
         "Could not find updater directory at {base}/blocker/updater\n"},
    };

    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ChildResult result = Run(c.args);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, Expand(c.out));
        EXPECT_EQ(result.err, Expand(c.err));
    }
}

TEST_F(UpdaterCommandLine, StoreRootIsTheGivenDirectoryJoinedWithUpdater)
{
    const ChildResult result = Run({"-i", "{base}/data", "-L", "-d", "1"});
    EXPECT_EQ(result.status, 0);
    struct stat info {};
    ASSERT_EQ(stat((base + "/data/updater").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~[] {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
    }());
}

// The firmware commands against the local update server.
class UpdaterWithServer : public UpdaterCommandLine {
protected:
    void SetUp() override
    {
        UpdaterCommandLine::SetUp();
        ASSERT_FALSE(server.url().empty());
        generic1200 = server.addBuild("generic", 1200, "2.1.0");
        own1210 = server.addBuild("devices/1A2B3C4D", 1210, "2.10.0");
    }

    // The Updater with the store under {base} and the local server.
    ChildResult RunWithServer(std::vector<std::string> args,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        std::vector<std::string> argv{KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunChild(argv, limit);
    }

    std::string Device() const { return base + "/updater/1A2B3C4D"; }

    LocalUpdateServer server;
    std::string generic1200;
    std::string own1210;
};

TEST_F(UpdaterWithServer, GetFirmwareStoresTheBuildAndRecordsItForTheDevice)
{
    const std::string head = kVersion + "Retrieving firmware for device with serial number 1A2B3C4D\n";
    const ChildResult latest = RunWithServer({"-G", "-d", "1A2B3C4D"});
    EXPECT_EQ(latest.status, 0);
    EXPECT_EQ(latest.out, head + "No build specified\nUsing Latest build\nRetrieving build 1210\n"
                                 "Validating build 1210 with server\nBuild 1210 is valid\n");
    EXPECT_EQ(latest.err, "");
    EXPECT_EQ(contents(Device() + "/1210.bird"), own1210);
    EXPECT_NE(contents(Device() + "/.settings").find("LATEST_DOWNLOAD=1210.bird\n"), std::string::npos);
    EXPECT_NE(contents(Device() + "/.settings").find("LAST_DOWNLOAD_DATE="), std::string::npos);

    const ChildResult chosen = RunWithServer({"-G", "-d", "1A2B3C4D", "-b", "1200"});
    EXPECT_EQ(chosen.status, 0);
    EXPECT_EQ(chosen.out, head + "Retrieving firmware build 1200\nRetrieving build 1200\n"
                                 "Validating build 1200 with server\nBuild 1200 is valid\n");
    EXPECT_EQ(contents(Device() + "/1200.bird"), generic1200);
    EXPECT_NE(contents(Device() + "/.settings").find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);

    // -b reads only digits: "abc" is build 0, which asks for the newest.
    const ChildResult unreadable = RunWithServer({"-G", "-d", "1A2B3C4D", "-b", "abc"});
    EXPECT_EQ(unreadable.status, 0);
    EXPECT_EQ(unreadable.out, head + "Retrieving firmware build 0\nRetrieving build 1210\n"
                                     "Validating build 1210 with server\nBuild 1210 is valid\n");
}

TEST_F(UpdaterWithServer, GetFirmwareFailsWithExitStatusOneAndStoresNothing)
{
    const struct {
        const char* command;
        std::string err;
    } cases[] = {
        {"fail bird bad-base64", "Failed to retrieve a valid BIRD file\n"},
        {"fail bird status500", "Download failed\nFailed to retrieve a valid BIRD file\n"},
        {"fail hi not-ok", "Server request failed for " + server.url() + "\n"},
        {"fail builds not-ok", "No valid build 1210\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(server.command("clear"));
        ASSERT_TRUE(server.command(c.command));
        const ChildResult result = RunWithServer({"-G", "-d", "1A2B3C4D"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(fs::exists(Device() + "/1210.bird"));
        EXPECT_EQ(contents(Device() + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
    }
}

TEST_F(UpdaterWithServer, AServerThatNeverAnswersIsGivenUpAfterTheLowSpeedTime)
{
    ASSERT_TRUE(server.command("fail bird hang"));
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = RunWithServer({"-G", "-d", "1A2B3C4D"}, std::chrono::seconds(90));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    EXPECT_GE(waited, std::chrono::seconds(HTTPRequest::LOW_SPEED_TIME_SECONDS - 1));
    EXPECT_LT(waited, std::chrono::seconds(HTTPRequest::LOW_SPEED_TIME_SECONDS + 10));
    EXPECT_FALSE(fs::exists(Device() + "/1210.bird"));
}

TEST_F(UpdaterWithServer, ListBuildsPrintsTheServersBuildsNewestVersionFirst)
{
    server.addBuild("generic", 900, "10.0.1");
    server.addBuild("generic", 901, "2.9.9");
    server.addBuild("generic", 1199, "");
    const ChildResult result = RunWithServer({"-B", "-d", "1A2B3C4D"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kVersion + "Build List for device [1A2B3C4D]:\n\n"
                                     "Build          \tVersion        \n"
                                     "900            \t10.0.1         \n"
                                     "1210           \t2.10.0         \n"
                                     "901            \t2.9.9          \n"
                                     "1200           \t2.1.0          \n"
                                     "1199           \t               \n");
    EXPECT_EQ(result.err, "");
}

TEST_F(UpdaterWithServer, GetJwtPrintsTheDevicesToken)
{
    const ChildResult result = RunWithServer({"-J", "-d", "1A2B3C4D"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.out.substr(0, kVersion.size()), kVersion);
    EXPECT_TRUE(std::regex_match(result.out.substr(kVersion.size()),
                                 std::regex("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\n")))
        << result.out;
    EXPECT_EQ(server.requests().back(), "GET /cgi/u?json=false&op=ent_jwt&sn=1A2B3C4D&");

    ASSERT_TRUE(server.command("fail ent_jwt status500"));
    const ChildResult failed = RunWithServer({"-J", "-d", "1A2B3C4D"});
    EXPECT_EQ(failed.status, 0);
    EXPECT_EQ(failed.out, kVersion + "\n");
    EXPECT_EQ(failed.err, "Failed to retrieve jwt for 1A2B3C4D\n");
}

TEST_F(UpdaterWithServer, ListLocalBuildsPrintsWhatTheStoreHoldsWithVersions)
{
    ASSERT_EQ(RunWithServer({"-G", "-d", "1A2B3C4D"}).status, 0);
    ASSERT_EQ(RunWithServer({"-G", "-d", "1A2B3C4D", "-b", "1200"}).status, 0);
    write(Device() + "/notes", "not firmware");
    const ChildResult result = RunWithServer({"-L", "-d", "1A2B3C4D"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kVersion + "Build List for device [1A2B3C4D]:\n\n"
                                     "Build          \tVersion        \n"
                                     "1210           \t2.10.0         \n"
                                     "1200           \t2.1.0          \n"
                                     "notes          \t               \n");
    EXPECT_EQ(result.err, "");
}

} // namespace
