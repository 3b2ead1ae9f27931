// Tests of the Updater's firmware update against virtual modules on the virtual USB bus: the build it chooses, the serial number in generic images, the file check, the flash the module ends up with, the record in the store, the retries, every loader fault, and the update through a router.
#include "updater/Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/birdtool/BirdWriter.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/UsbTestBus.h"
#include "updater/DeviceQueries.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

constexpr const char* DEAD_SERVER = "http://127.0.0.1:1/cgi/u";
constexpr uint32_t SERIAL = 0x5EED1001;
constexpr uint8_t MODEL = 4; // USBHub2x4
constexpr const char* MODEL_NAME = "USBHub2x4";
constexpr uint32_t LOADER_ADDRESS = 0x20000400;
constexpr uint32_t FIRST_IMAGE = 0x4000;
constexpr uint32_t SECOND_IMAGE = 0x20000;

std::string Hex(uint32_t serial)
{
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// What a test file carries: the identity block's serial number (empty: none), whether it is
// generic and where its serial number goes, the build its firmware announces once running.
struct Release {
    uint32_t build = 1300;
    std::string version = "2.12.0";
    std::string serial = Hex(SERIAL);
    std::string model = MODEL_NAME;
    bool generic = false;
    uint32_t serialAt = 0;
    uint32_t descriptorAt = 0;
    bool images = true;   // false: the loader image only
    bool identity = true; // false: no identity block, so the file names no build
};

// A BIRD file with a loader image and two firmware images; the first image carries the identity
// record by which the virtual module reports the new build after its reboot.
struct Firmware {
    explicit Firmware(const Release& release)
    {
        first = NoiseImage(3000, release.build);
        second = NoiseImage(700, release.build + 1);
        char identity[18 + 64 + 1];
        std::snprintf(identity, sizeof(identity), "KESTRELON-IDENTITY%-16.16s%-16.16s%-16.16s%-16.16s",
                      std::to_string(release.build).c_str(), release.version.c_str(), release.serial.c_str(),
                      release.model.c_str());
        std::memcpy(first.data() + 200, identity, 18 + 64);
        writer.AddLoader(LOADER_ADDRESS, NoiseImage(300, 5));
        if (release.images) {
            writer.AddFirmware(FIRST_IMAGE, first, 1);
            writer.AddFirmware(SECOND_IMAGE, second);
        }
        if (release.generic) {
            writer.AddSerialOffsets(release.serialAt, release.descriptorAt);
        }
        if (release.identity) {
            writer.AddIdentity({std::to_string(release.build), release.version, release.serial, release.model});
        }
    }

    bool Write(const std::string& path) const { return WriteBird(path, writer.File()); }

    BirdWriter writer;
    Bytes first;
    Bytes second;
};

ksim::ModuleConfig Device(uint32_t serial = SERIAL)
{
    ksim::ModuleConfig config;
    config.serialNumber = serial;
    config.model = MODEL;
    config.build = 1000;
    config.version = "2.11.5";
    config.loader.blockSize = 512;
    config.loader.restartDelayMs = 300;
    config.loader.rebootDelayMs = 300;
    return config;
}

// One bus for the whole program: a second bus in one process is not supported once devices of the
// first were opened.
class FirmwareUpdate : public testing::Test {
protected:
    static void SetUpTestSuite() { bus_ = new ksim::UsbBus(); }
    static void TearDownTestSuite()
    {
        Kestrelon_libusb_exit();
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "updater-update-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        store = base + "/updater";
        fs::create_directories(store);
    }
    // A module the loader took away may be due back: unplugging the device it was plugged in as
    // cancels that, then the device it came back as, if any, goes.
    void TearDown() override
    {
        for (size_t i = 0; i < modules_.size(); i++) {
            bus_->unplug(*plugged_[i]);
            if (ksim::UsbDevice* device = bus_->deviceOf(*modules_[i])) {
                bus_->unplug(*device);
            }
        }
        plugged_.clear();
        modules_.clear();
        fs::remove_all(base);
    }

    ksim::VirtualModule& Plug(ksim::ModuleConfig config, const std::vector<std::string>& faults = {})
    {
        for (const std::string& fault : faults) {
            config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(fault));
        }
        modules_.push_back(std::make_unique<ksim::VirtualModule>(std::move(config)));
        plugged_.push_back(&bus_->plug(*modules_.back()));
        return *modules_.back();
    }

    std::string WriteFile(const Firmware& firmware, const std::string& name = "update.bird") const
    {
        const std::string path = base + "/" + name;
        EXPECT_TRUE(firmware.Write(path));
        return path;
    }

    // The device's recorded settings; none when it has no settings file.
    std::map<std::string, std::string> Settings(uint32_t serial = SERIAL) const
    {
        std::map<std::string, std::string> settings;
        const std::string text = contents(store + "/" + Hex(serial) + "/.settings");
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                settings[line.substr(0, equals)] = line.substr(equals + 1);
            }
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return settings;
    }

    bool Update(const std::string& file, unsigned build = 0, unsigned router = 0, bool override = false,
                const std::string& url = DEAD_SERVER, uint32_t serial = SERIAL)
    {
        Updater updater(url.c_str(), store.c_str(), display);
        updater.Set_UEIBytes_Load(ueiBytes);
        return updater.Update_Firmware(serial, build, file, 0, router, override, report);
    }

    // The build the module reports once it is back on the bus, asked over USB as a host would.
    static uint32_t BuildOnTheBus(uint32_t serial)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            Module module(0, 0);
            ktest::RecordingDisplay quiet;
            _disableEther(module, quiet);
            if (module.connect(kLinkTypeUSB, serial) == aErrNone) {
                SystemClass system;
                system.init(&module, 0);
                uint32_t build = 0;
                const aErr read = system.getBuild(&build);
                module.disconnect();
                if (read == aErrNone) {
                    return build;
                }
            }
            module.disconnect();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    // Loader requests the module was sent for its own address (a router also records what it
    // passes on to its bus).
    static size_t LoaderPackets(const ksim::VirtualModule& module)
    {
        size_t count = 0;
        for (const Bytes& wire : module.received()) {
            count += wire.size() > 2 && wire[0] == module.config().moduleAddress && wire[2] == 0x5F ? 1 : 0;
        }
        return count;
    }

    static ksim::UsbBus* bus_;
    std::string base;
    std::string store;
    bool ueiBytes = false;
    UpdateReport report;
    ktest::RecordingDisplay display;
    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
    std::vector<ksim::UsbDevice*> plugged_;
};

