// FaultScenarios: the Updater program against virtual modules, boot ROMs, a local update server and a store that fail on purpose, one scenario a row: exit status, message, time, and what the store and the module hold afterwards.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/birdtool/BirdWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatorProcess.h"
#include "tests/support/SpawnedProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* DEVICE = "5EED3001";
constexpr const char* ROUTER = "5EED3F00";
constexpr const char* DEAD_SERVER = "http://127.0.0.1:1/cgi/u";
constexpr uint32_t NEW_BUILD = 1300;
constexpr uint32_t OLD_BUILD = 1200;
constexpr uint32_t IMAGE_ADDRESS = 0x8000;
constexpr size_t IMAGE_SIZE = 20000;
constexpr uint32_t LOADER_ADDRESS = 0x20000400;
constexpr uint32_t FLASH_SIZE = 0x100000;
constexpr uint32_t LPC_FLASH_SIZE = 512 * 1024;
constexpr std::array<uint32_t, 4> LPC_KEY{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
constexpr const char* IMX_OCOTP = "0A0B0C0D,01020304";
constexpr uint32_t RECOVERY_BUILD = 7;

// The firmware image a device comes back from as build 1300: it carries the identity record the
// virtual module reads from its flash.
Bytes NewImage(const std::string& serial)
{
    Bytes image = NoiseImage(IMAGE_SIZE, NEW_BUILD);
    char record[18 + 64 + 1];
    std::snprintf(record, sizeof record, "KESTRELON-IDENTITY%-16.16s%-16.16s%-16.16s%-16.16s",
                  std::to_string(NEW_BUILD).c_str(), "2.12.0", serial.c_str(), "USBHub2x4");
    std::memcpy(image.data() + 64, record, 18 + 64);
    return image;
}

Bytes ModuleBuild(const std::string& serial, uint32_t build)
{
    BirdWriter writer;
    writer.AddLoader(LOADER_ADDRESS, NoiseImage(500, 9));
    writer.AddFirmware(IMAGE_ADDRESS, build == NEW_BUILD ? NewImage(serial) : NoiseImage(IMAGE_SIZE, build));
    writer.AddIdentity({std::to_string(build), build == NEW_BUILD ? "2.12.0" : "2.11.9", serial, "USBHub2x4"});
    return writer.File();
}

// An LPC chip's build: one image, stored scrambled with the chip's fingerprint.
Bytes LpcBuild()
{
    BirdWriter writer;
    writer.AddFirmware(0x0, NoiseImage(IMAGE_SIZE, NEW_BUILD));
    writer.AddIdentity({std::to_string(NEW_BUILD), "2.12.0", DEVICE, "USBHub2x4"});
    writer.Scramble(LPC_KEY);
    return writer.File();
}

// The recovery loader an i.MX boot ROM is given, its image vector table where it is started.
Bytes RecoveryImage()
{
    Bytes loader = NoiseImage(0x2000, 3);
    const uint8_t vectorTable[] = {0xD1, 0x00, 0x20, 0x40};
    std::memcpy(loader.data() + (LOADER_ADDRESS - 0x20000000), vectorTable, sizeof vectorTable);
    BirdWriter writer;
    writer.AddLoader(0x20000000, loader);
    writer.AddIdentity({std::to_string(RECOVERY_BUILD), "1.0.0", "DEADDEAD", "Recovery"});
    return writer.File();
}

// An i.MX device's build, put in through the recovery loader's firmware phase.
Bytes ImxBuild()
{
    BirdWriter writer;
    writer.AddFirmware(IMAGE_ADDRESS, NewImage(DEVICE));
    writer.AddIdentity({std::to_string(NEW_BUILD), "2.12.0", DEVICE, "USBHub2x4"});
    return writer.File();
}

// How the scenario is arranged around the Updater.
enum class Arrange {
    Module,             // a USB module, faults in its config
    Router,             // a router on USB with the device on its bus
    Server,             // the update server only
    ReadOnlyStore,      // the store bind-mounted read-only
    FullDisk,           // the store on a tmpfs too small for the build
    KillDuringDownload, // SIGKILL while the server holds the BIRD file back
    KillAtSyscall,      // SIGKILL at the syscall entry named by the scenario's `syscall`
    TwoAtOnce,          // two Updaters fetch the same build into one store at once
    LpcRom,             // recovery through an LPC boot ROM on a pty
    ImxRom,             // recovery through an i.MX boot ROM on a pty
};

// What the device's store directory holds afterwards.
enum class StoreEnd {
    Unchanged,   // byte for byte what it held before, no file more or less
    Stored,      // 1300.bird whole beside what it held, the settings as they were
    Downloaded,  // 1300.bird as the server has it, recorded as the last download
    Transferred, // that, and the transfer recorded too
};

// What the virtual module or chip holds afterwards.
enum class ModuleEnd {
    None,      // no module in the scenario
    Untouched, // never sent LOAD, flash as it was: the old firmware runs
    InLoader,  // in its loader (a chip: its boot ROM), the new firmware not wholly in flash; a later
               // run finishes it
    Flashed,   // the new firmware in flash
};

struct Scenario {
    const char* label;
    Arrange arrange;
    std::vector<std::string> faults;      // module faults (config lines), or ROM fault flags
    std::vector<std::string> server;      // commands to the update server before the run
    std::vector<std::string> args;        // the Updater's command after -i and -u
    int status;                           // exit status; -1 for a killed Updater
    std::vector<std::string> err;         // lines standard error holds, in order ({url}: the server's)
    std::vector<std::string> out;         // lines standard output holds
    std::chrono::seconds within;          // the whole run ends within this
    StoreEnd store;
    ModuleEnd module;
    uint32_t restartDelayMs;              // how long the module is away after LOAD, in ms
    std::string syscall;                  // KillAtSyscall: "rename:2" is the entry of the second rename
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario)
{
    return out << scenario.label;
}

// Whether `expected` appear in `text` as whole lines, in this order (others may come between).
bool HasLinesInOrder(const std::string& text, const std::vector<std::string>& expected)
{
    const std::vector<std::string> lines = Lines(text);
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

// A file's bytes as a short text that tells two files apart: its size and an FNV-1a hash.
std::string Digest(const std::string& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char byte : bytes) {
        hash = (hash ^ static_cast<uint8_t>(byte)) * 1099511628211ull;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%zu bytes %016llx", bytes.size(), static_cast<unsigned long long>(hash));
    return text;
}

// A directory's files, each as its digest but the settings as their text.
std::map<std::string, std::string> Snapshot(const std::string& directory)
{
    std::map<std::string, std::string> files;
    if (fs::is_directory(directory)) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.is_regular_file()) {
                const std::string name = entry.path().filename().string();
                const std::string bytes = contents(entry.path().string());
                files[name] = name == ".settings" ? bytes : Digest(bytes);
            }
        }
    }
    return files;
}

