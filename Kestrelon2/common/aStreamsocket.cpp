// aStreamsocket: the TCP stream to a module's network port, reconnecting inside get and write when the connection drops.
#include "Kestrelon2/common/aStreamsocket.h"

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Kestrelon2/unix/unix_socket.h"
#include "Kestrelon2/unix/unix_time.h"

static constexpr uint16_t sSocketCheck = 0xDEAD;
static constexpr uint32_t sFlagConnected = 0x1;
static constexpr uint32_t sHighestPort = 0xFFFF;

// Pause after closing, so that a reconnect does not hit the peer before it has let go.
static constexpr uint32_t sCloseSettleMS = 10;
// A module on the network answers a connection at once; one that has gone answers nothing, and
// every read and write of the link would wait on it.
static constexpr uint32_t sConnectTimeoutMS = 3000;

// A write that makes no progress is tried this often, this far apart, before it gives up.
static constexpr unsigned sWriteRetries = 10;
static constexpr uint32_t sWriteRetryMS = 60;

// One receive takes up to this many bytes, which the following gets hand out without a system
// call: a reply of 28 bytes costs one receive instead of a peek and a receive per byte.
static constexpr size_t sReceiveBytes = 4096;

// The input pipe reads and the output pipe writes at the same time, and either may find the
// connection gone. The descriptor may only be closed while nobody waits or reads on it (else a
// new socket could take its number under a reader's feet), so users hold the guard shared and a
// reconnect holds it alone; the generation tells a second thread that found the same broken
// connection that it has already been replaced. The received bytes not yet handed out belong to
// the reading side alone (one reader per stream) and to the connection of heldGeneration: a
// reconnect drops them, as closing the socket drops what the kernel still held.
struct sSocketStream {
    uint32_t port;
    aSocketAddress address;
    std::shared_mutex guard;
    int socket;                       // under guard
    std::atomic<uint64_t> generation; // changed under guard alone: counts the connections made
    std::atomic<uint32_t> flags;
    // The kernel reports a reset connection once: whoever sees it (the wait's peek, a writer's
    // peek) notes it here, so that the next get reconnects instead of reading the end of the data.
    std::atomic<bool> dropped;
    uint16_t check;
    uint8_t held[sReceiveBytes];
    size_t heldAt;  // next byte to hand out
    size_t heldEnd; // one past the last byte held
    uint64_t heldGeneration;
};

static sSocketStream* sValidSocket(void* procRef)
{
    auto* stream = static_cast<sSocketStream*>(procRef);
    return stream != nullptr && stream->check == sSocketCheck ? stream : nullptr;
}

static bool sConnected(const sSocketStream* stream)
{
    return (stream->flags.load() & sFlagConnected) != 0;
}

// With the guard held alone.
static void sSocketStreamClose(sSocketStream* stream)
{
    stream->flags.fetch_and(~sFlagConnected);
    if (stream->socket != aSOCKET_NONE) {
        aSocket_Close(&stream->socket);
        stream->socket = aSOCKET_NONE;
    }
    aTime_MSSleep(sCloseSettleMS);
}

// Replaces the connection that was current in generation `seen`; aErrNone at once when another
// thread has done so already. Holds the guard alone for at most the connect time-out.
static aErr sSocketStreamReset(sSocketStream* stream, uint64_t seen)
{
    std::unique_lock<std::shared_mutex> lock(stream->guard);
    if (stream->generation != seen && sConnected(stream)) {
        return aErrNone;
    }
    sSocketStreamClose(stream);
    stream->generation++;
    int socket = aSOCKET_NONE;
    if (aSocket_OpenTCP(&socket) != aErrNone) {
        return aErrIO;
    }
    const aErr connected = aSocket_Connect(socket, stream->address, sConnectTimeoutMS);
    // A socket that would block or linger is no use to the stream: drop it.
    if (connected != aErrNone || aSocket_SetStreamOptions(socket) != aErrNone) {
        aSocket_Close(&socket);
        return connected != aErrNone ? connected : aErrIO;
    }
    stream->socket = socket;
    stream->dropped.store(false);
    stream->flags.fetch_or(sFlagConnected);
    return aErrNone;
}

