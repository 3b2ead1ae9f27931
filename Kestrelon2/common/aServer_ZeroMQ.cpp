// aServer_ZeroMQ: the server's sockets and threads — broker, sync worker, streaming filter, discovery by beacon or loopback slot — and the broker's bookkeeping of clients, requests and held-back byte-array writes.
#include "Kestrelon2/common/aServer_ZeroMQ.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aLinkManagerInternal.h"
#include "Kestrelon2/common/aMulticast.h"
#include "Kestrelon2/common/aUEI.h"
#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/common/packetfifo.h"
#include "Kestrelon2/common/zBeaconInterface.h"
#include "Kestrelon2/unix/unix_discovery.h"
#include "Kestrelon2/unix/unix_time.h"

// A request the device does not answer within this long is given up.
static constexpr uint32_t kAnswerWaitMS = 2000;
// A sync worker waiting for an answer looks this often whether the server is stopping.
static constexpr uint32_t kAnswerSliceMS = 100;
// The workers wake at least this often.
static constexpr int kWorkerWakeMS = 1000;
// A discovery request makes the beacon announce for this long, every kBeaconIntervalMS.
static constexpr uint64_t kPublishMS = 2000;
static constexpr int kBeaconIntervalMS = 100;
// The beacon actor answers its own commands at once; the bound only guards against a broken one.
static constexpr int kBeaconCommandMS = 1000;
// Once the beacon is configured, this becomes its receive timeout, which bounds each read the
// broker makes from it.
static constexpr int kBeaconReceiveMS = 100;
// A stream batch goes out once it holds more than this (the largest packet still fits after).
static constexpr size_t kBatchFlush = aSERVER_BATCH_MAX - aPACKET_MAX_BYTES;
// At most this many host interfaces are listed; the beacon path uses only the first.
static constexpr uint32_t kInterfaceCapacity = 50;
// Rounds of trying every slot before slot discovery gives up with slot -1.
static constexpr int kSlotSearches = 50;
// Internal queues: requests are bounded by the waiting list, stream samples by this.
static constexpr int kSyncQueue = 100000;
static constexpr int kStreamQueue = 10000;

// _handleStreamEnable recognises a stream enable only when the size, the command byte and the
// enable byte all match these.
static constexpr uint8_t kStreamCommand = 93;
static constexpr uint8_t kStreamEnableSize = 7;
static constexpr uint8_t kStreamEnable = 0x81;

// The server of one USB link. Fields marked broker are touched only on the broker thread and
// syncWorker only on the sync thread. Fields shared across threads are atomic or written before
// the workers start.
struct aServer {
    aLinkId linkId = 0;
    // Keeps the link's record (and so its queues' handles) reachable by the sync worker for the
    // server's whole life.
    std::shared_ptr<aLinkRecord> link;
    uint32_t serialNumber = 0;
    // Set from another thread by _aLink_ConfigureServerDetails. While it is 0, both discovery
    // paths refuse to announce.
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint8_t localOnly = 0;
    uint32_t interfaceAddress = 0;
    uint32_t serverAddress = 0; // announced; written before the workers start
    bool beaconMode = false;
    uint16_t port = 0;

    zsock_t* frontend = nullptr;     // broker
    zsock_t* syncBroker = nullptr;   // broker
    zsock_t* syncWorker = nullptr;   // sync worker
    zsock_t* streamBroker = nullptr; // broker
    zsock_t* streamFilter = nullptr; // the link's input thread, inside the streaming filter
    zactor_t* broker = nullptr;
    zactor_t* syncTask = nullptr;
    zactor_t* discovery = nullptr; // the zbeacon actor (polled by the broker) or the slot worker
    bool filterInstalled = false;

    // Set by _deinitServer before the actors are destroyed; the sync worker, the answer wait and
    // the slot worker check it.
    std::atomic<bool> stopping{false};
    // Stays -1 until the slot worker takes a slot, and stays -1 if none was free; _deinitServer
    // uses it to wake that worker.
    std::atomic<int32_t> discoverySlot{-1};
    aServerFrontend bookkeeping; // broker
};

// Calls zsys_handler_set(nullptr) once per process, before any CZMQ socket is made, so CZMQ
// installs no signal handlers of its own.
void _aServer_LeaveSignalsAlone()
{
    static const bool left = [] {
        zsys_handler_set(nullptr);
        return true;
    }();
    (void)left;
}

