// End-to-end tests of the Updater's command line: exit status and exact output of the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/PtyPeer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatorProcess.h"
#include "tests/support/TerminalScreen.h"
#include "updater/HTTPRequest.h"

namespace {

namespace fs = std::filesystem;

const std::string kVersion = "Updater (Version: 2.11.5 Oct 13 2025)\n";
// Nothing listens on port 1 of the loopback interface, so every request there is refused at once,
// and the Updater says so with libcurl's account, whose count of milliseconds WithoutTimes makes N.
const std::string kDeadServer = "http://127.0.0.1:1/cgi/u";
const std::string kRefused = "Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server\n";

std::string WithoutTimes(const std::string& text)
{
    return std::regex_replace(text, std::regex(" after [0-9]+ ms: "), " after N ms: ");
}
const std::string kLegal = "Copyright (c) 2025 Tessmark. Free software under the MIT licence.\n";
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
    const std::string downloadFails = "Server request failed for {dead}\n" + kRefused;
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
         kVersion + "No builds found for device [00000001]\n", downloadFails},
        {"device token prints an empty line", {"-i", "{base}", "-J", "-d", "1", "-u", "{dead}"}, 0, kVersion + "\n",
         downloadFails},
        {"list builds needs a device", {"-i", "{base}", "-B"}, 1, kVersion,
         "Error must supply a serial number for the List Builds command\n" + kHead},
        {"local builds need a device", {"-i", "{base}", "-L"}, 1, kVersion,
         "Error must supply a serial number for the List Local Builds command\n" + kHead},
        {"token needs a device", {"-i", "{base}", "-J"}, 1, kVersion,
         "Error must supply a serial number for the Get JWT command\n" + kHead},
        {"update needs a device", {"-i", "{base}", "-U"}, 1, kVersion,
         "Must specify the specific device to be updated\n"},
        {"update finds no build for a device never seen", {"-i", "{base}", "-u", "{dead}", "-U", "-d", "1"}, 1,
         kVersion, "Could not find valid build for this device.\n"},
        {"recovery needs no device", {"-i", "{base}", "-u", "{dead}", "-U", "-t", "RECOVER", "-s", "{base}/ttyUSB0"}, 1,
         kVersion, "Could not get Device Identifier\nCould not open serial port {base}/ttyUSB0: No such file or directory\n"},
        {"fingerprint needs a port", {"-i", "{base}", "-N", "-D"}, 1, kVersion,
         "Must specify the serial port used for connecting\n"},
        {"fingerprint failure does not end the run", {"-i", "{base}", "-u", "{dead}", "-N", "-s", "{base}/ttyUSB0", "-D"},
         0, kVersion + "Searching for Kestrelon devices\nDiscovered Devices: (USB)\n    No devices found.\n",
         "Got no response from chip\nCould not open serial port {base}/ttyUSB0: No such file or directory\n"},
        {"fingerprint of a file that is no serial port", {"-i", "{base}", "-N", "-s", "{base}/blocker"}, 1, kVersion,
         "Got no response from chip\nCould not open serial port {base}/blocker: not a serial port\n"},
        {"store that cannot be made", {"-i", "{base}/blocker", "-I"}, 1, kVersion,
         "Could not find updater directory at {base}/blocker/updater\n"},
        {"server builds of a list, in its order", {"-i", "{base}", "-B", "-d", "2,1", "-u", "{dead}"}, 0,
         kVersion + "No builds found for device [00000002]\nNo builds found for device [00000001]\n",
         "Server request failed for {dead}\n" + kRefused + "Server request failed for {dead}\n" + kRefused},
        {"device tokens of a list", {"-i", "{base}", "-J", "-d", "1,2", "-u", "{dead}"}, 0, kVersion + "\n\n",
         "Server request failed for {dead}\n" + kRefused + "Server request failed for {dead}\n" + kRefused},
        {"a recovery works on one device", {"-i", "{base}", "-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0", "-d", "1,2"},
         1, kVersion, "A recovery works on one device; -d names 2\n"},
        {"a device listed twice", {"-i", "{base}", "-U", "-d", "1,2,01"}, 1, kVersion + kLegal,
         "Device 00000001 is listed more than once\n" + kHead},
        // Under --json standard output carries the document alone: what is not a result goes to
        // standard error, where a run without a document puts the version line too.
        {"json: the help on standard error", {"--json", "-h"}, 0, "", kVersion + kLegal + full},
        {"json: a bad command line on standard error", {"--json", "-D", "-d", "0"}, 1, "",
         "Invalid serial number obtained from argument [0]\n" + kVersion + kLegal + kHead},
        {"json: the document of a run that failed early", {"--json", "-i", "{base}", "-G"}, 1,
         "{\n  \"version\": \"Updater (Version: 2.11.5 Oct 13 2025)\"\n}\n",
         "-G must specify a specific device via -d\n--help for usage information\n"},
    };

    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ChildResult result = Run(c.args);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, Expand(c.out));
        EXPECT_EQ(WithoutTimes(result.err), Expand(c.err));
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
        {"fail bird status500",
         "Download failed\nThe server answered with HTTP status 500\nFailed to retrieve a valid BIRD file\n"},
        {"fail hi not-ok",
         "Server request failed for " + server.url() + "\nThe server refused the request: error: told to fail\n"},
        {"fail builds not-ok", "No valid build 1210\nThe server refused the request: error: told to fail\n"},
        {"fail qu status500", "No build information for device\nThe server answered with HTTP status 500\n"},
        // The server's words reach the terminal without a byte that could drive it.
        {"answer hi \x1b]0;owned\x07",
         "Server request failed for " + server.url() + "\nThe server refused the request: \\x1B]0;owned\\x07\n"},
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
    EXPECT_EQ(result.err, "Download failed\nOperation too slow. Less than 1 bytes/sec transferred the last 30 seconds\n"
                          "Failed to retrieve a valid BIRD file\n");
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
    EXPECT_EQ(failed.err, "Failed to retrieve jwt for 1A2B3C4D\nThe server answered with HTTP status 500\n");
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

// What a run of the Updater with its standard output on a terminal left there and in its status.
struct TerminalRun {
    int status = -1; // -1: killed, or not run
    std::string terminal;
    std::string err;
};

// The terminal a program runs on: its width (0: a terminal that does not tell its size) and,
// unless 0, the width it is given once the program has drawn a spinner frame.
struct TerminalShape {
    unsigned short columns = 0;
    unsigned short resizedTo = 0;
};

