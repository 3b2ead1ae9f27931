// HidWire: the messages between the virtual HID bus's interposer library and the device kestrelon-sim serves on a Unix socket.
#ifndef SIM_HID_HIDWIRE_H
#define SIM_HID_HIDWIRE_H

#include <cstddef>
#include <cstdint>

// One SOCK_SEQPACKET connection per open device; every message is one whole unit:
// - the device's first message is HELLO: the magic "KHID", vendor and product IDs (little
//   endian), then the manufacturer, product and serial-number texts, each ended by a zero byte;
// - host to device: an output report, its ID first;
// - device to host: an input report, its ID first, or ACK once the device has taken an output
//   report (after any input reports that report caused), as a USB interrupt transfer completes
//   only when the device took the data. Report ID 0 is never used by a numbered report.
// A device that vanishes closes its connections and its socket.
namespace hidwire {

constexpr const char* SOCKET_VARIABLE = "KESTRELON_HID_SOCKET";
constexpr const char* PATH_PREFIX = "kestrelon-hid:";
constexpr uint8_t MAGIC[4] = {'K', 'H', 'I', 'D'};
constexpr uint8_t ACK = 0x00;
// Larger than any report of the devices served: 1 ID byte and 1024 data bytes.
constexpr size_t MAX_MESSAGE = 2048;
// How long the host waits for a device to take a report or to say hello.
constexpr int DEVICE_TIMEOUT_MS = 5000;

} // namespace hidwire

#endif
