// Link: stream subscriptions — keys and wildcards, decoding samples, the stream filter on the link's input thread, and the last value of every streamed value.
#include <cstring>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/LinkImpl.h"
#include "Kestrelon2/common/aUEI.h"

namespace Tessmark::Kestrelon {

// Command code of every stream request that sTellDevice and isLinkStreaming send.
static constexpr uint8_t kCmdStream = 0x5D;
// kStreamEnable and kStreamDisable are the option codes sTellDevice sends. kStreamQuery is the
// option isLinkStreaming asks with and expects back.
static constexpr uint8_t kStreamEnable = 1;
static constexpr uint8_t kStreamDisable = 2;
static constexpr uint8_t kStreamQuery = 1;
// Payload offsets: byte 3 holds the sample type code and byte 4 starts the sample body. Byte 4 is
// the subindex for subindex types and otherwise the first timestamp byte.
static constexpr uint8_t kTypeByte = 3;
static constexpr uint8_t kSubindexByte = 4;
// One mask for each nonempty set of the four elements other than the module address: 2^4 - 1 = 15.
static constexpr int kGenericMasks = 15;

// For n = 0 to 14, the mask that turns elements of a key into wildcards (never the module
// address); 0 for any other n.
static uint64_t _getGenericStreamKeyMask(int n)
{
    // Entry n covers the elements set in the bits of n + 1, read as index (1), option (2), command
    // (4) and subindex (8). For n = 4, n + 1 = 5 selects index and command, which gives 0xFF00FF.
    static constexpr uint64_t kMasks[kGenericMasks] = {
        0xFF,           0xFF00,         0xFFFF,         0xFF0000,       0xFF00FF,
        0xFFFF00,       0xFFFFFF,       0xFF00000000,   0xFF000000FF,   0xFF0000FF00,
        0xFF0000FFFF,   0xFF00FF0000,   0xFF00FF00FF,   0xFF00FFFF00,   0xFF00FFFFFF,
    };
    // A 0 mask leaves a key unchanged when ORed, so linkStreamFilter treats it like the exact key
    // and skips it.
    return n >= 0 && n < kGenericMasks ? kMasks[n] : 0;
}

// The payload length a sample of the type has: header, type, subindex, timestamp, value and
// sequence byte.
static uint8_t _checkStreamSampleLength(Link::STREAM_PACKET type)
{
    // The length counts three header bytes, the type byte, an optional subindex byte, eight
    // timestamp bytes, a value of 1, 2 or 4 bytes and a sequence byte. U16 gives 3 + 1 + 8 + 2 + 1
    // = 15.
    switch (type) {
    case Link::STREAM_PACKET_U8: return 14;
    case Link::STREAM_PACKET_U16: return 15;
    case Link::STREAM_PACKET_U32: return 17;
    case Link::STREAM_PACKET_SUBINDEX_U8: return 15;
    case Link::STREAM_PACKET_SUBINDEX_U16: return 16;
    case Link::STREAM_PACKET_SUBINDEX_U32: return 18;
    // Bytes streams and unknown types have no fixed sample length, so they get 0.
    default: return 0;
    }
}

// Packs the elements as bits 0-7 index, 8-15 option, 16-23 command, 24-31 module and 32-39
// subindex. Module 2, command 0x10, option 1, index 3 and subindex 0xFF give 0xFF02100103.
// sTellDevice sends only the low 32 bits of a key.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex)
{
    return uint64_t{subindex} << 32 | uint64_t{module} << 24 | uint64_t{command} << 16 | uint64_t{option} << 8 |
           uint64_t{index};
}

// Reverses createStreamKey for one element, and an unknown element number yields 0. sKeyMatches
// and sNamesOneValue pass 0 to 4 and compare the results against arrays ordered module, command,
// option, index, subindex.
uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element)
{
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
    default: return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return aUEI_isStreamPacket(packet);
}

// The bytes-stream test comes first, so a packet with a nonzero bytes sequence or a continue flag
// counts as STREAM_PACKET_BYTES whatever its type byte holds. A type code outside the sample range
// leaves STREAM_PACKET_NONE. The method returns true for bytes streams too.
bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type)
{
    STREAM_PACKET found = STREAM_PACKET_NONE;
    if (isStreamPacket(packet)) {
        const uint8_t code = packet->data[kTypeByte];
        if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet)) {
            found = STREAM_PACKET_BYTES;
        } else if (code >= STREAM_PACKET_U8 && code <= STREAM_PACKET_SUBINDEX_U32) {
            found = static_cast<STREAM_PACKET>(code);
        }
    }
    // The output is written on failure as well, so a caller that ignores the return value still
    // sees STREAM_PACKET_NONE.
    if (type != nullptr) {
        *type = found;
    }
    return found != STREAM_PACKET_NONE;
}