// Runs the program with its standard output on a pseudo-terminal of that shape, its controlling
// terminal, as a user at a console sees it, standard error into a file, and the environment plus
// `extra`. The child is killed after `limit`.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& extra,
                          std::chrono::milliseconds limit, TerminalShape shape = {})
{
    TerminalRun run;
    PtyPeer terminal;
    if (shape.columns != 0) {
        terminal.resize(shape.columns);
    }
    // The child's is the only slave descriptor once it runs: the terminal ends when it closes it.
    const int slave = open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    char errPath[] = "/tmp/updater-stderr-XXXXXX";
    const int errFile = mkstemp(errPath);
    if (slave < 0 || errFile < 0) {
        return run;
    }
    ChildProcess::Options options;
    options.output = slave;
    options.errors = errFile;
    options.environment = extra;
    options.terminalSession = true;
    ChildProcess child(argv, options);
    close(slave);
    close(errFile);
    child.closeInput();
    if (child.started()) {
        // By the time a spinner frame shows, the program has read the width it was started with.
        if (shape.resizedTo != 0) {
            run.terminal = terminal.receiveUntil("(Downloading)", limit);
            terminal.resize(shape.resizedTo);
        }
        const std::vector<uint8_t> shown = terminal.receive(SIZE_MAX, limit);
        run.terminal.append(shown.begin(), shown.end());
        run.status = child.wait(std::chrono::seconds(5)).value_or(-1);
    }
    run.err = contents(errPath);
    unlink(errPath);
    return run;
}

bool InTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

constexpr const char* kModule = "5EED2001";
constexpr const char* kRouter = "5EED2F00";
// The module on the virtual USB bus, running build 1000; {state} is its flash directory, where
// its packet log goes too.
const std::string kUsbModule = std::string("[module]\nserial = ") + kModule +
                               "\nmodel = 4\nbuild = 1000\nusb = yes\nstate = {state}\nlog = {state}/wire.log\n"
                               "restart-delay = 300\nreboot-delay = 300\n";

// A device's own build: a loader image and a firmware image that carries the identity record by
// which the virtual module reports the build once it runs it. A generic build (serialAt not 0)
// gets the device's serial number written at serialAt.
std::vector<uint8_t> DeviceBuild(const std::string& serial, uint32_t build, const std::string& version,
                                 uint32_t serialAt = 0)
{
    std::vector<uint8_t> image = NoiseImage(20000, build);
    char record[18 + 64 + 1];
    std::snprintf(record, sizeof(record), "KESTRELON-IDENTITY%-16.16s%-16.16s%-16.16s%-16.16s",
                  std::to_string(build).c_str(), version.c_str(), serial.c_str(), "USBHub2x4");
    std::memcpy(image.data() + 64, record, 18 + 64);
    BirdWriter writer;
    writer.AddLoader(0x20000400, NoiseImage(500, 9));
    writer.AddFirmware(0x8000, image);
    if (serialAt != 0) {
        writer.AddSerialOffsets(serialAt, 0);
    }
    writer.AddIdentity({std::to_string(build), version, serial, "USBHub2x4"});
    return writer.File();
}

// kestrelon-sim on a configuration, and how a program reaches its USB bus.
class RunningSimulator {
public:
    explicit RunningSimulator(const std::string& config)
        : process_({KESTRELON_SIM_BIN, "--config", config})
    {
        for (std::optional<std::string> line; (line = process_.readLine(std::chrono::seconds(20)));) {
            lines.push_back(*line);
            if (*line == "ready") {
                ready = true;
                break;
            }
            for (const char* name : {"UMOCKDEV_DIR", "LD_PRELOAD"}) {
                const std::string prefix = std::string("export ") + name + "=";
                if (line->rfind(prefix, 0) == 0) {
                    environment.emplace_back(name, line->substr(prefix.size()));
                }
            }
        }
    }
    // A simulator that already ended (a configuration it refused) must not be written to: the
    // broken pipe would end this process.
    ~RunningSimulator()
    {
        if (!process_.wait(std::chrono::milliseconds(0))) {
            process_.write("quit\n");
            process_.wait(std::chrono::seconds(10));
        }
    }

    bool ready = false;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> environment;

private:
    ChildProcess process_;
};

struct EndToEndCase {
    const char* label;
    bool needsNamespace; // TCP/IP discovery sends multicast
    std::string config;  // {state} is the flash directory, where the packet log goes too
    std::vector<std::string> update; // {file} is the build's file on the server
    std::vector<std::string> shown;    // lines the update shows, besides the bar and its time
    std::vector<std::string> settings; // lines it leaves in the device's settings
    std::vector<std::string> list; // the Updater's arguments that list the module afterwards
    std::string row;               // the row that shows it running the new build
    bool ueiBlocks; // the firmware went as UEI byte arrays (DATA_UEI), not in data packets
};

class UpdaterEndToEnd : public UpdaterWithServer, public testing::WithParamInterface<EndToEndCase> {};

