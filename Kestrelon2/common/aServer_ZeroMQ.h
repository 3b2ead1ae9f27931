// aServer_ZeroMQ: the link-sharing server: many processes share one USB link through a ZeroMQ ROUTER, the device's answers routed back to the client that asked, stream samples batched to the clients that enabled streaming, byte-array writes held back until complete, and discovery by beacon or loopback slot.
#ifndef KESTRELON2_COMMON_ASERVER_ZEROMQ_H
#define KESTRELON2_COMMON_ASERVER_ZEROMQ_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/aPacket.h"

// Frames between a client and the server are one packet in wire form (address, length byte,
// payload) each way; from the server also stream batches: stream packets back to back, at most
// this many bytes.
inline constexpr size_t aSERVER_BATCH_MAX = 4095;

// One server per served link. The broker, the sync worker and the discovery worker run on
// threads of their own and hand everything over through ZeroMQ sockets.
typedef struct aServer aServer;

// A server for the link (a USB link of the link table) on the interface (IPv4, network byte
// order; 0 stands for 127.0.0.1); null when no link has that id. Nothing runs yet.
aServer* aServer_Create(aLinkId linkId, uint32_t interfaceAddress, uint8_t localOnly);

// Binds the frontend (local only: 127.0.0.1; else the interface, or the host's first interface
// when given loopback), starts the broker, the sync worker and discovery, and takes the link's
// stream packets. aErrParam for a null server, aErrResource when anything fails (the record is
// left for aServer_Destroy).
aErr aServer_Start(aServer* server);

// Stops everything, gives the link its packets back, frees the record and clears the pointer.
// aErrParam for a null pointer or record.
aErr aServer_Destroy(aServer** server);

// The frontend's TCP port; aErrParam for a null server or output.
aErr aServer_GetPort(aServer* server, uint16_t* port);

// The interface the frontend is bound to (network byte order); aErrParam for a null server or
// output.
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);

aErr aServer_SetModuleAddress(aServer* server, uint8_t address);

// The served device's model; announcements are withheld while it is 0.
aErr aServer_SetModel(aServer* server, uint8_t model);

// Forgets every client waiting for an answer: answers still on their way to them are dropped.
aErr aServer_FlushFIFO(aServer* server);

// Switches CZMQ's own SIGINT and SIGTERM handling off before CZMQ's first use in the process, so
// that Ctrl-C keeps doing what the program makes it do. Every user of CZMQ here calls it first.
void _aServer_LeaveSignalsAlone();

// ---- The broker's bookkeeping, apart from its sockets, so that it can be driven directly ----

// Frames from the broker to its sync worker: [flags][tag, 4 bytes big-endian][request packet in
// wire form]. Frames back: [kind][tag][answer packet in wire form, for answers]. Every request
// that awaits an answer gets exactly one dropped-packet command or one last answer; the kind byte
// sets commands apart from answers, so that an answer with a one-byte payload (three bytes of
// wire form) is never read as a command.
inline constexpr uint8_t SERVER_REQUEST_AWAITS_ANSWER = 0x01;
inline constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0; // the request got no answer
inline constexpr uint8_t SERVER_SYNC_ANSWER = 1;        // an answer; more follow
inline constexpr uint8_t SERVER_SYNC_LAST_ANSWER = 2;   // the request's last answer
inline constexpr size_t aSERVER_SYNC_HEADER = 5;

// A client as the frontend's ROUTER names it: 1 to 255 bytes.
struct aServerIdentity {
    uint8_t size = 0;
    std::array<uint8_t, 255> bytes{};

    bool operator==(const aServerIdentity& other) const;
};

// A byte-array write of one client held back until its last packet: the packets in wire form.
struct aServerPacketPool {
    aServerIdentity client;
    std::array<uint8_t, 4> header{}; // address, command, option, specifier of the run
    std::vector<std::array<uint8_t, aPACKET_MAX_BYTES>> packets;
    uint8_t lastSequence = 0;
    uint16_t timeToLive = 0;
};

// A request that waits for its answers, and the client that sent it.
struct aServerWaiting {
    uint32_t tag = 0;
    aServerIdentity client;
};

// Used by the broker thread alone.
struct aServerFrontend {
    std::vector<aServerIdentity> streamingClients;
    std::vector<aServerPacketPool> pools;
    std::deque<aServerWaiting> waiting; // in the order the requests went to the sync worker
    uint32_t nextTag = 0;
};

// Bounds on what clients can make the broker hold.
inline constexpr size_t aSERVER_MAX_STREAMING_CLIENTS = 1024;
inline constexpr size_t aSERVER_MAX_POOLS = 64;
inline constexpr size_t aSERVER_MAX_POOL_PACKETS = 1024;
inline constexpr size_t aSERVER_MAX_WAITING = 4096;
// Answer packets of one request (a byte-array answer runs to about 170 for 4 KiB).
inline constexpr size_t aSERVER_MAX_ANSWERS = aSERVER_MAX_POOL_PACKETS;
// Further UEI requests (from any client) a held-back byte-array write survives without a packet.
inline constexpr uint16_t aSERVER_POOL_TTL = 2000;

// A client frame as a new packet: 2 to 30 bytes, address, length byte, payload; bytes after the
// payload are ignored. Null for any other size, a length byte above 28, or one asking for more
// bytes than follow.
aPacket* _zFrame_To_aPacket(const uint8_t* frame, size_t size);

// Writes the packet's wire form into wire (room for aPACKET_MAX_BYTES); returns its length.
size_t _aPacket_To_zFrame(const aPacket* packet, uint8_t* wire);

// What the server never passes to the device: force-route packets, sync packets carrying data,
// and packets to address 0 or another odd address, which would throw the device's framing out
// of step for every client.
bool _isBlacklistedPacket(const aPacket* packet);

// A full UEI byte-array packet that announces more.
bool _doesPacketContinue(const aPacket* packet);

// Sends one frame to the sync worker without waiting; false when it did not go.
typedef bool (*aServerSendProc)(const uint8_t* frame, size_t size, void* ref);

// Hands one answer (wire form) to the client.
typedef void (*aServerDeliverProc)(const aServerIdentity& client, const uint8_t* answer, size_t size, void* ref);

// One client message (its identity and content frame): stream enabling, held-back byte-array
// writes, refused packets, and the requests that go to the sync worker through send.
void _aServerFrontend_Request(aServerFrontend* frontend, const uint8_t* identity, size_t identitySize,
                              const uint8_t* content, size_t contentSize, aServerSendProc send, void* ref);

// One frame from the sync worker: answers go to the client whose request they answer.
void _aServerFrontend_Result(aServerFrontend* frontend, const uint8_t* frame, size_t size,
                             aServerDeliverProc deliver, void* ref);

// Forgets every waiting request.
void _aServerFrontend_Flush(aServerFrontend* frontend);

#endif
