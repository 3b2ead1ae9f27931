// Tests of the Updater's discovery against virtual modules: on the virtual USB bus and over TCP/IP, a module held by another process, and the modules on a router's I2C bus.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "sim/module/DiscoveryResponder.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/UsbTestBus.h"
#include "updater/Updater.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The module address defaults to 2, the address the USB tests expect each module to report.
ksim::ModuleConfig Config(uint32_t serial, uint8_t model, const char* version, uint32_t build, const char* name,
                          uint8_t address = 2)
{
    ksim::ModuleConfig config;
    config.serialNumber = serial;
    config.model = model;
    config.version = version;
    config.build = build;
    config.name = name;
    config.moduleAddress = address;
    return config;
}

// A pointer into devices, or null when no entry has the serial.
const DeviceInfo* Find(const std::vector<DeviceInfo>& devices, uint32_t serial)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const DeviceInfo& device) { return device.spec.serialNumber == serial; });
    return found != devices.end() ? &*found : nullptr;
}

// One bus for the whole program: a second bus in one process is not supported once devices of the
// first were opened.
class UpdaterDiscovery : public testing::Test {
protected:
    // Created once for the suite and deleted after its last test.
    static void SetUpTestSuite() { bus_ = new ksim::UsbBus(); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    // Every module plugged in a test is unplugged after it, so the next test starts with no
    // modules; the modules themselves live until the fixture is destroyed.
    void TearDown() override
    {
        for (ksim::UsbDevice* device : plugged_) {
            bus_->unplug(*device);
        }
    }

    // The module is owned by modules_ and plugged by reference; the bus's device handle is kept
    // for unplugging.
    ksim::VirtualModule& Plug(ksim::ModuleConfig config)
    {
        modules_.push_back(std::make_unique<ksim::VirtualModule>(std::move(config)));
        plugged_.push_back(&bus_->plug(*modules_.back()));
        return *modules_.back();
    }

    // Every updater reports to display_, whose lines the tests check for stray output.
    Updater MakeUpdater() { return Updater("http://127.0.0.1:9/cgi/u", "/nonexistent", display_); }

    static ksim::UsbBus* bus_;
    ktest::RecordingDisplay display_;
    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
    std::vector<ksim::UsbDevice*> plugged_;
};

ksim::UsbBus* UpdaterDiscovery::bus_ = nullptr;

// Model 4 reads as USBHub2x4 and 13 as USBHub3c; minor and patch come from the version text; a
// 2.10.3 module's name is left empty while a 2.10.4 module's is read.
TEST_F(UpdaterDiscovery, ReadsEachUsbModulesIdentityAndNamesOnlyFrom2104On)
{
    Plug(Config(0x1A2B3C4D, 4, "2.11.5", 1234, "hub one"));
    Plug(Config(0x0040F584, 13, "2.10.3", 77, "never read"));
    Plug(Config(0x0040F585, 13, "2.10.4", 78, "read"));
    Updater updater = MakeUpdater();
    const std::vector<DeviceInfo> devices = updater.Discover_Devices(kLinkTypeUSB);
    ASSERT_EQ(devices.size(), 3u);

    struct Want {
        uint32_t serial;
        uint8_t model;
        const char* modelName;
        uint8_t minor;
        uint32_t patch;
        uint32_t build;
        const char* name;
    };
    const Want wants[] = {
        {0x1A2B3C4D, 4, "USBHub2x4", 11, 5, 1234, "hub one"},
        {0x0040F584, 13, "USBHub3c", 10, 3, 77, ""},
        {0x0040F585, 13, "USBHub3c", 10, 4, 78, "read"},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.serial);
        const DeviceInfo* device = Find(devices, want.serial);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->error, aErrNone);
        EXPECT_EQ(device->spec.type, kLinkTypeUSB);
        EXPECT_EQ(device->spec.model, want.model);
        EXPECT_EQ(device->modelName, want.modelName);
        EXPECT_EQ(device->spec.module, 2u);
        EXPECT_EQ(device->major, 2);
        EXPECT_EQ(device->minor, want.minor);
        EXPECT_EQ(device->patch, want.patch);
        EXPECT_EQ(device->build, want.build);
        EXPECT_EQ(device->name, want.name);
    }
    // Discovery writes nothing to the display when every module answers.
    EXPECT_TRUE(display_.lines.empty());
}

// Enumeration callback: appends each serial, in the order the bus gives it, to the vector passed
// as reference, and sets *found.
bool _collect(const linkSpec* spec, bool* found, void* reference)
{
    static_cast<std::vector<uint32_t>*>(reference)->push_back(spec->serialNumber);
    *found = true;
    return true;
}

