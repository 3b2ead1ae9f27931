// packetfifo: the process-wide directory of packet queues and the locked, event-driven queue behind each handle.
#include "Kestrelon2/common/packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace {

// Lets unique_ptr free packets through aPacket_Destroy, which takes the pointer's address.
struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

// One queued packet with the sequence number it was put under.
class SerialPacket {
public:
    // Takes ownership of the packet; the queue holds its own copies, never the caller's packets.
    SerialPacket(int32_t id, std::unique_ptr<aPacket, aPacketDeleter> packet)
        : id(id), packet(std::move(packet))
    {
    }

    int32_t getId() const { return id; }
    const aPacket* getPacket() const { return packet.get(); }

private:
    // Sequence number from packetFifo::nextId at the time of the put.
    int32_t id;
    std::unique_ptr<aPacket, aPacketDeleter> packet;
};

// State of one queue. Every field except the atomics is read and written under guard; the atomic
// window fields are also written under guard.
class packetFifo {
public:
    typedef std::deque<SerialPacket>::iterator position;

    // Kept in put order, so ids rise from front to back (modulo wrap).
    std::deque<SerialPacket> packets;
    std::condition_variable packetAdded;
    std::mutex guard;
    // Set to false by aPacketFifo_Destroy; puts and waits on a dead queue fail or return at once.
    std::atomic<bool> alive{true};
    // Stays set until a waiter consumes it, so a wake sent with no waiter ends the next wait at
    // once.
    bool woken = false; // a wake the reader has not seen yet; guarded
    // Id of the oldest queued packet, or nextId when the queue is empty.
    std::atomic<int32_t> windowStart{0};
    // Next id to hand out; it wraps through the full int32_t range.
    std::atomic<int32_t> nextId{0};

    // Callers hold guard. Afterwards windowStart names the oldest queued packet, or nextId when
    // none is left.
    void clearAndSyncWindow()
    {
        // A cleared queue has an empty window: its start jumps to the next id to be given out.
        packets.clear();
        windowStart = nextId.load();
    }

    void eraseAndSyncWindow(position element)
    {
        packets.erase(element);
        // Keeps windowStart on the new front after removing one element.
        syncWindow();
    }

    void eraseAndSyncWindow(position first, position last)
    {
        packets.erase(first, last);
        syncWindow();
    }

    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }
};

// Entries are shared_ptrs, so a caller still holding a queue after aPacketFifo_Destroy removed its
// entry keeps the object alive.
typedef std::map<aPacketFifoHandle, std::shared_ptr<packetFifo>> packetFifoDictionary;

} // namespace

// The directory, its mutex and the handle counter must outlive every user: queues are also
// destroyed from other statics' destructors and used by threads that run on while the
// process exits. The mutex and the counter are constant-initialised and need no destructor;
// the map is made once and never destroyed.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit static std::mutex gpPacketFifoDictionaryMutex;
// Starts at 1 because handle 0 signals failure from aPacketFifo_Create.
constinit static std::atomic<aPacketFifoHandle> gpSequentialId{1};

// Callers hold gpPacketFifoDictionaryMutex.
static packetFifoDictionary& sDictionary()
{
    // Allocated on first use and never deleted, so it survives static destruction.
    static packetFifoDictionary* const gpPacketFifoDictionary = new packetFifoDictionary();
    return *gpPacketFifoDictionary;
}

static std::shared_ptr<packetFifo> sGetFifo(aPacketFifoHandle handle)
{
    // The directory lock is released before any queue's guard is taken, so the two locks are never
    // held together.
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    packetFifoDictionary& dictionary = sDictionary();
    auto entry = dictionary.find(handle);
    return entry == dictionary.end() ? nullptr : entry->second;
}

static std::shared_ptr<packetFifo> sExtractFifo(aPacketFifoHandle handle)
{
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    packetFifoDictionary& dictionary = sDictionary();
    auto entry = dictionary.find(handle);
    if (entry == dictionary.end()) {
        return nullptr;
    }
    // The entry is moved out and erased, so later lookups of the handle fail while the caller
    // finishes tearing down.
    std::shared_ptr<packetFifo> fifo = std::move(entry->second);
    dictionary.erase(entry);
    return fifo;
}