ksim::UsbBus* FirmwareUpdate::bus_ = nullptr;

TEST_F(FirmwareUpdate, PutsTheFilesImagesIntoTheDeviceAndRecordsTheTransfer)
{
    ksim::VirtualModule& module = Plug(Device());
    const Firmware firmware{Release{}};
    const std::string path = WriteFile(firmware);
    ASSERT_TRUE(Update(path));

    EXPECT_EQ(module.flashed(FIRST_IMAGE, firmware.first.size()), firmware.first);
    EXPECT_EQ(module.flashed(SECOND_IMAGE, firmware.second.size()), firmware.second);
    EXPECT_EQ(BuildOnTheBus(SERIAL), 1300u) << "the device runs the new firmware";
    EXPECT_FALSE(module.inLoader());

    const std::map<std::string, std::string> settings = Settings();
    EXPECT_EQ(settings.count("LATEST_TRANSFER") == 1 ? settings.at("LATEST_TRANSFER") : "", path);
    EXPECT_TRUE(std::regex_match(settings.count("LAST_TRANSFER_DATE") == 1 ? settings.at("LAST_TRANSFER_DATE") : "",
                                 std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})")));

    ASSERT_FALSE(display.lines.empty());
    const std::vector<std::string> shown(display.lines.begin(), display.lines.end() - 1);
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Updating from Birdfile: " + path,
                         "Transferring loader to device",
                         "Transferring loader block 1 of 1, 304 bytes",
                         "Transferred 1 blocks, 304 total bytes",
                         "Starting Load on Device",
                         "Transferring firmware block 1 of 2, 3004 bytes",
                         "Transferring firmware block 2 of 2, 704 bytes",
                         "Transferred 2 blocks, 3708 total bytes",
                         "Device 5EED1001 is running build 1300",
                     }));
    EXPECT_TRUE(std::regex_match(display.lines.back(), std::regex(R"(Update time: \d+\.\d{4} sec)")))
        << display.lines.back();
    ASSERT_FALSE(display.fractions.empty());
    EXPECT_DOUBLE_EQ(display.fractions.back(), 1.0);
    EXPECT_EQ(report.buildBefore, 1000u);
    EXPECT_EQ(report.fileBuild, 1300u);
    EXPECT_EQ(report.runningBuild, 1300u);
}

