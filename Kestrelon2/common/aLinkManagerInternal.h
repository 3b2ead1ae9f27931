// aLinkManagerInternal: the link record and the link table's lookup, shared by the link table and the link pipes.
#ifndef KESTRELON2_COMMON_ALINKMANAGERINTERNAL_H
#define KESTRELON2_COMMON_ALINKMANAGERINTERNAL_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/aPacketLog.h"
#include "Kestrelon2/common/aServer_ZeroMQ.h"
#include "Kestrelon2/unix/unix_mutex.h"
#include "Kestrelon2/unix/unix_thread.h"

// Where the sync machine stands; 0 when not syncing.
typedef enum aSyncState : int32_t {
    kSyncStateSynced = 0,
    kSyncStateStart = 1, // any byte: send a new burst
    kSyncStateByte1 = 2, // a module address (non-zero, even)
    kSyncStateByte2 = 3, // 0, the length of an empty packet
    kSyncStateByte3 = 4, // the same address again
    kSyncStateByte4 = 5, // 0
} aSyncState;

// A user filter and the reference it is called with.
struct aLinkUserFilter {
    aPacketFilter filter = nullptr;
    void* ref = nullptr;
};

// One link. The input pipe is the only reader of the stream and the only user of assembly and
// the sync fields; the output pipe is the only writer to the stream. Flags both pipes and callers
// touch are atomic; status changes are announced on statusChanged so that waiters need not poll.
struct aLinkRecord {
    aLinkId id = 0;
    std::atomic<bool> running{false};
    std::atomic<int32_t> status{kLinkStopped};
    std::atomic<aPacketFifoHandle> inputFifo{0};
    aPacket* assembly = nullptr;
    std::atomic<aPacketFifoHandle> outputFifo{0};
    aThread* inThread = nullptr;
    aThread* outThread = nullptr;
    aThreadProc inProc = nullptr;
    aThreadProc outProc = nullptr;
    std::atomic<bool> inStarted{false};
    std::atomic<bool> outStarted{false};
    aStream* stream = nullptr;
    aSyncState syncState = kSyncStateSynced;
    uint8_t syncAddress = 0;
    // Sync packets the input pipe queued since aLink_Sync began, so it knows the answers owed.
    std::atomic<int32_t> syncPacketsQueued{0};
    // Published only after logSema exists, so a pipe that sees the log can lock it.
    std::atomic<aPacketLog*> packetLog{nullptr};
    int32_t packetLogSize = 0;
    aMutex* logSema = nullptr;
    // Every user of a shared link may have its filter here, in the order installed.
    std::vector<aLinkUserFilter> userFilters;
    aMutex* userFilterSema = nullptr;
    std::atomic<bool> pooled{false};

    std::mutex statusGuard;
    std::condition_variable statusChanged;

    // A reader of the packet log sleeps on logChanged until an entry is put or it is woken;
    // logWakes counts the wake-ups (both under logGuard).
    std::mutex logGuard;
    std::condition_variable logChanged;
    uint64_t logWakes = 0;
};

// The record of the link with that id, shared so that a concurrent destroy cannot free it under
// the caller; null for an unknown id.
std::shared_ptr<aLinkRecord> _aLink_GetRecord(aLinkId id);

// Sets the record's status and wakes everyone waiting for a change.
void _aLink_SetStatus(aLinkRecord& link, aLinkStatus status);

// Stops the link's pipes: route-off is queued while the link is still in the table, both pipes
// are woken from their waits and joined, the status becomes kLinkStopped. aErrParam for a null record, aErrUnknown
// when a pipe cannot be joined, else the result of queuing route-off.
aErr aLink_Stop(aLinkRecord* link);

// Releases everything the record holds (queues, assembly, packet log, its mutexes, and the
// stream), leaving it empty; the pipes must be stopped. Returns the result of destroying the
// output queue (aErrNotFound when there was none).
aErr _aLink_ReleaseRecord(aLinkRecord& link);

// The identifier the link's entry was made with (a USB link's serial number, a network link's
// IPv4 address); false for an unknown id.
bool _aLink_GetIdentifier(aLinkId id, uint32_t* identifier);

// Tells the server what it serves, asking through its client link: the device's module address
// (sync request AD 00) and model (system entity, option 8), each answer awaited 1000 ms. On
// failure the server forgets the requests still waiting (aServer_FlushFIFO). aErrTimeout when an
// answer does not come, aErrIO when it does not fit, aErrParam for a null server.
aErr _aLink_ConfigureServerDetails(aLinkId clientId, aServer* server);

#endif