// Get and update as a user runs it on a console: the download, the transfer with its progress
// bar, and the module seen back with the new build, on each way of reaching a module. The host
// sees the module's link drop at the reboot on every transport, however the module lets go of it.
TEST_P(UpdaterEndToEnd, GetAndUpdateBringsTheModuleBackWithTheNewBuild)
{
    const EndToEndCase& c = GetParam();
    if (c.needsNamespace && !InTestNamespace()) {
        GTEST_SKIP() << "TCP/IP discovery sends multicast: only inside the test namespace";
    }
    const std::vector<uint8_t> build = DeviceBuild(kModule, 1300, "2.12.0");
    fs::create_directories(server.root() + "/devices/" + kModule);
    const std::string file = server.root() + "/devices/" + kModule + "/1300.bird";
    ASSERT_TRUE(WriteBird(file, build));
    const auto expand = [&file](const std::string& text) { return std::regex_replace(text, std::regex("\\{file\\}"), file); };
    fs::create_directories(base + "/state");
    const std::string config = base + "/modules.ini";
    write(config, std::regex_replace(c.config, std::regex("\\{state\\}"), base + "/state"));
    RunningSimulator simulator(config);
    ASSERT_TRUE(simulator.ready) << testing::PrintToString(simulator.lines);

    std::vector<std::string> argv{KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url()};
    for (const std::string& arg : c.update) {
        argv.push_back(expand(arg));
    }
    const TerminalRun update = RunOnTerminal(argv, simulator.environment, std::chrono::seconds(90));
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.err, "");
    const std::string full = "\r[" + std::string(69, '=') + "> ] (100% ) ";
    const std::string cleared = "\r" + std::string(88, ' ') + "\r";
    for (const std::string& line : c.shown) {
        EXPECT_NE(update.terminal.find(expand(line) + "\n"), std::string::npos) << line << update.terminal;
    }
    EXPECT_NE(update.terminal.find(full + cleared), std::string::npos) << "the bar is drawn to its end, then cleared";
    EXPECT_TRUE(std::regex_search(update.terminal, std::regex("Update time: \\d+\\.\\d{4} sec\n$")))
        << update.terminal;
    EXPECT_NE(update.terminal.find("Device " + std::string(kModule) + " is running build 1300\n"), std::string::npos)
        << update.terminal;
    const std::string settings = contents(base + "/updater/" + kModule + "/.settings");
    for (const std::string& line : c.settings) {
        EXPECT_NE(settings.find(expand(line) + "\n"), std::string::npos) << line << "\n" << settings;
    }
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos);

    const std::string wire = contents(base + "/state/wire.log");
    EXPECT_NE(wire.find(" 5F 05 04 00"), std::string::npos) << "a write of a 1024-byte block";
    EXPECT_EQ(wire.find(" 5F 8A 20 ") != std::string::npos, c.ueiBlocks);

    std::vector<std::string> list{KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url()};
    list.insert(list.end(), c.list.begin(), c.list.end());
    TerminalRun listed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        listed = RunOnTerminal(list, simulator.environment, std::chrono::seconds(60));
    } while (!std::regex_search(listed.terminal, std::regex(c.row)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(std::regex_search(listed.terminal, std::regex(c.row))) << listed.terminal;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, UpdaterEndToEnd,
    testing::Values(
        EndToEndCase{"Usb",
                     false,
                     kUsbModule,
                     {"-G", "-U", "-d", kModule},
                     {"Retrieving build 1300", "Updating firmware with build: 1300"},
                     {"LATEST_DOWNLOAD=1300.bird", "LATEST_TRANSFER=1300.bird"},
                     {"-D", "-t", "USB"},
                     std::string(kModule) + "  02       00      USBHub2x4      2.12.0 \\(      1300\\)",
                     true},
        EndToEndCase{"UsbFromAFileInPackets",
                     false,
                     kUsbModule,
                     {"-U", "-d", kModule, "-f", "{file}", "-m", "0"},
                     {"Updating from Birdfile: {file}", "Transferred 1 blocks, 20004 total bytes"},
                     {"LATEST_TRANSFER={file}"},
                     {"-D", "-t", "USB"},
                     std::string(kModule) + "  02       00      USBHub2x4      2.12.0 \\(      1300\\)",
                     false},
        EndToEndCase{"Tcp",
                     true,
                     std::string("[module]\nserial = ") + kModule +
                         "\nmodel = 4\nbuild = 1000\ntcp = 198.18.0.2:0\nstate = {state}\nlog = {state}/wire.log\nreboot-delay = 300\n",
                     {"-G", "-U", "-d", kModule},
                     {"Retrieving build 1300", "Updating firmware with build: 1300"},
                     {"LATEST_DOWNLOAD=1300.bird", "LATEST_TRANSFER=1300.bird"},
                     {"-D", "-t", "TCP"},
                     std::string(kModule) + "  02       00      USBHub2x4      2.12.0 \\(      1300\\)",
                     true},
        // A module that drops its connection after LOAD and closes it in order at the reboot is
        // found again each time, as on USB.
        EndToEndCase{"TcpRestartingItsConnection",
                     true,
                     std::string("[module]\nserial = ") + kModule +
                         "\nmodel = 4\nbuild = 1000\ntcp = 198.18.0.2:0\nstate = {state}\nlog = {state}/wire.log\n"
                         "restart-delay = 300\nreboot-delay = 300\nfault = 95:2 drops-link\nfault = 95:6 orderly-close\n",
                     {"-U", "-d", kModule, "-f", "{file}"},
                     {"Updating from Birdfile: {file}"},
                     {"LATEST_TRANSFER={file}"},
                     {"-D", "-t", "TCP"},
                     std::string(kModule) + "  02       00      USBHub2x4      2.12.0 \\(      1300\\)",
                     true},
        EndToEndCase{"ThroughARouter",
                     false,
                     std::string("[module]\nserial = ") + kRouter + "\nmodel = 17\naddress = 4\nusb = yes\nlog = {state}/wire.log\n\n"
                         "[bus-module]\nrouter-serial = " + kRouter + "\nserial = " + kModule +
                         "\nmodel = 4\nbuild = 1000\naddress = 6\nstate = {state}\nreboot-delay = 300\n",
                     {"-G", "-U", "-d", kModule, "-r", kRouter},
                     {"Retrieving build 1300", "Updating firmware with build: 1300"},
                     {"LATEST_DOWNLOAD=1300.bird", "LATEST_TRANSFER=1300.bird"},
                     {"-D", "-r", kRouter},
                     std::string(kModule) + "  06       04      USBHub2x4      2.12.0 \\(      1300\\)",
                     true}),
    [](const testing::TestParamInfo<EndToEndCase>& info) { return std::string(info.param.label); });

// The Updater run as a user the permission bits of files hold to, as anyone but root is: root
// without the capabilities that pass over them. Tests skip where this process cannot start a
// program so.
class UpdaterHeldToPermissions : public UpdaterCommandLine {
protected:
    void SetUp() override
    {
        UpdaterCommandLine::SetUp();
        if (RunChild(Held({"/bin/true"})).status != 0) {
            GTEST_SKIP() << "setpriv cannot drop the capabilities that pass over permission bits here";
        }
    }

    static std::vector<std::string> Held(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
        return argv;
    }

    ChildResult RunHeld(const std::vector<std::string>& args, const Environment& environment) const
    {
        std::vector<std::string> argv{KESTRELON_UPDATER_BIN, "-i", base};
        argv.insert(argv.end(), args.begin(), args.end());
        const ScopedEnvironment scoped(environment);
        return RunChild(Held(argv), std::chrono::seconds(60));
    }

    // The directory of the simulator's device files, ending in "/dev/bus/usb/".
    static std::string DeviceFiles(const RunningSimulator& simulator)
    {
        std::string devices;
        for (const auto& [name, value] : simulator.environment) {
            devices = name == "UMOCKDEV_DIR" ? value + "/dev/bus/usb/" : devices;
        }
        return devices;
    }

    // Where each module sits on the bus, "001/002", from the simulator's "module SERIAL usb
    // BUS/DEVICE" lines.
    static std::map<std::string, std::string> Places(const RunningSimulator& simulator)
    {
        std::map<std::string, std::string> places;
        for (const std::string& line : simulator.lines) {
            std::smatch found;
            if (std::regex_match(line, found, std::regex("module ([0-9A-F]{8}) usb ([0-9]{3})/([0-9]{3})"))) {
                places[found[1]] = found[2].str() + "/" + found[3].str();
            }
        }
        return places;
    }

    static const std::string kRemedy;
};

const std::string UpdaterHeldToPermissions::kRemedy =
    "; install the udev rules or join the plugdev group: see man Updater\n";

struct UnopenedCase {
    const char* label;
    std::vector<std::string> closed; // the modules whose device files the user may not open
    std::vector<std::string> args;
    std::vector<std::string> rows;   // the modules the table lists
    std::string err;                 // {SERIAL} is where the module sits on the bus, "001 device 002"
};

// A module the user may not open is no longer taken for one that is not there: after the table
// (or "No devices found."), standard error names how many could not be opened, why, where they
// sit and what to do about it; -D still ends with status 0.
TEST_F(UpdaterHeldToPermissions, DiscoveryNamesTheDevicesItCouldNotOpen)
{
    write(base + "/modules.ini", std::string("[module]\nserial = ") + kModule + "\nmodel = 4\nusb = yes\n\n"
                                     "[module]\nserial = " + kRouter + "\nmodel = 17\naddress = 4\nusb = yes\n\n"
                                     "[bus-module]\nrouter-serial = " + kRouter + "\nserial = 5EED2002\naddress = 6\n");
    RunningSimulator simulator(base + "/modules.ini");
    ASSERT_TRUE(simulator.ready) << testing::PrintToString(simulator.lines);
    const std::string devices = DeviceFiles(simulator);
    const std::map<std::string, std::string> places = Places(simulator);
    ASSERT_EQ(places.size(), 2u);
    const std::string& remedy = kRemedy;
    const std::string discovered = kVersion + "Searching for Kestrelon devices\nDiscovered Devices: (USB)\n";

    const UnopenedCase cases[] = {
        {"all opened", {}, {"-D"}, {kModule, kRouter}, ""},
        {"none opened", {kModule, kRouter}, {"-D"}, {},
         "2 Kestrelon USB devices could not be opened: permission denied (bus {5EED2001}, {5EED2F00})" + remedy},
        {"one of two", {kRouter}, {"-D", "-t", "USB"}, {kModule},
         "1 Kestrelon USB device could not be opened: permission denied (bus {5EED2F00})" + remedy},
        {"the router of a network search", {kRouter}, {"-D", "-r", kRouter}, {},
         "1 Kestrelon USB device could not be opened: permission denied (bus {5EED2F00})" + remedy},
    };
    for (const UnopenedCase& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& [serial, place] : places) {
            const bool closed = std::find(c.closed.begin(), c.closed.end(), serial) != c.closed.end();
            ASSERT_EQ(chmod((devices + place).c_str(), closed ? 0 : 0666), 0) << devices + place;
        }
        const ChildResult result = RunHeld(c.args, simulator.environment);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0);
        std::string err = c.err;
        for (const auto& [serial, place] : places) {
            err = std::regex_replace(err, std::regex("\\{" + serial + "\\}"), place.substr(0, 3) + " device " + place.substr(4));
        }
        EXPECT_EQ(result.err, err);
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 4 + c.rows.size()) << result.out;
        if (c.rows.empty()) {
            EXPECT_EQ(lines.back(), "    No devices found.");
        } else {
            EXPECT_EQ(result.out.rfind(discovered, 0), 0u) << result.out;
        }
        for (const std::string& serial : c.rows) {
            EXPECT_NE(result.out.find("\n    " + serial + "  "), std::string::npos) << serial << "\n" << result.out;
        }
    }
}

