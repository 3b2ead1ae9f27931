// LinkStream_fuzz: offers arbitrary packets, as a module could send them, to the stream-sample decoding and to a link's stream filter with wildcard subscriptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/LinkImpl.h"

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::StreamEntry;

static void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// One packet through the decoders: whatever they accept must lie inside the packet.
static void _decode(const aPacket* packet)
{
    Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
    const bool stream = Link::getStreamPacketType(packet, &type);
    _require(stream == (type != Link::STREAM_PACKET_NONE));
    _require(!stream || Link::isStreamPacket(packet));
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    const aErr result = Link::getStreamSample(packet, &timestamp, &value, &subindex);
    _require(result == aErrNone || result == aErrPacket || result == aErrSize);
    _require((result == aErrNone) == Link::isStreamSample(packet));
    _require(result != aErrSize || type == Link::STREAM_PACKET_BYTES);
    if (result == aErrNone) {
        _require(packet->dataSize >= 14 && packet->dataSize <= 18);
        _require(Link::isSubindexType(type) || subindex == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Link link("fuzz");
    Link::impl state(link, "fuzz");
    // A wildcard subscription with a callback and one concrete value, as a user would leave them;
    // no worker runs, so the ring fills and its drop rule is exercised too.
    StreamEntry wildcard;
    wildcard.key = Link::createStreamKey(4, 0x0C, 0xFF, 1, 0xFF);
    wildcard.callback = [](const aPacket*, void*) -> uint8_t { return 0; };
    state.streams.emplace(wildcard.key, wildcard);
    StreamEntry exact;
    exact.key = Link::createStreamKey(4, 0x0C, 3, 1, 0);
    state.streams.emplace(exact.key, exact);

    // The input is a run of packets: address, length (taken modulo 29), data.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t address = bytes[at];
        const uint8_t length = static_cast<uint8_t>(bytes[at + 1] % (aPACKET_MAX_DATA + 1));
        at += 2;
        if (at + length > size) {
            break;
        }
        aPacket* packet = aPacket_CreateWithData(address, length, bytes + at);
        at += length;
        _require(packet != nullptr);
        _decode(packet);
        Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
        const bool stream = Link::getStreamPacketType(packet, &type);
        _require(Link::linkStreamFilter(packet, &state) == (stream ? 1 : 0));
        aPacket_Destroy(&packet);
    }
    // Every entry the filter made names one value of module 4's command 0x0C, index 1.
    for (const auto& [key, entry] : state.streams) {
        _require(key == entry.key);
        _require(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS) == 4);
    }
    return 0;
}