bool Link::isSubindexType(STREAM_PACKET type)
{
    // Relies on the subindex codes running contiguously from STREAM_PACKET_SUBINDEX_U8 to
    // STREAM_PACKET_SUBINDEX_U32.
    return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet)
{
    STREAM_PACKET type = STREAM_PACKET_NONE;
    // The payload must have exactly the length its type calls for, so truncated or padded packets
    // are not samples.
    return getStreamPacketType(packet, &type) && type != STREAM_PACKET_BYTES &&
           packet->dataSize == _checkStreamSampleLength(type);
}

// Returns aErrSize for a bytes stream and aErrPacket for anything else that is not a well-formed
// sample. Each output may be null and is written only on success.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    STREAM_PACKET type = STREAM_PACKET_NONE;
    getStreamPacketType(packet, &type);
    if (type == STREAM_PACKET_BYTES) {
        return aErrSize;
    }
    if (!isStreamSample(packet)) {
        return aErrPacket;
    }
    // The length check above puts every byte read here inside the payload.
    const uint8_t* at = packet->data + kSubindexByte;
    uint8_t sampleSubindex = 0;
    if (isSubindexType(type)) {
        // The subindex byte comes before the timestamp and shifts the rest of the body by one.
        sampleSubindex = *at++;
    }
    // The first four timestamp bytes become the high half and the next four the low half, the same
    // split getTimestampParts makes. A 16-byte SUBINDEX_U16 sample has byte 4 as subindex, bytes
    // 5-12 as timestamp, bytes 13-14 as value and byte 15 as sequence.
    const uint64_t stamp = uint64_t{aUEI_RetrieveInt(at)} << 32 | aUEI_RetrieveInt(at + 4);
    at += 8;
    uint32_t sample = 0;
    switch (type) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_SUBINDEX_U8: sample = at[0]; break;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U16: sample = aUEI_RetrieveShort(at); break;
    // Only U32 and SUBINDEX_U32 reach here: bytes streams returned earlier, and isStreamSample
    // rejects every other type.
    default: sample = aUEI_RetrieveInt(at); break;
    }
    if (timestamp != nullptr) {
        *timestamp = stamp;
    }
    if (value != nullptr) {
        *value = sample;
    }
    if (subindex != nullptr) {
        *subindex = sampleSubindex;
    }
    return aErrNone;
}

// Either output may be null. The split mirrors the way getStreamSample joins the two halves.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high != nullptr) {
        *high = static_cast<uint32_t>(timestamp >> 32);
    }
    if (low != nullptr) {
        *low = static_cast<uint32_t>(timestamp);
    }
}

