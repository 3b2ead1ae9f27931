// Tests of Module over USB through the real libusb on the virtual USB bus: finding a module by serial number or model, reading its identity, and the shared USB link behind a link-sharing server with the fallbacks between USB and aNexus.
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

// Two modules of different models on one bus for the whole suite: a second bus in the same
// process after a device of the first was opened corrupts the heap (left to the virtual bus's
// owners). The shared libusb context is made anew before each test, so that it enumerates them.
class ModuleOverUsb : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new ksim::UsbBus;
        plug(0x5EED0C01, 19, "first", 2);
        plug(0x5EED0C02, 21, "second", 6);
    }
    static void TearDownTestSuite()
    {
        Kestrelon_libusb_exit();
        delete bus_;
        bus_ = nullptr;
        modules_.clear();
    }
    void SetUp() override { Kestrelon_libusb_exit(); }

    static void plug(uint32_t serialNumber, uint8_t model, const std::string& name, uint8_t address)
    {
        ksim::ModuleConfig config;
        config.serialNumber = serialNumber;
        config.model = model;
        config.name = name;
        config.version = "2.16.1";
        config.build = 900u + model;
        config.moduleAddress = address;
        modules_.push_back(std::make_unique<ksim::VirtualModule>(config));
        bus_->plug(*modules_.back());
    }

    static aNexusConfig direct()
    {
        aNexusConfig config;
        config.enabled = false;
        config.fallback = false;
        return config;
    }

    static uint32_t serialOf(Module& module)
    {
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
    }

    static inline ksim::UsbBus* bus_ = nullptr;
    static inline std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
};

TEST_F(ModuleOverUsb, ReadsTheIdentityOfAModuleFoundBySerialNumber)
{
    Module module(2);
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    ASSERT_EQ(module.connect(kLinkTypeUSB, 0x5EED0C02), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, kLinkTypeUSB);
    EXPECT_EQ(spec.serialNumber, 0x5EED0C02u);

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    uint32_t version = 0;
    uint32_t build = 0;
    uint8_t name[64];
    uint32_t length = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x5EED0C02u);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 21);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2F021001u);
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 921u);
    EXPECT_EQ(system.getName(name, sizeof(name), &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "second");
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(module.debug(echo, sizeof(echo)), aErrNone);
    EXPECT_EQ(module.disconnect(), aErrNone);
}

TEST_F(ModuleOverUsb, TakesTheFirstModuleOfItsModel)
{
    Module anyModel(2);
    ASSERT_EQ(anyModel.setConfig(direct()), aErrNone);
    ASSERT_EQ(anyModel.discoverAndConnect(kLinkTypeUSB, 0), aErrNone);
    anyModel.disconnect();

    Module module(2, 21);
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    ASSERT_EQ(module.discoverAndConnect(kLinkTypeUSB, 0), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.serialNumber, 0x5EED0C02u);
    EXPECT_EQ(spec.model, 21u);

    Module none(2, 22);
    ASSERT_EQ(none.setConfig(direct()), aErrNone);
    EXPECT_EQ(none.discoverAndConnect(kLinkTypeUSB, 0), aErrNotFound);
    EXPECT_EQ(none.connect(kLinkTypeUSB, 0x5EED0CFF), aErrNotFound);
}

TEST_F(ModuleOverUsb, SharedLinkGoesThroughALinkSharingServer)
{
    if (if_nametoindex("kv0") == 0) {
        GTEST_SKIP() << "the server's discovery uses multicast: run inside scripts/netns";
    }
    aNexusConfig shared;
    shared.fallback = false;
    Module module(2);
    ASSERT_EQ(module.setConfig(shared), aErrNone);
    ASSERT_EQ(module.connect(kLinkTypeUSB, 0x5EED0C01), aErrNone);
    aNexusConfig served;
    ASSERT_EQ(module.getConfig(&served), aErrNone);
    EXPECT_NE(served.serverPort, 0);
    EXPECT_EQ(served.networkInterface, aNexusConfig{}.networkInterface);
    EXPECT_EQ(serialOf(module), 0x5EED0C01u);

    // The server holds the device: a second USB connection without fallback fails...
    Module second(2);
    ASSERT_EQ(second.setConfig(shared), aErrNone);
    EXPECT_EQ(second.connect(kLinkTypeUSB, 0x5EED0C01), aErrConnection);
    Module directly(2);
    ASSERT_EQ(directly.setConfig(direct()), aErrNone);
    EXPECT_EQ(directly.connect(kLinkTypeUSB, 0x5EED0C01), aErrConnection);

    // ...and with it (the default) finds the server by discovery and becomes its client.
    Module fallback(2);
    ASSERT_EQ(fallback.connect(kLinkTypeUSB, 0x5EED0C01), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(fallback.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, kLinkTypeNexus);
    EXPECT_EQ(spec.ipPort, served.serverPort);
    EXPECT_EQ(serialOf(fallback), 0x5EED0C01u);
    EXPECT_EQ(serialOf(module), 0x5EED0C01u);

    // The creator's disconnect ends the server; the device opens directly again.
    fallback.disconnect();
    module.disconnect();
    EXPECT_EQ(directly.connect(kLinkTypeUSB, 0x5EED0C01), aErrNone);
    directly.disconnect();

    // An aNexus connection that finds no server falls back to USB, behind a server of its own.
    Module viaNexus(2);
    ASSERT_EQ(viaNexus.connect(kLinkTypeNexus, 0x5EED0C02), aErrNone);
    ASSERT_EQ(viaNexus.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, kLinkTypeUSB);
    EXPECT_EQ(viaNexus.getModuleAddress(), 6);
    EXPECT_EQ(serialOf(viaNexus), 0x5EED0C02u);
}

} // namespace
