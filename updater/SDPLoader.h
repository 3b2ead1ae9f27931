// SDPLoader: the i.MX RT serial download protocol: status query, writing a loader image into RAM, starting it, reading the fuse words.
#ifndef UPDATER_SDPLOADER_H
#define UPDATER_SDPLOADER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "updater/SDPLoader_Interface.h"

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9; // the chip's ROM boot loader on USB
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410; // first unique-ID fuse word
constexpr uint32_t CFG1_OFFSET = 0x420; // second unique-ID fuse word
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
} // namespace IMX1050

// Results are small codes, never exceptions: see each operation.
class SDPLoader {
public:
    // What the chip reports once a write file command has taken all its bytes.
    static constexpr uint32_t WRITE_FILE_COMPLETE = 0x88888888;
    static constexpr uint8_t READ_REGISTER = 0x01;
    static constexpr uint8_t WRITE_FILE = 0x04;
    static constexpr uint8_t ERROR_STATUS = 0x05;
    static constexpr uint8_t JUMP_ADDRESS = 0x0B;

    SDPLoader();
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport when it is not null and none is set yet; otherwise it stays the
    // caller's and the result is false.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>&& transport);
    // 0 when the transport opened, 6 when it did not, 1 when there is none.
    int init();
    // 0 on success, 2 when the chip does not answer the status query, 3 when it sent data in
    // the middle of the transfer, 4 when its final status is not WRITE_FILE_COMPLETE.
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    // Sends the jump command; any answer within 100 ms is collected and ignored (the chip
    // answers only when it cannot jump). 0 when the command went out, 6 when it did not.
    int startLoader(uint32_t address);
    // ORs the two unique-ID fuse words into value, CFG0 low; 0, 2 when the chip does not answer
    // the status query, 7 when a read answer has the wrong shape. The caller clears value.
    int getFingerprint(uint64_t& value);

    // The command packets as built, 17 bytes with the report ID first.
    static std::vector<uint8_t> errorStatusCommand();
    static std::vector<uint8_t> writeFileCommand(uint32_t address, uint32_t length);
    static std::vector<uint8_t> jumpCommand(uint32_t address);
    static std::vector<uint8_t> readRegisterCommand(uint32_t address);

private:
    bool _isConnectionAlive();
    bool _expectResponse(const std::vector<uint8_t>& answer, uint32_t& value);
    // Reads one 32-bit register: false when the answer has the wrong shape.
    bool _readRegister(uint32_t address, uint32_t& value);

    std::unique_ptr<SDPLoader_Interface> loader;
};

#endif
