// I2CClass: I2C read, write and pull-up requests and the status byte of their answers.
#include "Kestrelon2/api/I2CClass.h"

#include <cstring>

namespace Tessmark::Kestrelon {

// The read bit is set in the bus address of reads only. The answer is matched on the same altered
// byte.
static constexpr uint8_t kReadBit = 0x01;
static constexpr uint8_t kPullup = 1;
// Answer layout: command, index and bus address in bytes 0 to 2, the device's count in byte 3,
// status in byte 4 and data from byte 5.
static constexpr uint8_t kStatusByte = 4;
static constexpr uint8_t kCountByte = 3;
static constexpr uint8_t kDataByte = 5;
// Bit 7 of the status marks a failure. The low seven bits are then the aErr code.
static constexpr uint8_t kStatusFailed = 0x80;
static constexpr uint8_t kStatusCode = 0x7F;

void I2CClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, COMMAND, index);
    speed = 0;
}

// The answer's status: its aErr code when bit 7 says the transfer failed.
static aErr sStatus(const uint8_t* answer, uint8_t length)
{
    // For example, status 0x85 gives code 5, while 0x05 has bit 7 clear and gives aErrNone.
    if (length <= kStatusByte) {
        return aErrPacket;
    }
    const uint8_t status = answer[kStatusByte];
    return (status & kStatusFailed) != 0 ? static_cast<aErr>(status & kStatusCode) : aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t count, uint8_t* data)
{
    if (count > MAX_TRANSFER) {
        return aErrSize;
    }
    if (data == nullptr && count > 0) {
        return aErrParam;
    }
    // Request layout: index, bus address, byte count and the stored speed code.
    const uint8_t busAddress = static_cast<uint8_t>(address | kReadBit);
    const uint8_t request[] = {getIndex(), busAddress, count, speed};
    aErr result = sendPacket(COMMAND, sizeof(request), request);
    if (result != aErrNone) {
        return result;
    }
    const uint8_t match[] = {COMMAND, getIndex(), busAddress};
    uint8_t answer[aPACKET_MAX_DATA];
    // The length goes in as the number of match bytes and comes back as the answer's length.
    uint8_t length = sizeof(match);
    result = receivePacket(match, &length, answer);
    if (result != aErrNone) {
        return result;
    }
    result = sStatus(answer, length);
    if (result != aErrNone) {
        return result;
    }
    // The device's count is believed only as far as its own answer and the caller's buffer go.
    uint8_t copied = answer[kCountByte];
    if (copied > count) {
        copied = count;
    }
    if (copied > length - kDataByte) {
        copied = static_cast<uint8_t>(length - kDataByte);
    }
    if (copied > 0) {
        std::memcpy(data, answer + kDataByte, copied);
    }
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t count, const uint8_t* data)
{
    if (count > MAX_TRANSFER) {
        return aErrSize;
    }
    if (data == nullptr && count > 0) {
        return aErrParam;
    }
    // The data follows the same four-byte header that a read uses.
    uint8_t request[4 + MAX_TRANSFER] = {getIndex(), address, count, speed};
    if (count > 0) {
        std::memcpy(request + 4, data, count);
    }
    aErr result = sendPacket(COMMAND, static_cast<uint8_t>(4 + count), request);
    if (result != aErrNone) {
        return result;
    }
    // The fourth match byte lines up with the answer's count byte, so only an answer reporting a
    // count of 0 is taken as this write's reply.
    const uint8_t match[] = {COMMAND, getIndex(), address, 0};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = sizeof(match);
    result = receivePacket(match, &length, answer);
    return result != aErrNone ? result : sStatus(answer, length);
}

aErr I2CClass::setPullup(bool enable)
{
    // The pull-up code takes the place of the bus address, and the answer is matched on it there.
    const uint8_t request[] = {getIndex(), kPullup, static_cast<uint8_t>(enable ? 1 : 0)};
    aErr result = sendPacket(COMMAND, sizeof(request), request);
    if (result != aErrNone) {
        return result;
    }
    const uint8_t match[] = {COMMAND, getIndex(), kPullup};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = sizeof(match);
    result = receivePacket(match, &length, answer);
    return result != aErrNone ? result : sStatus(answer, length);
}

// Codes above 3 are refused and the stored code is left as it was.
aErr I2CClass::setSpeed(uint8_t code)
{
    if (code > MAX_SPEED) {
        return aErrParam;
    }
    speed = code;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) const
{
    if (code == nullptr) {
        return aErrParam;
    }
    *code = speed;
    return aErrNone;
}

} // namespace Tessmark::Kestrelon
