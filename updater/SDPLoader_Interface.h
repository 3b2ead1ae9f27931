// SDPLoader_Interface: the transport beneath the i.MX serial download protocol, USB HID or a serial line.
#ifndef UPDATER_SDPLOADER_INTERFACE_H
#define UPDATER_SDPLOADER_INTERFACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Packets are built as HID reports, their first byte the report ID; a transport without reports
// drops it. Answers are collected in the transport's own shape, which only it can check.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    // True when the transport is open.
    virtual bool init() = 0;
    // The number of bytes that went out, below 0 on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends what the chip sent within timeoutMs (0: only what is there already); returns the
    // number of bytes appended, below 0 on failure.
    virtual ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) = 0;
    // True when the answer has the shape of one chip answer; then ORs its 32-bit word (offset
    // bytes further on) into value.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value) = 0;
};

#endif
