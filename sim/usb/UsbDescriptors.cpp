// UsbDescriptors: the descriptor bytes, laid out as the USB 2.0 standard gives them (multi-byte fields little-endian).
#include "sim/usb/UsbDescriptors.h"

#include "sim/common/Text.h"

namespace ksim {

namespace {

constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr uint8_t ATTRIBUTES_BULK = 2;
constexpr uint16_t LANGUAGE_US_ENGLISH = 0x0409;

// Appends a 16-bit field low byte first, as every multi-byte descriptor field goes: 0x0200 becomes
// the bytes 00 02.
void _put16(Bytes& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

} // namespace

// Without a product id in the options the model number serves as the product id, and without an
// interface triple the family's class, subclass and protocol are used.
UsbDescriptors::UsbDescriptors(uint8_t model, uint32_t serialNumber, const UsbOptions& options)
    : productId_(options.productId.value_or(model)), maxPacket_(options.maxPacket), hasIn_(options.inEndpoint)
{
    // A serial text given in the options replaces the one made from the module's serial number;
    // both the product and serial texts are kept for string().
    serialText_ = options.serialText.value_or(ksim::serialText(serialNumber));
    productText_ = "Kestrelon module, model " + std::to_string(model);
    const std::array<uint8_t, 3> triple = options.interfaceTriple.value_or(
        std::array<uint8_t, 3>{INTERFACE_CLASS, INTERFACE_SUBCLASS, INTERFACE_PROTOCOL});
    interfaceClass_ = triple[0];
    interfaceSubclass_ = triple[1];
    interfaceProtocol_ = triple[2];
}

Bytes UsbDescriptors::device() const
{
    // bLength 18 and the descriptor type, then the fields in the standard's order, ending with the
    // three string indexes and a count of one configuration.
    Bytes bytes = {18, DESCRIPTOR_DEVICE};
    _put16(bytes, 0x0200); // USB 2.0
    bytes.insert(bytes.end(), {0, 0, 0, 64}); // class from the interface; 64-byte control endpoint
    _put16(bytes, vendorId());
    _put16(bytes, productId_);
    _put16(bytes, 0x0100); // device release
    bytes.insert(bytes.end(), {MANUFACTURER, PRODUCT, SERIAL_NUMBER, 1});
    return bytes;
}

Bytes UsbDescriptors::configuration() const
{
    // wTotalLength counts the configuration (9), the interface (9) and 7 bytes per endpoint: 32
    // bytes with the IN endpoint, 25 without.
    const uint8_t endpoints = hasIn_ ? 2 : 1;
    Bytes bytes = {9, DESCRIPTOR_CONFIGURATION};
    _put16(bytes, static_cast<uint16_t>(9 + 9 + 7 * endpoints));
    bytes.insert(bytes.end(), {1, CONFIGURATION_VALUE, 0, 0x80, 50}); // one interface; bus powered, 100 mA
    bytes.insert(bytes.end(), {9, DESCRIPTOR_INTERFACE, INTERFACE_NUMBER, 0, endpoints, interfaceClass_,
                               interfaceSubclass_, interfaceProtocol_, 0});
    // The IN endpoint, when present, comes before OUT; the trailing zero is bInterval, which bulk
    // endpoints do not use.
    if (hasIn_) {
        bytes.insert(bytes.end(), {7, DESCRIPTOR_ENDPOINT, IN_ENDPOINT, ATTRIBUTES_BULK});
        _put16(bytes, maxPacket_);
        bytes.push_back(0);
    }
    bytes.insert(bytes.end(), {7, DESCRIPTOR_ENDPOINT, OUT_ENDPOINT, ATTRIBUTES_BULK});
    _put16(bytes, maxPacket_);
    bytes.push_back(0);
    return bytes;
}

Bytes UsbDescriptors::sysfs() const
{
    Bytes bytes = device();
    const Bytes config = configuration();
    bytes.insert(bytes.end(), config.begin(), config.end());
    return bytes;
}

// Index 0 is the language table, with bLength 4 and one language id; the other indexes are looked
// up by the constants in the header.
std::optional<Bytes> UsbDescriptors::string(uint8_t index) const
{
    if (index == 0) {
        Bytes bytes = {4, DESCRIPTOR_STRING};
        _put16(bytes, LANGUAGE_US_ENGLISH);
        return bytes;
    }
    const std::string* text = nullptr;
    switch (index) {
    case MANUFACTURER:
        static const std::string maker = "Kestrelon";
        text = &maker;
        break;
    case PRODUCT:
        text = &productText_;
        break;
    case SERIAL_NUMBER:
        text = &serialText_;
        break;
    default:
        return std::nullopt;
    }
    // String descriptors hold UTF-16LE; each character is widened with a zero high byte, so "AB"
    // becomes 6, 3, 'A', 0, 'B', 0.
    Bytes bytes = {static_cast<uint8_t>(2 + 2 * text->size()), DESCRIPTOR_STRING};
    for (const char c : *text) {
        _put16(bytes, static_cast<uint8_t>(c));
    }
    return bytes;
}

bool UsbDescriptors::hasEndpoint(uint8_t address) const
{
    // OUT is always present; IN counts only when the options gave the interface an IN endpoint.
    return address == OUT_ENDPOINT || (hasIn_ && address == IN_ENDPOINT);
}

} // namespace ksim
