// FactoryData: serving factory-data reads, writes and the end of a transfer.
#include "sim/module/FactoryData.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr uint8_t INDEX_MASK = 0x0F;
constexpr uint8_t WRITE = 0x10;
constexpr uint8_t END = 0x20;
constexpr uint8_t FIRST = 0x40;
constexpr uint8_t ERROR = 0x80;

} // namespace

FactoryData::FactoryData(const std::vector<ModuleContents::Factory>& data)
{
    for (const ModuleContents::Factory& block : data) {
        // The mask keeps the index within 0-15, which always fits the 16 slots. A later block with
        // the same low four bits replaces an earlier one.
        data_.at(block.index & INDEX_MASK) = block.data;
    }
}

std::optional<Bytes> FactoryData::failure(const Bytes& request, aErr code)
{
    // A request too short to carry an index, or one already marked as an error, gets no answer at
    // all.
    if (request.size() < 2 || (request[1] & ERROR) != 0) {
        return std::nullopt;
    }
    // The error form keeps the index, drops the other flags, sets 0x80 and appends the code as a
    // third byte.
    return Bytes{request[0], static_cast<uint8_t>((request[1] & INDEX_MASK) | ERROR), static_cast<uint8_t>(code)};
}

std::optional<Bytes> FactoryData::answer(const Bytes& request)
{
    if (request.size() < 2 || (request[1] & ERROR) != 0) {
        return std::nullopt;
    }
    const uint8_t flags = request[1] & static_cast<uint8_t>(~INDEX_MASK);
    const uint8_t index = request[1] & INDEX_MASK;
    // This compares the whole byte, so only 0x20 with index 0 ends a transfer. 0x20 combined with
    // any other bit is refused just below.
    if (request[1] == END) {
        return end(request);
    }
    const bool write = (flags & WRITE) != 0;
    const bool first = (flags & FIRST) != 0;
    if ((flags & END) != 0) {
        return failure(request, aErrInvalidOption);
    }
    if (!write) {
        if (request.size() != 2) {
            return failure(request, aErrSize);
        }
        // A read that does not continue this index's read starts one.
        if (first || !(transfer_.active && !transfer_.write && transfer_.index == index)) {
            transfer_ = Transfer{true, false, index, 0, {}};
        }
        const Bytes& data = data_[index];
        // Each read moves the position by at most what remains, so the subtraction never goes
        // below zero. A 60-byte block reads as 26, 26 and 8 bytes, then as bare headers with no
        // data.
        const size_t size = std::min(CHUNK, data.size() - transfer_.position);
        Bytes reply{request[0], index};
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(transfer_.position);
        reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(size));
        transfer_.position += size;
        return reply;
    }
    if (first) {
        transfer_ = Transfer{true, true, index, 0, {}};
    } else if (!(transfer_.active && transfer_.write && transfer_.index == index)) {
        return failure(request, aErrPacket);
    }
    // The size is checked before anything is appended. An oversized chunk also ends the transfer,
    // so the non-first writes that follow fail with aErrPacket.
    if (transfer_.incoming.size() + request.size() - 2 > ModuleContents::MAX_FACTORY) {
        transfer_ = Transfer{};
        return failure(request, aErrSize);
    }
    transfer_.incoming.insert(transfer_.incoming.end(), request.begin() + 2, request.end());
    return Bytes{request[0], index};
}

std::optional<Bytes> FactoryData::end(const Bytes& request)
{
    if (request.size() != 4) {
        return failure(request, aErrSize);
    }
    // The count is a 16-bit big-endian number in bytes 2 and 3.
    const size_t count = static_cast<size_t>(request[2]) << 8 | request[3];
    const Transfer done = transfer_;
    // The transfer is over whatever happens next. A count that does not match throws the written
    // bytes away, and ending a read transfer only acknowledges it.
    transfer_ = Transfer{};
    if (done.active && done.write) {
        if (count != done.incoming.size()) {
            return failure(request, aErrSize);
        }
        data_[done.index] = done.incoming;
    }
    return Bytes{request[0], 0};
}

} // namespace ksim