// A file without an identity block names no build to compare the running one with: the update
// goes through, unconfirmed, and says so.
TEST_F(FirmwareUpdate, AFileThatNamesNoBuildGoesInUnconfirmed)
{
    Plug(Device());
    Release release;
    release.identity = false;
    ASSERT_TRUE(Update(WriteFile(Firmware(release)), 0, 0, true));
    EXPECT_TRUE(display.has("Device 5EED1001 is running build 1300"));
    EXPECT_TRUE(display.has("E:The BIRD file names no build: the firmware device 5EED1001 runs cannot be confirmed"));
    EXPECT_EQ(report.fileBuild, 0u);
    EXPECT_EQ(Settings().count("LATEST_TRANSFER"), 1u);
}

struct GenericCase {
    const char* label;
    uint32_t serialAt;
    uint32_t descriptorAt;
    bool patched;
};

// A generic file is made the device's own: its serial number goes into the image before any
// byte of it leaves, or the file is not sent at all.
TEST_F(FirmwareUpdate, AGenericFileGetsTheDevicesSerialNumberOrIsNotSent)
{
    const std::vector<GenericCase> cases = {
        {"word in the first image, descriptor in the second", FIRST_IMAGE + 1000, SECOND_IMAGE + 100, true},
        {"only the word", FIRST_IMAGE + 2996, 0, true},
        {"word in no image", SECOND_IMAGE + 700, SECOND_IMAGE + 100, false},
        {"descriptor in no image", FIRST_IMAGE + 1000, FIRST_IMAGE + 2990, false},
        {"no place at all", 0, 0, false},
    };
    for (const GenericCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(store + "/" + Hex(SERIAL));
        ksim::VirtualModule& module = Plug(Device());
        Release release;
        release.serial = "00000000";
        release.generic = true;
        release.serialAt = c.serialAt;
        release.descriptorAt = c.descriptorAt;
        const Firmware firmware(release);
        EXPECT_EQ(Update(WriteFile(firmware)), c.patched);
        if (!c.patched) {
            EXPECT_TRUE(display.has("E:The serial number 5EED1001 cannot be written into the generic firmware; "
                                    "nothing was sent"));
            EXPECT_EQ(LoaderPackets(module), 0u) << "nothing was sent";
            EXPECT_EQ(Settings().count("LATEST_TRANSFER"), 0u);
        } else {
            const Bytes word = module.flashed(c.serialAt, 4).value_or(Bytes{});
            EXPECT_EQ(word, (Bytes{0x01, 0x10, 0xED, 0x5E}));
            if (c.descriptorAt != 0) {
                const Bytes units = module.flashed(c.descriptorAt, 16).value_or(Bytes(16));
                std::string digits;
                for (size_t i = 0; i < units.size(); i += 2) {
                    digits += static_cast<char>(units[i]);
                    EXPECT_EQ(units[i + 1], firmware.second[c.descriptorAt - SECOND_IMAGE + i + 1]) << i;
                }
                EXPECT_EQ(digits, "5EED1001");
            }
        }
        TearDown();
        SetUp();
        display.lines.clear();
    }
}

struct ValidationCase {
    const char* label;
    std::string serial;
    std::string model;
    bool override;
    std::vector<std::string> errors;
};