// Runs for each incoming packet, with ref pointing to the link's impl. It returns 0 for packets
// that are not stream packets and 1 for every stream packet, whether or not an entry matched.
int Link::linkStreamFilter(const aPacket* packet, void* ref)
{
    STREAM_PACKET type = STREAM_PACKET_NONE;
    if (!getStreamPacketType(packet, &type)) {
        return 0;
    }
    auto* link = static_cast<Link::impl*>(ref);
    // Non-subindex types get subindex 0, so their values are stored and looked up under subindex
    // 0.
    const uint8_t subindex = isSubindexType(type) ? packet->data[kSubindexByte] : 0;
    // The packet's address serves as the module element. Option and index are masked with
    // aUEI_OPTION_MASK and aUEI_INDEX_MASK, so only those bits take part in the key.
    const uint64_t key = createStreamKey(packet->address, packet->data[aUEI_CMD_BYTE],
                                         packet->data[aUEI_OPTION_BYTE] & aUEI_OPTION_MASK,
                                         packet->data[aUEI_SPECIFIER_BYTE] & aUEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Decoded before the lock is taken. Bytes packets and malformed samples leave sample false, so
    // they still reach callbacks but never change a stored value.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    // streamLock guards the map that registerStreamCallback, getStreamValue and getStreamStatus
    // also use. It stays held while callbacks are queued and values are updated.
    std::lock_guard<std::mutex> lock(link->streamLock);
    const auto exact = link->streams.find(key);
    if (exact != link->streams.end()) {
        link->queueAsyncCallback(exact->second, packet);
        if (sample) {
            // Marking the entry fresh lets the next getStreamValue return aErrNone once; after
            // that it reports stale until another sample arrives.
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcard = false;
    uint64_t visited[kGenericMasks];
    int visitedCount = 0;
    for (int n = 0; n < kGenericMasks; n++) {
        // Forces the masked elements to all ones. A sample keyed 0x0002100103 with n = 7 looks up
        // 0xFF02100103, the same key with its subindex element set to 0xFF.
        const uint64_t masked = key | _getGenericStreamKeyMask(n);
        // Elements that already hold 0xFF make masks coincide: each entry is called once.
        bool seen = masked == key;
        // A mask that changes nothing yields the key itself, whose exact entry was already handled
        // above. The scan covers at most 15 earlier keys.
        for (int i = 0; i < visitedCount && !seen; i++) {
            seen = visited[i] == masked;
        }
        if (seen) {
            continue;
        }
        visited[visitedCount++] = masked;
        const auto entry = link->streams.find(masked);
        if (entry != link->streams.end()) {
            link->queueAsyncCallback(entry->second, packet);
            wildcard = true;
        }
    }
    // Under a wildcard-only subscription, the first sample of each concrete value gets its own
    // entry with the exact key, which getStreamValue and getStreamStatus later find. Later samples
    // of that value take the exact-match branch.
    if (exact == link->streams.end() && wildcard && sample) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        link->streams.emplace(key, std::move(entry));
    }
    return 1;
}

// Each filter element either equals STREAM_WILDCARD and matches anything, or must equal the key's
// element. The array is ordered module, command, option, index, subindex.
static bool sKeyMatches(uint64_t key, const uint8_t (&elements)[5])
{
    for (uint8_t e = 0; e < 5; e++) {
        if (elements[e] != Link::STREAM_WILDCARD && Link::getStreamKeyElement(key, e) != elements[e]) {
            return false;
        }
    }
    return true;
}

// True only when no element of the key equals STREAM_WILDCARD. registerStreamCallback always sets
// the subindex to STREAM_WILDCARD, so its subscription keys never pass, and only the entries
// linkStreamFilter creates for concrete values remain.
static bool sNamesOneValue(uint64_t key)
{
    for (uint8_t e = 0; e < 5; e++) {
        if (Link::getStreamKeyElement(key, e) == Link::STREAM_WILDCARD) {
            return false;
        }
    }
    return true;
}

// lock is false when the caller already holds streamLock, as registerStreamCallback does;
// std::mutex is not recursive, so locking it again there would deadlock. Keys are returned by
// value so callers can erase them from the map after the scan.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock)
{
    const uint8_t elements[5] = {module, command, option, index, subindex};
    std::unique_lock<std::mutex> guard(pimpl->streamLock, std::defer_lock);
    if (lock) {
        guard.lock();
    }
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : pimpl->streams) {
        if (sKeyMatches(key, elements)) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Tells the device to start or stop streaming the values the key's low 32 bits name.
static aErr sTellDevice(Link& link, uint8_t module, uint64_t key, bool enable)
{
    const uint8_t option = enable ? kStreamEnable : kStreamDisable;
    uei request{};
    request.module = module;
    request.command = kCmdStream;
    request.option = static_cast<uint8_t>(option | aUEI_OPERATION_SET);
    request.specifier = aUEI_SPECIFIER_REQUEST;
    request.type = kUEIInt;
    // Only the low 32 bits (module, command, option, index) go to the device, so the subindex
    // element is never sent.
    request.v.intVal = static_cast<uint32_t>(key);
    aErr result = link.sendUEI(request);
    if (result != aErrNone) {
        return result;
    }
    uei answer{};
    answer.module = module;
    answer.command = kCmdStream;
    answer.option = static_cast<uint8_t>(option | aUEI_OPERATION_SET_REPLY);
    answer.specifier = 0;
    // The reply is matched on the same option combined with the set-reply operation bit.
    result = link.receiveUEI(module, answer.command, answer.option, answer.specifier, &answer);
    // A reply flagged as an error carries the device's error code in its byte value, which is
    // returned as the aErr.
    if (result == aErrNone && (answer.specifier & aUEI_SPECIFIER_ERROR) != 0) {
        result = static_cast<aErr>(answer.v.byteVal);
    }
    return result;
}

// The module must be even and not STREAM_WILDCARD, else aErrParam. The key's subindex is always
// STREAM_WILDCARD, so one subscription covers every subindex. The map changes first, then the
// filter is installed or removed to match, and only then is the device told. On any failure the
// matching entries are removed again.
aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* reference)
{
    if ((module & 1) != 0 || module == STREAM_WILDCARD) {
        return aErrParam;
    }
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(pimpl->streamLock);
        if (enable) {
            // operator[] creates the entry or reuses an existing one, so registering the same key
            // twice replaces its callback and reference.
            StreamEntry& entry = pimpl->streams[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            // Disabling erases every matching entry, including the concrete-value entries
            // linkStreamFilter added, so their last values are lost too.
            for (const uint64_t found : filterActiveStreamKeys(module, command, option, index, STREAM_WILDCARD, false)) {
                pimpl->streams.erase(found);
            }
        }
        // Read under the lock, so the filter decision below sees the map as it was just changed.
        empty = pimpl->streams.empty();
    }
    // The filter stays installed while at least one entry exists. It is installed before the
    // device is asked to stream.
    aErr result = pimpl->installStreamFilter(!empty);
    if (result == aErrNone) {
        result = sTellDevice(*this, module, key, enable);
    }
    // On failure the matching entries are erased even for an enable, so a refused subscription
    // leaves no entry and no stored values for its keys.
    if (result != aErrNone) {
        {
            std::lock_guard<std::mutex> lock(pimpl->streamLock);
            for (const uint64_t found : filterActiveStreamKeys(module, command, option, index, STREAM_WILDCARD, false)) {
                pimpl->streams.erase(found);
            }
            empty = pimpl->streams.empty();
        }
        // A subscription the device refused must not leave the filter behind with nothing to do.
        if (empty && pimpl->filterInstalled) {
            pimpl->installStreamFilter(false);
        }
    }
    return result;
}

// Registers with an empty callback and a null reference. The entry still exists, so
// linkStreamFilter keeps last values for getStreamValue.
aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    return registerStreamCallback(module, command, option, index, enable, streamCallback(), nullptr);
}

// The lookup is exact, subindex included, and values of non-subindex types sit under subindex 0.
// The value is written even when stale; aErrStreamStale means no sample arrived since the last
// successful read, and aErrNotFound means there is no entry.
aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> lock(pimpl->streamLock);
    const auto entry = pimpl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (entry == pimpl->streams.end()) {
        return aErrNotFound;
    }
    *value = entry->second.value;
    if (!entry->second.fresh) {
        return aErrStreamStale;
    }
    // Clearing fresh makes a second read with no new sample in between report aErrStreamStale.
    entry->second.fresh = false;
    return aErrNone;
}