// An update of a module the user may not open names the device after the connection's failure,
// as -D does, rather than leave it for a module that is not there.
TEST_F(UpdaterHeldToPermissions, AnUpdateOfAModuleItCannotOpenNamesTheDevice)
{
    if (!InTestNamespace()) {
        GTEST_SKIP() << "the module is also looked for on TCP/IP, by multicast: only inside the test namespace";
    }
    write(base + "/modules.ini", std::string("[module]\nserial = ") + kModule + "\nmodel = 4\nusb = yes\n");
    RunningSimulator simulator(base + "/modules.ini");
    ASSERT_TRUE(simulator.ready) << testing::PrintToString(simulator.lines);
    const std::string place = Places(simulator)[kModule];
    ASSERT_EQ(chmod((DeviceFiles(simulator) + place).c_str(), 0), 0);
    const std::string file = base + "/update.bird";
    ASSERT_TRUE(WriteBird(file, DeviceBuild(kModule, 1300, "2.12.0")));

    const ChildResult result = RunHeld({"-u", kDeadServer, "-U", "-d", kModule, "-f", file}, simulator.environment);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    const std::string why = std::string("Failed to connect to module [") + kModule + "]\nModule " + kModule +
                            " was found neither on USB nor on TCP/IP\n1 Kestrelon USB device could not be opened: "
                            "permission denied (bus " + place.substr(0, 3) + " device " + place.substr(4) + ")" + kRemedy;
    EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
}

