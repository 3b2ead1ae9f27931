// UpdaterEntity: the exchanges of the firmware loader protocol and the checks on every answer the device gives.
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aPacket.h"
#include "app/Log.h"
#include "updater/DeviceSession.h"
#include "updater/Updater.h"

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

// Every loader or firmware block starts with this many big-endian address bytes. TransferPrepare
// sends them, LoaderTransfer and FirmwareTransfer skip them, and a block shorter than this is
// refused with aErrParam.
constexpr uint32_t ADDRESS_BYTES = 4;
// The direction asked about in a UEI support query: set.
constexpr uint8_t SET_FLAG = 0x80;
// This is the top bit of the protocol features word. CheckPooledPacketsSupport switches pooled
// packets on only when the device reports it.
constexpr uint32_t POOLED_PACKETS_FEATURE = 0x80000000u;

// Reply lengths (command byte included): INIT's least, and the whole status answers of PREPARE
// (status, block size), SUM (status, sum) and WRITE (status), by which they are told apart.
constexpr uint8_t INIT_REPLY = 6;
// The bytes are command, option and status. This is also the only short error answer that
// _expected_answer takes in place of a PREPARE or SUM answer.
constexpr uint8_t STATUS_REPLY = 3;
constexpr uint8_t PREPARE_REPLY = 5;
constexpr uint8_t SUM_REPLY = 7;
// The bytes are command, option DATA, and the count of bytes the device took from that packet.
constexpr uint8_t DATA_REPLY = 3;

using Reply = UpdaterEntity::Reply;
// A length of 0 selects any INIT answer. LoaderInit checks the length itself afterwards.
constexpr Reply INIT_ANSWER{UpdaterEntity::val_UPGRADE_INIT};
constexpr Reply LOAD_ANSWER{UpdaterEntity::val_UPGRADE_LOAD};
// Both this and SUM_ANSWER accept their full length, or a 3-byte status answer whose status is not
// 0, so a refusal ends the wait at once instead of running into the timeout.
constexpr Reply PREPARE_ANSWER{UpdaterEntity::val_UPGRADE_STATUS, PREPARE_REPLY, true};
constexpr Reply SUM_ANSWER{UpdaterEntity::val_UPGRADE_STATUS, SUM_REPLY, true};
// shortError is false here, so only a 3-byte WRITE-status answer is taken; its status is checked
// by FirmwareWrite.
constexpr Reply WRITE_ANSWER{UpdaterEntity::val_UPGRADE_STATUS, STATUS_REPLY};

// Selects a loader answer of the expected shape.
int _expected_answer(const aPacket* packet, void* ref)
{
    // ref points at the copy that _await passes.
    const Reply& expected = *static_cast<const Reply*>(ref);
    // Anything that is not on command 95 with the expected option is passed over (0), so the link
    // keeps waiting.
    if (packet->dataSize < 2 || packet->data[0] != UpdaterEntity::cmdUPGRADE || packet->data[1] != expected.option) {
        return 0;
    }
    if (expected.length == 0) {
        return 1;
    }
    // For DATA the counted bytes may not exceed what was sent. After sending 26 bytes, an answer
    // counting 27 is passed over, while one counting 20 is taken, and _block_transfer then resends
    // the piece.
    if (packet->dataSize == expected.length) {
        return expected.option != UpdaterEntity::val_UPGRADE_DATA || packet->data[2] <= expected.count ? 1 : 0;
    }
    // A 3-byte answer with status 0 on the STATUS option can't be taken for a PREPARE or SUM
    // answer, because only a nonzero status is taken short.
    return expected.shortError && packet->dataSize == STATUS_REPLY && packet->data[2] != 0 ? 1 : 0;
}

// Selects every loader answer.
int _loader_answer(const aPacket* packet, void*)
{
    // _drain uses this to drop every queued answer on command 95, whatever its option.
    return packet->dataSize >= 1 && packet->data[0] == UpdaterEntity::cmdUPGRADE ? 1 : 0;
}

// Reads the most significant byte first; for example 00 00 10 00 gives 0x1000.
uint32_t _big_endian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16
           | static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Plain byte sum, wrapping modulo 2^32; for example 0xFF and 0x01 give 0x100. _block_transfer
// compares it with the sum the device reports.
uint32_t _byte_sum(const uint8_t* data, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        sum += data[i];
    }
    return sum;
}

} // namespace

// ueiDataSupported is cleared, so a rebound entity sends per-packet DATA until CheckUEIDataSupport
// succeeds again.
void UpdaterEntity::init(DeviceSession& device, uint8_t index, bool validate)
{
    session = &device;
    module = &device.module();
    validateTransfers = validate;
    ueiDataSupported = false;
    EntityClass::init(module, cmdUPGRADE, index);
}

// Without a module or link nothing is dropped.
void UpdaterEntity::_drain()
{
    Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link != nullptr) {
        link->dropPackets(module->getModuleAddress(), _loader_answer, nullptr);
    }
}