// Reads a big-endian 4-byte tag; sPutTag below writes one. For example, tag 0x00000102 goes on the
// wire as 00 00 01 02.
static uint32_t sTag(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

static void sPutTag(uint8_t* bytes, uint32_t tag)
{
    bytes[0] = static_cast<uint8_t>(tag >> 24);
    bytes[1] = static_cast<uint8_t>(tag >> 16);
    bytes[2] = static_cast<uint8_t>(tag >> 8);
    bytes[3] = static_cast<uint8_t>(tag);
}

static void _printKSPacket(const aPacket* packet)
{
    if (packet->dataSize < 2) {
        aDebug_Printf(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address, packet->dataSize);
        return;
    }
    aDebug_Printf(aDEBUG_SERVER, "Address: %d, Size: %d Data: ", packet->address, packet->dataSize);
    for (uint8_t i = 0; i < packet->dataSize; i++) {
        aDebug_Printf(aDEBUG_SERVER, "0x%X ", packet->data[i]);
    }
    aDebug_Printf(aDEBUG_SERVER, "\n");
}

// ---- packets and frames ----

bool aServerIdentity::operator==(const aServerIdentity& other) const
{
    // Only the first size bytes are compared, so leftover bytes in the fixed array never matter.
    return size == other.size && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
}

aPacket* _zFrame_To_aPacket(const uint8_t* frame, size_t size)
{
    // A frame is [address][length][data]. It must hold the 2-byte header, fit in a packet, and its
    // length byte must not exceed what follows. For example, size 5 allows a length of at most 3;
    // bytes past the length are ignored.
    if (frame == nullptr || size < 2 || size > aPACKET_MAX_BYTES || frame[1] > size - 2) {
        aDebug_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return nullptr;
    }
    return aPacket_CreateWithData(frame[0], frame[1], frame + 2);
}

// wire must have room for aPACKET_MAX_BYTES. Returns dataSize + 2, so 4 data bytes give a 6-byte
// frame.
size_t _aPacket_To_zFrame(const aPacket* packet, uint8_t* wire)
{
    wire[0] = packet->address;
    wire[1] = packet->dataSize;
    std::memcpy(wire + 2, packet->data, packet->dataSize);
    return size_t{packet->dataSize} + 2;
}

// A remote client may not force routes, send a sync that carries data, or address 0 or any odd
// address. An empty sync passes.
bool _isBlacklistedPacket(const aPacket* packet)
{
    if (packet->address == cmdFORCEROUTE) {
        aDebug_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return true;
    }
    const bool blocked = packet->address == cmdSYNC ? packet->dataSize != 0
                                                    : packet->address == 0 || (packet->address & 1) != 0;
    if (blocked) {
        aDebug_Printf(aDEBUG_SERVER, "Blocking a packet to address %d from remote client\n", packet->address);
    }
    return blocked;
}

bool _doesPacketContinue(const aPacket* packet)
{
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

// ---- the broker's bookkeeping ----

// Sends one request frame ([flags][tag][wire]) to the sync worker.
static bool sSendRequest(uint8_t flags, uint32_t tag, const uint8_t* wire, size_t size, aServerSendProc send,
                         void* ref)
{
    uint8_t frame[aSERVER_SYNC_HEADER + aPACKET_MAX_BYTES];
    frame[0] = flags;
    sPutTag(frame + 1, tag);
    std::memcpy(frame + aSERVER_SYNC_HEADER, wire, size);
    return send(frame, aSERVER_SYNC_HEADER + size, ref);
}

// Only records the client as a stream receiver; sRequest still sends the packet to the device.
// Duplicates are ignored and at most aSERVER_MAX_STREAMING_CLIENTS are kept. A client is removed
// only when a batch send finds it gone.
static void _handleStreamEnable(aServerFrontend& frontend, const aServerIdentity& client, const aPacket* packet)
{
    if (packet->dataSize != kStreamEnableSize || packet->data[0] != kStreamCommand) {
        return;
    }
    aDebug_Printf(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", frontend.streamingClients.size());
    if (packet->data[1] != kStreamEnable) {
        aDebug_Printf(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    const auto& clients = frontend.streamingClients;
    if (std::find(clients.begin(), clients.end(), client) != clients.end()) {
        return;
    }
    if (clients.size() >= aSERVER_MAX_STREAMING_CLIENTS) {
        aDebug_Printf(aDEBUG_SERVER, "Too many streaming clients, not adding one more\n");
        return;
    }
    frontend.streamingClients.push_back(client);
    aDebug_Printf(aDEBUG_SERVER, "Added stream entry\n");
}

static void _packetPool_Create(aServerFrontend& frontend, const aServerIdentity& client,
                               const std::array<uint8_t, 4>& header, const aPacket* first)
{
    // Pools are appended in creation order, so begin() is the oldest.
    if (frontend.pools.size() >= aSERVER_MAX_POOLS) {
        // The oldest write is the likeliest to have been abandoned.
        aDebug_Printf(aDEBUG_SERVER, "Too many setUEIBytes pools, dropping the oldest\n");
        frontend.pools.erase(frontend.pools.begin());
    }
    aServerPacketPool pool;
    pool.client = client;
    pool.header = header;
    pool.timeToLive = aSERVER_POOL_TTL;
    // The first packet is kept in wire form; _handleSetUEIBytes appends the later ones.
    pool.packets.emplace_back();
    _aPacket_To_zFrame(first, pool.packets.back().data());
    frontend.pools.push_back(std::move(pool));
}

static void _packetPool_Destroy(aServerFrontend& frontend, std::vector<aServerPacketPool>::iterator pool)
{
    frontend.pools.erase(pool);
}

// Every UEI request from any client ages the held-back writes; one that has outlived its time
// goes.
static void sAgePools(aServerFrontend& frontend)
{
    // A pool is removed only on a pass that finds it already at 0. One created with
    // aSERVER_POOL_TTL = T is therefore removed on the (T+1)th UEI request from any client after
    // its creation.
    for (auto pool = frontend.pools.begin(); pool != frontend.pools.end();) {
        if (pool->timeToLive == 0) {
            aDebug_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            pool = frontend.pools.erase(pool);
        } else {
            pool->timeToLive--;
            ++pool;
        }
    }
}

// The whole run goes to the device back to back; only its last packet is answered.
static void sSendRun(aServerFrontend& frontend, const aServerPacketPool& pool, aServerSendProc send, void* ref)
{
    // The whole run shares one tag. Only the last packet is flagged to await an answer, so the
    // worker sends the earlier ones without waiting.
    const uint32_t tag = frontend.nextTag++;
    bool lastSent = false;
    for (size_t i = 0; i < pool.packets.size(); i++) {
        const auto& wire = pool.packets[i];
        const bool last = i + 1 == pool.packets.size();
        aDebug_Printf(aDEBUG_SERVER, "Pool Packet: %d\n", static_cast<int>(i));
        const bool sent = sSendRequest(last ? SERVER_REQUEST_AWAITS_ANSWER : 0, tag, wire.data(),
                                       size_t{wire[1]} + 2, send, ref);
        if (!sent) {
            aDebug_Printf(aDEBUG_SERVER, "Failed to send setUEIBytes!\n");
        }
        // Only the last send decides: the request waits for an answer only if the packet that will
        // be answered actually went out.
        lastSent = sent;
    }
    if (lastSent) {
        frontend.waiting.push_back(aServerWaiting{tag, pool.client});
    }
}

// A byte-array write of several packets is held back until its last packet, so that no other
// client's request reaches the device in the middle of the run. True when it took the packet.
// A run is the client's packets with one header (address, command, option, specifier); a packet
// numbered 0 always starts anew.
static bool _handleSetUEIBytes(aServerFrontend& frontend, const aServerIdentity& client, const aPacket* packet,
                               aServerSendProc send, void* ref)
{
    // A packet too short to carry the specifier byte is not part of a byte-array write.
    if (!aUEI_isUEIPayload(packet) || packet->dataSize <= aUEI_SPECIFIER_BYTE) {
        return false;
    }
    sAgePools(frontend);
    const std::array<uint8_t, 4> header{packet->address, packet->data[0], packet->data[1], packet->data[2]};
    auto pool = std::find_if(frontend.pools.begin(), frontend.pools.end(), [&](const aServerPacketPool& p) {
        return p.client == client && p.header == header;
    });
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    const bool continues = _doesPacketContinue(packet);
    // Sequence 0 discards any run this client had under the same header. It starts a new run only
    // when the packet is full and announces more. Otherwise it returns false and the packet goes
    // out as an ordinary request.
    if (sequence == 0) {
        if (pool != frontend.pools.end()) {
            _packetPool_Destroy(frontend, pool);
        }
        if (packet->dataSize == aPACKET_MAX_DATA && continues) {
            _packetPool_Create(frontend, client, header, packet);
            return true;
        }
        return false;
    }
    // A later packet with no open run is not taken. sRequest then drops it if it continues, or
    // sends it alone if it ends a run.
    if (pool == frontend.pools.end()) {
        return false;
    }
    // Sequence numbers wrap through aUEI_SEQUENCE_NUMBER_MASK: after last sequence 3, only 4 is
    // accepted. A packet out of order is swallowed, and the run stays until sAgePools removes it.
    if (sequence != ((pool->lastSequence + 1) & aUEI_SEQUENCE_NUMBER_MASK)) {
        aDebug_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    if (pool->packets.size() >= aSERVER_MAX_POOL_PACKETS) {
        aDebug_Printf(aDEBUG_SERVER, "setUEIBytes too long, dropping it\n");
        _packetPool_Destroy(frontend, pool);
        return true;
    }
    pool->packets.emplace_back();
    _aPacket_To_zFrame(packet, pool->packets.back().data());
    if (continues) {
        pool->lastSequence = sequence;
        return true;
    }
    // The last packet closes the run: everything goes out at once and the pool is removed.
    sSendRun(frontend, *pool, send, ref);
    _packetPool_Destroy(frontend, pool);
    return true;
}

static void sRequest(aServerFrontend& frontend, const aServerIdentity& client, const aPacket* packet,
                     aServerSendProc send, void* ref)
{
    // Order: a blocked packet goes nowhere, a stream enable is noted and still sent, run packets
    // are held, and a stray continuing packet is dropped. Anything else goes out at once under its
    // own tag and waits for its answer in the waiting list.
    if (_isBlacklistedPacket(packet)) {
        return;
    }
    _handleStreamEnable(frontend, client, packet);
    if (_handleSetUEIBytes(frontend, client, packet, send, ref)) {
        aDebug_Printf(aDEBUG_SERVER, "UEIBytes\n");
        return;
    }
    if (_doesPacketContinue(packet)) {
        // Part of no run the server holds: alone it would leave the device waiting for the rest.
        aDebug_Printf(aDEBUG_SERVER, "Dropping a byte-array packet outside its run\n");
        return;
    }
    // The waiting list bounds the requests in flight. Past aSERVER_MAX_WAITING a request is
    // dropped and its client gets no answer.
    if (frontend.waiting.size() >= aSERVER_MAX_WAITING) {
        aDebug_Printf(aDEBUG_SERVER, "Too many requests waiting, dropping one\n");
        return;
    }
    uint8_t wire[aPACKET_MAX_BYTES];
    const size_t size = _aPacket_To_zFrame(packet, wire);
    // The tag is used up even when the send below fails.
    const uint32_t tag = frontend.nextTag++;
    if (!sSendRequest(SERVER_REQUEST_AWAITS_ANSWER, tag, wire, size, send, ref)) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to send packet out!\n");
        return;
    }
    frontend.waiting.push_back(aServerWaiting{tag, client});
}

void _aServerFrontend_Request(aServerFrontend* frontend, const uint8_t* identity, size_t identitySize,
                              const uint8_t* content, size_t contentSize, aServerSendProc send, void* ref)
{
    aServerIdentity client;
    // An identity longer than the fixed array is rejected rather than cut short.
    if (frontend == nullptr || identity == nullptr || identitySize == 0 || identitySize > client.bytes.size() ||
        send == nullptr) {
        return;
    }
    client.size = static_cast<uint8_t>(identitySize);
    std::memcpy(client.bytes.data(), identity, identitySize);
    aPacket* packet = _zFrame_To_aPacket(content, contentSize);
    if (packet == nullptr) {
        return;
    }
    // Growing the pools or the waiting list may throw. The request is then dropped instead of
    // letting the exception leave the broker thread.
    try {
        sRequest(*frontend, client, packet, send, ref);
    } catch (const std::bad_alloc&) {
        aDebug_Printf(aDEBUG_SERVER, "Out of memory, request dropped\n");
    }
    aPacket_Destroy(&packet);
}

void _aServerFrontend_Result(aServerFrontend* frontend, const uint8_t* frame, size_t size,
                             aServerDeliverProc deliver, void* ref)
{
    if (frontend == nullptr || frame == nullptr || size < aSERVER_SYNC_HEADER) {
        aDebug_Printf(aDEBUG_SERVER, "no content to pop\n");
        return;
    }
    // A result frame from the worker is [kind][4-byte tag], followed by a wire packet for answers.
    const uint8_t kind = frame[0];
    const uint32_t tag = sTag(frame + 1);
    auto& waiting = frontend->waiting;
    const auto entry =
        std::find_if(waiting.begin(), waiting.end(), [&](const aServerWaiting& w) { return w.tag == tag; });
    if (entry == waiting.end()) {
        // Flushed, or never given a place.
        aDebug_Printf(aDEBUG_SERVER, "no id to pop\n");
        return;
    }
    // The worker answers in the order the requests went to it: those before this one are done.
    waiting.erase(waiting.begin(), entry);
    switch (kind) {
    case SERVER_CMD_DROPPED_PACKET:
        aDebug_Printf(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(waiting.size()));
        waiting.pop_front();
        break;
    case SERVER_SYNC_ANSWER:
    case SERVER_SYNC_LAST_ANSWER:
        aDebug_Printf(aDEBUG_SERVER, "Processing PACKET\n");
        // An answer shorter than a 2-byte packet header is not delivered, but a last answer still
        // closes its request.
        if (size - aSERVER_SYNC_HEADER >= 2 && deliver != nullptr) {
            deliver(waiting.front().client, frame + aSERVER_SYNC_HEADER, size - aSERVER_SYNC_HEADER, ref);
        }
        if (kind == SERVER_SYNC_LAST_ANSWER) {
            waiting.pop_front();
        }
        break;
    default:
        aDebug_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", kind);
        break;
    }
}

void _aServerFrontend_Flush(aServerFrontend* frontend)
{
    if (frontend != nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
        frontend->waiting.clear();
    }
}

// ---- announcements ----

static void sPutWord(uint8_t* bytes, uint32_t word)
{
    // Writes a little-endian 32-bit word, the byte order of the announcement's linkSpec words.
    bytes[0] = static_cast<uint8_t>(word);
    bytes[1] = static_cast<uint8_t>(word >> 8);
    bytes[2] = static_cast<uint8_t>(word >> 16);
    bytes[3] = static_cast<uint8_t>(word >> 24);
}

// The server's own linkSpec as 32 little-endian words: what a client connects with.
static void _createNetworkSpec(const aServer& server, uint8_t* announcement)
{
    // Zeroed first so every field not written reads 0. The IP address is copied as stored, not
    // converted like the other words.
    std::memset(announcement, 0, aDISCOVERY_ANNOUNCEMENT_SIZE);
    sPutWord(announcement + offsetof(linkSpec, type), kLinkTypeNexus);
    sPutWord(announcement + offsetof(linkSpec, serialNumber), server.serialNumber);
    sPutWord(announcement + offsetof(linkSpec, model), server.model.load());
    std::memcpy(announcement + offsetof(linkSpec, ipAddress), &server.serverAddress, sizeof(uint32_t));
    sPutWord(announcement + offsetof(linkSpec, ipPort), server.port);
}

static bool _isDiscoveryConfigured(const aServer& server)
{
    return server.model.load() != 0;
}

// ---- the sync worker ----

static bool sSendToBroker(aServer& server, uint8_t kind, uint32_t tag, const aPacket* packet)
{
    uint8_t frame[aSERVER_SYNC_HEADER + aPACKET_MAX_BYTES];
    frame[0] = kind;
    sPutTag(frame + 1, tag);
    size_t size = aSERVER_SYNC_HEADER;
    if (packet != nullptr) {
        size += _aPacket_To_zFrame(packet, frame + aSERVER_SYNC_HEADER);
    }
    // ZMQ_DONTWAIT: when the pair's queue is full, the result is lost and false is returned; the
    // worker is never blocked.
    return zmq_send(zsock_resolve(server.syncWorker), frame, size, ZMQ_DONTWAIT) >= 0;
}

static void _sendServerCmd_DroppedPacket(aServer& server, uint32_t tag)
{
    aDebug_Printf(aDEBUG_SERVER, "DROPPED PACKET!\n");
    if (!sSendToBroker(server, SERVER_CMD_DROPPED_PACKET, tag, nullptr)) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n");
    }
}

// The next packet the device sends, waiting up to kAnswerWaitMS; null on time-out, when the
// link's queue is gone, or when the server stops.
static aPacket* sAwaitAnswer(aServer& server)
{
    // Waits in slices of at most kAnswerSliceMS, so a stop is noticed within about 100 ms. With 30
    // ms left, the slice is 30 ms.
    const uint64_t deadline = aTime_GetMonotonicMS() + kAnswerWaitMS;
    while (!server.stopping.load()) {
        const uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) {
            return nullptr;
        }
        const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(kAnswerSliceMS, deadline - now));
        aPacket* packet = aPacketFifo_Await(server.link->inputFifo.load(), slice);
        if (packet != nullptr) {
            return packet;
        }
        // A queue that went away answers at once: do not ask it again and again.
        if (aTime_GetMonotonicMS() - now < slice / 2) {
            return nullptr;
        }
    }
    return nullptr;
}

static int sSelectAll(const aPacket*, void*)
{
    return 1;
}

static void _serverWorker_syncCommands_syncBackend(aServer& server, const uint8_t* frame, size_t size)
{
    if (size < aSERVER_SYNC_HEADER) {
        aDebug_Printf(aDEBUG_SERVER, "bad-packet\n");
        return;
    }
    // A request frame is [flags][tag][wire]; only the SERVER_REQUEST_AWAITS_ANSWER flag is read.
    const bool awaits = (frame[0] & SERVER_REQUEST_AWAITS_ANSWER) != 0;
    const uint32_t tag = sTag(frame + 1);
    aPacket* request = _zFrame_To_aPacket(frame + aSERVER_SYNC_HEADER, size - aSERVER_SYNC_HEADER);
    if (request == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "bad-packet\n");
        if (awaits) {
            _sendServerCmd_DroppedPacket(server, tag);
        }
        return;
    }
    // An answer that came after its request gave up must not pass for this request's.
    if (awaits) {
        aPacketFifo_DrainPackets(server.link->inputFifo.load(), sSelectAll, nullptr);
    }
    // The request reaches the device through the link's output queue; the answer is read from the
    // link's input queue.
    const aErr put = aPacketFifo_Put(server.link->outputFifo.load(), request);
    if (put != aErrNone) {
        if (awaits) {
            _sendServerCmd_DroppedPacket(server, tag);
        }
        _printKSPacket(request);
        aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", put);
    } else if (!awaits) {
        aDebug_Printf(aDEBUG_SERVER, "don't wait on this packet\n");
    } else {
        // A byte-array answer comes as a run: each packet that announces more brings another.
        aPacket* answer = sAwaitAnswer(server);
        // Nothing came in time: the broker is told the request was dropped, so it stops waiting
        // for it.
        if (answer == nullptr) {
            _sendServerCmd_DroppedPacket(server, tag);
            _printKSPacket(request);
            aDebug_Printf(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        }
        // count is the number of the answer in hand. Once it reaches aSERVER_MAX_ANSWERS, no
        // further answer is awaited, so that many at most are forwarded.
        for (size_t count = 1; answer != nullptr; count++) {
            const bool more = _doesPacketContinue(answer);
            if (more && count >= aSERVER_MAX_ANSWERS) {
                // The rest of the run is cleared away before the next request.
                aDebug_Printf(aDEBUG_SERVER, "Error, sending more packets then expected\n");
            }
            aPacket* next = more && count < aSERVER_MAX_ANSWERS ? sAwaitAnswer(server) : nullptr;
            // The next answer is awaited before this one is sent, so the kind is known. It is
            // SERVER_SYNC_ANSWER while another has arrived, and SERVER_SYNC_LAST_ANSWER closes the
            // request in the broker.
            if (!sSendToBroker(server, next != nullptr ? SERVER_SYNC_ANSWER : SERVER_SYNC_LAST_ANSWER, tag, answer)) {
                aDebug_Printf(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
            }
            aPacket_Destroy(&answer);
            answer = next;
        }
    }
    aPacket_Destroy(&request);
}

static void _serverWorker_syncCommands(zsock_t* pipe, void* args)
{
    aServer& server = *static_cast<aServer*>(args);
    aDebug_Printf(aDEBUG_SERVER, "sync task start\n");
    zpoller_t* poller = zpoller_new(pipe, server.syncWorker, nullptr);
    // Tells the creator the thread is running; zactor_new returns only after this signal.
    zsock_signal(pipe, 0);
    if (poller != nullptr) {
        // Interrupts are the program's to handle, not a reason to stop.
        zpoller_set_nonstop(poller, true);
        while (!server.stopping.load()) {
            void* which = zpoller_wait(poller, kWorkerWakeMS);
            // Any message on the pipe, such as the termination sent by zactor_destroy, ends the
            // worker.
            if (which == pipe) {
                break;
            }
            if (which == server.syncWorker) {
                zframe_t* frame = zframe_recv(server.syncWorker);
                if (frame != nullptr) {
                    _serverWorker_syncCommands_syncBackend(server, zframe_data(frame), zframe_size(frame));
                    zframe_destroy(&frame);
                }
            } else if (zpoller_terminated(poller)) {
                break;
            }
        }
        zpoller_destroy(&poller);
    }
    aDebug_Printf(aDEBUG_SERVER, "sync task exit\n");
}

// ---- the streaming filter (the link's input thread) ----

static int _streamingPacketFilter(const aPacket* packet, void* ref)
{
    // Runs on the link's input thread. It returns 1 for stream packets after forwarding them, and
    // 0 leaves every other packet to the link.
    if (!aUEI_isStreamPacket(packet)) {
        return 0;
    }
    auto* server = static_cast<aServer*>(ref);
    uint8_t wire[aPACKET_MAX_BYTES];
    const size_t size = _aPacket_To_zFrame(packet, wire);
    // Sent without waiting: once kStreamQueue samples are queued, further samples are lost rather
    // than blocking the input thread.
    if (zmq_send(zsock_resolve(server->streamFilter), wire, size, ZMQ_DONTWAIT) < 0) {
        aDebug_Printf(aDEBUG_SERVER, "Stream packet dropped: %d\n", errno);
    }
    return 1;
}

// ---- the broker ----

// Sends a two-frame message (identity, data) to the client without waiting; false when the
// client is gone or cannot take it now, with errno telling which.
static bool sSendToClient(aServer& server, const aServerIdentity& client, const uint8_t* data, size_t size)
{
    // ROUTER addressing: the identity frame picks the peer. With router-mandatory set, an unknown
    // identity fails with EHOSTUNREACH.
    void* frontend = zsock_resolve(server.frontend);
    return zmq_send(frontend, client.bytes.data(), client.size, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
           zmq_send(frontend, data, size, ZMQ_DONTWAIT) >= 0;
}

static bool sForwardToSyncWorker(const uint8_t* frame, size_t size, void* ref)
{
    auto* server = static_cast<aServer*>(ref);
    return zmq_send(zsock_resolve(server->syncBroker), frame, size, ZMQ_DONTWAIT) >= 0;
}

static void sDeliverAnswer(const aServerIdentity& client, const uint8_t* answer, size_t size, void* ref)
{
    if (!sSendToClient(*static_cast<aServer*>(ref), client, answer, size)) {
        aDebug_Printf(aDEBUG_SERVER, "failed to send sync message\n");
    }
}

static void _serverWorker_broker_frontend(aServer& server)
{
    void* frontend = zsock_resolve(server.frontend);
    zmq_msg_t identity;
    zmq_msg_t content;
    zmq_msg_init(&identity);
    zmq_msg_init(&content);
    // A message counts only as an identity followed by a content frame; a lone identity is
    // discarded.
    bool whole = zmq_msg_recv(&identity, frontend, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&identity) &&
                 zmq_msg_recv(&content, frontend, ZMQ_DONTWAIT) >= 0;
    // A client may send more parts than the one frame it should: they are read and dropped.
    for (bool more = whole && zmq_msg_more(&content); more;) {
        zmq_msg_t rest;
        zmq_msg_init(&rest);
        more = zmq_msg_recv(&rest, frontend, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&rest);
        zmq_msg_close(&rest);
    }
    if (whole) {
        _aServerFrontend_Request(&server.bookkeeping, static_cast<const uint8_t*>(zmq_msg_data(&identity)),
                                 zmq_msg_size(&identity), static_cast<const uint8_t*>(zmq_msg_data(&content)),
                                 zmq_msg_size(&content), sForwardToSyncWorker, &server);
    }
    zmq_msg_close(&content);
    zmq_msg_close(&identity);
}

static void _serverWorker_broker_sync(aServer& server)
{
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&frame, zsock_resolve(server.syncBroker), ZMQ_DONTWAIT) >= 0) {
        _aServerFrontend_Result(&server.bookkeeping, static_cast<const uint8_t*>(zmq_msg_data(&frame)),
                                zmq_msg_size(&frame), sDeliverAnswer, &server);
    }
    zmq_msg_close(&frame);
}

// Gathers the stream packets waiting on the pair into one batch and sends it to every
// streaming client. A client the frontend no longer knows has gone and is forgotten.
static void _serverWorker_broker_streaming(aServer& server)
{
    uint8_t batch[aSERVER_BATCH_MAX];
    size_t used = 0;
    void* pair = zsock_resolve(server.streamBroker);
    // Reads until nothing is waiting or the batch has passed kBatchFlush. Packets are appended
    // whole in wire form, so a receiver splits the batch using each length byte.
    while (used <= kBatchFlush) {
        uint8_t packet[aPACKET_MAX_BYTES];
        const int got = zmq_recv(pair, packet, sizeof(packet), ZMQ_DONTWAIT);
        if (got < 0) {
            break;
        }
        // zmq_recv reports the full size even when it cut the message short, so sizes above the
        // buffer, or under a header, are skipped.
        if (got >= 2 && got <= static_cast<int>(sizeof(packet))) {
            std::memcpy(batch + used, packet, static_cast<size_t>(got));
            used += static_cast<size_t>(got);
        }
    }
    if (used == 0) {
        aDebug_Printf(aDEBUG_SERVER, "your content has no content!\n");
        return;
    }
    auto& clients = server.bookkeeping.streamingClients;
    for (auto client = clients.begin(); client != clients.end();) {
        if (!sSendToClient(server, *client, batch, used)) {
            // Only EHOSTUNREACH (the client has gone) removes a client. Any other failure, such as
            // a full queue, keeps it for the next batch.
            const bool gone = errno == EHOSTUNREACH;
            aDebug_Printf(aDEBUG_SERVER, "failed to send id\n");
            if (gone) {
                client = clients.erase(client);
                continue;
            }
        }
        ++client;
    }
}

static void _serverWorker_broker_beacon(aServer& server, bool& publishing, uint64_t& lastPublish)
{
    // A beacon message is [sender address][content]. Only content that begins with the filter
    // bytes counts as a discovery request.
    char* sender = zstr_recv(server.discovery);
    zframe_t* content = sender != nullptr ? zframe_recv(server.discovery) : nullptr;
    if (content != nullptr && zframe_size(content) >= aDISCOVERY_BEACON_FILTER_SIZE &&
        std::memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE) == 0) {
        if (!_isDiscoveryConfigured(server)) {
            aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        } else if (!publishing) {
            uint8_t announcement[aDISCOVERY_ANNOUNCEMENT_SIZE];
            _createNetworkSpec(server, announcement);
            // PUBLISH with the announcement and an interval makes the beacon repeat it every
            // kBeaconIntervalMS until SILENCE.
            zsock_send(server.discovery, "sbi", "PUBLISH", announcement, sizeof(announcement), kBeaconIntervalMS);
            lastPublish = aTime_GetMonotonicMS();
            publishing = true;
        }
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

// A message on the broker's pipe: the flush signal (status 5) or the end.
static bool sBrokerCommand(aServer& server, zsock_t* pipe)
{
    // zmsg_signal gives the status of a signal message, or -1 for any other message.
    // aServer_FlushFIFO sends 5. Anything else, including the termination from zactor_destroy,
    // returns false and ends the broker.
    zmsg_t* message = zmsg_recv(pipe);
    const bool flush = message != nullptr && zmsg_signal(message) == 5;
    zmsg_destroy(&message);
    if (flush) {
        _aServerFrontend_Flush(&server.bookkeeping);
    }
    return flush;
}

static void _serverWorker_broker(zsock_t* pipe, void* args)
{
    aServer& server = *static_cast<aServer*>(args);
    // Fixed order: pipe, sync results, stream, clients, beacon. count drops the beacon slot when
    // discovery runs in the slot worker instead.
    zmq_pollitem_t items[] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(server.syncBroker), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(server.streamBroker), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(server.frontend), 0, ZMQ_POLLIN, 0},
        {server.beaconMode ? zsock_resolve(server.discovery) : nullptr, 0, ZMQ_POLLIN, 0},
    };
    const int count = server.beaconMode ? 5 : 4;
    bool publishing = false;
    uint64_t lastPublish = 0;
    zsock_signal(pipe, 0);
    aDebug_Printf(aDEBUG_SERVER, "broker create\n");
    for (;;) {
        // Every socket with something waiting is served once per turn, so that none can keep
        // the others waiting.
        const int ready = zmq_poll(items, count, kWorkerWakeMS);
        // ETERM means the context is ending. Other poll errors leave every revents clear, so the
        // loop just starts another turn.
        if (ready < 0 && zmq_errno() == ETERM) {
            aDebug_Printf(aDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0 && !sBrokerCommand(server, pipe)) {
            aDebug_Printf(aDEBUG_SERVER, "pre exit 1\n");
            break;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            _serverWorker_broker_sync(server);
        }
        if ((items[2].revents & ZMQ_POLLIN) != 0) {
            _serverWorker_broker_streaming(server);
        }
        if ((items[3].revents & ZMQ_POLLIN) != 0) {
            _serverWorker_broker_frontend(server);
        }
        if (server.beaconMode && (items[4].revents & ZMQ_POLLIN) != 0) {
            _serverWorker_broker_beacon(server, publishing, lastPublish);
        }
        // Checked every turn, and each turn ends within kWorkerWakeMS. Silencing therefore follows
        // about kPublishMS after publishing began, up to a second late.
        if (publishing && aTime_GetMonotonicMS() - lastPublish > kPublishMS) {
            zstr_sendx(server.discovery, "SILENCE", nullptr);
            publishing = false;
            aDebug_Printf(aDEBUG_SERVER, "Beacon silenced\n");
        }
    }
    aDebug_Printf(aDEBUG_SERVER, "broker task exit\n");
}

// ---- discovery ----

// Takes the first free slot: the request port bound exclusively, and a sender to the reply port.
static int32_t sTakeSlot(aMulticast** receiver, aMulticast** sender)
{
    // Each round tries slots 0 to aDISCOVERY_SLOT_COUNT - 1 on the request port, which only one
    // receiver on the host can hold. The slot is the offset j of the first port it gets.
    for (int search = 0; search < kSlotSearches; search++) {
        int32_t slot = -1;
        for (uint16_t j = 0; j < aDISCOVERY_SLOT_COUNT && *receiver == nullptr; j++) {
            *receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                          static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + j), 0);
            slot = j;
        }
        // No request port is free at all, so it fails at once without further rounds.
        if (*receiver == nullptr) {
            return -1;
        }
        *sender = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                    static_cast<uint16_t>(aDISCOVERY_SLOT_REPLY_PORT + slot), 1);
        // If the reply sender cannot be made, the receiver is released and the next round searches
        // again from slot 0.
        if (*sender != nullptr) {
            return slot;
        }
        aMulticast_Destroy(receiver);
    }
    return -1;
}

