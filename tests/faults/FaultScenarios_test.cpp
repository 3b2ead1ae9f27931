// FaultScenarios: the Updater program against virtual modules, boot ROMs, a local update server and a store that fail on purpose, one scenario a row: exit status, message, time, and what the store and the module hold afterwards.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    GetWhileUpdating,   // a slow "-G" and, while it waits, an update of the stored build: the scenario's args
    LpcRom,             // recovery through an LPC boot ROM on a pty
    ImxRom,             // recovery through an i.MX boot ROM on a pty
};

// What the store, the files and the server hold before the run, beyond the older build.
enum class Fixture {
    None,
    DamagedFile,           // {base}/damaged.bird: its last firmware block cut short inside the payload
    DamagedStoredBuild,    // the stored 1200.bird cut short the same way
    PaddedFirmware,        // the server's 1300 pads its image with erased bytes to 300 KB, compressing 15-fold
    ServerBuildForAnother, // the server's 1300 is made for another device
    ServerBuildWithoutImage, // the server's 1200 holds an identity and no image
    BackupBeside,          // {store}/5EED3001.bak holds an older build under the name 1300.bird
    DeviceLink,            // {store}/5EED3001 is a link to a directory outside the store
    StoredBuildFifo,       // the stored 1200.bird is a FIFO
    SettingsFifo,          // the device's .settings is a FIFO
    ForeignSettings,       // the store is root's, its settings readable by root alone; the run is another user's
    StoredNewReadOnly,     // 1300.bird stored too, then the store bind-mounted read-only
    StoredNew,             // 1300.bird stored too
    LockHeld,              // another process holds the device entry's lock throughout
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
    Fixture fixture = Fixture::None;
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

// The empty file an update holds its claim on the device by; it stays once the claim is let go.
constexpr const char* kUpdateClaimFile = ".update-lock";

// A directory's files, each as its digest but the settings as their text; the update claim's file
// holds nothing and is left out.
std::map<std::string, std::string> Snapshot(const std::string& directory)
{
    std::map<std::string, std::string> files;
    if (fs::is_directory(directory)) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.is_regular_file() && entry.path().filename() != kUpdateClaimFile) {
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
        if (s.fixture == Fixture::PaddedFirmware) {
            Bytes image = NewImage(DEVICE);
            image.resize(300 * 1024, 0xFF);
            BirdWriter writer;
            writer.AddLoader(LOADER_ADDRESS, NoiseImage(500, 9));
            writer.AddFirmware(IMAGE_ADDRESS, image);
            writer.AddIdentity({std::to_string(NEW_BUILD), "2.12.0", DEVICE, "USBHub2x4"});
            newBuild = writer.File();
        }
        if (s.fixture == Fixture::ServerBuildForAnother) {
            newBuild = ModuleBuild("0BADF00D", NEW_BUILD);
        }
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

    // A build whose second firmware image is cut short inside the payload: the first image whole,
    // as a file that loads as far as it holds together would send it.
    static Bytes DamagedBuild(uint32_t build)
    {
        BirdWriter writer;
        writer.AddLoader(LOADER_ADDRESS, NoiseImage(500, 9));
        writer.AddIdentity({std::to_string(build), "2.12.0", DEVICE, "USBHub2x4"});
        writer.AddFirmware(IMAGE_ADDRESS, NewImage(DEVICE));
        writer.AddFirmware(IMAGE_ADDRESS + IMAGE_SIZE, NoiseImage(IMAGE_SIZE, 77));
        Bytes payload = writer.Payload();
        payload.erase(payload.end() - 4 - 1000, payload.end() - 4);
        return PackBird(payload);
    }

    // What the scenario's setup adds to the seeded store, the files and the server.
    void Prepare(Fixture fixture)
    {
        const std::string device = DeviceDirectory();
        const std::string stored = device + "/" + std::to_string(OLD_BUILD) + ".bird";
        switch (fixture) {
        case Fixture::DamagedFile:
            ASSERT_TRUE(WriteBird(base + "/damaged.bird", DamagedBuild(NEW_BUILD)));
            break;
        case Fixture::DamagedStoredBuild:
            ASSERT_TRUE(WriteBird(stored, DamagedBuild(OLD_BUILD)));
            break;
        case Fixture::ServerBuildWithoutImage: {
            BirdWriter writer;
            writer.AddIdentity({std::to_string(OLD_BUILD), "2.11.9", DEVICE, "USBHub2x4"});
            ASSERT_TRUE(WriteBird(server.root() + "/devices/" + DEVICE + "/" + std::to_string(OLD_BUILD) + ".bird",
                                  writer.File()));
            break;
        }
        case Fixture::BackupBeside:
            fs::create_directories(device + ".bak");
            ASSERT_TRUE(
                WriteBird(device + ".bak/" + std::to_string(NEW_BUILD) + ".bird", ModuleBuild(DEVICE, OLD_BUILD)));
            write(device + ".bak/.settings", "LATEST_DOWNLOAD=1300.bird\n");
            break;
        case Fixture::DeviceLink:
            fs::rename(device, base + "/outside");
            fs::create_directory_symlink(base + "/outside", device);
            break;
        case Fixture::StoredBuildFifo:
            fs::remove(stored);
            ASSERT_EQ(mkfifo(stored.c_str(), 0600), 0);
            break;
        case Fixture::SettingsFifo:
            fs::remove(device + "/.settings");
            ASSERT_EQ(mkfifo((device + "/.settings").c_str(), 0600), 0);
            break;
        case Fixture::ForeignSettings:
            fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec);
            fs::permissions(device, fs::perms::all);
            fs::permissions(device + "/.settings", fs::perms::owner_read | fs::perms::owner_write);
            break;
        case Fixture::StoredNew:
        case Fixture::StoredNewReadOnly:
            ASSERT_TRUE(WriteBird(device + "/" + std::to_string(NEW_BUILD) + ".bird", newBuild));
            break;
        case Fixture::LockHeld:
            lockHolder.emplace(
                std::vector<std::string>{"/usr/bin/flock", "-o", device, "-c", "echo held; exec sleep 20 2>/dev/null"});
            ASSERT_EQ(lockHolder->readLine(10s), "held");
            break;
        default:
            break;
        }
    }

