// Tests of Module over USB through the real libusb on the virtual USB bus: finding a module by serial number or model, reading its identity, and the shared USB link that needs a link-sharing server.
#include <gtest/gtest.h>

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

TEST_F(ModuleOverUsb, SharedLinkNeedsALinkSharingServer)
{
    aNexusConfig shared;
    shared.fallback = false;
    Module module(2);
    ASSERT_EQ(module.setConfig(shared), aErrNone);
    EXPECT_EQ(module.connect(kLinkTypeUSB, 0x5EED0C01), aErrConnection);
    EXPECT_FALSE(module.isConnected());

    // The fallback looks for another process's server of the device on this host; there is none.
    Module fallback(2);
    EXPECT_EQ(fallback.connect(kLinkTypeUSB, 0x5EED0C01), aErrNotFound);

    // The device was never held: a direct link still opens it.
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    EXPECT_EQ(module.connect(kLinkTypeUSB, 0x5EED0C01), aErrNone);
}

} // namespace