// A serial port the user may not open is named with the system's reason, after the message of
// the fingerprint or the recovery that needed it; the same port open gives the chip's fingerprint.
TEST_F(UpdaterHeldToPermissions, APortThatCannotBeOpenedIsNamedWithWhy)
{
    SimulatorProcess simulator(KESTRELON_SIM_BIN, {"--lpc-rom", "--lpc-serial", "1A2B3C4D,5E6F7081,92A3B4C5,D6E7F809"});
    ASSERT_TRUE(simulator.ready);
    const std::string port = simulator.lpcPort;
    const std::string refused = "Could not open serial port " + port + ": Permission denied\n";
    const struct {
        const char* label;
        mode_t mode;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"fingerprint", 0, {"-N", "-s", port}, 1, kVersion, "Got no response from chip\n" + refused},
        {"recovery", 0, {"-u", kDeadServer, "-U", "-t", "RECOVER", "-s", port}, 1, kVersion,
         "Could not get Device Identifier\n" + refused},
        {"fingerprint on the port open", 0666, {"-N", "-s", port}, 0,
         kVersion + "[ 1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 ]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(chmod(port.c_str(), c.mode), 0);
        const ChildResult result = RunHeld(c.args, {});
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Get and update of the USB module, which runs build 1000, to the server's build 1300, on a
// terminal of the given shape, as a user at a console of that size runs it.
class UpdaterOnTerminal : public UpdaterWithServer {
protected:
    TerminalRun GetAndUpdate(TerminalShape shape)
    {
        fs::create_directories(server.root() + "/devices/" + kModule);
        fs::create_directories(base + "/state");
        write(base + "/modules.ini", std::regex_replace(kUsbModule, std::regex("\\{state\\}"), base + "/state"));
        if (!WriteBird(server.root() + "/devices/" + kModule + "/1300.bird", DeviceBuild(kModule, 1300, "2.12.0"))) {
            ADD_FAILURE() << "no build on the server";
            return {};
        }
        RunningSimulator simulator(base + "/modules.ini");
        if (!simulator.ready) {
            ADD_FAILURE() << testing::PrintToString(simulator.lines);
            return {};
        }
        return RunOnTerminal({KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url(), "-G", "-U", "-d", kModule},
                             simulator.environment, std::chrono::seconds(90), shape);
    }
};

// The bar's last drawing, at 100 %, and the clearing after it: "\r[", the filled bar, "> ] (100% ) ",
// then a carriage return, the blanks and another.
std::string FullBarThenCleared(size_t filled, size_t blanks)
{
    return "\r[" + std::string(filled, '=') + "> ] (100% ) \r" + std::string(blanks, ' ') + "\r";
}

struct WidthCase {
    unsigned short columns;
    size_t filled;  // the bar at 100 %
    size_t cleared; // the blanks that clear it
};

void PrintTo(const WidthCase& c, std::ostream* os)
{
    *os << c.columns << " columns";
}

class UpdaterOnTerminalWidth : public UpdaterOnTerminal, public testing::WithParamInterface<WidthCase> {};

// What stays on the screen and in its scrollback after a whole update is the messages, line for
// line, wrapped where they are longer than the terminal: not a piece of the spinner, the bar or
// their clearing. On a terminal narrower than 88 columns, the bar takes all columns but the last
// and the clearing as many; from 88 on, both keep their full size.
TEST_P(UpdaterOnTerminalWidth, WholeUpdateLeavesOnlyItsMessagesOnTheScreen)
{
    const WidthCase& c = GetParam();
    const TerminalRun update = GetAndUpdate({c.columns, 0});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.terminal.find(FullBarThenCleared(c.filled, c.cleared)), std::string::npos) << update.terminal;

    // A line shows, at most, what follows its last carriage return; a drawing found there was
    // never cleared before the message that followed it.
    const std::regex drawing(R"(\[=*>|% \)|\((Downloading|Verifying Update)\))");
    const auto trimmed = [](const std::string& text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
    std::vector<std::string> expected;
    for (const std::string& line : Lines(update.terminal)) {
        const std::string message = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
        EXPECT_FALSE(std::regex_search(message, drawing)) << message;
        for (size_t at = 0; at == 0 || at < message.size(); at += c.columns) {
            expected.push_back(trimmed(message.substr(at, c.columns)));
        }
    }
    // The cursor waits at the start of an empty line.
    expected.emplace_back();
    TerminalScreen screen(c.columns);
    screen.feed(update.terminal);
    EXPECT_EQ(screen.lines(), expected) << update.terminal;
}

INSTANTIATE_TEST_SUITE_P(Columns, UpdaterOnTerminalWidth,
                         testing::Values(WidthCase{40, 26, 39}, WidthCase{80, 66, 79}, WidthCase{120, 69, 88}),
                         [](const testing::TestParamInfo<WidthCase>& info) {
                             return "Columns" + std::to_string(info.param.columns);
                         });

// A terminal narrowed from 120 to 40 columns while the build downloads: the program hears of it
// (SIGWINCH) and draws the bar that follows at the new width.
TEST_F(UpdaterOnTerminal, BarFitsATerminalResizedDuringTheRun)
{
    // The download's spinner then turns for two seconds, time enough to resize the terminal.
    ASSERT_TRUE(server.command("fail bird slow"));
    const TerminalRun update = GetAndUpdate({120, 40});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.terminal.find(FullBarThenCleared(26, 39)), std::string::npos) << update.terminal;
    EXPECT_EQ(update.terminal.find(std::string(27, '=')), std::string::npos) << update.terminal;
}

// ---- several devices in one run, and results as JSON ----

using Json = nlohmann::json;

// The whole of standard output as one JSON document; a test failure, and null, when it is not one.
Json Document(const ChildResult& result)
{
    try {
        return Json::parse(result.out);
    } catch (const Json::parse_error& e) {
        ADD_FAILURE() << e.what() << "\n" << result.out;
        return nullptr;
    }
}

// The serial numbers from 5EED2101 on, as the tool shows them.
std::vector<std::string> RackSerials(size_t count)
{
    std::vector<std::string> serials;
    for (size_t i = 1; i <= count; i++) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "5EED21%02zX", i);
        serials.emplace_back(serial);
    }
    return serials;
}

std::string Joined(const std::vector<std::string>& serials)
{
    std::string list;
    for (const std::string& serial : serials) {
        list += (list.empty() ? "" : ",") + serial;
    }
    return list;
}

enum class RackLink { Usb, Tcp };

// Modules of a rack running build 1000, each with its build 1300 on the server: on the virtual USB
// bus, or on TCP/IP at an address of its own (198.18.0.10 and on), as modules are told apart by
// their addresses. The module `failing` (1-based; 0 for none) answers WRITE with an error, so its
// update fails part-way, after its loader took over.
class UpdaterRack : public UpdaterWithServer {
protected:
    void Plug(size_t count, RackLink link, size_t failing)
    {
        serials = RackSerials(count);
        std::string config;
        for (size_t i = 0; i < count; i++) {
            const std::string& serial = serials[i];
            fs::create_directories(server.root() + "/devices/" + serial);
            ASSERT_TRUE(WriteBird(server.root() + "/devices/" + serial + "/1300.bird", DeviceBuild(serial, 1300, "2.12.0")));
            config += "[module]\nserial = " + serial + "\nmodel = 4\nbuild = 1000\nrestart-delay = 200\nreboot-delay = 200\n";
            config += link == RackLink::Usb ? "usb = yes\n" : "tcp = 198.18.0." + std::to_string(10 + i) + ":0\n";
            if (i + 1 == failing) {
                config += "fault = 95:5 error 3\n";
            }
            config += "\n";
        }
        Start(config);
    }

    // kestrelon-sim on the configuration given.
    void Start(const std::string& config)
    {
        write(base + "/rack.ini", config);
        simulator.emplace(KESTRELON_SIM_BIN, std::vector<std::string>{"--config", base + "/rack.ini"});
        ASSERT_TRUE(simulator->ready);
    }

    // A rack whose second module fails part-way: the others still finish, every message of the
    // run is a whole line starting with its device's serial number, the summary shows each
    // device's result, builds and the failure's cause, and the run ends with status 1.
    void UpdateWithOneFailing(size_t count, RackLink link, const std::string& jobs)
    {
        Plug(count, link, 2);
        std::vector<std::string> args{"-G", "-U", "-d", Joined(serials)};
        if (!jobs.empty()) {
            args.insert(args.end(), {"--jobs", jobs});
        }
        const ChildResult run = RunRack(args);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1) << run.out << run.err;

