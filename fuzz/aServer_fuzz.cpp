// aServer_fuzz: drives the link-sharing server's frontend bookkeeping with arbitrary client messages, sync-worker results and flushes — frame parsing, stream enabling, held-back byte-array writes — and checks what it forwards, delivers and holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Kestrelon2/common/aServer_ZeroMQ.h"

// Input: a run of operations. Each starts with an operation byte:
//   0 mod 4: a client message: a client byte (low two bits pick one of four identities, or with
//            bit 7 set, the next byte's count of identity bytes follows), a length byte, then
//            that many content bytes;
//   1 mod 4: a result from the sync worker: a kind byte, a pick of a forwarded tag, a length
//            byte and that many bytes of answer;
//   2 mod 4: a flush;
//   3 mod 4: the sync worker stops taking frames (until the next such byte).

static void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

struct _Reader {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t next() { return at < size ? bytes[at++] : 0; }
    size_t take(size_t count, const uint8_t** start)
    {
        const size_t taken = count < size - at ? count : size - at;
        *start = bytes + at;
        at += taken;
        return taken;
    }
};

struct _Worker {
    bool accepting = true;
    std::vector<uint32_t> tags;
    size_t forwarded = 0;
};

static bool _forward(const uint8_t* frame, size_t size, void* ref)
{
    auto* worker = static_cast<_Worker*>(ref);
    // A request in wire form behind the header, whole and within the packet's bounds.
    _require(size >= aSERVER_SYNC_HEADER + 2 && size <= aSERVER_SYNC_HEADER + aPACKET_MAX_BYTES);
    _require(size == aSERVER_SYNC_HEADER + 2 + frame[aSERVER_SYNC_HEADER + 1]);
    _require((frame[0] & ~SERVER_REQUEST_AWAITS_ANSWER) == 0);
    aPacket* packet = _zFrame_To_aPacket(frame + aSERVER_SYNC_HEADER, size - aSERVER_SYNC_HEADER);
    _require(packet != nullptr);
    _require(!_isBlacklistedPacket(packet));
    aPacket_Destroy(&packet);
    if (!worker->accepting) {
        return false;
    }
    worker->forwarded++;
    worker->tags.push_back(uint32_t{frame[1]} << 24 | uint32_t{frame[2]} << 16 | uint32_t{frame[3]} << 8 | frame[4]);
    return true;
}

static void _deliver(const aServerIdentity& client, const uint8_t* answer, size_t size, void*)
{
    _require(client.size >= 1);
    _require(answer != nullptr && size >= 2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    aServerFrontend frontend;
    _Worker worker;
    _Reader input{bytes, size};
    const uint8_t identities[4][5] = {{0, 'a'}, {0, 'b', 'b'}, {0, 'c', 'c', 'c'}, {0, 'd', 'd', 'd', 'd'}};
    while (input.more()) {
        const uint8_t operation = input.next();
        switch (operation % 4) {
        case 0: {
            const uint8_t who = input.next();
            const uint8_t* identity = identities[who & 3] + 1;
            size_t identitySize = (who & 3) + 1u;
            if ((who & 0x80) != 0) {
                identitySize = input.take(input.next(), &identity);
            }
            const uint8_t* content = nullptr;
            const size_t contentSize = input.take(input.next(), &content);
            _aServerFrontend_Request(&frontend, identity, identitySize, content, contentSize, _forward, &worker);
            break;
        }
        case 1: {
            uint8_t frame[aSERVER_SYNC_HEADER + 40];
            frame[0] = input.next();
            const uint8_t pick = input.next();
            const uint32_t tag = worker.tags.empty() ? pick : worker.tags[pick % worker.tags.size()];
            frame[1] = static_cast<uint8_t>(tag >> 24);
            frame[2] = static_cast<uint8_t>(tag >> 16);
            frame[3] = static_cast<uint8_t>(tag >> 8);
            frame[4] = static_cast<uint8_t>(tag);
            const uint8_t* answer = nullptr;
            const size_t answerSize = input.take(input.next() % 41, &answer);
            std::memcpy(frame + aSERVER_SYNC_HEADER, answer, answerSize);
            _aServerFrontend_Result(&frontend, frame, aSERVER_SYNC_HEADER + answerSize, _deliver, nullptr);
            break;
        }
        case 2:
            _aServerFrontend_Flush(&frontend);
            break;
        default:
            worker.accepting = !worker.accepting;
            break;
        }
        // What clients can make the broker hold stays bounded and consistent.
        _require(frontend.waiting.size() <= aSERVER_MAX_WAITING);
        _require(frontend.waiting.size() <= worker.forwarded);
        _require(frontend.pools.size() <= aSERVER_MAX_POOLS);
        _require(frontend.streamingClients.size() <= aSERVER_MAX_STREAMING_CLIENTS);
        for (const aServerPacketPool& pool : frontend.pools) {
            _require(!pool.packets.empty() && pool.packets.size() <= aSERVER_MAX_POOL_PACKETS);
            _require(pool.timeToLive <= aSERVER_POOL_TTL);
        }
        for (size_t i = 0; i < frontend.streamingClients.size(); i++) {
            for (size_t j = i + 1; j < frontend.streamingClients.size(); j++) {
                _require(!(frontend.streamingClients[i] == frontend.streamingClients[j]));
            }
        }
    }
    return 0;
}