static bool sPipeSignalled(zpoller_t* poller)
{
    // A zero timeout: reports whether a pipe message is waiting, without blocking.
    return zpoller_wait(poller, 0) != nullptr;
}

// Answers the loopback slot search; its own thread. A stop wakes it with a datagram.
static void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args)
{
    aServer& server = *static_cast<aServer*>(args);
    // The slot is taken before the start is signalled, so that a search made as soon as
    // aServer_Start has returned finds the server.
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    const int32_t slot = sTakeSlot(&receiver, &sender);
    aDebug_Printf(aDEBUG_SERVER, "Discovery port offset: %d\n", slot);
    server.discoverySlot.store(slot);
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    zsock_signal(pipe, 0);
    // The start is signalled even without a poller, so zactor_new does not wait for ever; the
    // worker then just releases its sockets and ends.
    if (poller == nullptr) {
        aMulticast_Destroy(&sender);
        aMulticast_Destroy(&receiver);
        return;
    }
    zpoller_set_nonstop(poller, true);
    while (!server.stopping.load()) {
        if (receiver == nullptr) {
            // No slot to answer on: nothing to do but wait for the end.
            if (zpoller_wait(poller, kWorkerWakeMS) != nullptr) {
                break;
            }
            continue;
        }
        // One byte more than a request, so that a longer datagram cannot pass for one.
        uint8_t request[5];
        // Blocks up to aMULTICAST_RECEIVE_MS, so stopping and the pipe are checked at least once a
        // second.
        const int32_t got = aMulticast_Receive(receiver, request, sizeof(request));
        // The request is read as a little-endian 32-bit value.
        const uint32_t value = uint32_t{request[0]} | uint32_t{request[1]} << 8 | uint32_t{request[2]} << 16 |
                               uint32_t{request[3]} << 24;
        // Only exactly 4 bytes equal to aDISCOVERY_SLOT_REQUEST are answered. The 1-byte wake
        // datagram from _deinitServer falls through to the branch below.
        if (got == 4 && value == aDISCOVERY_SLOT_REQUEST) {
            if (_isDiscoveryConfigured(server)) {
                uint8_t announcement[aDISCOVERY_ANNOUNCEMENT_SIZE];
                _createNetworkSpec(server, announcement);
                const int32_t sent = aMulticast_Send(sender, announcement, sizeof(announcement));
                aDebug_Printf(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
            } else {
                aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            }
        } else if (got >= 0) {
            aDebug_Printf(aDEBUG_SERVER, "We something else on multicast\n");
        }
        if (sPipeSignalled(poller)) {
            break;
        }
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_SERVER, "multicast task exit\n");
}

// The beacon reads CZMQ's interface setting when it is configured: the setting stays ours under
// the lock until the beacon has answered, and is put back after.
static bool _configureBeacon(aServer& server, zactor_t* beacon)
{
    // A bounded receive, so a beacon that does not answer CONFIGURE cannot hang the server's
    // start.
    zsock_set_rcvtimeo(beacon, kBeaconCommandMS);
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    // The beacon answers CONFIGURE with the address it will use; that address must parse as IPv4
    // to become the one announced.
    char* hostname = zstr_recv(beacon);
    aDebug_Printf(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname != nullptr ? hostname : "",
                  static_cast<int>(aDISCOVERY_BEACON_PORT));
    uint32_t address = 0;
    const bool usable = hostname != nullptr && _aDiscovery_ParseIPv4(hostname, &address);
    zstr_free(&hostname);
    if (!usable) {
        return false;
    }
    zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE);
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMS);
    server.serverAddress = address;
    server.beaconMode = true;
    return true;
}