// The modules are queried at once, each on its own link: each keeps what it said itself, the list
// keeps the order the bus gave, and a module whose interface someone else holds fails alone.
TEST_F(UpdaterDiscovery, QueriesModulesAtOnceAndListsThemInTheOrderFound)
{
    // The third module; failClaims(1) makes a claim of its interface fail, standing for another
    // process holding it.
    constexpr uint32_t kHeld = 0x5EED0F03;
    for (uint32_t i = 1; i <= 6; i++) {
        Plug(Config(0x5EED0F00 + i, 4, "2.11.5", 100 + i, ("hub " + std::to_string(i)).c_str()));
        if (0x5EED0F00 + i == kHeld) {
            plugged_.back()->failClaims(1);
        }
    }
    std::vector<uint32_t> order;
    // The bus's own order, taken by a plain enumeration, is what the updater's list must keep.
    aDiscovery_EnumerateModules(kLinkTypeUSB, _collect, &order, aDISCOVERY_LOOPBACK);
    Updater updater = MakeUpdater();
    const std::vector<DeviceInfo> devices = updater.Discover_Devices(kLinkTypeUSB);

    ASSERT_EQ(devices.size(), order.size());
    for (size_t i = 0; i < devices.size(); i++) {
        const DeviceInfo& device = devices[i];
        const uint32_t serial = device.spec.serialNumber;
        SCOPED_TRACE(serial);
        EXPECT_EQ(serial, order[i]);
        if (serial == kHeld) {
            // The held module is still listed, with a connection error and no build.
            EXPECT_EQ(device.error, aErrConnection);
            EXPECT_EQ(device.build, 0u);
            continue;
        }
        EXPECT_EQ(device.error, aErrNone);
        // serial & 0xF gives back i, so 0x5EED0F05 expects build 105 and the name "hub 5".
        EXPECT_EQ(device.build, 100 + (serial & 0xF));
        EXPECT_EQ(device.name, "hub " + std::to_string(serial & 0xF));
    }
}

// Module 2 found at bus address 2; the router itself sits at 4 and is never probed there.
TEST_F(UpdaterDiscovery, ListsTheModulesOnARoutersBusThatTellTheirSerialNumber)
{
    // Router at bus address 4; the modules behind it go into busModules, each with routerAddress
    // 4.
    ksim::ModuleConfig router = Config(0x40000001, 27, "2.11.5", 1, "router", 4);
    // Answers the probe, but never tells its serial number: left out.
    ksim::ModuleConfig silent = Config(0x50000008, 15, "2.11.5", 97, "", 8);
    silent.contents.faults.push_back(ksim::ModuleContents::Fault::parse("3:0:9 silent"));
    for (ksim::ModuleConfig busModule :
         {Config(0x50000002, 14, "2.11.5", 99, "", 2), Config(0x50000006, 15, "2.10.3", 98, "", 6), silent}) {
        busModule.routerAddress = 4;
        router.busModules.push_back(busModule);
    }
    ksim::VirtualModule& routerModule = Plug(router);

    Updater updater = MakeUpdater();
    // Asked with kLinkTypeInvalid, the router is reached over USB, as the type check below
    // expects.
    const std::vector<DeviceInfo> devices = updater.Discover_KSNetwork_Devices(0x40000001, kLinkTypeInvalid);
    ASSERT_EQ(devices.size(), 2u) << "the silent module is left out";
    for (const DeviceInfo& device : devices) {
        SCOPED_TRACE(device.spec.serialNumber);
        EXPECT_EQ(device.error, aErrNone);
        EXPECT_EQ(device.spec.type, kLinkTypeUSB) << "found by the USB search first";
        EXPECT_EQ(device.spec.router, 4u);
        EXPECT_EQ(device.spec.routerSerialNumber, 0x40000001u);
        EXPECT_EQ(device.spec.module, device.busAddress);
        EXPECT_TRUE(device.name.empty()) << "names are not read behind a router";
    }
    EXPECT_EQ(devices[0].spec.serialNumber, 0x50000002u);
    EXPECT_EQ(devices[0].busAddress, 2);
    EXPECT_EQ(devices[0].build, 99u);
    EXPECT_EQ(devices[0].modelName, "USBCSwitch");
    EXPECT_EQ(devices[1].spec.serialNumber, 0x50000006u);
    EXPECT_EQ(devices[1].busAddress, 6);
    EXPECT_EQ(devices[1].minor, 10);

    // Every even address from 2 to 252 is probed but the router's own; then routing is switched off.
    std::vector<unsigned> probed;
    bool routedOff = false;
    for (const Bytes& packet : routerModule.received()) {
        // A probe is a nine-byte packet with byte 0 the router's address 4 and fixed bytes 2 and
        // 5; byte 4 is the probed address.
        if (packet.size() == 9 && packet[0] == 4 && packet[2] == 0x08 && packet[5] == 0x02) {
            probed.push_back(packet[4]);
        }
        // This exact six-byte packet, seen anywhere in what the router received, counts as routing
        // switched off.
        routedOff = routedOff || packet == Bytes{0x04, 0x04, 0x03, 0x94, 0x20, 0x00};
    }
    std::vector<unsigned> want;
    // 126 even addresses from 2 to 252, less 4, gives 125 expected probes in ascending order.
    for (unsigned address = 2; address <= 252; address += 2) {
        if (address != 4) {
            want.push_back(address);
        }
    }
    EXPECT_EQ(probed, want);
    EXPECT_TRUE(routedOff);
}

