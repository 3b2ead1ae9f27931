// SDPLoader: building the SDP command packets and running the write, jump and read-register exchanges over a transport.
#include "updater/SDPLoader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/Log.h"

// A command report: its ID and 16 command bytes.
static constexpr size_t MAX_COMMAND_BYTES = 17;
// Image bytes per data report.
static constexpr size_t MAX_WRITE_BYTES = 1024;
// Byte 0 of every report is its ID: command packets start with 1, and each chunk of image data
// starts with 2.
static constexpr uint8_t _COMMAND_REPORT = 1;
static constexpr uint8_t _DATA_REPORT = 2;
// The format byte placed at offset 7 of write and read-register commands; the error-status and
// jump commands leave it 0.
static constexpr uint8_t _FORMAT_32_BIT = 0x20;
static constexpr int _ANSWER_TIMEOUT_MS = 100;
// With a 100 ms wait per attempt, a silent chip makes the liveness check give up after roughly
// half a second.
static constexpr int _STATUS_ATTEMPTS = 5;

// Logs each byte as uppercase hex followed by a space: "%X " needs at most three characters plus
// the terminator, so the four-byte buffer always fits.
static void _log_buffer(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char one[4];
    for (const uint8_t byte : bytes) {
        std::snprintf(one, sizeof one, "%X ", byte);
        text += one;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// Stores value most significant byte first at at..at+3, so packet must already hold at least at+4
// bytes.
static void _put_be32(std::vector<uint8_t>& packet, size_t at, uint32_t value)
{
    packet[at] = static_cast<uint8_t>(value >> 24);
    packet[at + 1] = static_cast<uint8_t>(value >> 16);
    packet[at + 2] = static_cast<uint8_t>(value >> 8);
    packet[at + 3] = static_cast<uint8_t>(value);
}

// Builds the 17-byte command report: ID 1, the type byte repeated at 1 and 2, the big-endian
// address at 3-6, format at 7, and the big-endian count at 8-11. Bytes 12-16 stay zero. For
// example, count 0x1234 gives bytes 8-11 of 00 00 12 34.
static std::vector<uint8_t> _command(uint8_t type, uint32_t address, uint8_t format, uint32_t count)
{
    std::vector<uint8_t> packet(MAX_COMMAND_BYTES, 0);
    packet[0] = _COMMAND_REPORT;
    packet[1] = type;
    packet[2] = type;
    _put_be32(packet, 3, address);
    packet[7] = format;
    _put_be32(packet, 8, count);
    return packet;
}

std::vector<uint8_t> SDPLoader::errorStatusCommand()
{
    return _command(ERROR_STATUS, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::writeFileCommand(uint32_t address, uint32_t length)
{
    return _command(WRITE_FILE, address, _FORMAT_32_BIT, length);
}

std::vector<uint8_t> SDPLoader::jumpCommand(uint32_t address)
{
    return _command(JUMP_ADDRESS, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::readRegisterCommand(uint32_t address)
{
    return _command(READ_REGISTER, address, _FORMAT_32_BIT, 4);
}

SDPLoader::SDPLoader() = default;

SDPLoader::~SDPLoader() = default;

// Accepts only one transport for the object's life: a null one, or any transport after the first,
// is refused and not taken over.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& transport)
{
    if (transport == nullptr || loader != nullptr) {
        return false;
    }
    loader = std::move(transport);
    return true;
}

// Returns 1 when no transport was set, 6 when the transport's own init fails, and 0 otherwise.
int SDPLoader::init()
{
    if (loader == nullptr) {
        return 1;
    }
    return loader->init() ? 0 : 6;
}

// Takes the 32-bit value from offset 0 of the answer. It needs a transport already set, since it
// does not check for one.
bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer, uint32_t& value)
{
    return loader->getDataFromBuffer(answer, 0, value);
}

// Any answer that yields a value counts as alive, whatever status it carries. Each of the five
// attempts resends the error-status command.
bool SDPLoader::_isConnectionAlive()
{
    if (loader == nullptr) {
        return false;
    }
    const std::vector<uint8_t> command = errorStatusCommand();
    for (int attempt = 0; attempt < _STATUS_ATTEMPTS; attempt++) {
        const ssize_t written = loader->writeData(command);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zd\n", written);
        _log_buffer(command);
        std::vector<uint8_t> answer;
        const ssize_t read = loader->readData(answer, _ANSWER_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _log_buffer(answer);
        uint32_t status = 0;
        if (_expectResponse(answer, status)) {
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// Returns 2 when the chip never acknowledges, 3 when it speaks up during the transfer, 4 for a
// short transfer or a final status other than WRITE_FILE_COMPLETE, and 0 on success. The image
// goes in data reports of at most 1024 bytes: 2500 bytes go as 1024, 1024 and 452.
int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address)
{
    if (!_isConnectionAlive()) {
        return 2;
    }
    const std::vector<uint8_t> command = writeFileCommand(address, static_cast<uint32_t>(image.size()));
    const ssize_t started = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", started);
    _log_buffer(command);
    int total = 0;
    size_t tell = 0;
    // A command that did not go out leaves the chip waiting for nothing: no data follows it, and
    // the final status read below reports the failure.
    for (int loop = 0; started > 0 && tell < image.size(); loop++) {
        std::vector<uint8_t> early;
        // A zero timeout only polls, so any byte already waiting means the chip rejected the
        // transfer.
        const ssize_t read = loader->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _log_buffer(early);
        if (read > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        const size_t length = std::min(MAX_WRITE_BYTES, image.size() - tell);
        std::vector<uint8_t> report;
        report.reserve(length + 1);
        report.push_back(_DATA_REPORT);
        report.insert(report.end(), image.begin() + static_cast<std::ptrdiff_t>(tell),
                      image.begin() + static_cast<std::ptrdiff_t>(tell + length));
        const ssize_t written = loader->writeData(report);
        // Breaking here leaves tell short of the image size, so the result is 4.
        if (written <= 0) {
            Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zu\n", written, total,
                     loop, static_cast<long>(tell), report.size());
            break;
        }
        total += static_cast<int>(written);
        tell += length;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zu\n", written, total, loop,
                 static_cast<long>(tell), report.size());
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> answer;
    // The byte count is ignored; whether the answer decodes and its status decide the result.
    loader->readData(answer, _ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _log_buffer(answer);
    uint32_t status = 0;
    if (tell == image.size() && _expectResponse(answer, status) && status == WRITE_FILE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

// The chip's answer is read and dropped. Only whether the jump command was written decides between
// 0 and 6.
int SDPLoader::startLoader(uint32_t address)
{
    if (loader == nullptr) {
        return 6;
    }
    const std::vector<uint8_t> command = jumpCommand(address);
    const ssize_t written = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _log_buffer(command);
    std::vector<uint8_t> answer;
    loader->readData(answer, _ANSWER_TIMEOUT_MS);
    return written > 0 ? 0 : 6;
}

// Relies on the caller having checked the transport, as getFingerprint does through
// _isConnectionAlive.
bool SDPLoader::_readRegister(uint32_t address, uint32_t& value)
{
    const std::vector<uint8_t> command = readRegisterCommand(address);
    const ssize_t written = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zd\n", written);
    _log_buffer(command);
    std::vector<uint8_t> answer;
    const ssize_t read = loader->readData(answer, _ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    _log_buffer(answer);
    return _expectResponse(answer, value);
}

// CFG0 fills bits 0-31 and CFG1 fills bits 32-63. They are ORed into value, so the result is
// exactly the two fuse words only when value starts at zero. If either read fails, the result is
// 7.
int SDPLoader::getFingerprint(uint64_t& value)
{
    if (!_isConnectionAlive()) {
        return 2;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low) ||
        !_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high)) {
        return 7;
    }
    value |= low;
    value |= static_cast<uint64_t>(high) << 32;
    return 0;
}