// Sequence numbers wrap; a signed difference keeps "later than" right across the wrap.
static int32_t sSequenceDifference(int32_t later, int32_t earlier)
{
    // The difference is taken in unsigned arithmetic to avoid signed overflow. For example, later
    // INT32_MIN and earlier INT32_MAX give 1, so later still counts as newer.
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Caller holds guard. The queued element stays when no copy can be made, so nothing is lost.
static aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::position element)
{
    // The caller gets a copy; erasing the element frees the queued original through the deleter.
    aPacket* copy = aPacket_Copy(element->getPacket());
    if (copy != nullptr) {
        fifo.eraseAndSyncWindow(element);
    }
    return copy;
}

static aPacket* _waitUntilNotEmpty(packetFifo& fifo, uint32_t msTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
    std::unique_lock<std::mutex> lock(fifo.guard);
    fifo.packetAdded.wait_until(lock, deadline,
                                [&fifo] { return !fifo.packets.empty() || !fifo.alive || fifo.woken; });
    // Any pending wake is consumed here, even when a packet is returned.
    fifo.woken = false;
    // A timeout or a wake that finds the queue empty returns null, as does a destroyed queue.
    if (!fifo.alive || fifo.packets.empty()) {
        return nullptr;
    }
    return _stealPacketFromFifo(fifo, fifo.packets.begin());
}

// Caller holds guard. Offers the filter only packets put after lastTested, oldest first.
static packetFifo::position sScanWindow(packetFifo& fifo, aPacketFilter filter, void* ref,
                                        int32_t& lastTested)
{
    for (auto element = fifo.packets.begin(); element != fifo.packets.end(); ++element) {
        // Skips packets already offered. With lastTested 4 and ids 3, 5, 6 queued, 3 is skipped
        // and 5 is offered next.
        if (sSequenceDifference(element->getId(), lastTested) <= 0) {
            continue;
        }
        // Advanced before the filter runs, so a packet the filter rejects is never offered again
        // in this wait.
        lastTested = element->getId();
        if (filter(element->getPacket(), ref) != 0) {
            return element;
        }
    }
    return fifo.packets.end();
}

static aPacket* _waitUntilProcIsSatisfied(packetFifo& fifo, aPacketFilter filter, void* ref,
                                          uint32_t msTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
    std::unique_lock<std::mutex> lock(fifo.guard);
    // One before the oldest id, so the front packet has a difference of 1 and is offered first;
    // windowStart 10 gives 9.
    int32_t lastTested = sSequenceDifference(fifo.windowStart, 1);
    for (;;) {
        auto selected = sScanWindow(fifo, filter, ref, lastTested);
        if (selected != fifo.packets.end()) {
            // A pending wake is consumed when a packet is returned.
            fifo.woken = false;
            return _stealPacketFromFifo(fifo, selected);
        }
        // A destroyed queue or a pending wake ends the wait with null; exchange also clears the
        // wake.
        if (!fifo.alive || std::exchange(fifo.woken, false)) {
            return nullptr;
        }
        if (fifo.packetAdded.wait_until(lock, deadline) == std::cv_status::timeout) {
            // After a timeout, one last scan catches packets put just before the deadline.
            selected = sScanWindow(fifo, filter, ref, lastTested);
            return selected == fifo.packets.end() ? nullptr : _stealPacketFromFifo(fifo, selected);
        }
    }
}

