// Tests of USB discovery through the real libusb on the virtual USB bus: which family members are reported, with which fields, and the searches for one module.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/NoAccessOverride.h"
#include "tests/support/UsbTestBus.h"

namespace {

// Modules on the bus, plugged before the shared libusb context is made anew, so that it
// enumerates them; the context ends before the bus does.
class DiscoveryUSB : public testing::Test {
protected:
    void SetUp() override
    {
        Plug(0x0040F584, 0x7FFF, std::nullopt);          // the highest family product id
        Plug(0x0040F585, 0x8000, std::nullopt);          // bit 15 set: not a family member
        Plug(0x0040F586, 0x0013, std::string("0040F58")); // 7 characters
        Plug(0x0040F587, 0x0013, std::string("0040F5870"));
        Plug(0x1234ABCD, 0x0113, std::nullopt);
        Plug(0x0040F588, 0x0013, std::string("12G45678")); // 8 characters, not all hexadecimal
        Kestrelon_libusb_exit();
    }
    void TearDown() override { Kestrelon_libusb_exit(); }

    void Plug(uint32_t serialNumber, uint16_t productId, const std::optional<std::string>& serialText)
    {
        ksim::ModuleConfig config;
        config.serialNumber = serialNumber;
        modules_.push_back(std::make_unique<ksim::VirtualModule>(config));
        ksim::UsbOptions options;
        options.productId = productId;
        options.serialText = serialText;
        devices_[serialNumber] = &bus_.plug(*modules_.back(), options);
    }

    // Takes every permission on the module's device file away, as a user outside the group the
    // udev rules name sees it.
    void Close(uint32_t serialNumber)
    {
        ASSERT_EQ(chmod((bus_.directory() + devices_.at(serialNumber)->devnode()).c_str(), 0), 0);
    }
    const ksim::UsbDevice& Device(uint32_t serialNumber) const { return *devices_.at(serialNumber); }

    static bool Record(const linkSpec* spec, bool* found, void* ref)
    {
        auto* self = static_cast<DiscoveryUSB*>(ref);
        self->found_.push_back(*spec);
        *found = self->accept_;
        return self->found_.size() < self->stopAfter_;
    }

    static void RecordUnopened(const aDiscoveryUnopened* device, void* ref)
    {
        static_cast<DiscoveryUSB*>(ref)->unopened_.push_back(*device);
    }

    std::vector<linkSpec> found_;
    std::vector<aDiscoveryUnopened> unopened_;
    bool accept_ = true;
    size_t stopAfter_ = SIZE_MAX;

private:
    // The modules outlive the bus that serves them.
    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
    ksim::UsbBus bus_;
    std::map<uint32_t, ksim::UsbDevice*> devices_;
};

TEST_F(DiscoveryUSB, ReportsFamilyMembersWithAnEightDigitSerialString)
{
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeUSB, Record, this, 0), 2);
    ASSERT_EQ(found_.size(), 2u);
    // In the bus's order, which libusb chooses.
    std::sort(found_.begin(), found_.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    const struct {
        uint32_t serialNumber;
        uint32_t model;
    } expected[] = {{0x0040F584, 0xFF}, {0x1234ABCD, 0x13}};
    for (size_t i = 0; i < found_.size(); ++i) {
        SCOPED_TRACE(i);
        const linkSpec& spec = found_[i];
        EXPECT_EQ(spec.type, kLinkTypeUSB);
        EXPECT_EQ(spec.serialNumber, expected[i].serialNumber);
        EXPECT_EQ(spec.model, expected[i].model) << "the low byte of the product id";
        EXPECT_EQ(spec.ipAddress, expected[i].serialNumber);
        EXPECT_EQ(spec.module, 0u);
        EXPECT_EQ(spec.router, 0u);
        EXPECT_EQ(spec.routerSerialNumber, 0u);
        EXPECT_EQ(spec.ipPort, 0u);
    }
}

TEST_F(DiscoveryUSB, CountsOnlyAcceptancesAndStopsWhenAsked)
{
    accept_ = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeUSB, Record, this, 0), 0);
    EXPECT_EQ(found_.size(), 2u);

    found_.clear();
    accept_ = true;
    stopAfter_ = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeUSB, Record, this, 0), 1);
    EXPECT_EQ(found_.size(), 1u);
}

// A family member the user may not open is reported with where it sits and why, in place of its
// serial number, which only the opened device tells; the others are found as before, and a device
// of another family is none of discovery's business, open or not.
TEST_F(DiscoveryUSB, TellsOfFamilyMembersItCannotOpenWithWhereAndWhy)
{
    Close(0x1234ABCD);
    Close(0x0040F586); // its serial-number string would not do, but that is not known unopened
    Close(0x0040F585);
    const NoAccessOverride unprivileged;
    ASSERT_TRUE(unprivileged.held);
    EXPECT_EQ(aDiscovery_EnumerateUSBModules(Record, RecordUnopened, this), 1);
    ASSERT_EQ(found_.size(), 1u);
    EXPECT_EQ(found_[0].serialNumber, 0x0040F584u);

    std::sort(unopened_.begin(), unopened_.end(),
              [](const aDiscoveryUnopened& a, const aDiscoveryUnopened& b) { return a.productId < b.productId; });
    ASSERT_EQ(unopened_.size(), 2u);
    const struct {
        uint32_t serialNumber;
        uint16_t productId;
    } expected[] = {{0x0040F586, 0x0013}, {0x1234ABCD, 0x0113}};
    for (size_t i = 0; i < unopened_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unopened_[i].bus, Device(expected[i].serialNumber).busNumber());
        EXPECT_EQ(unopened_[i].address, Device(expected[i].serialNumber).deviceNumber());
        EXPECT_EQ(unopened_[i].productId, expected[i].productId);
        EXPECT_EQ(unopened_[i].cause, aErrPermission);
    }

    // Without a listener the search is the usual one.
    found_.clear();
    EXPECT_EQ(aDiscovery_EnumerateUSBModules(Record, nullptr, this), 1);
    EXPECT_EQ(found_.size(), 1u);
}

TEST_F(DiscoveryUSB, FindsOneModuleBySerialNumberOrTheFirst)
{
    linkSpec* module = aDiscovery_FindModule(kLinkTypeUSB, 0x1234ABCD, 0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->serialNumber, 0x1234ABCDu);
    EXPECT_EQ(module->model, 0x13u);
    aLinkSpec_Destroy(&module);

    EXPECT_EQ(aDiscovery_FindModule(kLinkTypeUSB, 0x0040F585, 0), nullptr) << "not a family member";

    linkSpec* first = aDiscovery_FindFirstModule(kLinkTypeUSB, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->serialNumber == 0x0040F584u || first->serialNumber == 0x1234ABCDu) << first->serialNumber;
    aLinkSpec_Destroy(&first);
}

} // namespace