// The packet is the option byte followed by the payload, length + 1 bytes in all. Draining first
// keeps an answer left by a timed-out request from being taken for this one.
aErr UpdaterEntity::_send(uint8_t option, const uint8_t* payload, uint8_t length)
{
    _drain();
    // Only the first byte is set from option; the rest of the buffer is zeroed.
    uint8_t packet[aPACKET_MAX_DATA] = {option};
    if (length > 0) {
        std::memcpy(packet + 1, payload, length);
    }
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), packet);
}

// Without a link this returns aErrResource at once, without waiting.
aErr UpdaterEntity::_await(const Reply& expected, uint8_t* reply, uint8_t* length)
{
    Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link == nullptr) {
        return aErrResource;
    }
    // The matcher gets a non-const pointer, so a local copy is passed instead of the caller's
    // const reference.
    Reply shape = expected;
    return link->receiveMatching(module->getModuleAddress(), _expected_answer, &shape, length, reply);
}

// INIT carries no payload. Bytes 2 to 5 of the answer hold the load base, which is only logged.
aErr UpdaterEntity::LoaderInit()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const aErr sent = _send(val_UPGRADE_INIT, nullptr, 0);
    if (sent != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(sent));
        return sent;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t length = 0;
    const aErr received = _await(INIT_ANSWER, reply, &length);
    if (received != aErrNone) {
        return received;
    }
    // Fewer than 6 bytes would leave the 4 base bytes read at offset 2 past the answer.
    if (length < INIT_REPLY) {
        return aErrPacket;
    }
    const uint32_t base = _big_endian32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// The payload is flags, then the block's 4 address bytes. On status 0, answer bytes 3 and 4 give
// the block size big-endian (02 00 gives 512); on any failure blockSize is left as it was.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             blockSize);
    if (data == nullptr || length < ADDRESS_BYTES) {
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(_big_endian32(data)));
    const uint8_t payload[5] = {flags, data[0], data[1], data[2], data[3]};
    const aErr sent = _send(val_UPGRADE_PREPARE, payload, sizeof(payload));
    if (sent != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(sent));
        return sent;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t replyLength = 0;
    const aErr received = _await(PREPARE_ANSWER, reply, &replyLength);
    if (received != aErrNone) {
        return received;
    }
    // A nonzero status, whether from a 5-byte or a short 3-byte answer, refuses the prepare.
    if (reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    blockSize = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return aErrNone;
}

// The packet counter is local and discarded, and no WRITE follows the transfer.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < ADDRESS_BYTES) {
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _big_endian32(data),
             static_cast<int>(length - ADDRESS_BYTES));
    unsigned packets = 0;
    return _block_transfer(data + ADDRESS_BYTES, length - ADDRESS_BYTES, packets);
}

// Sends n bytes either as one UEI byte array or as DATA packets, summing the bytes the device
// accepted. When validateTransfers is set, a SUM request then compares the device's sum with that
// total. counter counts accepted packets.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t n, unsigned& counter)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t remaining = n;
    aErr result = aErrNone;
    if (ueiDataSupported) {
        result = _block_transfer_uei_helper(data, n, counter, sum);
        if (result == aErrNone) {
            remaining = 0;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(n));
        }
    } else {
        unsigned repeats = 0;
        // Each piece is min(remaining, 26) bytes at offset n - remaining; for n = 60 the pieces
        // are 26, 26 and 8.
        while (remaining > 0 && result == aErrNone) {
            const uint32_t k = std::min(remaining, DATA_PACKET_BYTES);
            const uint8_t* piece = data + (n - remaining);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                     static_cast<int>(k));
            const aErr sent = _send(val_UPGRADE_DATA, piece, static_cast<uint8_t>(k));
            if (sent != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", static_cast<int>(sent));
                return sent;
            }
            uint8_t reply[aPACKET_MAX_DATA] = {};
            uint8_t length = 0;
            // The count is set to k, so the matcher passes over any answer that claims more bytes
            // than this piece holds.
            const Reply counted{val_UPGRADE_DATA, DATA_REPLY, false, static_cast<uint8_t>(k)};
            if (_await(counted, reply, &length) != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                result = aErrPacket;
                break;
            }
            // Only a full count moves on. A smaller count sends the same whole piece again,
            // without adding it to sum or remaining, and repeats tracks those resends until a
            // success resets it.
            if (reply[2] == k) {
                sum += _byte_sum(piece, k);
                remaining -= k;
                counter++;
                repeats = 0;
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                         static_cast<int>(k), static_cast<int>(remaining), static_cast<int>(n));
                continue;
            }
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                     static_cast<int>(k));
            // A device that never counts the packet right would otherwise hold the tool forever.
            if (++repeats > MAX_DATA_REPEATS) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Giving up on a data packet after %u repetitions.\n",
                         MAX_DATA_REPEATS);
                // Setting result ends the while loop by its condition.
                result = aErrPacket;
            }
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(n - remaining),
             static_cast<int>(n));
    // No SUM is requested after a failed transfer or when validation is off.
    if (result != aErrNone || !validateTransfers) {
        return result;
    }

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    _send(val_UPGRADE_SUM, nullptr, 0);
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t length = 0;
    if (_await(SUM_ANSWER, reply, &length) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    // A short error answer leaves deviceSum at 0, and its nonzero status fails the check below
    // anyway.
    const uint32_t deviceSum = length == SUM_REPLY ? _big_endian32(reply + 3) : 0;
    // For example, pieces summing to 0x1234 need status 0 and a device sum of 0x00001234; anything
    // else gives aErrInvalidOption.
    if (status == 0 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 deviceSum, static_cast<int>(counter));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, deviceSum);
    return aErrInvalidOption;
}