TEST_F(FirmwareUpdate, AFileForAnotherDeviceIsRefusedUnlessOverridden)
{
    const std::vector<ValidationCase> cases = {
        {"another device's file", "1A2B3C4D", MODEL_NAME, false, {"E:Birdfile failed validation"}},
        {"another model's file",
         Hex(SERIAL),
         "USBHub3p",
         false,
         {"E:Connected device model and Bird file model do not match [USBHub2x4] (0)", "E:Birdfile failed validation"}},
        {"another device's file, overridden", "1A2B3C4D", "USBHub3p", true, {}},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.label);
        ksim::VirtualModule& module = Plug(Device());
        Release release;
        release.serial = c.serial;
        release.model = c.model;
        const bool updated = Update(WriteFile(Firmware(release)), 0, 0, c.override);
        std::vector<std::string> errors;
        std::copy_if(display.lines.begin(), display.lines.end(), std::back_inserter(errors),
                     [](const std::string& line) { return line.rfind("E:", 0) == 0; });
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(updated, c.errors.empty());
        EXPECT_EQ(LoaderPackets(module) > 0, c.errors.empty());
        EXPECT_EQ(Settings().count("LATEST_TRANSFER"), c.errors.empty() ? 1u : 0u);
        TearDown();
        SetUp();
        display.lines.clear();
    }
}

// A file with a loader and no firmware would restart the device into what it had and count as an
// update; it is refused before the device is touched, even when the file check is overridden.
TEST_F(FirmwareUpdate, AFileWithoutFirmwareIsNotSent)
{
    for (const bool override : {false, true}) {
        SCOPED_TRACE(override ? "overridden" : "checked");
        ksim::VirtualModule& module = Plug(Device());
        Release release;
        release.images = false;
        EXPECT_FALSE(Update(WriteFile(Firmware(release)), 0, 0, override));
        EXPECT_TRUE(display.has("E:The BIRD file holds no firmware image; nothing was sent"));
        EXPECT_EQ(LoaderPackets(module), 0u);
        EXPECT_EQ(Settings().count("LATEST_TRANSFER"), 0u);
        TearDown();
        SetUp();
        display.lines.clear();
    }
}

struct ChoiceCase {
    const char* label;
    bool serverHasNewest;      // the server names build 1400 as the device's newest
    bool newestStored;         // and it is in the store
    std::string settings;      // the device's settings before the update
    unsigned requested;        // the build asked for
    std::vector<std::string> lines;
};

// Without a file or a build, the build is the server's newest if it is stored, else the last
// download, else the last transfer. The stored files are another device's, so each update stops
// at the file check once it has shown its choice.
TEST_F(FirmwareUpdate, ChoosesTheNewestStoredBuildThenTheLastDownloadThenTheLastTransfer)
{
    const std::string available = "New firmware is available.  Updater will proceed if valid firmware is found locally.";
    const std::vector<ChoiceCase> cases = {
        {"the server's newest, stored", true, true, "LATEST_DOWNLOAD=1300.bird\n", 0,
         {"Updating firmware with build: 1400"}},
        {"the newest not stored: the last download", true, false, "LATEST_DOWNLOAD=1300.bird\nLATEST_TRANSFER=1200.bird\n",
         0, {available, "Updating with the Latest Download", "Updating firmware with build: 1300"}},
        {"no server: the last transfer", false, false, "LATEST_TRANSFER=1200.bird\n", 0,
         {"Updating with the Latest Transfer", "Updating firmware with build: 1200"}},
        {"a build asked for", true, true, "LATEST_DOWNLOAD=1300.bird\n", 1200, {"Updating firmware with build: 1200"}},
        {"a transferred path names no build", false, false, "LATEST_TRANSFER=/tmp/fw.bird\n", 0,
         {"E:Could not find valid build for this device."}},
        {"a device never seen", false, false, "", 0, {"E:Could not find valid build for this device."}},
    };
    LocalUpdateServer server;
    ASSERT_FALSE(server.url().empty());
    server.addBuild("devices/" + Hex(SERIAL), 1400, "2.13.0");
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.label);
        ksim::VirtualModule& module = Plug(Device());
        const std::string device = store + "/" + Hex(SERIAL);
        if (!c.settings.empty()) {
            fs::create_directories(device);
            write(device + "/.settings", c.settings);
        }
        Release release;
        release.serial = "1A2B3C4D";
        for (const unsigned build : {1200u, 1300u, 1400u}) {
            if (build != 1400 || c.newestStored) {
                release.build = build;
                Firmware(release).Write(device + "/" + std::to_string(build) + ".bird");
            }
        }
        server.requests();
        Update("", c.requested, 0, false, c.serverHasNewest ? server.url() : DEAD_SERVER);
        std::vector<std::string> expected = c.lines;
        const bool chosen = c.lines.back().rfind("E:", 0) != 0;
        if (chosen) {
            expected.push_back("E:Birdfile failed validation");
        }
        EXPECT_EQ(display.lines, expected);
        EXPECT_EQ(LoaderPackets(module), 0u);
        EXPECT_EQ(server.requests().empty(), c.requested != 0 || !c.serverHasNewest) << "the server is asked only without a build";
        TearDown();
        SetUp();
        display.lines.clear();
    }
}