static zactor_t* _createBeacon(aServer& server, const char* interfaceText)
{
    // Fails when the interface setting cannot be saved and locked. On every path past this, the
    // setting is restored and unlocked below.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) {
        return nullptr;
    }
    aDebug_Printf(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", interfaceText,
                  static_cast<int32_t>(server.interfaceAddress));
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon != nullptr && !_configureBeacon(server, beacon)) {
        zactor_destroy(&beacon);
    }
    zBeaconInterface_restoreAndUnlock();
    return beacon;
}

// A network server announces itself by beacon on its interface; a local one (or one on a host
// without interfaces) answers the loopback slot search.
static bool _configureInterface(aServer& server)
{
    uint32_t interfaces[kInterfaceCapacity];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    aDebug_Printf(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", static_cast<int>(found));
    // A network server on a host with interfaces uses the beacon; a loopback choice is replaced by
    // the first interface found.
    if (server.localOnly == 0 && found > 0) {
        if (server.interfaceAddress == aDISCOVERY_LOOPBACK) {
            server.interfaceAddress = interfaces[0];
        }
        char text[16];
        aDiscovery_ConvertIPv4Interface(server.interfaceAddress, text, sizeof(text));
        server.discovery = _createBeacon(server, text);
        return server.discovery != nullptr;
    }
    // A local server, or a host with no interfaces, announces loopback; _initServer then starts
    // the slot worker for discovery.
    server.serverAddress = aDISCOVERY_LOOPBACK;
    server.beaconMode = false;
    return true;
}

static bool _findPortAndBindSocket(aServer& server)
{
    char text[16];
    aDiscovery_ConvertIPv4Interface(server.interfaceAddress, text, sizeof(text));
    // Binding to port * lets ZeroMQ pick a free ephemeral port; zsock_bind returns it, or -1 on
    // failure.
    const int port = zsock_bind(server.frontend, "tcp://%s:*", text);
    aDebug_Printf(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text);
    if (port <= 0 || port > 0xFFFF) {
        return false;
    }
    server.port = static_cast<uint16_t>(port);
    return true;
}

// Joins the two ends of an internal pair in-process: nothing outside the process can reach it.
static bool sJoinPair(zsock_t* bound, zsock_t* connected, const char* name, int queue)
{
    // A process-wide counter makes each endpoint name unique, so the pairs of several servers
    // never clash.
    static std::atomic<uint32_t> serial{0};
    char endpoint[64];
    std::snprintf(endpoint, sizeof(endpoint), "inproc://aServer-%u-%s", serial.fetch_add(1), name);
    for (zsock_t* socket : {bound, connected}) {
        // The high-water marks are set on both ends before bind and connect, because ZeroMQ
        // applies them when the connection is made.
        zsock_set_sndhwm(socket, queue);
        zsock_set_rcvhwm(socket, queue);
    }
    return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}

static bool _initServer(aServer& server)
{
    aDebug_Printf(aDEBUG_LINK, "_initServer:\n");
    server.frontend = zsock_new(ZMQ_ROUTER);
    server.syncBroker = zsock_new(ZMQ_PAIR);
    server.syncWorker = zsock_new(ZMQ_PAIR);
    server.streamBroker = zsock_new(ZMQ_PAIR);
    server.streamFilter = zsock_new(ZMQ_PAIR);
    // On this failure and those below, whatever was made stays in the struct, and _deinitServer
    // destroys it when the server is destroyed.
    if (server.frontend == nullptr || server.syncBroker == nullptr || server.syncWorker == nullptr ||
        server.streamBroker == nullptr || server.streamFilter == nullptr) {
        return false;
    }
    // Sends to a client that has gone fail (and tell so) instead of vanishing.
    zsock_set_router_mandatory(server.frontend, 1);
    // The interface is settled before the frontend binds to it, and both pairs are joined before
    // any worker polls them.
    if (!_configureInterface(server) || !_findPortAndBindSocket(server) ||
        !sJoinPair(server.streamBroker, server.streamFilter, "stream", kStreamQueue) ||
        !sJoinPair(server.syncBroker, server.syncWorker, "sync", kSyncQueue)) {
        return false;
    }
    server.syncTask = zactor_new(_serverWorker_syncCommands, &server);
    server.broker = server.syncTask != nullptr ? zactor_new(_serverWorker_broker, &server) : nullptr;
    if (server.broker == nullptr) {
        return false;
    }
    // Slot discovery runs only when no beacon was made. zactor_new returns after the worker has
    // tried to take its slot.
    if (!server.beaconMode) {
        server.discovery = zactor_new(_serverWorker_multicastDiscovery, &server);
        if (server.discovery == nullptr) {
            return false;
        }
    }
    // The stream filter is installed last, once the stream pair exists and the broker is polling
    // its end.
    if (aLink_InstallUserPacketFilter(server.linkId, _streamingPacketFilter, &server) != aErrNone) {
        return false;
    }
    server.filterInstalled = true;
    // Drops the packets queued on the link before the server existed, so none of them can pass for
    // an answer to a client.
    aLink_DrainPackets(server.linkId, sSelectAll, nullptr);
    return true;
}

static void _deinitServer(aServer& server)
{
    aDebug_Printf(aDEBUG_SERVER, "PIPE! - Task\n");
    // The filter goes first, so the input thread stops sending into streamFilter before that
    // socket is closed.
    if (server.filterInstalled) {
        aLink_InstallUserPacketFilter(server.linkId, nullptr, &server);
        server.filterInstalled = false;
    }
    server.stopping.store(true);
    // zactor_destroy sends termination and waits for the thread; the sync worker ends before the
    // broker.
    zactor_destroy(&server.syncTask);
    zactor_destroy(&server.broker);
    const int32_t slot = server.discoverySlot.load();
    // The slot worker may be blocked in its receive for up to a second; a one-byte datagram to its
    // request port wakes it early.
    if (!server.beaconMode && slot >= 0) {
        // The slot worker sleeps in its receive: a datagram that is no request wakes it.
        aMulticast* wake = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                             static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot), 1);
        const uint8_t nothing = 0;
        aMulticast_Send(wake, &nothing, sizeof(nothing));
        aMulticast_Destroy(&wake);
    }
    zactor_destroy(&server.discovery);
    zsock_destroy(&server.streamFilter);
    zsock_destroy(&server.streamBroker);
    zsock_destroy(&server.syncWorker);
    zsock_destroy(&server.syncBroker);
    zsock_destroy(&server.frontend);
    // Held-back runs and waiting requests die with the server; their clients get no answer.
    server.bookkeeping.pools.clear();
    server.bookkeeping.waiting.clear();
    aDebug_Printf(aDEBUG_SERVER, "server task exit\n");
}