// The whole block goes out in one setUEIBytes call with no per-packet answers, so counter becomes
// 1 and sum takes every byte for the later SUM check.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t n, unsigned& counter, uint32_t& sum)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(n));
    // setUEIBytes does not go through _send, so the queue is drained here.
    _drain();
    const aErr result = setUEIBytes(val_UPGRADE_DATA_UEI, data, n);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(result));
        return result;
    }
    sum += _byte_sum(data, n);
    counter = 1;
    return aErrNone;
}

// Pieces of blockSize bytes each go through _block_transfer, with its own SUM check when
// validating, and are then written with FirmwareWrite of the piece length. An image of 1000 bytes
// with a block size of 512 gives pieces of 512 and 488, and two writes.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display)
{
    if (data == nullptr || length < ADDRESS_BYTES) {
        return aErrParam;
    }
    const uint32_t imageLength = length - ADDRESS_BYTES;
    const uint8_t* image = data + ADDRESS_BYTES;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _big_endian32(data),
             static_cast<int>(imageLength));
    // A block size of 0 with an empty image is allowed: the loop doesn't run, and the result is
    // aErrNone.
    if (blockSize == 0 && imageLength > 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: The device asked for pieces of 0 bytes\n");
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
        return aErrInvalidOption;
    }
    Log::timestamped = false;
    display.display_progress(true);
    uint32_t remaining = imageLength;
    unsigned packets = 0;
    aErr result = aErrNone;
    while (remaining > 0 && result == aErrNone) {
        const uint32_t k = std::min<uint32_t>(blockSize, remaining);
        result = _block_transfer(image + (imageLength - remaining), k, packets);
        if (result != aErrNone) {
            break;
        }
        remaining -= k;
        packets++;
        // imageLength is above 0 whenever the loop runs, so this division is defined.
        display.update_progress(static_cast<double>(imageLength - remaining) / imageLength, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(k),
                 static_cast<int>(remaining), static_cast<int>(length));
        // A failed write ends the loop through its condition.
        result = FirmwareWrite(static_cast<uint16_t>(k));
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(imageLength - remaining),
             static_cast<int>(length));
    if (result != aErrNone) {
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    }
    return result;
}

// The count goes out as two big-endian bytes (488 gives 01 E8). No answer, or a nonzero status,
// gives aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(uint16_t count)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    const uint8_t payload[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    const aErr sent = _send(val_UPGRADE_WRITE, payload, sizeof(payload));
    if (sent != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(sent),
                 aError_GetErrorText(sent));
        return sent;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t length = 0;
    if (_await(WRITE_ANSWER, reply, &length) != aErrNone || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const aErr sent = _send(val_UPGRADE_LOAD, nullptr, 0);
    if (sent != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(sent));
        return sent;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {};
    uint8_t length = 0;
    if (_await(LOAD_ANSWER, reply, &length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // No answer: the device may have restarted before it got out. It is looked for again, and an
    // answer it gives on the new link still counts.
    if (session == nullptr || !session->reconnect()) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 static_cast<int>(aErrNotFound), aError_GetErrorText(aErrNotFound));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
    // LOAD is not sent again: only an answer arriving on the reconnected link is awaited.
    const aErr again = _await(LOAD_ANSWER, reply, &length);
    if (again == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
             static_cast<int>(again), aError_GetErrorText(again));
    return aErrTimeout;
}

// Asks whether option 10 of command 95, index 0, can be set. Only a success changes
// ueiDataSupported, which only init clears.
aErr UpdaterEntity::CheckUEIDataSupport()
{
    if (module == nullptr) {
        return aErrResource;
    }
    const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, SET_FLAG);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(answer));
    if (answer == aErrNone) {
        ueiDataSupported = true;
    }
    return answer;
}

// Reads the feature word through the system entity at index 0. With the bit clear, aErrNone is
// returned and nothing changes; with no link, the result is aErrConnection.
aErr UpdaterEntity::CheckPooledPacketsSupport()
{
    if (module == nullptr) {
        return aErrResource;
    }
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    const aErr read = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
             static_cast<int>(read));
    if (read != aErrNone) {
        return read;
    }
    if ((features & POOLED_PACKETS_FEATURE) == 0) {
        return aErrNone;
    }
    Link* link = module->getLink();
    return link != nullptr ? link->enablePooledPackets(true) : aErrConnection;
}

// No answer is awaited.
aErr UpdaterEntity::LoaderReboot()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const aErr result = _send(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    }
    return result;
}