        const std::vector<std::string> out = Lines(run.out);
        const auto summary = std::find(out.begin(), out.end(), "Summary:");
        ASSERT_NE(summary, out.end()) << run.out;
        const std::regex prefixed("(5EED21[0-9A-F]{2}): .*");
        std::smatch prefix;
        for (auto line = out.begin() + 1; line != summary; ++line) {
            ASSERT_TRUE(std::regex_match(*line, prefix, prefixed)) << *line;
            EXPECT_NE(std::find(serials.begin(), serials.end(), prefix[1].str()), serials.end()) << *line;
        }
        for (const std::string& line : Lines(run.err)) {
            EXPECT_TRUE(std::regex_match(line, prefixed)) << line;
        }
        EXPECT_NE(run.err.find(serials[1] + ": Update of " + serials[1] + " failed"), std::string::npos) << run.err;

        const std::vector<std::string> rows(summary + 2, out.end());
        ASSERT_EQ(rows.size(), count) << run.out;
        for (size_t i = 0; i < count; i++) {
            SCOPED_TRACE(serials[i]);
            const std::string settings = contents(base + "/updater/" + serials[i] + "/.settings");
            if (i == 1) {
                EXPECT_TRUE(std::regex_match(rows[i], std::regex("    " + serials[i] + "  failed   1000       -  +[0-9.]+"
                                                                 "  Update of " + serials[i] + " failed .*the device "
                                                                 "waits in its loader until an update goes through")))
                    << rows[i];
                EXPECT_EQ(settings.find("LATEST_TRANSFER"), std::string::npos);
                continue;
            }
            EXPECT_TRUE(std::regex_match(rows[i], std::regex("    " + serials[i] + "  updated  1000       1300 +[0-9.]+")))
                << rows[i];
            EXPECT_NE(run.out.find(serials[i] + ": Device " + serials[i] + " is running build 1300\n"),
                      std::string::npos);
            EXPECT_NE(settings.find("LATEST_TRANSFER=1300.bird\n"), std::string::npos);
        }
    }

    ChildResult RunRack(std::vector<std::string> args)
    {
        const ScopedEnvironment bus(simulator->environment);
        return RunWithServer(std::move(args), std::chrono::seconds(120));
    }

    std::vector<std::string> serials;
    std::optional<SimulatorProcess> simulator;
};

struct RackCase {
    const char* label;
    size_t count;
    std::string jobs; // the number "--jobs" is given, or empty for all at once
};

void PrintTo(const RackCase& c, std::ostream* os)
{
    *os << c.label;
}

const auto kRackCases = testing::Values(RackCase{"Two", 2, ""}, RackCase{"Eight", 8, ""},
                                        RackCase{"EightThreeAtATime", 8, "3"});

std::string RackCaseName(const testing::TestParamInfo<RackCase>& info)
{
    return info.param.label;
}

class UpdaterUsbRack : public UpdaterRack, public testing::WithParamInterface<RackCase> {};

TEST_P(UpdaterUsbRack, OneFailingModuleLeavesTheOthersUpdated)
{
    UpdateWithOneFailing(GetParam().count, RackLink::Usb, GetParam().jobs);
}

INSTANTIATE_TEST_SUITE_P(Racks, UpdaterUsbRack, kRackCases, RackCaseName);

// Puts the test process into a network of its own, made by scripts/netns as the suite's is, with
// the addresses of a rack of eight modules on the far end of its pair, before the fixture starts
// anything: the update server and the modules must be on that network too.
class PrivateRackNetwork {
protected:
    PrivateRackNetwork()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            return;
        }
        made = RunChild({"/usr/bin/env", "KESTRELON_NETNS_INSIDE=1", std::string(KESTRELON_SOURCE_DIR) + "/scripts/netns",
                         "/bin/sh", "-ec", "for i in $(seq 10 17); do ip addr add 198.18.0.$i/24 dev kv1; done"})
                   .status == 0;
    }

    bool made = false;
};

class UpdaterTcpRack : public PrivateRackNetwork, public UpdaterRack, public testing::WithParamInterface<RackCase> {};

TEST_P(UpdaterTcpRack, OneFailingModuleLeavesTheOthersUpdated)
{
    if (!made) {
        GTEST_SKIP() << "no network namespace of its own here";
    }
    UpdateWithOneFailing(GetParam().count, RackLink::Tcp, GetParam().jobs);
}

INSTANTIATE_TEST_SUITE_P(Racks, UpdaterTcpRack, kRackCases, RackCaseName);

// The same run as a program reads it: one document whose downloads and updates say, device by
// device in list order, what came of each; every message goes to standard error.
TEST_F(UpdaterRack, JsonDocumentOfDownloadsAndUpdates)
{
    Plug(2, RackLink::Usb, 2);
    const ChildResult run = RunRack({"-G", "-U", "-d", Joined(serials), "--json"});
    EXPECT_EQ(run.status, 1);
    const Json document = Document(run);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["version"], "Updater (Version: 2.11.5 Oct 13 2025)");
    ASSERT_EQ(document["downloads"].size(), 2u) << document.dump(2);
    ASSERT_EQ(document["updates"].size(), 2u) << document.dump(2);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(serials[i]);
        const Json& download = document["downloads"][i];
        EXPECT_EQ(download["serial"], serials[i]);
        EXPECT_EQ(download["build"], 1300);
        EXPECT_EQ(download["file"], base + "/updater/" + serials[i] + "/1300.bird");
        EXPECT_EQ(download["ok"], true);
        EXPECT_TRUE(download["error"].is_null());

        const Json& update = document["updates"][i];
        EXPECT_EQ(update["serial"], serials[i]);
        EXPECT_EQ(update["buildBefore"], 1000);
        EXPECT_TRUE(update["seconds"].is_number());
        EXPECT_GT(update["seconds"].get<double>(), 0.0);
    }
    const Json& updated = document["updates"][0];
    EXPECT_EQ(updated["ok"], true);
    EXPECT_EQ(updated["buildAfter"], 1300);
    EXPECT_EQ(updated["runningBuild"], 1300);
    EXPECT_EQ(updated["error"], 0);
    EXPECT_EQ(updated["message"], "");
    const Json& failed = document["updates"][1];
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["buildAfter"].is_null());
    EXPECT_TRUE(failed["runningBuild"].is_null());
    EXPECT_NE(failed["error"], 0);
    EXPECT_TRUE(std::regex_match(failed["message"].get<std::string>(),
                                 std::regex("Update of " + serials[1] + " failed \\[[0-9]+, aErr[A-Za-z]+\\]; .*")))
        << failed["message"];
    EXPECT_NE(run.err.find(serials[0] + ": Retrieving build 1300\n"), std::string::npos) << run.err;
}