// Any argument may be STREAM_WILDCARD, and only concrete-value entries are listed, in map order.
// When more match than capacity allows, the first capacity entries are written, count is set to
// capacity and aErrSize is returned.
aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    if (entries == nullptr || count == nullptr || capacity == 0) {
        return aErrParam;
    }
    const uint8_t elements[5] = {module, command, option, index, subindex};
    size_t listed = 0;
    std::lock_guard<std::mutex> lock(pimpl->streamLock);
    for (const auto& [key, entry] : pimpl->streams) {
        if (!sKeyMatches(key, elements) || !sNamesOneValue(key)) {
            continue;
        }
        if (listed == capacity) {
            *count = listed;
            return aErrSize;
        }
        entries[listed++] = StreamStatusEntry{key, entry.value};
    }
    *count = listed;
    return aErrNone;
}

// The reply is expected with the plain query option, unlike sTellDevice's set-reply option. Its
// byte value is written to streaming only on success.
aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming)
{
    if (streaming == nullptr) {
        return aErrParam;
    }
    uei request{};
    request.module = module;
    request.command = kCmdStream;
    request.option = static_cast<uint8_t>(kStreamQuery | aUEI_OPERATION_GET);
    request.specifier = aUEI_SPECIFIER_REQUEST;
    request.type = kUEIVoid;
    aErr result = sendUEI(request);
    if (result != aErrNone) {
        return result;
    }
    uei answer{};
    answer.module = module;
    answer.command = kCmdStream;
    answer.option = kStreamQuery;
    answer.specifier = 0;
    result = receiveUEI(module, answer.command, answer.option, answer.specifier, &answer);
    if (result != aErrNone) {
        return result;
    }
    if ((answer.specifier & aUEI_SPECIFIER_ERROR) != 0) {
        return static_cast<aErr>(answer.v.byteVal);
    }
    *streaming = answer.v.byteVal;
    return aErrNone;
}

} // namespace Tessmark::Kestrelon