// ---- interface ----

aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, uint8_t localOnly)
{
    _aServer_LeaveSignalsAlone();
    uint32_t serialNumber = 0;
    std::shared_ptr<aLinkRecord> link = _aLink_GetRecord(linkId);
    // The served identifier, the USB link's serial number, is announced in discovery; the record
    // is held for the server's whole life.
    if (link == nullptr || !_aLink_GetIdentifier(linkId, &serialNumber)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    auto* server = new (std::nothrow) aServer;
    if (server == nullptr) {
        return nullptr;
    }
    server->linkId = linkId;
    server->link = std::move(link);
    server->serialNumber = serialNumber;
    server->localOnly = localOnly;
    // A local server is reached on loopback whatever interface it was given.
    server->interfaceAddress = interfaceAddress == 0 || localOnly != 0 ? aDISCOVERY_LOOPBACK : interfaceAddress;
    return server;
}

aErr aServer_Start(aServer* server)
{
    if (server == nullptr) {
        return aErrParam;
    }
    // A second start fails with aErrResource, and so does a start after a failed one that left its
    // sockets behind.
    if (server->broker != nullptr || server->frontend != nullptr) {
        return aErrResource;
    }
    if (!_initServer(*server)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find open port\n");
        return aErrResource;
    }
    return aErrNone;
}

aErr aServer_Destroy(aServer** server)
{
    if (server == nullptr || *server == nullptr) {
        return aErrParam;
    }
    _deinitServer(**server);
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port)
{
    if (server == nullptr || port == nullptr) {
        return aErrParam;
    }
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress)
{
    if (server == nullptr || interfaceAddress == nullptr) {
        return aErrParam;
    }
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->moduleAddress.store(address);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->model.store(model);
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server)
{
    if (server == nullptr) {
        return aErrParam;
    }
    aDebug_Printf(aDEBUG_SERVER, "aServer_FlushFIFO\n");
    if (server->broker != nullptr) {
        // The flush runs on the broker thread through its pipe, because the waiting list is
        // touched only there. A server that was never started has nothing to flush.
        zsock_signal(server->broker, 5);
    }
    return aErrNone;
}
