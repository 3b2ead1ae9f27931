// StreamTable: enabling and disabling subscriptions, and the layout of a sample packet.
#include "sim/module/StreamTable.h"

#include <algorithm>

namespace ksim {

namespace {

constexpr uint8_t OP_MASK = 0xC0;
constexpr uint8_t OP_GET = 0x40;
constexpr uint8_t OPTION_MASK = 0x3F;
constexpr uint8_t INDEX_MASK = 0x1F;
constexpr uint8_t SPEC_STREAM = 0x40;

bool _covers(uint8_t pattern, uint8_t value)
{
    return pattern == StreamTable::WILDCARD || pattern == value;
}

} // namespace

// Request layout: command, op bits with option, index, and for a set the key's four bytes.
// request[1] and request[2] are read unchecked, so the caller must pass at least three bytes. The
// index must be 0 and the option 1 or 2. A get works only on status and answers 1 while any
// subscription is held.
aErr StreamTable::serve(const Bytes& request, uint8_t address, Bytes& reply)
{
    const bool get = (request[1] & OP_MASK) == OP_GET;
    const uint8_t option = request[1] & OPTION_MASK;
    const uint8_t index = request[2] & INDEX_MASK;
    if (index != 0) {
        return aErrInvalidEntity;
    }
    if (option != OPTION_STATUS && option != OPTION_DISABLE) {
        return aErrInvalidOption;
    }
    if (get) {
        if (option != OPTION_STATUS) {
            return aErrPermission;
        }
        reply = {request[0], option, 0, static_cast<uint8_t>(any() ? 1 : 0)};
        return aErrNone;
    }
    if (request.size() != 7) {
        return aErrSize;
    }
    // The key's bytes: module address, command, option, index.
    if (request[3] != address) {
        // The key must name this module's own address, or the set is refused with aErrParam.
        return aErrParam;
    }
    const Pattern pattern{request[4], request[5], request[6]};
    if (option == OPTION_STATUS) {
        // Enabling the same pattern twice keeps one entry.
        if (std::find(enabled_.begin(), enabled_.end(), pattern) == enabled_.end()) {
            enabled_.push_back(pattern);
        }
    } else {
        // A disable takes every subscription it covers, as the host's own table does.
        std::erase_if(enabled_, [&](const Pattern& p) {
            // Example: disabling FF 07 FF removes 02 07 00 and 05 07 03 but not 02 08 00. A
            // specific disable such as 02 07 00 does not remove a wildcard subscription 02 FF 00.
            return _covers(pattern.command, p.command) && _covers(pattern.option, p.option) &&
                   _covers(pattern.index, p.index);
        });
    }
    // The acknowledgement sets both op bits on the option byte and echoes the key.
    reply = {request[0], static_cast<uint8_t>(request[1] | OP_MASK), 0, request[3], request[4], request[5], request[6]};
    return aErrNone;
}

bool StreamTable::streamed(uint8_t command, uint8_t option, uint8_t index) const
{
    return std::any_of(enabled_.begin(), enabled_.end(), [&](const Pattern& p) {
        return _covers(p.command, command) && _covers(p.option, option) && _covers(p.index, index);
    });
}

std::optional<Bytes> StreamTable::sample(uint8_t command, uint8_t option, uint8_t index, const Bytes& value,
                                         uint64_t timestamp)
{
    // Type 1 is a one-byte value, 2 a two-byte value and 3 a four-byte value. Any other length,
    // empty included, has no sample form.
    const uint8_t type = value.size() == 1 ? 1 : value.size() == 2 ? 2 : value.size() == 4 ? 3 : 0;
    if (type == 0) {
        return std::nullopt;
    }
    Bytes payload{command, static_cast<uint8_t>(option & OPTION_MASK), static_cast<uint8_t>((index & INDEX_MASK) | SPEC_STREAM),
                  type};
    // The timestamp goes most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
        payload.push_back(static_cast<uint8_t>(timestamp >> shift));
    }
    payload.insert(payload.end(), value.begin(), value.end());
    payload.push_back(0);
    return payload;
}

} // namespace ksim