// On a terminal each device has its line, where its bar and spinner are drawn in place, within
// the terminal's width; errors stay above the lines, and the summary follows them. What is left
// on the screen has no piece of a drawing.
TEST_F(UpdaterRack, EachDeviceHasItsOwnLineOnATerminal)
{
    Plug(2, RackLink::Usb, 2);
    constexpr unsigned short columns = 60;
    std::vector<std::string> argv{KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url(), "-G", "-U", "-d", Joined(serials)};
    const TerminalRun run = RunOnTerminal(argv, simulator->environment, std::chrono::seconds(90), {columns, 0});
    EXPECT_EQ(run.status, 1) << run.err;
    for (const std::string& serial : serials) {
        EXPECT_NE(run.terminal.find(serial + "  [="), std::string::npos) << "the bar on the device's line";
    }
    EXPECT_NE(run.err.find(serials[1] + ": Update of " + serials[1] + " failed"), std::string::npos) << run.err;

    TerminalScreen screen(columns);
    screen.feed(run.terminal);
    const std::vector<std::string> shown = screen.lines();
    const std::regex drawing(R"(\[=*>|% \)|\((Downloading|Verifying Update)\))");
    std::vector<std::string> board;
    for (const std::string& line : shown) {
        EXPECT_FALSE(std::regex_search(line, drawing)) << line;
        if (std::regex_match(line, std::regex("5EED21[0-9A-F]{2}  .*"))) {
            board.push_back(line);
            EXPECT_LT(line.size(), columns) << line;
        }
    }
    ASSERT_EQ(board.size(), 2u) << testing::PrintToString(shown);
    EXPECT_TRUE(std::regex_match(board[0], std::regex(serials[0] + "  Update time: [0-9.]+ sec"))) << board[0];
    EXPECT_EQ(board[1].rfind(serials[1] + "  Update of " + serials[1] + " failed", 0), 0u) << board[1];
    const auto summary = std::find(shown.begin(), shown.end(), "Summary:");
    ASSERT_NE(summary, shown.end()) << testing::PrintToString(shown);
    EXPECT_LT(std::find(shown.begin(), shown.end(), board[1]), summary);
}

// Two modules behind one router, in one run: both are updated through the router, the second
// only once the first is done with it.
TEST_F(UpdaterRack, ModulesBehindOneRouterAreUpdatedOneAfterTheOther)
{
    serials = RackSerials(2);
    std::string config = std::string("[module]\nserial = ") + kRouter + "\nmodel = 17\naddress = 4\nusb = yes\n";
    for (size_t i = 0; i < serials.size(); i++) {
        fs::create_directories(server.root() + "/devices/" + serials[i]);
        ASSERT_TRUE(WriteBird(server.root() + "/devices/" + serials[i] + "/1300.bird",
                              DeviceBuild(serials[i], 1300, "2.12.0")));
        config += "\n[bus-module]\nrouter-serial = " + std::string(kRouter) + "\nserial = " + serials[i] +
                  "\nmodel = 4\nbuild = 1000\naddress = " + std::to_string(6 + 2 * i) + "\nreboot-delay = 200\n";
    }
    Start(config);
    const ChildResult run = RunRack({"-G", "-U", "-d", Joined(serials), "-r", kRouter});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    const std::vector<std::string> out = Lines(run.out);
    const auto at = [&out](const std::string& line) { return std::find(out.begin(), out.end(), line) - out.begin(); };
    std::vector<std::ptrdiff_t> began;
    std::vector<std::ptrdiff_t> ended;
    for (const std::string& serial : serials) {
        began.push_back(at(serial + ": Updating firmware with build: 1300"));
        ended.push_back(at(serial + ": Device " + serial + " is running build 1300"));
        ASSERT_LT(ended.back(), static_cast<std::ptrdiff_t>(out.size())) << run.out;
    }
    const size_t first = began[0] < began[1] ? 0 : 1;
    EXPECT_LT(ended[first], began[1 - first]) << run.out;
}

// "-f" with a list sends the same generic file to every device, each with its own serial number
// written into the image it gets.
TEST_F(UpdaterRack, AGenericFileGetsEachDevicesOwnSerialNumber)
{
    constexpr uint32_t kSerialAt = 0x8000 + 1000;
    serials = RackSerials(2);
    const std::string flash = base + "/flash";
    fs::create_directories(flash);
    std::string config;
    for (const std::string& serial : serials) {
        config += "[module]\nserial = " + serial + "\nmodel = 4\nbuild = 1000\nusb = yes\nstate = " + flash +
                  "\nreboot-delay = 200\n\n";
    }
    Start(config);
    const std::string file = base + "/generic.bird";
    ASSERT_TRUE(WriteBird(file, DeviceBuild("00000000", 1300, "2.12.0", kSerialAt)));

    const ChildResult run = RunRack({"-U", "-d", Joined(serials), "-f", file});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        const std::string image = contents(flash + "/" + serial + ".flash");
        ASSERT_GE(image.size(), kSerialAt + 4);
        const uint32_t number = std::stoul(serial, nullptr, 16);
        EXPECT_EQ(image.substr(kSerialAt, 4), std::string({static_cast<char>(number), static_cast<char>(number >> 8),
                                                            static_cast<char>(number >> 16),
                                                            static_cast<char>(number >> 24)}));
    }
}

// Two runs never update one module at once: the second finds the first one's claim, names its
// process and fails the device at once, while the first goes on to the end.
TEST_F(UpdaterRack, ASecondRunFailsTheDeviceTheFirstUpdates)
{
    if (!InTestNamespace()) {
        GTEST_SKIP() << "TCP/IP discovery sends multicast: only inside the test namespace";
    }
    const std::string serial = RackSerials(1).front();
    fs::create_directories(server.root() + "/devices/" + serial);
    ASSERT_TRUE(WriteBird(server.root() + "/devices/" + serial + "/1300.bird", DeviceBuild(serial, 1300, "2.12.0")));
    // After LOAD it refuses connections for 4 s: time for a second run while the first one waits.
    write(base + "/slow.ini", "[module]\nserial = " + serial +
                                   "\nmodel = 4\nbuild = 1000\ntcp = 198.18.0.2:0\nreboot-delay = 200\n"
                                   "restart-delay = 4000\nfault = 95:2 drops-link\n");
    SimulatorProcess slow(KESTRELON_SIM_BIN, {"--config", base + "/slow.ini"});
    ASSERT_TRUE(slow.ready);
    ASSERT_EQ(RunWithServer({"-G", "-d", serial}).status, 0);

    ChildProcess first({KESTRELON_UPDATER_BIN, "-i", base, "-u", server.url(), "-U", "-d", serial});
    ASSERT_EQ(first.readLine(std::chrono::seconds(20)), "Updater (Version: 2.11.5 Oct 13 2025)");
    ASSERT_TRUE(first.readLine(std::chrono::seconds(20)).has_value()); // it chose its build: it holds the claim
    const auto start = std::chrono::steady_clock::now();
    const ChildResult second = RunWithServer({"-U", "-d", serial});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Device " + serial + " is being updated by another run of the Updater (process " +
                              std::to_string(first.pid()) + "); nothing was done\n");
    EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0);

    // Once the first run has ended, the device is free again.
    const ChildResult third = RunWithServer({"-U", "-d", serial, "-b", "1300"}, std::chrono::seconds(60));
    EXPECT_EQ(third.status, 0) << third.err;
}

