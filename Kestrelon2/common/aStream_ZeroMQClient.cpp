// aStream_ZeroMQClient: the client stream's record, its task thread that alone owns the socket to the server, and the get, wait, write and delete operations that reach it through two in-process pairs.
#include "Kestrelon2/common/aStream_ZeroMQClient.h"

#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aPacket.h"
#include "Kestrelon2/common/aServer_ZeroMQ.h"
#include "Kestrelon2/common/discover.h"

static constexpr uint16_t sClientCheck = 0x2EED;
// The task wakes at least this often.
static constexpr int kTaskWakeMS = 1000;
// A frame that cannot be handed on at once may wait this long for room, then it is dropped.
static constexpr int kHandOverMS = 100;
// How long a get waits for the server's next frame when none is there.
static constexpr uint32_t kGetWaitMS = 1000;

struct sClientStream {
    zsock_t* server = nullptr;     // task
    zsock_t* outWriter = nullptr;  // the link's output thread
    zsock_t* outTask = nullptr;    // task
    zsock_t* inReader = nullptr;   // the link's input thread
    zsock_t* inTask = nullptr;     // task
    zactor_t* task = nullptr;
    zpoller_t* poller = nullptr;   // on inReader
    zmq_msg_t current;             // the frame being read
    size_t position = 0;
    uint16_t check = 0;
};

static sClientStream* _aVALIDStream(void* procRef)
{
    auto* client = static_cast<sClientStream*>(procRef);
    return client != nullptr && client->check == sClientCheck && client->server != nullptr ? client : nullptr;
}

// Passes what the server sends to the reader and what the writer sends to the server; the
// socket to the server is used on this thread alone.
static void _broker_task(zsock_t* pipe, void* args)
{
    sClientStream& client = *static_cast<sClientStream*>(args);
    zpoller_t* poller = zpoller_new(pipe, client.server, client.outTask, nullptr);
    zsock_signal(pipe, 0);
    if (poller == nullptr) {
        return;
    }
    // Interrupts are the program's to handle, not a reason to stop.
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, kTaskWakeMS);
        if (which == pipe) {
            break;
        }
        if (which == client.server) {
            zframe_t* frame = zframe_recv(client.server);
            if (frame != nullptr && zframe_send(&frame, client.inTask, 0) != 0) {
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n", zmq_errno());
                zframe_destroy(&frame);
            }
        } else if (which == client.outTask) {
            zframe_t* frame = zframe_recv(client.outTask);
            if (frame != nullptr && zframe_send(&frame, client.server, ZFRAME_DONTWAIT) != 0) {
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
                zframe_destroy(&frame);
            }
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_CLIENT, "Client task exit\n");
}

static void sRelease(sClientStream* client)
{
    zactor_destroy(&client->task);
    zpoller_destroy(&client->poller);
    zsock_destroy(&client->server);
    zsock_destroy(&client->inReader);
    zsock_destroy(&client->outWriter);
    zsock_destroy(&client->inTask);
    zsock_destroy(&client->outTask);
    zmq_msg_close(&client->current);
    client->check = 0;
    delete client;
}

// Waits up to msTimeout for the server's next frame on the reader's end.
static aErr sAwaitFrame(sClientStream& client, uint32_t msTimeout)
{
    if (zpoller_wait(client.poller, static_cast<int>(msTimeout)) != nullptr) {
        return aErrNone;
    }
    return zpoller_terminated(client.poller) ? aErrIO : aErrNotReady;
}

static aErr _sZeroMQStreamGet(uint8_t* byte, void* procRef)
{
    sClientStream* client = _aVALIDStream(procRef);
    if (client == nullptr || byte == nullptr) {
        return aErrParam;
    }
    // An empty frame carries nothing to read: the next one is taken instead.
    while (client->position >= zmq_msg_size(&client->current)) {
        zmq_msg_close(&client->current);
        zmq_msg_init(&client->current);
        client->position = 0;
        if (zmq_msg_recv(&client->current, zsock_resolve(client->inReader), ZMQ_DONTWAIT) >= 0) {
            continue;
        }
        if (zmq_errno() != EAGAIN) {
            return aErrIO;
        }
        // Bounded, so that a reader that is being stopped notices within the wait.
        const aErr waited = sAwaitFrame(*client, kGetWaitMS);
        if (waited != aErrNone) {
            return waited;
        }
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&client->current))[client->position++];
    return aErrNone;
}

static aErr _sZeroMQStreamWait(uint32_t msTimeout, void* procRef)
{
    sClientStream* client = _aVALIDStream(procRef);
    if (client == nullptr) {
        return aErrParam;
    }
    if (client->position < zmq_msg_size(&client->current)) {
        return aErrNone;
    }
    return sAwaitFrame(*client, msTimeout);
}