    // Whether this process may run the Updater as another user: root of the whole system, not of
    // a namespace that maps only its own user.
    static bool CanRunAsAnotherUser()
    {
        return geteuid() == 0 && contents("/proc/self/uid_map").find("4294967295") != std::string::npos
               && fs::exists("/usr/bin/setpriv");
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

    // Whether the server has been asked for a BIRD file since the last look.
    bool BirdRequested()
    {
        const std::vector<std::string> requests = server.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.find("op=bird") != std::string::npos; });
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
    std::optional<ChildProcess> lockHolder;
};

// The text with every {NAME} of the names given replaced.
std::string Expand(std::string text, const std::map<std::string, std::string>& names)
{
    for (const auto& [name, value] : names) {
        const std::string key = "{" + name + "}";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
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
    const bool withModule =
        s.arrange == Arrange::Module || s.arrange == Arrange::Router || s.arrange == Arrange::GetWhileUpdating;
    const std::string url = s.arrange == Arrange::Server && s.server.empty() && s.fixture == Fixture::None ? DEAD_SERVER
                                                                                                       : server.url();
    const bool readOnly = s.arrange == Arrange::ReadOnlyStore || s.fixture == Fixture::StoredNewReadOnly;
    if (s.fixture == Fixture::ForeignSettings && !CanRunAsAnotherUser()) {
        GTEST_SKIP() << "only root of the whole system can run the Updater as another user";
    }

    if (readOnly || s.arrange == Arrange::FullDisk) {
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
    Prepare(s.fixture);
    if (readOnly) {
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
    std::map<std::string, std::string> names{{"url", url}, {"base", base}, {"store", Store()}};
    if (simulator) {
        names["lpc"] = simulator->lpcPort;
        names["imx"] = simulator->imxPort;
    }
    std::vector<std::string> args;
    for (const std::string& arg : s.args) {
        args.push_back(Expand(arg, names));
    }
    std::vector<std::string> argv = UpdaterArgv(args, url);
    if (s.fixture == Fixture::ForeignSettings) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }

    const auto start = Clock::now();
    ChildResult run;
    if (s.arrange == Arrange::KillDuringDownload) {
        ChildProcess updater(argv);
        const auto asked = Clock::now() + 10s;
        while (!BirdRequested() && Clock::now() < asked) {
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
    } else if (s.arrange == Arrange::GetWhileUpdating) {
        // The update records its transfer while the download waits for the server; the download
        // then records beside it.
        auto download = std::async(std::launch::async, [&] { return RunChild(UpdaterArgv(GET, url), 120s); });
        const auto asked = Clock::now() + 10s;
        while (!BirdRequested() && Clock::now() < asked) {
            std::this_thread::sleep_for(20ms);
        }
        run = Run(argv, simulator->environment);
        const ChildResult fetched = download.get();
        EXPECT_EQ(fetched.status, 0) << fetched.out << fetched.err;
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
        err.push_back(Expand(line, names));
    }
    EXPECT_TRUE(HasLinesInOrder(run.err, err)) << "standard error:\n" << run.err;
    std::vector<std::string> out;
    for (const std::string& line : s.out) {
        out.push_back(Expand(line, names));
    }
    EXPECT_TRUE(HasLinesInOrder(run.out, out)) << "standard output:\n" << run.out;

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
        Scenario{"ServerHangs", Arrange::Server, {}, {"fail all hang"}, GET, 1,
                 {"Server request failed for {url}",
                  "Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds"},
                 {},
                 45s, StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
        Scenario{"ServerAnswers500", Arrange::Server, {}, {"fail all status500"}, GET, 1,
                 {"Server request failed for {url}", "The server answered with HTTP status 500"}, {}, 5s,
                 StoreEnd::Unchanged, ModuleEnd::None, 300, ""},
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
        // Files and store entries the Updater must not trust.
        Scenario{"DamagedFileGivenToUpdate", Arrange::Module, {}, {}, {"-U", "-d", DEVICE, "-f", "{base}/damaged.bird"},
                 1,
                 {"Failed to load bird file",
                  "{base}/damaged.bird: block 4 (firmware) is 20004 bytes long, more than the 19004 left before its "
                  "checksum"},
                 {}, 10s, StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::DamagedFile},
        Scenario{"DamagedStoredBuild", Arrange::Module, {}, {}, {"-U", "-d", DEVICE, "-b", "1200"}, 1,
                 {"Failed to load bird file",
                  "{store}/5EED3001/1200.bird: block 4 (firmware) is 20004 bytes long, more than the 19004 left before "
                  "its checksum"},
                 {}, 10s, StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::DamagedStoredBuild},
        Scenario{"FirmwarePaddedWithErasedBytes", Arrange::Module, {}, {}, GET_AND_UPDATE, 0, {}, {}, 40s,
                 StoreEnd::Transferred, ModuleEnd::Flashed, 300, "", Fixture::PaddedFirmware},
        Scenario{"ServerSendsAnotherDevicesBuild", Arrange::Module, {}, {}, GET_AND_UPDATE, 1,
                 {"Failed to retrieve a valid BIRD file", "The server's file for build 1300 is made for device 0BADF00D"},
                 {}, 10s, StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::ServerBuildForAnother},
        Scenario{"ReDownloadHoldsNoImage", Arrange::Module, {}, {}, {"-G", "-U", "-d", DEVICE, "-b", "1200"}, 1,
                 {"Failed to retrieve a valid BIRD file", "The server's file for build 1200 holds no image"}, {}, 10s,
                 StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::ServerBuildWithoutImage},
        Scenario{"ServerNamesABuildThatIsNoNumber", Arrange::Server, {}, {"answer qu ok\\n../../x\\n2.12.0"}, GET, 1,
                 {"The server names build '../../x', which is not a build number"}, {}, 5s, StoreEnd::Unchanged,
                 ModuleEnd::None, 300, ""},
        Scenario{"BackupBesideTheDeviceDirectory", Arrange::Module, {}, {}, GET_AND_UPDATE, 0, {}, {}, 25s,
                 StoreEnd::Transferred, ModuleEnd::Flashed, 300, "", Fixture::BackupBeside},
        Scenario{"DeviceDirectoryIsALink", Arrange::Server, {}, {}, GET, 1,
                 {"Could not create directory for storing BIRD file",
                  "UpdaterStore: {store}/5EED3001 is a symbolic link, not a directory of the store"},
                 {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, "", Fixture::DeviceLink},
        Scenario{"StoredBuildIsAFifo", Arrange::Module, {}, {}, {"-U", "-d", DEVICE, "-b", "1200"}, 1,
                 {"Failed to load bird file", "{store}/5EED3001/1200.bird: it is not a regular file"}, {}, 10s,
                 StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::StoredBuildFifo},
        Scenario{"SettingsAreAFifo", Arrange::Server, {}, {}, GET, 1,
                 {"The settings file {store}/5EED3001/.settings is not a regular file; nothing was done"}, {},
                 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, "", Fixture::SettingsFifo},
        Scenario{"AnotherUserListsTheBuilds", Arrange::Server, {}, {}, {"-L", "-d", DEVICE}, 0, {},
                 {"1200           \t2.11.9         "}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, "",
                 Fixture::ForeignSettings},
        Scenario{"AnotherUserDownloads", Arrange::Server, {}, {}, GET, 1,
                 {"The settings file {store}/5EED3001/.settings cannot be read (Permission denied); nothing was done"},
                 {}, 5s, StoreEnd::Unchanged, ModuleEnd::None, 300, "", Fixture::ForeignSettings},
        Scenario{"AnotherUserUpdates", Arrange::Module, {}, {}, {"-U", "-d", DEVICE, "-b", "1200"}, 1,
                 {"The settings file {store}/5EED3001/.settings cannot be read (Permission denied); nothing was done"}, {},
                 10s, StoreEnd::Unchanged, ModuleEnd::Untouched, 300, "", Fixture::ForeignSettings},
        Scenario{"StoreReadOnlyAfterAnUpdate", Arrange::Module, {}, {}, {"-U", "-d", DEVICE, "-b", "1300"}, 0,
                 {"The store cannot be written: device 5EED3001 is updated without a claim against other runs",
                  "The firmware of 5EED3001 was updated, but the record of the transfer could not be written",
                  "The settings file {store}/5EED3001/.settings cannot be written (Read-only file system)"},
                 {}, 25s, StoreEnd::Unchanged, ModuleEnd::Flashed, 300, "", Fixture::StoredNewReadOnly},
        Scenario{"DownloadWaitsWhileAnUpdateRecords", Arrange::GetWhileUpdating, {}, {"delay 8000", "fail bird slow"},
                 {"-U", "-d", DEVICE, "-b", "1300"}, 0, {}, {}, 30s, StoreEnd::Transferred, ModuleEnd::Flashed, 300, "",
                 Fixture::StoredNew},
        Scenario{"AnotherRunHoldsTheDeviceEntry", Arrange::Server, {}, {}, GET, 1,
                 {"Build 1300 was not stored",
                  "The store entry {store}/5EED3001 is held by another run of the Updater for more than 10 seconds"},
                 {}, 20s, StoreEnd::Unchanged, ModuleEnd::None, 300, "", Fixture::LockHeld},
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
