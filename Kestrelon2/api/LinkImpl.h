// LinkImpl: the private state of a Link — its link-engine handle, configuration, specifier, packet logger, and the stream table with its callback worker.
#ifndef KESTRELON2_API_LINKIMPL_H
#define KESTRELON2_API_LINKIMPL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/LocklessQueue_SPSC.h"
#include "Kestrelon2/common/aLogger.h"

namespace Tessmark::Kestrelon {

// Every creation (and destruction) of a link-engine link from a Link holds it: the link table
// does not make a create and a destroy of the same link atomic.
extern std::mutex linkCreateHelperSerializer;

// Waits on the link's status, at most msTimeout, for a link that is still starting or syncing
// to run; the result tells what the link's status says about the connection.
aErr waitForLink(aLinkId handle, uint32_t msTimeout);

// One streamed value, or one subscription when the key holds wildcards.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    Link::streamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One callback call waiting for the worker; it owns its packet copy.
struct asyncPacket {
    Link::streamCallback callback;
    void* reference = nullptr;
    aPacket* packet = nullptr;
};

// What the callback worker works with. The worker thread holds a share of it: a callback may
// destroy its own Link, and the worker must still find its ring and flags when the callback
// returns.
struct CallbackRing {
    // Callback calls the worker may fall behind by; later ones are dropped.
    static constexpr uint32_t CAPACITY = 500;

    Tessmark::LocklessQueue_SPSC<asyncPacket> calls{CAPACITY};
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;          // a call was queued since the worker last looked
    std::atomic<bool> stop{false}; // the worker ends after the call it is running
    bool running = false;          // the worker thread has not left its loop yet
};

struct Link::impl {
    impl(Link& owner, const char* name);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    bool connected() const;
    // Where a packet goes: aErrConnection when the link does not run, aErrPacket for an address
    // that names no module (0 or odd).
    aErr checkTarget(uint8_t module) const;
    // Creates the packet, queues it on the link and frees it: aErrResource when it cannot be
    // made, else the queue's result.
    aErr put(uint8_t module, uint8_t length, const uint8_t* payload) const;

    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    // Creates the link-engine link the specifier names (a held handle, taken over from another
    // link, asks for that link again) and waits for it to run.
    aErr connectHelper();
    aErr linkCreateHelper();
    aErr storeSpecifier(const linkSpec& spec);
    // Gives up this link's use of the link-engine link, streams first.
    void releaseLink();

    // Installs the stream filter and starts the worker, or removes the filter, clears the
    // table and stops the worker. A failure leaves the filter removed.
    aErr installStreamFilter(bool enable);
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // A worker still in its loop (even one told to stop, from a callback) carries on; otherwise
    // a new one starts. aErrResource when no thread can be had.
    aErr startWorker();
    // The worker ends after the callback it is running, and the calls still queued are dropped.
    // Called from a callback, the worker ends once that callback returns: a thread cannot wait
    // for itself.
    void stopWorker();

    Link& owner;
    aLinkId handle = 0;
    aLogger* logger = nullptr;
    aLinkId loggerHandle = 0; // the link whose log the logger reads
    aNexusConfig config;
    std::string name;
    linkSpec* spec = nullptr;

    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streams;
    bool filterInstalled = false;
    const std::shared_ptr<CallbackRing> ring = std::make_shared<CallbackRing>();
    std::thread worker;
};

} // namespace Tessmark::Kestrelon

#endif