static aErr _sZeroMQStreamPut(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

// One frame per packet: the server takes frames of exactly one packet, so a pooled write of
// several goes as several. Bytes that do not make a whole packet are not sent.
static aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* procRef)
{
    sClientStream* client = _aVALIDStream(procRef);
    if (client == nullptr || (data == nullptr && length != 0)) {
        return aErrParam;
    }
    void* writer = zsock_resolve(client->outWriter);
    size_t at = 0;
    while (length - at >= 2) {
        const size_t size = size_t{data[at + 1]} + 2;
        if (data[at + 1] > aPACKET_MAX_DATA || size > length - at) {
            aDebug_Printf(aDEBUG_CLIENT, "Client write of %zu bytes is no packet\n", length - at);
            break;
        }
        if (zmq_send(writer, data + at, size, 0) < 0) {
            aDebug_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", zmq_errno());
        }
        at += size;
    }
    return aErrNone;
}

static aErr _sZeroMQStreamDelete(void* procRef)
{
    sClientStream* client = _aVALIDStream(procRef);
    if (client == nullptr) {
        return aErrIO;
    }
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: start\n");
    sRelease(client);
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

// The pairs join in-process: nothing outside the process can reach them.
static aErr sJoinPair(zsock_t* bound, zsock_t* connected, const char* name)
{
    static std::atomic<uint32_t> serial{0};
    char endpoint[64];
    std::snprintf(endpoint, sizeof(endpoint), "inproc://aStream_ZeroMQClient-%u-%s", serial.fetch_add(1), name);
    if (zsock_bind(bound, "%s", endpoint) != 0 || zsock_connect(connected, "%s", endpoint) != 0) {
        aDebug_Printf(aDEBUG_CLIENT, "client: %s connecting fail\n", name);
        return aErrConnection;
    }
    aDebug_Printf(aDEBUG_CLIENT, "%s connected to %s\n", name, endpoint);
    return aErrNone;
}

static aErr sOpen(sClientStream* client, uint32_t ipAddress, uint32_t port)
{
    client->server = zsock_new(ZMQ_DEALER);
    client->outWriter = zsock_new(ZMQ_PAIR);
    client->outTask = zsock_new(ZMQ_PAIR);
    client->inReader = zsock_new(ZMQ_PAIR);
    client->inTask = zsock_new(ZMQ_PAIR);
    if (client->server == nullptr || client->outWriter == nullptr || client->outTask == nullptr ||
        client->inReader == nullptr || client->inTask == nullptr) {
        return aErrMemory;
    }
    // Hand-overs wait a little for room rather than drop at once.
    zsock_set_sndtimeo(client->outWriter, kHandOverMS);
    zsock_set_sndtimeo(client->inTask, kHandOverMS);
    aErr result = sJoinPair(client->outWriter, client->outTask, "outgoing");
    if (result == aErrNone) {
        result = sJoinPair(client->inReader, client->inTask, "incoming");
    }
    if (result != aErrNone) {
        return result;
    }
    char address[16];
    if (port == 0 || port > 0xFFFF || aDiscovery_ConvertIPv4Interface(ipAddress, address, sizeof(address)) == 0) {
        return aErrConnection;
    }
    aDebug_Printf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", address);
    const int rc = zsock_connect(client->server, "tcp://%s:%u", address, port);
    if (rc != 0) {
        aDebug_Printf(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDebug_Printf(aDEBUG_CLIENT, "Client connected to port: %u - rc: %d\n", port, rc);
    client->poller = zpoller_new(client->inReader, nullptr);
    if (client->poller == nullptr) {
        return aErrMemory;
    }
    zpoller_set_nonstop(client->poller, true);
    client->task = zactor_new(_broker_task, client);
    return client->task != nullptr ? aErrNone : aErrResource;
}

aErr aStream_CreateClient(uint32_t ipAddress, uint32_t port, aStream** stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    _aServer_LeaveSignalsAlone();
    auto* client = new (std::nothrow) sClientStream;
    if (client == nullptr) {
        return aErrMemory;
    }
    zmq_msg_init(&client->current);
    client->check = sClientCheck;
    const aErr opened = sOpen(client, ipAddress, port);
    if (opened != aErrNone) {
        sRelease(client);
        return opened;
    }
    aStream* created = aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                                      _sZeroMQStreamDelete, client);
    if (created == nullptr) {
        sRelease(client);
        return aErrResource;
    }
    aStream_SetWaitProc(created, _sZeroMQStreamWait);
    *stream = created;
    return aErrNone;
}