std::map<std::string, std::string> Settings(const std::string& text)
{
    std::map<std::string, std::string> settings;
    for (const std::string& line : Lines(text)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

class FaultScenario : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "fault-scenario-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        state = base + "/state";
        fs::create_directories(state);
        ASSERT_FALSE(server.url().empty());
        const Scenario& s = GetParam();
        newBuild = s.arrange == Arrange::LpcRom ? LpcBuild()
                   : s.arrange == Arrange::ImxRom ? ImxBuild()
                                                  : ModuleBuild(DEVICE, NEW_BUILD);
        // Large enough that the small tmpfs of the full-disk scenario cannot take it.
        if (s.arrange == Arrange::FullDisk) {
            BirdWriter writer;
            writer.AddFirmware(IMAGE_ADDRESS, NoiseImage(400000, NEW_BUILD));
            writer.AddIdentity({std::to_string(NEW_BUILD), "2.12.0", DEVICE, "USBHub2x4"});
            newBuild = writer.File();
        }
        fs::create_directories(server.root() + "/devices/" + DEVICE);
        ASSERT_TRUE(WriteBird(ServerBuild(), newBuild));
        fs::create_directories(server.root() + "/recovery");
        const std::string recovery = server.root() + "/recovery/" + std::to_string(RECOVERY_BUILD) + ".bird";
        ASSERT_TRUE(WriteBird(recovery, RecoveryImage()));
        std::string table;
        for (const uint32_t word : LPC_KEY) {
            table += Hex(word) + " ";
        }
        table += std::string(DEVICE) + " " + std::to_string(NEW_BUILD) + "\n";
        table += "0A0B0C0D 01020304 00000000 00000000 " + std::string(DEVICE) + " " + std::to_string(NEW_BUILD) + "\n";
        write(server.root() + "/fix.txt", table);
    }

    void TearDown() override
    {
        umount2(Store().c_str(), MNT_DETACH);
        umount2(Store().c_str(), MNT_DETACH);
        if (!base.empty()) {
            fs::remove_all(base);
        }
    }

    static std::string Hex(uint32_t value)
    {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", value);
        return text;
    }

    std::string ServerBuild() const
    {
        return server.root() + "/devices/" + DEVICE + "/" + std::to_string(NEW_BUILD) + ".bird";
    }
    std::string Store() const { return base + "/updater"; }
    std::string DeviceDirectory() const { return Store() + "/" + DEVICE; }

    // A device the store already knows: an older build downloaded and put in.
    void SeedStore() const
    {
        fs::create_directories(DeviceDirectory());
        const std::string old = DeviceDirectory() + "/" + std::to_string(OLD_BUILD) + ".bird";
        ASSERT_TRUE(WriteBird(old, ModuleBuild(DEVICE, OLD_BUILD)));
        write(DeviceDirectory() + "/.settings",
              "CREATED_TIME=Mon Dec  7 09:00:00 2026\nLAST_DOWNLOAD_DATE=Mon Dec  7 09:00:00 2026\n"
              "LAST_TRANSFER_DATE=Mon Dec  7 09:05:00 2026\nLATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1200.bird\n"
              "UPDATED_TIME=Mon Dec  7 09:05:00 2026\n");
    }

    std::vector<std::string> UpdaterArgv(const std::vector<std::string>& args, const std::string& url) const
    {
        std::vector<std::string> argv{KESTRELON_UPDATER_BIN, "-i", base, "-u", url};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ChildResult Run(const std::vector<std::string>& argv, const Environment& environment = {}) const
    {
        const ScopedEnvironment scoped(environment);
        return RunChild(argv, 120s);
    }

    std::string ModuleConfig(const std::vector<std::string>& faults, uint32_t restartDelayMs, bool router,
                             bool inLoader) const
    {
        std::string device = std::string("serial = ") + DEVICE + "\nmodel = 4\nbuild = 1000\nstate = " + state +
                             "\nreboot-delay = 300\n";
        if (inLoader) {
            device += "mode = loader\n";
        }
        std::string text;
        if (router) {
            text = std::string("[module]\nserial = ") + ROUTER + "\nmodel = 17\naddress = 4\nusb = yes\nlog = " +
                   state + "/wire.log\n";
            for (const std::string& fault : faults) {
                text += "fault = " + fault + "\n";
            }
            text += "\n[bus-module]\nrouter-serial = " + std::string(ROUTER) + "\naddress = 6\n" + device;
        } else {
            text = "[module]\n" + device + "usb = yes\nlog = " + state + "/wire.log\nrestart-delay = " +
                   std::to_string(restartDelayMs) + "\n";
            for (const std::string& fault : faults) {
                text += "fault = " + fault + "\n";
            }
        }
        const std::string path = base + (inLoader ? "/again.ini" : "/modules.ini");
        write(path, text);
        return path;
    }

    // What a killed Updater was writing when it died, never under a stored file's name, left out.
    static std::map<std::string, std::string> WithoutLeftovers(std::map<std::string, std::string> files)
    {
        std::erase_if(files, [](const auto& file) { return file.first.rfind(".tmp-", 0) == 0; });
        return files;
    }

    void ExpectStore(StoreEnd end, const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) const
    {
        if (end == StoreEnd::Unchanged) {
            EXPECT_EQ(after, before);
            return;
        }
        std::map<std::string, std::string> expected = before;
        expected[std::to_string(NEW_BUILD) + ".bird"] = Digest(std::string(newBuild.begin(), newBuild.end()));
        expected.erase(".settings");
        std::map<std::string, std::string> files = after;
        files.erase(".settings");
        EXPECT_EQ(files, expected) << "the new build whole, beside what was there";
        const std::string text = after.count(".settings") ? after.at(".settings") : "";
        if (end == StoreEnd::Stored) {
            EXPECT_EQ(text, before.at(".settings"));
            return;
        }
        const std::map<std::string, std::string> settings = Settings(text);
        const std::map<std::string, std::string> old = Settings(before.at(".settings"));
        EXPECT_EQ(settings.count("LATEST_DOWNLOAD") ? settings.at("LATEST_DOWNLOAD") : "", "1300.bird");
        EXPECT_EQ(settings.count("LATEST_TRANSFER") ? settings.at("LATEST_TRANSFER") : "",
                  end == StoreEnd::Transferred ? "1300.bird" : "1200.bird");
        EXPECT_EQ(settings.count("CREATED_TIME") ? settings.at("CREATED_TIME") : "", old.at("CREATED_TIME"));
    }

    // The device's flash where the new image goes: all of it, none of it, or some.
    enum class Image { New, Erased, Partial };
    Image FlashImage(const std::string& file, uint32_t address, const Bytes& image) const
    {
        const std::string flash = contents(file);
        if (flash.size() < address + image.size()) {
            return Image::Erased;
        }
        const std::string at = flash.substr(address, image.size());
        if (at == std::string(image.begin(), image.end())) {
            return Image::New;
        }
        return at == std::string(image.size(), '\xFF') ? Image::Erased : Image::Partial;
    }

    // Whether the module was sent a loader request without payload (option 2 LOAD, 6 REBOOT).
    bool Asked(uint8_t option) const
    {
        char request[16];
        std::snprintf(request, sizeof request, " 02 5F %02X", option);
        return std::regex_search(contents(state + "/wire.log"),
                                 std::regex(std::string(" rx [0-9A-F]{2}") + request + "(\n|$)"));
    }

    // A private mount namespace for this test process alone, so a mount made here goes with it.
    bool PrivateMounts() const
    {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    LocalUpdateServer server;
    std::string base;
    std::string state;
    Bytes newBuild;
};

std::string Expand(std::string text, const std::string& url)
{
    for (size_t at = text.find("{url}"); at != std::string::npos; at = text.find("{url}", at + url.size())) {
        text.replace(at, 5, url);
    }
    return text;
}

// A module update is "-G -U": the build is fetched, then put in.
const std::vector<std::string> GET_AND_UPDATE{"-G", "-U", "-d", DEVICE};
const std::vector<std::string> GET{"-G", "-d", DEVICE};
const std::string LEFT_AS_IT_WAS = "; its firmware was left as it was";
const std::string IN_ITS_LOADER = "; the device waits in its loader until an update goes through";

TEST_P(FaultScenario, EndsInBoundedTimeWithItsMessageAndLeavesStoreAndModuleSound)
{
    const Scenario& s = GetParam();
    const bool withModule = s.arrange == Arrange::Module || s.arrange == Arrange::Router;
    const std::string url = s.arrange == Arrange::Server && s.server.empty() ? DEAD_SERVER : server.url();

    if (s.arrange == Arrange::ReadOnlyStore || s.arrange == Arrange::FullDisk) {
        if (!PrivateMounts()) {
            GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN): the store cannot be made read-only "
                            "or small for this process alone";
        }
        fs::create_directories(Store());
        if (s.arrange == Arrange::FullDisk) {
            ASSERT_EQ(mount("tmpfs", Store().c_str(), "tmpfs", 0, "size=128k"), 0) << std::strerror(errno);
        }
    }
    SeedStore();
    if (s.arrange == Arrange::ReadOnlyStore) {
        ASSERT_EQ(mount(Store().c_str(), Store().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, Store().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    const std::map<std::string, std::string> before = Snapshot(DeviceDirectory());
    for (const std::string& command : s.server) {
        ASSERT_TRUE(server.command(command)) << command;
    }

    std::optional<SimulatorProcess> simulator;
    if (withModule) {
        simulator.emplace(KESTRELON_SIM_BIN, std::vector<std::string>{"--config", ModuleConfig(s.faults, s.restartDelayMs,
                                                                             s.arrange == Arrange::Router, false)});
    } else if (s.arrange == Arrange::LpcRom) {
        std::vector<std::string> flags{"--lpc-rom", "--lpc-state", state, "--lpc-serial",
                                       "1A2B3C4D,5E6F7081,92A3B4C5,D6E7F809"};
        flags.insert(flags.end(), s.faults.begin(), s.faults.end());
        simulator.emplace(KESTRELON_SIM_BIN, flags);
    } else if (s.arrange == Arrange::ImxRom) {
        std::vector<std::string> flags{"--imx-rom", "pty", "--imx-ocotp", IMX_OCOTP, "--imx-loader-state", state};
        flags.insert(flags.end(), s.faults.begin(), s.faults.end());
        simulator.emplace(KESTRELON_SIM_BIN, flags);
    }
    if (simulator) {
        ASSERT_TRUE(simulator->ready);
    }
    std::vector<std::string> args;
    for (const std::string& arg : s.args) {
        args.push_back(arg == "{lpc}" ? simulator->lpcPort : arg == "{imx}" ? simulator->imxPort : arg);
    }
    const std::vector<std::string> argv = UpdaterArgv(args, url);

    const auto start = Clock::now();
    ChildResult run;
    if (s.arrange == Arrange::KillDuringDownload) {
        SpawnedProcess updater(argv);
        const auto asked = Clock::now() + 10s;
        const auto birdRequested = [&] {
            const std::vector<std::string> requests = server.requests();
            return std::any_of(requests.begin(), requests.end(),
                               [](const std::string& r) { return r.find("op=bird") != std::string::npos; });
        };
        while (!birdRequested() && Clock::now() < asked) {
            std::this_thread::sleep_for(20ms);
        }
        updater.signal(SIGKILL);
        run.status = updater.wait(10s).value_or(-2);
    } else if (s.arrange == Arrange::KillAtSyscall) {
        // strace stops the Updater at the entry of the named call and delivers SIGKILL there.
        if (!fs::exists("/usr/bin/strace")) {
            GTEST_SKIP() << "strace is not installed: nothing can stop the Updater at a chosen system call";
        }
        const size_t colon = s.syscall.find(':');
        const std::string call = s.syscall.substr(0, colon);
        std::vector<std::string> traced{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                        "-e", "inject=" + call + ":signal=SIGKILL:when=" + s.syscall.substr(colon + 1),
                                        "--"};
        traced.insert(traced.end(), argv.begin(), argv.end());
        run = Run(traced);
        run.status = run.status == 128 + SIGKILL || run.status == -1 ? -1 : run.status;
    } else if (s.arrange == Arrange::TwoAtOnce) {
        auto first = std::async(std::launch::async, [&] { return RunChild(argv, 120s); });
        auto second = std::async(std::launch::async, [&] { return RunChild(argv, 120s); });
        run = first.get();
        const ChildResult other = second.get();
        EXPECT_EQ(other.status, s.status) << other.err;
        EXPECT_TRUE(HasLinesInOrder(other.out, s.out)) << other.out;
    } else {
        run = Run(argv, simulator ? simulator->environment : Environment{});
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    // The figures of docs/reliability.md come from these lines.
    const std::vector<std::string> errors = Lines(run.err);
    std::printf("[figures] %s: exit %d in %.2f s: %s\n", s.label, run.status,
                static_cast<double>(took.count()) / 1000.0, errors.empty() ? "" : errors.back().c_str());
    RecordProperty("seconds", std::to_string(static_cast<double>(took.count()) / 1000.0));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, s.status) << run.out << run.err;
    EXPECT_LT(took, s.within);
    std::vector<std::string> err;
    for (const std::string& line : s.err) {
        err.push_back(Expand(line, url));
    }
    EXPECT_TRUE(HasLinesInOrder(run.err, err)) << "standard error:\n" << run.err;
    EXPECT_TRUE(HasLinesInOrder(run.out, s.out)) << "standard output:\n" << run.out;

    // The store: nothing half-written, and only a whole download or transfer recorded.
    const bool killed = s.status == -1;
    ExpectStore(s.store, before, killed ? WithoutLeftovers(Snapshot(DeviceDirectory())) : Snapshot(DeviceDirectory()));
    if (killed) {
        // The next run finds the store sound: it fetches the build whole, and what the killed
        // run was writing is gone.
        ASSERT_TRUE(server.command("clear"));
        const ChildResult again = Run(UpdaterArgv(GET, server.url()));
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        ExpectStore(StoreEnd::Downloaded, before, Snapshot(DeviceDirectory()));
    }

    // The module: the old firmware, its loader ready for a later run, or the new firmware.
    if (s.module == ModuleEnd::None) {
        return;
    }
    const Bytes image = NewImage(DEVICE);
    const std::string flash = state + "/" + std::string(DEVICE) + ".flash";
    if (s.arrange == Arrange::LpcRom || s.arrange == Arrange::ImxRom) {
        // A chip whose recovery did not go through stays in its boot ROM: the next run recovers it.
        const bool lpc = s.arrange == Arrange::LpcRom;
        const std::string chipFlash = lpc ? state + "/flash.bin" : state + "/DEADDEAD.flash";
        const uint32_t at = lpc ? 0 : IMAGE_ADDRESS;
        const Bytes written = lpc ? NoiseImage(IMAGE_SIZE, NEW_BUILD) : image;
        EXPECT_EQ(FlashImage(chipFlash, at, written), s.module == ModuleEnd::Flashed ? Image::New : Image::Erased);
        if (lpc) {
            EXPECT_EQ(simulator->Saw("lpc go 0x00000000", 5s), s.module == ModuleEnd::Flashed);
        }
        if (s.module == ModuleEnd::InLoader) {
            // As a board's reset does, the chip starts its boot ROM afresh.
            if (lpc) {
                ASSERT_TRUE(simulator->Command("lpc reset", "lpc reset done"));
            } else {
                simulator.reset();
                simulator.emplace(KESTRELON_SIM_BIN, std::vector<std::string>{"--imx-rom", "pty", "--imx-ocotp", IMX_OCOTP,
                                                           "--imx-loader-state", state});
                ASSERT_TRUE(simulator->ready);
            }
            const std::string port = lpc ? simulator->lpcPort : simulator->imxPort;
            const ChildResult retry =
                Run(UpdaterArgv({"-U", "-t", "RECOVER", "-s", port}, server.url()), simulator->environment);
            EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
            EXPECT_EQ(FlashImage(chipFlash, at, written), Image::New);
        }
        return;
    }
    switch (s.module) {
    case ModuleEnd::Untouched:
        EXPECT_FALSE(Asked(0x02)) << "LOAD was never sent";
        EXPECT_EQ(FlashImage(flash, IMAGE_ADDRESS, image), Image::Erased);
        break;
    case ModuleEnd::Flashed:
        EXPECT_EQ(FlashImage(flash, IMAGE_ADDRESS, image), Image::New);
        break;
    case ModuleEnd::InLoader: {
        EXPECT_TRUE(Asked(0x02)) << "the module went into its loader";
        EXPECT_NE(FlashImage(flash, IMAGE_ADDRESS, image), Image::New);
        // The module stays in its loader until it is updated: powered up again without the
        // fault, a later run finishes the update.
        simulator.reset();
        SimulatorProcess again(KESTRELON_SIM_BIN, {"--config", ModuleConfig({}, s.restartDelayMs, s.arrange == Arrange::Router, true)});
        ASSERT_TRUE(again.ready);
        const ChildResult retry = Run(UpdaterArgv({"-U", "-d", DEVICE, "-b", "1300"}, server.url()), again.environment);
        EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
        EXPECT_EQ(FlashImage(flash, IMAGE_ADDRESS, image), Image::New);
        break;
    }
    case ModuleEnd::None:
        break;
    }
}


INSTANTIATE_TEST_SUITE_P(
    Table, FaultScenario,
    testing::Values(
        // The module.
        Scenario{"ModuleVanishesInTheMiddleOfABlock", Arrange::Module, {"95:10 vanish 60"}, {}, GET_AND_UPDATE, 0,
                 {}, {"  Retry 1"}, 25s, StoreEnd::Transferred, ModuleEnd::Flashed, 300, ""},
        Scenario{"ModuleVanishesAfterLoadAndNeverReturns", Arrange::Module, {"95:2 stay-away"}, {}, GET_AND_UPDATE, 1,
                 {"Update of 5EED3001 failed [25, aErrConnection]" + IN_ITS_LOADER}, {}, 30s, StoreEnd::Downloaded,
                 ModuleEnd::InLoader, 300, ""},
        Scenario{"ModuleReturnsAfterFourteenSeconds", Arrange::Module, {}, {}, GET_AND_UPDATE, 0, {}, {}, 35s,
                 StoreEnd::Transferred, ModuleEnd::Flashed, 14000, ""},
        Scenario{"ModuleAnswersAWrongSumOnce", Arrange::Module, {"95:4 bad-checksum 3"}, {}, GET_AND_UPDATE, 0, {},
                 {"  Retry 1"}, 20s, StoreEnd::Transferred, ModuleEnd::Flashed, 300, ""},
        Scenario{"ModuleAnswersAWrongSumAlways", Arrange::Module, {"95:4 bad-checksum"}, {}, GET_AND_UPDATE, 1,
                 {"Update of 5EED3001 failed [29, aErrInvalidOption]" + LEFT_AS_IT_WAS}, {}, 20s,
                 StoreEnd::Downloaded, ModuleEnd::Untouched, 300, ""},
        Scenario{"ModuleMiscountsDataForEver", Arrange::Module, {"95:1 wrong-count"}, {}, GET_AND_UPDATE, 1,
                 {"Update of 5EED3001 failed [24, aErrPacket]" + LEFT_AS_IT_WAS}, {}, 20s, StoreEnd::Downloaded,
                 ModuleEnd::Untouched, 300, ""},
        Scenario{"ModuleRefusesPrepare", Arrange::Module, {"95:3 error 13"}, {}, GET_AND_UPDATE, 1,
                 {"Update of 5EED3001 failed [29, aErrInvalidOption]" + LEFT_AS_IT_WAS}, {}, 20s,
                 StoreEnd::Downloaded, ModuleEnd::Untouched, 300, ""},
        Scenario{"ModuleRefusesWrite", Arrange::Module, {"95:5 error 14"}, {}, GET_AND_UPDATE, 1,
                 {"Update of 5EED3001 failed [29, aErrInvalidOption]" + IN_ITS_LOADER}, {"  Retry 4"}, 25s,
                 StoreEnd::Downloaded, ModuleEnd::InLoader, 300, ""},
        Scenario{"ModuleNeverDropsItsLinkAfterReboot", Arrange::Module, {"95:6 ignored"}, {}, GET_AND_UPDATE, 0,
                 {"Device 5EED3001 still holds its link 30 seconds after the reboot; its new build 1300 could not be "
                  "confirmed"},
                 {}, 45s, StoreEnd::Transferred, ModuleEnd::Flashed, 300, ""},
        Scenario{"ModuleAnswersASumLate", Arrange::Module, {"95:4 late 1500 2"}, {}, GET_AND_UPDATE, 0, {},
                 {"  Retry 1", "Device 5EED3001 is running build 1300"}, 25s, StoreEnd::Transferred,
                 ModuleEnd::Flashed, 300, ""},
        Scenario{"ModuleComesBackWithItsOldBuild", Arrange::Module, {"95:6 old-build"}, {}, GET_AND_UPDATE, 1,
                 {"Device 5EED3001 runs build 1000 after the update, not the file's build 1300"},
                 {"Device 5EED3001 is running build 1000"}, 25s, StoreEnd::Downloaded, ModuleEnd::Flashed, 300, ""},
        Scenario{"RouterRefusesRouteToMe", Arrange::Router, {"3:0:20 error 12"}, {},
                 {"-G", "-U", "-d", DEVICE, "-r", ROUTER}, 1, {"Unable to find modules on Network"}, {}, 20s,
                 StoreEnd::Downloaded, ModuleEnd::Untouched, 300, ""},
        // The update server.
        Scenario{"ServerDown", Arrange::Server, {}, {}, GET, 1, {"Server request failed for {url}"}, {}, 5s,
                 StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"ServerHangs", Arrange::Server, {}, {"fail all hang"}, GET, 1, {"Server request failed for {url}"}, {},
                 45s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"ServerAnswers500", Arrange::Server, {}, {"fail all status500"}, GET, 1,
                 {"Server request failed for {url}"}, {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"ServerAnswersGarbage", Arrange::Server, {}, {"answer bird ok\\nbm90IGEgQklSRCBmaWxl"}, GET, 1,
                 {"Failed to retrieve a valid BIRD file"}, {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"ServerSendsTruncatedBase64", Arrange::Server, {}, {"fail bird truncated"}, GET, 1,
                 {"Failed to retrieve a valid BIRD file"}, {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        // The store.
        Scenario{"StoreReadOnly", Arrange::ReadOnlyStore, {}, {}, GET, 1, {"Failed to write file with 3"}, {}, 5s,
                 StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"DiskFullWhileWritingADownload", Arrange::FullDisk, {}, {}, GET, 1, {"Failed to write file with 6"},
                 {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"KilledDuringADownload", Arrange::KillDuringDownload, {}, {"delay 20000", "fail bird slow"}, GET, -1,
                 {}, {}, 15s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"KilledWhileTheBirdFileIsWritten", Arrange::KillAtSyscall, {}, {}, GET, -1, {}, {}, 10s,
                 StoreEnd::Unchanged, ModuleEnd::None, 300, "rename:1"},
        Scenario{"KilledDuringASettingsSave", Arrange::KillAtSyscall, {}, {}, GET, -1, {}, {}, 10s,
                 StoreEnd::Stored, ModuleEnd::None, 300, "rename:2"},
        Scenario{"TwoUpdatersFetchTheSameBuildAtOnce", Arrange::TwoAtOnce, {}, {"delay 1000", "fail bird slow"}, GET, 0,
                 {}, {"Build 1300 is valid"}, 15s, StoreEnd::Downloaded, ModuleEnd::None, 300, ""},
        // The chips' boot ROMs.
        Scenario{"LpcRomAnswersResendTwice", Arrange::LpcRom, {"--lpc-fault", "resend:2"}, {},
                 {"-U", "-t", "RECOVER", "-s", "{lpc}"}, 0, {}, {"Rebooting Device"}, 30s, StoreEnd::Downloaded,
                 ModuleEnd::Flashed, 300, ""},
        Scenario{"LpcRomAnswersResendThreeTimes", Arrange::LpcRom, {"--lpc-fault", "resend:3"}, {},
                 {"-U", "-t", "RECOVER", "-s", "{lpc}"}, 1,
                 {"Recovery Error transfering data to device ==> [18, aErrTimeout]"}, {}, 30s, StoreEnd::Downloaded,
                 ModuleEnd::InLoader, 300, ""},
        Scenario{"ImxRomTalksInTheMiddleOfATransfer", Arrange::ImxRom, {"--imx-fault", "talk-during-write"}, {},
                 {"-U", "-t", "RECOVER", "-s", "{imx}"}, 1, {"Could not get Device Identifier"}, {}, 30s,
                 StoreEnd::Unchanged, ModuleEnd::InLoader, 300, ""}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

} // namespace