// With the guard held: peeks at the connection, noting a reset the kernel reports.
static aErr sPeek(sSocketStream* stream)
{
    const aErr peeked = aSocket_PeekByte(stream->socket);
    if (peeked == aErrConnection) {
        stream->dropped.store(true);
    }
    return peeked;
}

// On the reading side: whether bytes of the current connection wait to be handed out. Held bytes
// of a replaced connection are dropped here.
static bool sHolding(sSocketStream* stream)
{
    const uint64_t current = stream->generation.load();
    if (stream->heldGeneration != current) {
        stream->heldAt = 0;
        stream->heldEnd = 0;
        stream->heldGeneration = current;
    }
    return stream->heldAt < stream->heldEnd;
}

// Hands out the next byte of the current connection, receiving what has arrived when none is
// held; stores the connection's generation for a reset.
static aErr sTake(sSocketStream* stream, uint8_t* byte, uint64_t* generation)
{
    std::shared_lock<std::shared_mutex> lock(stream->guard);
    *generation = stream->generation;
    if (stream->dropped.load()) {
        return aErrConnection;
    }
    if (!sHolding(stream)) {
        size_t received = 0;
        const aErr result = aSocket_Receive(stream->socket, stream->held, sizeof(stream->held), &received);
        if (result != aErrNone) {
            return result;
        }
        stream->heldAt = 0;
        stream->heldEnd = received;
    }
    *byte = stream->held[stream->heldAt++];
    return aErrNone;
}

// A peer that closed its end in order has gone (a module that restarts does so): the stream
// stays down, and the link above it sees a failed read, instead of reading "nothing yet" for ever.
static void sPeerClosed(sSocketStream* stream)
{
    stream->flags.fetch_and(~sFlagConnected);
}

