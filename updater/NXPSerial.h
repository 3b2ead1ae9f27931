// NXPSerial: the host side of the NXP LPC17xx ISP boot loader on a serial line: synchronisation, commands, uuencoded RAM transfers.
#ifndef UPDATER_NXPSERIAL_H
#define UPDATER_NXPSERIAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestrelon2/common/aStream.h"

// Every operation returns an aErr code; a reply whose return code is not 0 gives aErrParam.
// Waits on the chip are bounded by try budgets of one millisecond each, spent blocking on the
// stream, never spinning: 100 for command replies and echoes, 2000 for a Write checksum reply.
// The echo setting must mirror the chip's: only SetEcho changes it, after the chip agreed.
class NXPSerialClass {
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced in kHz during Sync
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // chip RAM used as the programming buffer
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr uint32_t MAX_READ_RETRY = 3;
    static constexpr uint32_t MAX_ERROR = 20;
    // The code NXP documents for the ISP Unlock command of LPC17xx parts.
    static constexpr uint32_t UNLOCK_CODE = 23130;
    static constexpr size_t RATE_COUNT = 8;
    // By speed index of the serial stream.
    static constexpr uint32_t BAUD_RATES[RATE_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    static constexpr uint32_t DEFAULT_RATE_INDEX = 2;
    // Indexed by the chip's return code; index MAX_ERROR stands for every unknown code.
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t index;
    };
    static constexpr size_t SECTOR_COUNT = 30;
    // Sectors 0-15 of 4 KB, 16-29 of 32 KB; a record with start 0xFFFFFFFF and index 30 ends it.
    static const Sector NXP_LPC17XX_sectors[SECTOR_COUNT + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first supported rate not below the requested one (9600 above 230400).
    // A port that cannot be opened leaves the system's reason in GetOpenReason.
    aErr Connect(const std::string& port, uint32_t baudRate);
    // Talks over a stream opened elsewhere (a serial line reached some other way), taken over
    // and destroyed by Disconnect; baudRate only paces the waits.
    aErr Connect(aStream* opened, uint32_t baudRate);
    aErr Disconnect();

    aErr Sync();
    // Writes the bytes as they are, without a line end and without reading an echo: what ends a
    // line the chip holds half of, or completes another boot loader's command on the same line.
    aErr SendRaw(const std::string& bytes);
    aErr Unlock();
    aErr SetEcho(bool on);
    // The chip changes its rate; the host side keeps its own.
    aErr SetBaudRate(uint32_t rate);
    aErr Prepare(uint32_t firstSector, uint32_t lastSector);
    aErr Erase(uint32_t firstSector, uint32_t lastSector);
    // count: non-zero, a multiple of 4, and no more bytes than data holds.
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    // Refused without sending unless the flash address is a multiple of 256 and the count is
    // 256, 512, 1024 or 4096.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // No reply is read: the chip starts the code.
    aErr ExecuteFrom(uint32_t address);
    // Fills deviceID with the chip's unique serial number, the fingerprint of its recovery.
    aErr GetDeviceID();
    aErr GetPartNumber(uint64_t& partNumber);
    aErr GetBootLoaderVersion(uint32_t& major, uint32_t& minor);

    bool IsEchoOn() const { return echo; }
    uint32_t GetBaudRate() const { return baudRate; }
    const char* GetPortName() const { return portName; }
    // Why the last Connect to a port could not open or configure it, in the system's words
    // ("Permission denied"); empty after one that opened it.
    const std::string& GetOpenReason() const { return openReason; }

    // The text of the return code at the start of a reply line.
    static const char* GetErrorText(const char* reply);
    // Where the return code starts in a reply line, -1 when it holds none.
    static int GetErrorIndex(const char* reply);
    // The sector holding the address, 30 if none.
    static uint32_t SectorFromAddress(uint32_t address);
    // The smallest copy length (256, 512, 1024, 4096) not below count; above 4096 count itself.
    static uint32_t CopyLength(uint32_t count);
    // Milliseconds for bytes + 2 characters of 9 bits at the rate, plus 1.
    static uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);
    static uint32_t sum(const uint8_t* data, size_t count);
    static char uuchar(uint8_t sixBits);
    // One uuencoded line (at most 63 bytes of data), without line end.
    static std::string uuencode(const uint8_t* data, size_t count);
    // Bytes of one uuencoded line stored into buffer; 0 for a line whose count exceeds room.
    static size_t uudecode(const char* line, uint8_t* buffer, size_t room);

private:
    static constexpr uint32_t REPLY_TRIES = 100;
    static constexpr uint32_t CHECKSUM_TRIES = 2000;

    aErr Send(const std::string& text, bool readEcho);
    aErr SendCommand(const std::string& text);
    aErr GetEcho(const std::string& expected, size_t count, size_t& matched);
    aErr GetLine(char* buffer, size_t size, size_t& count, uint32_t tries);
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected, size_t expectedLength);
    // Sends a command and reads its return-code line: aErrParam when the code is not 0.
    aErr Command(const std::string& text, const char* name);
    // Reads the next line of a reply that follows the return code.
    aErr ReplyLine(std::string& line);
    // One byte within the budget that ends at deadline (monotonic milliseconds).
    aErr ReadByte(uint8_t& byte, uint64_t deadline);
    aErr SectorCommand(char letter, uint32_t firstSector, uint32_t lastSector);

    aStream* stream = nullptr;
    bool echo = true;
    uint32_t baudRate = BAUD_RATES[DEFAULT_RATE_INDEX];
    char portName[2048] = {0};
    std::string openReason;

public:
    // The four words of the chip's unique serial number, in the order the chip reports them.
    uint32_t deviceID[4] = {0, 0, 0, 0};
};

#endif
