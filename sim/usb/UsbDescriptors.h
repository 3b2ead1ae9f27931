// UsbDescriptors: the USB descriptors a virtual module shows on the virtual bus: device, configuration with the vendor interface and its bulk endpoints, and strings.
#ifndef SIM_USB_USBDESCRIPTORS_H
#define SIM_USB_USBDESCRIPTORS_H

#include <cstdint>
#include <optional>
#include <string>

#include "sim/module/ModuleConfig.h"
#include "sim/module/Packet.h"

namespace ksim {

class UsbDescriptors {
public:
    // The family's USB identity as its documentation gives it: the vendor id, the class, subclass
    // and protocol of a module's vendor interface, and its two bulk endpoints. The host library
    // keeps its own copy (Kestrelon2/unix/ksusb_driver.h); a test checks that the two agree, so a
    // wrong value on either side shows instead of being shared.
    static constexpr uint16_t VENDOR_ID = 0x3A7E;
    static constexpr uint8_t INTERFACE_CLASS = 0xFF;
    static constexpr uint8_t INTERFACE_SUBCLASS = 0x88;
    static constexpr uint8_t INTERFACE_PROTOCOL = 0x10;
    static constexpr uint8_t IN_ENDPOINT = 0x81;
    static constexpr uint8_t OUT_ENDPOINT = 0x02;
    static constexpr uint8_t INTERFACE_NUMBER = 0;
    static constexpr uint8_t CONFIGURATION_VALUE = 1;
    // String descriptor indexes.
    static constexpr uint8_t MANUFACTURER = 1;
    static constexpr uint8_t PRODUCT = 2;
    static constexpr uint8_t SERIAL_NUMBER = 3;

    UsbDescriptors(uint8_t model, uint32_t serialNumber, const UsbOptions& options);

    uint16_t vendorId() const { return VENDOR_ID; }
    uint16_t productId() const { return productId_; }
    const std::string& serialText() const { return serialText_; }
    uint16_t maxPacket() const { return maxPacket_; }
    bool hasInEndpoint() const { return hasIn_; }

    // Device descriptor (18 bytes) and the whole first configuration, as the device sends them.
    Bytes device() const;
    Bytes configuration() const;
    // What sysfs shows in a device's "descriptors" attribute: the device descriptor, then the
    // configuration.
    Bytes sysfs() const;
    // String descriptor `index` (0: the language ids); nothing for an index the device lacks.
    std::optional<Bytes> string(uint8_t index) const;

    // True when `address` is one of the interface's bulk endpoints.
    bool hasEndpoint(uint8_t address) const;

private:
    uint16_t productId_;
    std::string serialText_;
    std::string productText_;
    uint16_t maxPacket_;
    bool hasIn_;
    uint8_t interfaceClass_;
    uint8_t interfaceSubclass_;
    uint8_t interfaceProtocol_;
};

} // namespace ksim

#endif
