// End-to-end tests of the Updater's command line: exit status and exact output of the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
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
// which the virtual module reports the build once it runs it.
std::vector<uint8_t> DeviceBuild(const std::string& serial, uint32_t build, const std::string& version)
{
    std::vector<uint8_t> image = NoiseImage(20000, build);
    char record[18 + 64 + 1];
    std::snprintf(record, sizeof(record), "KESTRELON-IDENTITY%-16.16s%-16.16s%-16.16s%-16.16s",
                  std::to_string(build).c_str(), version.c_str(), serial.c_str(), "USBHub2x4");
    std::memcpy(image.data() + 64, record, 18 + 64);
    BirdWriter writer;
    writer.AddLoader(0x20000400, NoiseImage(500, 9));
    writer.AddFirmware(0x8000, image);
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
};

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
    std::string devices;
    for (const auto& [name, value] : simulator.environment) {
        devices = name == "UMOCKDEV_DIR" ? value + "/dev/bus/usb/" : devices;
    }
    // "module SERIAL usb BUS/DEVICE" for each module on the bus.
    std::map<std::string, std::string> places;
    for (const std::string& line : simulator.lines) {
        std::smatch found;
        if (std::regex_match(line, found, std::regex("module ([0-9A-F]{8}) usb ([0-9]{3})/([0-9]{3})"))) {
            places[found[1]] = found[2].str() + "/" + found[3].str();
        }
    }
    ASSERT_EQ(places.size(), 2u);
    const std::string remedy = "; install the udev rules or join the plugdev group: see man Updater\n";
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

} // namespace