// A newest build that is no plain number names no stored file: it is refused with a message, and
// the choice goes on to the last download.
TEST_F(FirmwareUpdate, ANewestBuildThatIsNoNumberIsRefused)
{
    LocalUpdateServer server;
    ASSERT_FALSE(server.url().empty());
    ASSERT_TRUE(server.command("answer qu ok\\n../1400\\n2.13.0"));
    ksim::VirtualModule& module = Plug(Device());
    const std::string device = store + "/" + Hex(SERIAL);
    fs::create_directories(device);
    write(device + "/.settings", "LATEST_DOWNLOAD=1300.bird\n");
    Release release;
    release.serial = "1A2B3C4D";
    release.build = 1300;
    Firmware(release).Write(device + "/1300.bird");
    Update("", 0, 0, false, server.url());
    EXPECT_EQ(display.lines, (std::vector<std::string>{"E:The server names build '../1400', which is not a build number",
                                                       "Updating with the Latest Download",
                                                       "Updating firmware with build: 1300",
                                                       "E:Birdfile failed validation"}));
    EXPECT_EQ(LoaderPackets(module), 0u);
}

// The fault strikes the first sum of each of the first four attempts at the block.
TEST_F(FirmwareUpdate, ABlockThatFailsFourTimesPassesTheFifthTime)
{
    ksim::VirtualModule& module = Plug(Device());
    int attempts = 0;
    display.hook = [&](const std::string& line) {
        if (line.rfind("Transferring firmware block 1 of 2", 0) == 0 && ++attempts <= 4) {
            module.setFault(ksim::ModuleContents::Fault::parse("95:4 bad-checksum 1"));
        }
    };
    const Firmware firmware{Release{}};
    ASSERT_TRUE(Update(WriteFile(firmware)));
    EXPECT_EQ(attempts, 5);
    for (int retry = 1; retry <= 4; retry++) {
        EXPECT_TRUE(display.has("  Retry " + std::to_string(retry))) << retry;
    }
    EXPECT_FALSE(display.has("  Retry 5"));
    EXPECT_EQ(module.flashed(FIRST_IMAGE, firmware.first.size()), firmware.first);
    EXPECT_EQ(module.flashed(SECOND_IMAGE, firmware.second.size()), firmware.second);
}

struct FaultCase {
    const char* label;
    std::vector<std::string> faults;
    bool succeeds;
    std::chrono::seconds within;
    std::string shown; // a line the update shows, if any
};

class LoaderFault : public FirmwareUpdate, public testing::WithParamInterface<FaultCase> {};