static aErr sSocketStreamGet(uint8_t* byte, void* procRef)
{
    sSocketStream* stream = sValidSocket(procRef);
    if (stream == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (!sConnected(stream)) {
        return aErrConnection;
    }
    // Held bytes go out without the guard: only this reader touches them, and the generation
    // tells whether their connection is still the current one.
    if (sHolding(stream)) {
        *byte = stream->held[stream->heldAt++];
        return aErrNone;
    }
    uint64_t generation = 0;
    aErr taken = sTake(stream, byte, &generation);
    if (taken == aErrConnection) {
        const aErr reset = sSocketStreamReset(stream, generation);
        if (reset != aErrNone) {
            return reset;
        }
        taken = sTake(stream, byte, &generation);
    }
    if (taken == aErrEOF) {
        sPeerClosed(stream);
        return aErrConnection;
    }
    if (taken == aErrNotReady) {
        return aErrNotReady;
    }
    return taken == aErrNone ? aErrNone : aErrConnection;
}

// One attempt at sending what remains. aErrEOF for a peer that closed in order: the bytes would
// go into a socket nobody reads, and the peer has gone.
static aErr sSocketStreamSendOnce(sSocketStream* stream, const uint8_t* data, size_t length,
                                  size_t* sent, uint64_t* generation)
{
    std::shared_lock<std::shared_mutex> lock(stream->guard);
    *generation = stream->generation;
    if (!sConnected(stream)) {
        return aErrEOF;
    }
    if (stream->dropped.load()) {
        return aErrConnection;
    }
    const aErr peeked = sPeek(stream);
    if (peeked == aErrEOF || peeked == aErrConnection) {
        return peeked;
    }
    return aSocket_Send(stream->socket, data, length, sent);
}

static aErr sSocketStreamWrite(const uint8_t* data, size_t length, void* procRef)
{
    sSocketStream* stream = sValidSocket(procRef);
    if (stream == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (!sConnected(stream)) {
        return aErrConnection;
    }
    size_t done = 0;
    unsigned retries = 0;
    aErr lastFailure = aErrNone;
    while (done < length) {
        size_t sent = 0;
        uint64_t generation = 0;
        const aErr attempt = sSocketStreamSendOnce(stream, data + done, length - done, &sent, &generation);
        if (attempt == aErrEOF) {
            sPeerClosed(stream);
            return aErrConnection;
        }
        if (attempt == aErrNone) {
            done += sent;
            retries = 1;
        } else if (attempt == aErrBusy) {
            ++retries;
            lastFailure = aErrBusy;
        } else if (attempt == aErrConnection) {
            const aErr reset = sSocketStreamReset(stream, generation);
            ++retries;
            lastFailure = reset == aErrNone ? aErrConnection : reset;
        } else {
            ++retries;
            lastFailure = aErrIO;
        }
        if (done < length) {
            if (retries >= sWriteRetries) {
                return lastFailure;
            }
            aTime_MSSleep(sWriteRetryMS);
        }
    }
    return aErrNone;
}

static aErr sSocketStreamPut(const uint8_t* byte, void* procRef)
{
    return sSocketStreamWrite(byte, 1, procRef);
}

static void sSleepUntil(uint64_t deadline)
{
    const uint64_t now = aTime_GetMonotonicMS();
    if (deadline > now) {
        aTime_MSSleep(static_cast<uint32_t>(deadline - now));
    }
}

// Returns only when a get may deliver a byte, or tell that the peer closed its end. A stream
// that is down has nothing to wait for: the wait sleeps out its time.
static aErr sSocketStreamWait(uint32_t msTimeout, void* procRef)
{
    sSocketStream* stream = sValidSocket(procRef);
    if (stream == nullptr) {
        return aErrParam;
    }
    const uint64_t deadline = aTime_GetMonotonicMS() + msTimeout;
    aErr result = aErrNone;
    {
        std::shared_lock<std::shared_mutex> lock(stream->guard);
        if (sConnected(stream) && sHolding(stream)) {
            return aErrNone;
        }
        if (!sConnected(stream) || stream->socket == aSOCKET_NONE) {
            result = aErrConnection;
        } else {
            result = aSocket_WaitReadable(stream->socket, msTimeout);
        }
    }
    if (result == aErrConnection) {
        sSleepUntil(deadline);
        return aErrNotReady;
    }
    return result;
}

static aErr sSocketStreamDelete(void* procRef)
{
    sSocketStream* stream = sValidSocket(procRef);
    if (stream == nullptr) {
        return aErrIO;
    }
    {
        std::unique_lock<std::shared_mutex> lock(stream->guard);
        sSocketStreamClose(stream);
    }
    stream->flags.store(0);
    stream->check = 0;
    delete stream;
    return aErrNone;
}

aErr aStream_CreateSocket(uint32_t ipAddress, uint32_t port, aStream** stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    // A port beyond 16 bits would be cut down to some other port.
    if (port > sHighestPort) {
        return aErrResource;
    }
    auto* socketStream = new (std::nothrow) sSocketStream{};
    if (socketStream == nullptr) {
        return aErrResource;
    }
    socketStream->port = port;
    socketStream->address = {ipAddress, static_cast<uint16_t>(port)};
    socketStream->socket = aSOCKET_NONE;
    socketStream->check = sSocketCheck;
    if (sSocketStreamReset(socketStream, socketStream->generation) != aErrNone) {
        sSocketStreamDelete(socketStream);
        return aErrResource;
    }
    aStream* created = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                      sSocketStreamDelete, socketStream);
    if (created == nullptr) {
        sSocketStreamDelete(socketStream);
        return aErrResource;
    }
    // Cannot fail: the stream was just made.
    aStream_SetWaitProc(created, sSocketStreamWait);
    *stream = created;
    return aErrNone;
}
