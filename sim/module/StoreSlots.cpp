// StoreSlots: serving slot queries, opens, chunked reads and writes, and closes.
#include "sim/module/StoreSlots.h"

#include <algorithm>
#include <numeric>

namespace ksim {

namespace {

constexpr uint8_t SUB_ERROR = 0x80;
constexpr uint8_t SUB_UNSERVED = 5;

// Sub-commands 1-4 (CAPACITY to OPEN_WRITE) carry store and slot bytes after them.
bool _namesSlot(uint8_t sub)
{
    return sub >= StoreSlots::CAPACITY && sub <= StoreSlots::OPEN_WRITE;
}

// Sub-commands 5-8 carry a handle byte. 5 falls in this range only to be refused as unimplemented.
bool _namesHandle(uint8_t sub)
{
    return sub >= SUB_UNSERVED && sub <= StoreSlots::CLOSE;
}

} // namespace

// A later slot with the same store and slot numbers replaces an earlier one.
StoreSlots::StoreSlots(const std::vector<ModuleContents::Slot>& slots)
{
    for (const ModuleContents::Slot& slot : slots) {
        slots_[{slot.store, slot.slot}] = Slot{slot.capacity, slot.contents};
    }
}

// Example: a refused open 04 03 02 01 with aErrBusy gives 04 83 02 01 code, and a refused read 04
// 06 03 gives 04 86 03 code. A request too short to carry its slot or handle gets no answer at
// all.
std::optional<Bytes> StoreSlots::failure(const Bytes& request, aErr code)
{
    if (request.size() < 2) {
        return std::nullopt;
    }
    const uint8_t sub = request[1];
    const uint8_t error = static_cast<uint8_t>(sub | SUB_ERROR);
    if (_namesSlot(sub) && request.size() >= 4) {
        return Bytes{request[0], error, request[2], request[3], static_cast<uint8_t>(code)};
    }
    if (_namesHandle(sub) && request.size() >= 3) {
        return Bytes{request[0], error, request[2], static_cast<uint8_t>(code)};
    }
    return std::nullopt;
}

std::optional<Bytes> StoreSlots::answer(const Bytes& request, bool badChecksum)
{
    if (request.size() < 2) {
        return std::nullopt;
    }
    if (_namesSlot(request[1])) {
        return answerSlot(request);
    }
    if (_namesHandle(request[1])) {
        return answerHandle(request, badChecksum);
    }
    // Other sub-commands (and answer forms) have no answer the host could match.
    return std::nullopt;
}

// A slot request is exactly command, sub, store and slot. A shorter one is ignored and a longer
// one is refused with aErrSize.
std::optional<Bytes> StoreSlots::answerSlot(const Bytes& request)
{
    if (request.size() < 4) {
        return std::nullopt;
    }
    if (request.size() > 4) {
        return failure(request, aErrSize);
    }
    const uint8_t sub = request[1];
    const SlotId id{request[2], request[3]};
    const auto slot = slots_.find(id);
    if (slot == slots_.end()) {
        return failure(request, aErrNotFound);
    }
    if (sub == CAPACITY || sub == SIZE) {
        const size_t value = sub == CAPACITY ? slot->second.capacity : slot->second.contents.size();
        // The value goes out big-endian in two bytes: capacity 300 gives 01 2C.
        return Bytes{request[0], sub, id.first, id.second, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    }
    // A slot can be open through only one handle at a time, whether for reading or for writing.
    if (std::any_of(handles_.begin(), handles_.end(), [&](const auto& open) { return open.second.slot == id; })) {
        return failure(request, aErrBusy);
    }
    uint8_t handle = 0;
    // The lowest free number below MAX_HANDLES is handed out, so handles run 0-7 and a closed one
    // is reused first.
    while (handle < MAX_HANDLES && handles_.count(handle) != 0) {
        ++handle;
    }
    if (handle == MAX_HANDLES) {
        return failure(request, aErrResource);
    }
    const bool write = sub == OPEN_WRITE;
    if (write) {
        // Writing starts the slot afresh; the writes fill it from the start.
        slot->second.contents.clear();
    }
    // Clearing happens only once the open cannot fail any more, so a refused open leaves the
    // contents in place.
    handles_[handle] = Handle{id, write, 0};
    return Bytes{request[0], sub, id.first, id.second, handle};
}

std::optional<Bytes> StoreSlots::answerHandle(const Bytes& request, bool badChecksum)
{
    if (request.size() < 3) {
        return std::nullopt;
    }
    const uint8_t sub = request[1];
    const uint8_t number = request[2];
    if (sub == SUB_UNSERVED) {
        return failure(request, aErrUnimplemented);
    }
    // Only a write carries data after the handle byte. Reads and closes must be exactly three
    // bytes.
    if (sub != WRITE && request.size() != 3) {
        return failure(request, aErrSize);
    }
    const auto handle = handles_.find(number);
    if (handle == handles_.end()) {
        return failure(request, aErrNotFound);
    }
    // A close needs no check of the handle's mode and answers with a trailing 0.
    if (sub == CLOSE) {
        handles_.erase(handle);
        return Bytes{request[0], sub, number, 0};
    }
    Handle& open = handle->second;
    Slot& slot = slots_.at(open.slot);
    // A read handle refuses writes, and a write handle refuses reads.
    if (open.write != (sub == WRITE)) {
        return failure(request, aErrPermission);
    }
    if (sub == READ) {
        if (open.position >= slot.contents.size()) {
            return failure(request, aErrEOF);
        }
        // Example: 60 stored bytes come back in chunks of 25, 25 and 10, and the next read gets
        // aErrEOF.
        const size_t size = std::min(READ_CHUNK, slot.contents.size() - open.position);
        Bytes reply{request[0], sub, number};
        const auto from = slot.contents.begin() + static_cast<std::ptrdiff_t>(open.position);
        reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(size));
        open.position += size;
        return reply;
    }
    const auto data = request.begin() + 3;
    const size_t size = request.size() - 3;
    // The capacity check counts what earlier writes already appended. A write that would overflow
    // changes nothing.
    if (slot.contents.size() + size > slot.capacity) {
        return failure(request, aErrSize);
    }
    slot.contents.insert(slot.contents.end(), data, request.end());
    // The checksum is the sum of this write's data bytes modulo 256. badChecksum adds one to it.
    const uint8_t sum = std::accumulate(data, request.end(), uint8_t{0},
                                        [](uint8_t total, uint8_t byte) { return static_cast<uint8_t>(total + byte); });
    return Bytes{request[0], sub, number, static_cast<uint8_t>(badChecksum ? sum + 1 : sum)};
}

std::optional<Bytes> StoreSlots::contents(uint8_t store, uint8_t slot) const
{
    const auto found = slots_.find({store, slot});
    if (found == slots_.end()) {
        return std::nullopt;
    }
    return found->second.contents;
}

} // namespace ksim