// Each command's document, field by field.
TEST_F(UpdaterRack, JsonDocumentOfDiscovery)
{
    Plug(2, RackLink::Usb, 0);
    const ChildResult run = RunRack({"-D", "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Searching for Kestrelon devices\n");
    const Json document = Document(run);
    EXPECT_EQ(document["version"], "Updater (Version: 2.11.5 Oct 13 2025)");
    ASSERT_EQ(document["devices"].size(), 2u) << document.dump(2);
    std::vector<std::string> found;
    for (const Json& device : document["devices"]) {
        found.push_back(device["serial"]);
        EXPECT_EQ(device["module"], 2);
        EXPECT_EQ(device["router"], 0);
        EXPECT_EQ(device["model"], 4);
        EXPECT_EQ(device["modelName"], "USBHub2x4");
        EXPECT_EQ(device["firmware"], "2.11.5");
        EXPECT_EQ(device["build"], 1000);
        EXPECT_EQ(device["transport"], "USB");
        EXPECT_FALSE(device.contains("ip"));
        EXPECT_EQ(device["name"], "kestrelon-sim");
        EXPECT_EQ(device["error"], 0);
        EXPECT_EQ(device["errorText"], "Success, no error");
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, serials);
}

TEST_F(UpdaterRack, JsonDocumentOfDiscoveryOverTcp)
{
    if (!InTestNamespace()) {
        GTEST_SKIP() << "TCP/IP discovery sends multicast: only inside the test namespace";
    }
    write(base + "/tcp.ini", "[module]\nserial = 5EED2201\nmodel = 4\nbuild = 1000\ntcp = 198.18.0.2:0\n");
    SimulatorProcess module(KESTRELON_SIM_BIN, {"--config", base + "/tcp.ini"});
    ASSERT_TRUE(module.ready);
    const ChildResult run = RunWithServer({"-D", "-t", "TCP", "--json"});
    EXPECT_EQ(run.status, 0);
    const Json document = Document(run);
    ASSERT_FALSE(document["devices"].empty()) << document.dump(2);
    for (const Json& device : document["devices"]) {
        EXPECT_EQ(device["serial"], "5EED2201");
        EXPECT_EQ(device["transport"], "TCPIP");
        EXPECT_EQ(device["ip"], "198.18.0.2");
        EXPECT_EQ(device["build"], 1000);
    }
}

// -B, -L and -J of a list: every device's answer, in list order, newest build first.
TEST_F(UpdaterRack, JsonDocumentsOfBuildListsAndTokens)
{
    server.addBuild("generic", 900, "10.0.1");
    ASSERT_EQ(RunWithServer({"-G", "-d", "1A2B3C4D,5EED0001", "-b", "1200"}).status, 0);

    const ChildResult builds = RunWithServer({"-B", "-d", "1A2B3C4D,5EED0001", "--json"});
    EXPECT_EQ(builds.status, 0);
    EXPECT_EQ(builds.err, "");
    const Json listed = Document(builds);
    const Json expected = Json::parse(R"json([
        {"serial": "1A2B3C4D", "build": "900", "firmware": "10.0.1"},
        {"serial": "1A2B3C4D", "build": "1210", "firmware": "2.10.0"},
        {"serial": "1A2B3C4D", "build": "1200", "firmware": "2.1.0"},
        {"serial": "5EED0001", "build": "900", "firmware": "10.0.1"},
        {"serial": "5EED0001", "build": "1200", "firmware": "2.1.0"}])json");
    EXPECT_EQ(listed["builds"], expected) << listed.dump(2);

    const Json stored = Document(RunWithServer({"-L", "-d", "5EED0001,1A2B3C4D", "--json"}));
    EXPECT_EQ(stored["builds"], Json::parse(R"json([{"serial": "5EED0001", "build": "1200", "firmware": "2.1.0"},
                                                {"serial": "1A2B3C4D", "build": "1200", "firmware": "2.1.0"}])json"))
        << stored.dump(2);

    const ChildResult tokens = RunWithServer({"-J", "-d", "1A2B3C4D,5EED0001", "--json"});
    EXPECT_EQ(tokens.status, 0);
    const Json issued = Document(tokens);
    ASSERT_EQ(issued["tokens"].size(), 2u) << issued.dump(2);
    EXPECT_EQ(issued["tokens"][0]["serial"], "1A2B3C4D");
    EXPECT_EQ(issued["tokens"][1]["serial"], "5EED0001");
    for (const Json& token : issued["tokens"]) {
        EXPECT_TRUE(std::regex_match(token["token"].get<std::string>(),
                                     std::regex("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+")))
            << token;
    }

    // A server that fails: the documents still come, with nothing in them.
    const ChildResult dead = Run({"-i", "{base}", "-u", "{dead}", "-B", "-J", "-d", "1A2B3C4D", "--json"});
    EXPECT_EQ(Document(dead)["builds"], Json::array());
}

TEST_F(UpdaterRack, JsonDocumentOfAFingerprint)
{
    SimulatorProcess rom(KESTRELON_SIM_BIN, {"--lpc-rom"});
    ASSERT_TRUE(rom.ready);
    ASSERT_FALSE(rom.lpcPort.empty());
    const ChildResult read = RunWithServer({"-N", "-s", rom.lpcPort, "--json"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(Document(read), Json::parse(R"json({"version": "Updater (Version: 2.11.5 Oct 13 2025)",
                                              "fingerprint": ["1A2B3C4D", "5E6F7081", "92A3B4C5", "D6E7F809"]})json"));

    const ChildResult silent = Run({"-i", "{base}", "-u", "{dead}", "-N", "-s", "/dev/null", "--json"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_TRUE(Document(silent)["fingerprint"].is_null());
    EXPECT_NE(silent.err.find("Got no response from chip\n"), std::string::npos);
}

} // namespace
