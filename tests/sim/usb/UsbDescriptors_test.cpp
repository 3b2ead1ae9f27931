// Tests of UsbDescriptors: a virtual module shows the USB identity that the host library looks for; the two sides keep their own copies of it, so a wrong value on either side shows here.
#include "sim/usb/UsbDescriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Kestrelon2/unix/ksusb_driver.h"

namespace {

using ksim::Bytes;
using ksim::UsbDescriptors;

// What the host reads from a configuration descriptor: the interface's class, subclass and
// protocol, and the addresses of its bulk endpoints.
struct Interface {
    unsigned interfaceClass = 0;
    unsigned subclass = 0;
    unsigned protocol = 0;
    std::vector<uint8_t> bulkEndpoints;
};

Interface InterfaceOf(const Bytes& configuration)
{
    constexpr uint8_t INTERFACE = 4;
    constexpr uint8_t ENDPOINT = 5;
    constexpr uint8_t BULK = 2;
    Interface found;
    for (size_t at = 0; at + 1 < configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const uint8_t* descriptor = configuration.data() + at;
        if (descriptor[1] == INTERFACE && descriptor[0] >= 9) {
            found.interfaceClass = descriptor[5];
            found.subclass = descriptor[6];
            found.protocol = descriptor[7];
        } else if (descriptor[1] == ENDPOINT && descriptor[0] >= 7 && (descriptor[3] & 0x03) == BULK) {
            found.bulkEndpoints.push_back(descriptor[2]);
        }
    }
    return found;
}

TEST(UsbDescriptors, ShowTheIdentityTheHostLibraryLooksFor)
{
    const UsbDescriptors descriptors(27, 0x1A2B3C4D, ksim::UsbOptions{});
    const Bytes device = descriptors.device();
    ASSERT_EQ(device.size(), 18u);
    const Interface interface = InterfaceOf(descriptors.configuration());
    const struct {
        const char* field;
        unsigned host;
        unsigned bus;
    } cases[] = {
        {"vendor id", KESTRELON_USB_VENDOR_ID, static_cast<unsigned>(device[8] | device[9] << 8)},
        {"interface class", KESTRELON_USB_INTERFACE_CLASS, interface.interfaceClass},
        {"interface subclass", KESTRELON_USB_INTERFACE_SUBCLASS, interface.subclass},
        {"interface protocol", KESTRELON_USB_INTERFACE_PROTOCOL, interface.protocol},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bus, c.host) << c.field << ": the virtual bus and the host library disagree";
    }
    // The host counts a product id below 0x8000 as the family's, and takes one bulk endpoint of
    // each direction (bit 7 of the address set for IN).
    EXPECT_LT(device[10] | device[11] << 8, 0x8000);
    ASSERT_EQ(interface.bulkEndpoints.size(), 2u);
    EXPECT_NE(interface.bulkEndpoints[0] & 0x80, interface.bulkEndpoints[1] & 0x80);
    EXPECT_EQ(descriptors.serialText(), "1A2B3C4D");
}

} // namespace
