// Serial_SDPLoader: the serial download protocol's UART transport on a POSIX serial port.
#ifndef UPDATER_SERIAL_SDPLOADER_UNIX_H
#define UPDATER_SERIAL_SDPLOADER_UNIX_H

#include <memory>
#include <string>
#include <vector>

#include "updater/SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

// The line runs at 115200 baud, 8 data bits, no parity, one stop bit, raw. Packets go out
// without their report ID; an answer is the 4-byte security-mode word followed by a 4-byte word.
// Every wait is bounded: a line that takes no bytes for WRITE_STALL_MS ends a write short.
class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr int WRITE_STALL_MS = 1000;
    // How long the line is left to settle after it is configured, before what came is dropped.
    static constexpr int SETTLE_MS = 1000;

    explicit Serial_SDPLoader(const std::string& portPath);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // False when the port cannot be opened or is not a terminal.
    bool init() override;
    // Returns the bytes written after the report ID.
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Collects everything that arrives until timeoutMs has passed.
    ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) override;
    // At least 8 bytes; the word is the little-endian one in bytes 4 to 7, offset further on.
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> line;
};

#endif