aPacketFifoHandle aPacketFifo_Create()
{
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
        packetFifoDictionary& dictionary = sDictionary();
        aPacketFifoHandle handle = gpSequentialId++;
        // When the counter wraps to 0, that value is skipped and the next one is taken.
        if (handle == 0) {
            handle = gpSequentialId++;
        }
        dictionary.emplace(handle, std::move(fifo));
        return handle;
    } catch (...) {
        // Any exception, such as a failed allocation, gives handle 0.
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoHandle* handle)
{
    if (handle == nullptr) {
        return aErrParam;
    }
    const aPacketFifoHandle target = *handle;
    *handle = 0;
    try {
        std::shared_ptr<packetFifo> fifo = sExtractFifo(target);
        if (fifo == nullptr) {
            return aErrNotFound;
        }
        {
            std::lock_guard<std::mutex> lock(fifo->guard);
            // Emptied and marked dead under guard, so a waiter re-checking its predicate sees both
            // changes together.
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        // Notified after the lock is released; waiters then return null.
        fifo->packetAdded.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifoHandle handle)
{
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        // Both an unknown handle and an empty queue give 0.
        if (fifo == nullptr) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(fifo->guard);
        return fifo->packets.size();
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet)
{
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        if (fifo == nullptr || !aVALIDPACKET(packet)) {
            return aErrParam;
        }
        {
            std::lock_guard<std::mutex> lock(fifo->guard);
            // A put that lost the race with Destroy finds the queue gone, as a later put would.
            if (!fifo->alive) {
                return aErrParam;
            }
            const int32_t id = fifo->nextId++;
            // The queue stores its own copy; the caller keeps ownership of packet.
            std::unique_ptr<aPacket, aPacketDeleter> copy(aPacket_Copy(packet));
            if (copy == nullptr) {
                return aErrParam;
            }
            fifo->packets.emplace_back(id, std::move(copy));
            fifo->windowStart = fifo->packets.front().getId();
            // Going over capacity discards the whole queue, including the new packet, and still
            // returns aErrNone without waking any waiter.
            if (fifo->packets.size() > aPACKETFIFO_CAPACITY) {
                fifo->clearAndSyncWindow();
                return aErrNone;
            }
        }
        // Wakes all waiters after the lock is released.
        fifo->packetAdded.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(aPacketFifoHandle handle)
{
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        if (fifo == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(fifo->guard);
        // Does not block: an empty queue gives null.
        if (fifo->packets.empty()) {
            return nullptr;
        }
        return _stealPacketFromFifo(*fifo, fifo->packets.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(aPacketFifoHandle handle, uint32_t msTimeout)
{
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        return fifo == nullptr ? nullptr : _waitUntilNotEmpty(*fifo, msTimeout);
    } catch (...) {
        return nullptr;
    }
}

aErr aPacketFifo_Wake(aPacketFifoHandle handle)
{
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        if (fifo == nullptr) {
            return aErrParam;
        }
        {
            std::lock_guard<std::mutex> lock(fifo->guard);
            // A waiter in _waitUntilNotEmpty or _waitUntilProcIsSatisfied returns null once it
            // sees this flag.
            fifo->woken = true;
        }
        fifo->packetAdded.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter, void* ref)
{
    if (filter == nullptr) {
        return nullptr;
    }
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        if (fifo == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(fifo->guard);
        // Unlike aPacketFifo_AwaitFirst, this offers every queued packet, oldest first, with no
        // window.
        for (auto element = fifo->packets.begin(); element != fifo->packets.end(); ++element) {
            if (filter(element->getPacket(), ref) != 0) {
                return _stealPacketFromFifo(*fifo, element);
            }
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter, void* ref,
                                uint32_t msTimeout)
{
    if (filter == nullptr) {
        return nullptr;
    }
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        return fifo == nullptr ? nullptr : _waitUntilProcIsSatisfied(*fifo, filter, ref, msTimeout);
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter, void* ref)
{
    if (filter == nullptr) {
        return 0;
    }
    try {
        std::shared_ptr<packetFifo> fifo = sGetFifo(handle);
        if (fifo == nullptr) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(fifo->guard);
        const size_t before = fifo->packets.size();
        // Compacts the kept packets to the front in order, offering each packet to the filter
        // once, without allocating.
        auto selected = std::remove_if(fifo->packets.begin(), fifo->packets.end(),
                                       [filter, ref](const SerialPacket& element) {
                                           return filter(element.getPacket(), ref) != 0;
                                       });
        // The matched packets sit at the tail after remove_if; erasing them frees them and resets
        // the window start.
        fifo->eraseAndSyncWindow(selected, fifo->packets.end());
        // The number of packets removed.
        return before - fifo->packets.size();
    } catch (...) {
        return 0;
    }
}
