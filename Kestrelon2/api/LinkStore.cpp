// Link: moving byte arrays into and out of a device's store slots and its factory data, with acknowledgements, checksums and error answers.
#include <cstring>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/LinkImpl.h"
#include "Kestrelon2/common/aUEI.h"

namespace Tessmark::Kestrelon {

// Sub-command numbers go in payload byte 1 after this command byte. An answer repeats both bytes
// and sets kSlotError in byte 1 when the device refuses the request.
static constexpr uint8_t kCmdSlot = 4;
static constexpr uint8_t kSlotCapacity = 1;
static constexpr uint8_t kSlotSize = 2;
static constexpr uint8_t kSlotOpenRead = 3;
static constexpr uint8_t kSlotOpenWrite = 4;
static constexpr uint8_t kSlotRead = 6;
static constexpr uint8_t kSlotWrite = 7;
static constexpr uint8_t kSlotClose = 8;
static constexpr uint8_t kSlotError = 0x80;
// What sOpenSlot gives for a slot that did not open.
static constexpr uint8_t kNoHandle = 255;
// Data bytes of one slot write: the packet's payload less command, sub-command and handle.
static constexpr uint8_t kSlotChunk = aPACKET_MAX_DATA - 3;
// Every slot exchange except the open waits kSlotAnswerMS for its answer; sOpenSlot waits
// kSlotOpenMS.
static constexpr uint32_t kSlotAnswerMS = 1000;
static constexpr uint32_t kSlotOpenMS = 3000;

static constexpr uint8_t kCmdFactory = 0x5E;
// Factory payloads start with the command byte and a byte holding the index in its low four bits
// plus the flags below. That leaves aPACKET_MAX_DATA - 2 data bytes per packet.
static constexpr uint8_t COMMAND_OVERHEAD = 2;
static constexpr uint8_t kFactoryChunk = aPACKET_MAX_DATA - COMMAND_OVERHEAD;
// kFactoryFirst marks the first request of a transfer, kFactoryWrite a write chunk and kFactoryEnd
// the closing request; kFactoryError comes back in an answer's byte 1.
static constexpr uint8_t kFactoryFirst = 0x40;
static constexpr uint8_t kFactoryWrite = 0x10;
static constexpr uint8_t kFactoryEnd = 0x20;
static constexpr uint8_t kFactoryIndexMask = 0x0F;
static constexpr uint8_t kFactoryError = 0x80;
static constexpr uint32_t kFactoryAnswerMS = 1000;

// The request a filter matches answers against.
struct sRequest {
    // Bytes the initializer leaves out are zero. Only the length handed to sExchange is sent, and
    // the record stays in place as the filter's reference while the answer is awaited.
    uint8_t bytes[aPACKET_MAX_DATA];
};

// Selects slot answers to the request. The sub-command is compared with the error bit cleared, so
// an error answer is taken too. Answers shorter than four bytes are never taken.
static int sSlotFilter(const aPacket* packet, void* ref)
{
    const uint8_t* request = static_cast<const sRequest*>(ref)->bytes;
    if (packet->dataSize < 4 || packet->data[0] != kCmdSlot ||
        (packet->data[1] & static_cast<uint8_t>(~kSlotError)) != request[1]) {
        return 0;
    }
    // Sub-commands 1 to 4 address a store and a slot, so both must match; 5 to 8 name an open
    // handle in byte 2.
    if (request[1] >= 1 && request[1] <= 4) {
        return packet->data[2] == request[2] && packet->data[3] == request[3] ? 1 : 0;
    }
    if (request[1] >= 5 && request[1] <= 8) {
        return packet->data[2] == request[2] ? 1 : 0;
    }
    // Any other sub-command matches nothing.
    return 0;
}

// The index is read back from the request's byte 1 and masked, so flag bits are ignored. A request
// with byte 1 0x53 matches answers whose byte 1 is 0x03 or 0x83. The closing request's 0x20 masks
// to 0, so its answer is matched as index 0.
static int sFactoryFilter(const aPacket* packet, void* ref)
{
    const uint8_t index = static_cast<const sRequest*>(ref)->bytes[1] & kFactoryIndexMask;
    return packet->dataSize >= 2 && packet->data[0] == kCmdFactory &&
                   (packet->data[1] == index || packet->data[1] == (index | kFactoryError))
               ? 1
               : 0;
}

// Sends the request and waits for its answer (null when none comes); *put gets the put's result.
static aPacket* sExchange(const Link::impl& link, uint8_t module, const sRequest& request, uint8_t length,
                          aPacketFilter filter, uint32_t timeout, aErr* put)
{
    *put = link.put(module, length, request.bytes);
    if (*put != aErrNone) {
        return nullptr;
    }
    // The filter only reads the request; the cast fits the engine's untyped reference.
    return aLink_AwaitFirst(link.handle, filter, const_cast<sRequest*>(&request), timeout);
}

// The code of a slot error answer: after store and slot for sub-commands 1 to 4, after the handle
// for the others. An answer too short to hold it is a fault of the device.
static aErr sSlotErrorCode(const aPacket* answer, uint8_t at)
{
    return answer->dataSize > at ? static_cast<aErr>(answer->data[at]) : aErrIO;
}

static bool sIsSlotError(const aPacket* answer)
{
    return (answer->data[1] & kSlotError) != 0;
}

// The 16-bit capacity or size of a slot; the output is left alone when no answer comes.
static aErr sSlotQuery(const Link::impl& link, uint8_t module, uint8_t query, uint8_t store, uint8_t slot,
                       uint32_t* output)
{
    if (output == nullptr) {
        return aErrParam;
    }
    const aErr target = link.checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    // Four bytes: command, query sub-command, store, slot.
    const sRequest request{{kCmdSlot, query, store, slot}};
    aErr put = aErrNone;
    aPacket* answer = sExchange(link, module, request, 4, sSlotFilter, kSlotAnswerMS, &put);
    if (answer == nullptr) {
        return put;
    }
    aErr result = aErrUnknown;
    // A success answer is exactly six bytes: the request's four, then the 16-bit value. Any other
    // shape gives aErrUnknown and leaves the output alone.
    if (sIsSlotError(answer)) {
        result = sSlotErrorCode(answer, 4);
    } else if (answer->dataSize == 6) {
        *output = aUEI_RetrieveShort(answer->data + 4);
        result = aErrNone;
    }
    aPacket_Destroy(&answer);
    return result;
}

// The handle of the opened slot, or kNoHandle.
static uint8_t sOpenSlot(const Link::impl& link, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode)
{
    const sRequest request{{kCmdSlot, mode, store, slot}};
    aErr put = aErrNone;
    aPacket* answer = sExchange(link, module, request, 4, sSlotFilter, kSlotOpenMS, &put);
    uint8_t handle = kNoHandle;
    // A missing answer, an error answer and one without byte 4 all give kNoHandle. Callers turn
    // that into aErrMedia without telling these cases apart.
    if (answer != nullptr && put == aErrNone && !sIsSlotError(answer) && answer->dataSize > 4) {
        handle = answer->data[4];
    }
    aPacket_Destroy(&answer);
    return handle;
}

static aErr sCloseSlot(const Link::impl& link, uint8_t module, uint8_t handle)
{
    // Three bytes: command, close, handle; once the slot is open, store and slot are not sent.
    const sRequest request{{kCmdSlot, kSlotClose, handle}};
    aErr put = aErrNone;
    aPacket* answer = sExchange(link, module, request, 3, sSlotFilter, kSlotAnswerMS, &put);
    if (answer == nullptr) {
        return put;
    }
    aErr result = put;
    // A close answer is exactly four bytes, with any error code in byte 3; any other length is
    // aErrIO.
    if (answer->dataSize != 4) {
        result = aErrIO;
    } else if (sIsSlotError(answer)) {
        result = sSlotErrorCode(answer, 3);
    }
    aPacket_Destroy(&answer);
    return result;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint32_t* capacity)
{
    return sSlotQuery(*pimpl, module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size)
{
    return sSlotQuery(*pimpl, module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    if (data == nullptr && length > 0) {
        return aErrParam;
    }
    const uint8_t handle = sOpenSlot(*pimpl, module, store, slot, kSlotOpenWrite);
    if (handle == kNoHandle) {
        return aErrMedia;
    }
    aErr result = aErrNone;
    for (uint32_t sent = 0; result == aErrNone && sent < length;) {
        // Data goes out in chunks of at most kSlotChunk bytes, each write waiting for its answer
        // before the next. Were kSlotChunk 25, 60 bytes would go as 25, 25 and 10.
        const uint8_t chunk = static_cast<uint8_t>(length - sent > kSlotChunk ? kSlotChunk : length - sent);
        sRequest request{{kCmdSlot, kSlotWrite, handle}};
        std::memcpy(request.bytes + 3, data + sent, chunk);
        // The answer's byte 3 must equal an 8-bit sum of the chunk. For example, bytes 0xF0 and
        // 0x20 sum to 0x110, which is kept as 0x10. A mismatch is aErrIO.
        uint8_t checksum = 0;
        for (uint8_t i = 0; i < chunk; i++) {
            checksum = static_cast<uint8_t>(checksum + data[sent + i]);
        }
        aErr put = aErrNone;
        aPacket* answer =
            sExchange(*pimpl, module, request, static_cast<uint8_t>(3 + chunk), sSlotFilter, kSlotAnswerMS, &put);
        if (answer == nullptr) {
            result = aErrTimeout;
            break;
        }
        // Only four-byte answers are checked; answers of other lengths pass as they are.
        if (answer->dataSize == 4) {
            if (sIsSlotError(answer)) {
                result = sSlotErrorCode(answer, 3);
            } else if (answer->data[3] != checksum) {
                result = aErrIO;
            }
        }
        aPacket_Destroy(&answer);
        sent += chunk;
    }
    // The slot is closed even after a failed write, so the handle is given back, and the first
    // write error outranks the close's result. An empty load opens and closes the slot and writes
    // nothing.
    const aErr closed = sCloseSlot(*pimpl, module, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t capacity,
                           uint32_t* count)
{
    if (buffer == nullptr || count == nullptr) {
        return aErrParam;
    }
    uint32_t size = 0;
    // The size query also checks the target, so a link that is not connected fails here before any
    // slot is opened.
    aErr result = storeSlotSize(module, store, slot, &size);
    if (result != aErrNone) {
        return result;
    }
    const uint8_t handle = sOpenSlot(*pimpl, module, store, slot, kSlotOpenRead);
    if (handle == kNoHandle) {
        return aErrMedia;
    }
    // Only as many bytes as both the slot and the buffer hold are read. For example, size 100 with
    // capacity 40 reads 40 bytes, sets *count to 40 and returns aErrOverrun.
    const uint32_t amount = capacity < size ? capacity : size;
    uint32_t copied = 0;
    while (result == aErrNone && copied < amount) {
        const sRequest request{{kCmdSlot, kSlotRead, handle}};
        aErr put = aErrNone;
        aPacket* answer = sExchange(*pimpl, module, request, 3, sSlotFilter, kSlotAnswerMS, &put);
        if (answer == nullptr) {
            result = aErrTimeout;
            break;
        }
        if (sIsSlotError(answer)) {
            result = sSlotErrorCode(answer, 3);
        } else if (answer->dataSize <= 3) {
            // An answer without data would have the loop ask for ever.
            result = aErrIO;
        } else {
            // Data follows the three-byte header; an answer carrying more than still fits is cut
            // to the remainder.
            uint32_t take = answer->dataSize - 3u;
            if (take > amount - copied) {
                take = amount - copied;
            }
            std::memcpy(buffer + copied, answer->data + 3, take);
            copied += take;
        }
        aPacket_Destroy(&answer);
    }
    // The close runs whether or not the reads succeeded; its error counts only when the reads had
    // none.
    const aErr closed = sCloseSlot(*pimpl, module, handle);
    if (result == aErrNone) {
        result = closed;
    }
    if (result != aErrNone) {
        return result;
    }
    *count = amount;
    // *count is set only when reading and closing both succeeded. An empty slot is opened, closed
    // and counted as 0.
    return size > capacity ? aErrOverrun : aErrNone;
}

// The closing request of a factory transfer, with the byte count; its answer tells only errors.
static aErr sFactoryEnd(const Link::impl& link, uint8_t module, uint16_t total)
{
    // Four bytes: command, kFactoryEnd with no index bits, then the byte count as a short.
    sRequest request{{kCmdFactory, kFactoryEnd}};
    aUEI_StoreShort(request.bytes + 2, total);
    aErr put = aErrNone;
    // A failed put also shows as aErrTimeout here, since nothing is awaited then.
    aPacket* answer = sExchange(link, module, request, 4, sFactoryFilter, kFactoryAnswerMS, &put);
    if (answer == nullptr) {
        return aErrTimeout;
    }
    aErr result = put;
    // Only a three-byte answer with the error bit carries a code; any other answer counts as
    // success.
    if (answer->dataSize == 3 && (answer->data[1] & kFactoryError) != 0) {
        result = static_cast<aErr>(answer->data[2]);
    }
    aPacket_Destroy(&answer);
    return result;
}

static bool sIsFactoryError(const aPacket* answer)
{
    return (answer->data[1] & kFactoryError) != 0;
}

static aErr sFactoryErrorCode(const aPacket* answer)
{
    return answer->dataSize > 2 ? static_cast<aErr>(answer->data[2]) : aErrIO;
}

aErr Link::getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, uint32_t capacity, uint32_t* count)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    if (buffer == nullptr || count == nullptr) {
        return aErrParam;
    }
    // Only the low four bits are an index, so 0x13 addresses index 3.
    index &= kFactoryIndexMask;
    aErr result = aErrNone;
    uint32_t total = 0;
    // full starts true so the loop asks at least once. Were parts 26 bytes and capacity 60, the
    // totals run 26, 52, then a 10-byte part reaches 62 and is aErrOverrun.
    bool full = true;
    for (bool first = true; result == aErrNone && full; first = false) {
        // The first request carries kFactoryFirst; each later one carries the bare index and asks
        // for the next part.
        const sRequest request{{kCmdFactory, static_cast<uint8_t>(first ? index | kFactoryFirst : index)}};
        aErr put = aErrNone;
        aPacket* answer = sExchange(*pimpl, module, request, 2, sFactoryFilter, kFactoryAnswerMS, &put);
        if (answer == nullptr) {
            result = aErrTimeout;
            break;
        }
        // The filter guarantees at least two bytes, so this subtraction cannot wrap.
        const uint32_t bytes = answer->dataSize - COMMAND_OVERHEAD;
        if (sIsFactoryError(answer)) {
            result = sFactoryErrorCode(answer);
        } else if (total + bytes >= capacity) {
            // The data must leave one byte of the buffer free.
            result = aErrOverrun;
        } else {
            std::memcpy(buffer + total, answer->data + COMMAND_OVERHEAD, bytes);
            total += bytes;
            // Only a full-size answer asks for another part. Data that ends exactly on a full
            // answer therefore takes one more request, and the loop ends at the first shorter
            // answer.
            full = answer->dataSize == aPACKET_MAX_DATA;
        }
        aPacket_Destroy(&answer);
    }
    if (result == aErrNone) {
        // The closing request with the total goes only after a transfer without error. An overrun
        // or an error answer skips it and leaves *count alone.
        result = sFactoryEnd(*pimpl, module, static_cast<uint16_t>(total));
    }
    if (result == aErrNone) {
        *count = total;
    }
    return result;
}

aErr Link::setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, uint32_t length)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    // The closing request counts the bytes in 16 bits.
    if ((data == nullptr && length > 0) || length > 0xFFFF) {
        return aErrParam;
    }
    index &= kFactoryIndexMask;
    aErr result = aErrNone;
    for (uint32_t sent = 0; result == aErrNone && sent < length;) {
        // Chunks hold at most kFactoryChunk bytes, and each waits for its acknowledgement before
        // the next is sent.
        const uint8_t chunk = static_cast<uint8_t>(length - sent > kFactoryChunk ? kFactoryChunk : length - sent);
        // Every chunk carries kFactoryWrite, and the first also kFactoryFirst: index 3 gives byte
        // 1 as 0x53, then 0x13.
        sRequest request{{kCmdFactory, static_cast<uint8_t>(index | kFactoryWrite | (sent == 0 ? kFactoryFirst : 0))}};
        std::memcpy(request.bytes + COMMAND_OVERHEAD, data + sent, chunk);
        aErr put = aErrNone;
        aPacket* answer = sExchange(*pimpl, module, request, static_cast<uint8_t>(COMMAND_OVERHEAD + chunk),
                                    sFactoryFilter, kFactoryAnswerMS, &put);
        if (answer == nullptr) {
            result = aErrTimeout;
            break;
        }
        // An acknowledgement is exactly the two header bytes; any other length is aErrSize.
        if (sIsFactoryError(answer)) {
            result = sFactoryErrorCode(answer);
        } else if (answer->dataSize != 2) {
            result = aErrSize;
        }
        aPacket_Destroy(&answer);
        sent += chunk;
    }
    if (result == aErrNone) {
        // The closing request carries the full length. A length of 0 sends only this request, with
        // count 0.
        result = sFactoryEnd(*pimpl, module, static_cast<uint16_t>(length));
    }
    return result;
}

} // namespace Tessmark::Kestrelon