// Whatever the device does, the update ends within a bounded time, and only a transfer that went
// through is recorded.
TEST_P(LoaderFault, EndsInBoundedTimeAndRecordsOnlyASuccess)
{
    const FaultCase& c = GetParam();
    ksim::VirtualModule& module = Plug(Device(), c.faults);
    const Firmware firmware{Release{}};
    const auto start = Clock::now();
    EXPECT_EQ(Update(WriteFile(firmware)), c.succeeds);
    EXPECT_LT(Clock::now() - start, c.within);
    EXPECT_EQ(Settings().count("LATEST_TRANSFER"), c.succeeds ? 1u : 0u);
    if (!c.shown.empty()) {
        EXPECT_TRUE(display.has(c.shown)) << testing::PrintToString(display.lines);
    }
    if (c.succeeds) {
        EXPECT_EQ(module.flashed(FIRST_IMAGE, firmware.first.size()), firmware.first);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoaderFault,
    testing::Values(
        FaultCase{"LoadUnanswered", {"95:2 silent"}, true, std::chrono::seconds(15), ""},
        FaultCase{"LoaderSumAnsweredLate", {"95:4 late 1500"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"PrepareAnsweredLate", {"95:3 late 1500 2"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"SumAnsweredLate", {"95:4 late 1500 3"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"WriteAnsweredLate", {"95:5 late 1500"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"OneSumWrong", {"95:4 bad-checksum 3"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"EverySumWrong", {"95:4 bad-checksum"}, false, std::chrono::seconds(10), ""},
        FaultCase{"PrepareRefused", {"95:3 error 13"}, false, std::chrono::seconds(10), ""},
        FaultCase{"WriteRefused", {"95:5 error 14"}, false, std::chrono::seconds(15), "  Retry 4"},
        FaultCase{"DataMiscountedForEver", {"95:1 wrong-count"}, false, std::chrono::seconds(15), ""},
        FaultCase{"VanishesInTheMiddleOfABlock", {"95:1 vanish 20"}, true, std::chrono::seconds(15), "  Retry 1"},
        FaultCase{"StaysAwayAfterLoad", {"95:2 stay-away"}, false, std::chrono::seconds(30), ""},
        FaultCase{"NeverDropsItsLinkAfterReboot",
                  {"95:6 ignored"},
                  true,
                  std::chrono::seconds(45),
                  "E:Device 5EED1001 still holds its link 30 seconds after the reboot; its new build 1300 could not be "
                  "confirmed"},
        FaultCase{"ComesBackWithItsOldBuild",
                  {"95:6 old-build"},
                  false,
                  std::chrono::seconds(15),
                  "E:Device 5EED1001 runs build 1000 after the update, not the file's build 1300"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

struct TransferModeCase {
    const char* label;
    bool ueiBytes;
    uint32_t features;
    bool dataUei; // whole blocks went as DATA_UEI runs
};

// -m lets whole blocks go as UEI byte arrays, on pooled packets where the device announces them.
TEST_F(FirmwareUpdate, UeiBytesAreUsedWhenAllowedAndOffered)
{
    const std::vector<TransferModeCase> cases = {
        {"not allowed", false, 0x80000000u, false},
        {"allowed, pooled", true, 0x80000000u, true},
        {"allowed, not pooled", true, 0, true},
    };
    for (const TransferModeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ksim::ModuleConfig config = Device();
        config.protocolFeatures = c.features;
        ksim::VirtualModule& module = Plug(config);
        ueiBytes = c.ueiBytes;
        const Firmware firmware{Release{}};
        ASSERT_TRUE(Update(WriteFile(firmware)));
        size_t runs = 0;
        size_t data = 0;
        for (const Bytes& wire : module.received()) {
            runs += wire.size() > 3 && wire[2] == 0x5F && wire[3] == 0x8A ? 1 : 0;
            data += wire.size() > 3 && wire[2] == 0x5F && wire[3] == 0x01 ? 1 : 0;
        }
        // The loader image always goes in DATA packets: UEI bytes are asked about only after LOAD.
        EXPECT_EQ(runs > 0, c.dataUei);
        EXPECT_EQ(data, c.dataUei ? 12u : 12u + 117u + 28u);
        EXPECT_EQ(module.flashed(FIRST_IMAGE, firmware.first.size()), firmware.first);
        EXPECT_EQ(module.flashed(SECOND_IMAGE, firmware.second.size()), firmware.second);
        TearDown();
        SetUp();
    }
}

// The device on the router's bus is found, reached through the router, updated, asked through
// the router for the build it runs, and the router left in its normal routing; nobody waits for a
// link that does not drop.
TEST_F(FirmwareUpdate, UpdatesAModuleOnARoutersBus)
{
    constexpr uint32_t ROUTER = 0x40000001;
    ksim::ModuleConfig router = Device(ROUTER);
    router.moduleAddress = 4;
    ksim::ModuleConfig onBus = Device(SERIAL);
    onBus.moduleAddress = 6;
    onBus.routerAddress = 4;
    router.busModules.push_back(onBus);
    ksim::VirtualModule& routerModule = Plug(router);
    ksim::VirtualModule* busModule = routerModule.busModule(6);
    ASSERT_NE(busModule, nullptr);

    const Firmware firmware{Release{}};
    const auto start = Clock::now();
    ASSERT_TRUE(Update(WriteFile(firmware), 0, ROUTER));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(busModule->flashed(FIRST_IMAGE, firmware.first.size()), firmware.first);
    EXPECT_EQ(busModule->flashed(SECOND_IMAGE, firmware.second.size()), firmware.second);
    EXPECT_TRUE(display.has("Device 5EED1001 is running build 1300"));
    EXPECT_EQ(busModule->build(), 1300u);
    EXPECT_FALSE(routerModule.routing());
    EXPECT_EQ(LoaderPackets(routerModule), 0u) << "the router's own loader is left alone";
    EXPECT_EQ(Settings().count("LATEST_TRANSFER"), 1u);
}

TEST_F(FirmwareUpdate, ARouterWithoutTheDeviceOnItsBusEndsTheUpdate)
{
    constexpr uint32_t ROUTER = 0x40000002;
    ksim::ModuleConfig router = Device(ROUTER);
    router.moduleAddress = 4;
    ksim::ModuleConfig other = Device(0x50000008);
    other.moduleAddress = 8;
    router.busModules.push_back(other);
    Plug(router);
    EXPECT_FALSE(Update(WriteFile(Firmware{Release{}}), 0, ROUTER));
    EXPECT_EQ(display.lines.back(),
              "E:Module address required for indirect firmware update, could not find serial number [0x5EED1001] on "
              "network");
}

struct ReachCase {
    const char* label;
    bool plugged;
    unsigned busyClaims; // claims of its interface that fail as when another program holds it
    bool updates;
    std::vector<std::string> lines; // the last lines shown when the update fails
};

// A module found on USB whose first link does not come up (its interface was busy a moment) gets
// a second link; when that fails too, or the module is on no bus, the line after the failure's
// message names the cause.
TEST_F(FirmwareUpdate, ALinkThatDoesNotComeUpIsMadeOnceMoreAndAFailureNamesItsCause)
{
    const std::vector<ReachCase> cases{
        {"busy once", true, 1, true, {}},
        {"busy every time", true, 2, false,
         {"E:Failed to connect to module [5EED1001]", "E:Module 5EED1001 was found, but its link did not come up"}},
        {"on no bus", false, 0, false,
         {"E:Failed to connect to module [5EED1001]", "E:Module 5EED1001 was found neither on USB nor on TCP/IP"}},
    };
    for (const ReachCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.plugged) {
            Plug(Device());
            plugged_.back()->failClaims(c.busyClaims);
        }
        EXPECT_EQ(Update(WriteFile(Firmware{Release{}})), c.updates);
        if (c.updates) {
            EXPECT_TRUE(display.has("Device 5EED1001 is running build 1300"));
        } else {
            ASSERT_GE(display.lines.size(), c.lines.size());
            EXPECT_EQ(std::vector<std::string>(display.lines.end() - static_cast<long>(c.lines.size()),
                                               display.lines.end()),
                      c.lines);
        }
        EXPECT_EQ(Settings().count("LATEST_TRANSFER"), c.updates ? 1u : 0u);
        TearDown();
        SetUp();
        display.lines.clear();
    }
}

} // namespace