TEST_F(UpdaterDiscovery, UnknownRouterGivesAnEmptyListSilently)
{
    Updater updater = MakeUpdater();
    EXPECT_TRUE(updater.Discover_KSNetwork_Devices(0x7777AAAA, kLinkTypeUSB).empty());
    EXPECT_TRUE(display_.lines.empty());
}

// The production binary, run on the bus as a child while this process holds one module open.
TEST_F(UpdaterDiscovery, TablePrintsAHeldModuleAsAnError)
{
    Plug(Config(0x1A2B3C4D, 4, "2.11.5", 1234, "hub one"));
    Plug(Config(0x0040F584, 13, "2.10.3", 77, "never read"));
    // The held link keeps module 1A2B3C4D open in this process, so the child cannot claim it; it
    // is destroyed only after the child exits.
    aLinkId held = aLink_CreateUSB(0x1A2B3C4D);
    ASSERT_NE(held, 0u);
    // -t USB matches the "(USB)" heading expected below, and the test's temporary directory is
    // passed with -i.
    const ChildResult run = RunChild({KESTRELON_UPDATER_BIN, "-D", "-t", "USB", "-i", testing::TempDir()});
    aLink_Destroy(&held);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string table = "Discovered Devices: (USB)\n"
                              "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
    EXPECT_NE(run.out.find(table), std::string::npos) << run.out;
    // A readable row: serial, module 02, router 00, model, then version with the build
    // right-aligned in ten characters, and the name column left empty for a 2.10.3 module.
    EXPECT_NE(run.out.find("    0040F584  02       00      USBHub3c       2.10.3 (        77)         \n"),
              std::string::npos)
        << run.out;
    // The held module's row carries the error number and a hint in place of the other columns.
    const std::string heldRow = "    1A2B3C4D  [Error (" + std::to_string(aErrConnection)
                                + "): Is someone else connected to this device?]\n";
    EXPECT_NE(run.out.find(heldRow), std::string::npos) << run.out;
}

// The interface kv0 exists only in the test namespace; if_nametoindex returns 0 when no such
// interface exists.
bool InTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

// Both transports when none is named: a module reached both ways is listed once per transport.
TEST_F(UpdaterDiscovery, SearchesUsbThenTcpWhenNoTransportIsNamed)
{
    if (!InTestNamespace()) {
        GTEST_SKIP() << "TCP/IP discovery sends multicast: only inside the test namespace";
    }
    ksim::VirtualModule& module = Plug(Config(0x5EED0003, 19, "2.15.3", 4242, "both ways"));
    // The port expected below is read from endpoint.port(), not the 0 given here.
    ksim::TcpEndpoint endpoint(module, "198.18.0.2", 0);
    ksim::DiscoveryResponder responder(endpoint);

    Updater updater = MakeUpdater();
    const std::vector<DeviceInfo> devices = updater.Discover_Devices(kLinkTypeInvalid);
    // The USB entry comes first; every entry after it must be the same module reached over TCP/IP.
    ASSERT_GE(devices.size(), 2u);
    EXPECT_EQ(devices[0].spec.type, kLinkTypeUSB);
    for (size_t i = 1; i < devices.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i].spec.type, kLinkTypeTCPIP);
        EXPECT_EQ(devices[i].spec.ipPort, endpoint.port());
        EXPECT_EQ(devices[i].error, aErrNone);
        EXPECT_EQ(devices[i].build, 4242u);
        EXPECT_EQ(devices[i].name, "both ways");
    }
}

} // namespace
