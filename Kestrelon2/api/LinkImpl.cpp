// LinkImpl: turning a Link's specifier into a running link-engine link, finding devices for it, and running its stream filter and callback worker.
#include "Kestrelon2/api/LinkImpl.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/discover.h"

namespace Tessmark::Kestrelon {

std::mutex linkCreateHelperSerializer;

// How long a new link may take to start and find the packet boundaries.
static constexpr uint32_t kConnectWaitMS = 2000;
// The worker checks for a stop at least this often even when nobody wakes it.
static constexpr std::chrono::milliseconds kWorkerIdleWait{1000};

aErr waitForLink(aLinkId handle, uint32_t msTimeout)
{
    switch (aLink_GetStatus(handle)) {
    case kLinkStopped:
    case kLinkStarting:
    case kLinkSyncing:
        return aLink_AwaitStatus(handle, true, msTimeout) == kLinkRunning ? aErrNone : aErrConnection;
    case kLinkRunning:
        return aErrNone;
    case kLinkStopping:
        return aErrBusy;
    case kLinkNoStream:
    case kLinkIOError:
    case kLinkFault:
        return aErrConnection;
    }
    return aErrDuplicate;
}

Link::impl::impl(Link& owner, const char* name) : owner(owner)
{
    if (name != nullptr) {
        this->name.assign(name, strnlen(name, MAX_NAME));
    }
}

Link::impl::~impl()
{
    releaseLink();
    if (worker.joinable()) {
        // Destroyed by one of its own callbacks (any other caller has joined the worker): the
        // worker ends once that callback returns, on its own share of the ring.
        worker.detach();
    }
    aLinkSpec_Destroy(&spec);
    aLogger_Destroy(&logger);
}

bool Link::impl::connected() const
{
    return handle != 0 && aLink_GetStatus(handle) == kLinkRunning;
}

aErr Link::impl::checkTarget(uint8_t module) const
{
    if (!connected()) {
        return aErrConnection;
    }
    if (module == 0 || (module & 1) != 0) {
        return aErrPacket;
    }
    return aErrNone;
}

aErr Link::impl::put(uint8_t module, uint8_t length, const uint8_t* payload) const
{
    aPacket* packet = aPacket_CreateWithData(module, length, payload);
    if (packet == nullptr) {
        return aErrResource;
    }
    const aErr result = aLink_PutPacket(handle, packet);
    aPacket_Destroy(&packet);
    return result;
}

aErr Link::impl::storeSpecifier(const linkSpec& found)
{
    if (connected()) {
        return aErrBusy;
    }
    linkSpec* copy = aLinkSpec_Copy(found);
    if (copy == nullptr) {
        return aErrMemory;
    }
    aLinkSpec_Destroy(&spec);
    spec = copy;
    return aErrNone;
}

void Link::impl::releaseLink()
{
    // The packet logger reads this link's log: it stops before the link goes, woken from its wait.
    if (logger != nullptr && handle != 0 && loggerHandle == handle) {
        aLink_PacketDebug_Disable(handle);
        aLogger_Disable(logger);
    }
    if (filterInstalled && handle != 0) {
        aLink_InstallUserPacketFilter(handle, nullptr, this);
    }
    filterInstalled = false;
    {
        std::lock_guard<std::mutex> lock(streamLock);
        streams.clear();
    }
    stopWorker();
    if (handle != 0) {
        std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
        aLink_Destroy(&handle);
    }
}

// The first module found of the model the reference names (any model for 0) is copied over the
// reference and ends the search.
static bool sModelCallback(const linkSpec* found, bool* accepted, void* ref)
{
    auto* wanted = static_cast<linkSpec*>(ref);
    if (wanted->model != 0 && found->model != wanted->model) {
        return true;
    }
    std::memcpy(wanted, found, sizeof(linkSpec));
    *accepted = true;
    return false;
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model)
{
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
    } else {
        found = aLinkSpec_Create(type);
        if (found != nullptr) {
            found->model = model;
            if (aDiscovery_EnumerateModules(type, sModelCallback, found, config.networkInterface) == 0) {
                aLinkSpec_Destroy(&found);
            }
        }
    }
    if (found == nullptr) {
        return aErrNotFound;
    }
    const aErr stored = storeSpecifier(*found);
    aLinkSpec_Destroy(&found);
    if (stored != aErrNone) {
        return stored;
    }
    return owner.connect();
}

aErr Link::impl::connectHelper()
{
    const aErr created = spec != nullptr ? linkCreateHelper() : aErrConfiguration;
    if (created != aErrNone) {
        // A handle taken over from another link was never counted as this link's use.
        handle = 0;
        return created;
    }
    return waitForLink(handle, kConnectWaitMS);
}

aErr Link::impl::linkCreateHelper()
{
    std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
    aLinkId made = 0;
    switch (spec->type) {
    case kLinkTypeUSB:
        // A shared USB link is served by a link-sharing server that this link reaches as a
        // client; the server's port and interface go back into the configuration.
        made = config.enabled ? aLink_CreateServer(spec->serialNumber, &config.serverPort, &config.networkInterface,
                                                   config.localOnly)
                              : aLink_CreateUSB(spec->serialNumber);
        break;
    case kLinkTypeTCPIP:
        made = aLink_CreateTCPIP(spec->ipAddress, spec->ipPort & 0xFFFF);
        break;
    case kLinkTypeSerial: {
        // The specifier may come from anywhere: never read past its path field.
        char portName[sizeof(spec->portName) + 1] = {};
        std::memcpy(portName, spec->portName, sizeof(spec->portName));
        made = aLink_CreateSerial(spec->serialNumber, portName, spec->baudRate);
        break;
    }
    case kLinkTypeNexus:
        if (!config.enabled) {
            return aErrConfiguration;
        }
        // A held handle (taken over from another link) makes the engine hand out that link again.
        made = aLink_CreateClient(spec->ipAddress, spec->ipPort & 0xFFFF, handle);
        break;
    default:
        return aErrMode;
    }
    handle = made;
    return made != 0 ? aErrNone : aErrConnection;
}

aErr Link::impl::installStreamFilter(bool enable)
{
    if (handle == 0) {
        return aErrConnection;
    }
    // Only this Link's own filter: other Links sharing the link keep theirs.
    const aErr installed = aLink_InstallUserPacketFilter(handle, enable ? &Link::linkStreamFilter : nullptr, this);
    if (installed != aErrNone) {
        return installed;
    }
    filterInstalled = enable;
    if (!enable) {
        {
            std::lock_guard<std::mutex> lock(streamLock);
            streams.clear();
        }
        stopWorker();
        return aErrNone;
    }
    const aErr started = startWorker();
    if (started != aErrNone) {
        aLink_InstallUserPacketFilter(handle, nullptr, this);
        filterInstalled = false;
    }
    return started;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    if (!entry.callback) {
        return;
    }
    asyncPacket call{entry.callback, entry.reference, aPacket_Copy(packet)};
    if (call.packet == nullptr) {
        return;
    }
    if (!ring->calls.push(std::move(call))) {
        // The worker is a full ring behind: this call is dropped rather than the input held up.
        aPacket_Destroy(&call.packet);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(ring->lock);
        ring->pending = true;
    }
    ring->wake.notify_one();
}

// Drops the calls still in the ring; only the ring's one consumer may.
static void sDropCalls(CallbackRing& ring)
{
    asyncPacket call;
    while (ring.calls.pop(call)) {
        aPacket_Destroy(&call.packet);
    }
}

// The worker: runs the queued calls until told to stop. It touches nothing but its share of the
// ring once a callback has returned, so a callback may destroy the Link.
static void sRunCallbacks(std::shared_ptr<CallbackRing> ring)
{
    for (;;) {
        asyncPacket call;
        while (!ring->stop.load() && ring->calls.pop(call)) {
            call.callback(call.packet, call.reference);
            aPacket_Destroy(&call.packet);
        }
        std::unique_lock<std::mutex> lock(ring->lock);
        if (ring->stop.load()) {
            ring->running = false;
            break;
        }
        ring->wake.wait_for(lock, kWorkerIdleWait, [&ring] { return ring->pending || ring->stop.load(); });
        ring->pending = false;
    }
    // Their references may not outlive the subscriptions: they are dropped, not run later.
    sDropCalls(*ring);
}

aErr Link::impl::startWorker()
{
    {
        std::lock_guard<std::mutex> lock(ring->lock);
        if (ring->running) {
            ring->stop.store(false);
            return aErrNone;
        }
    }
    // A worker that left its loop is ending or has ended: wait for it, then start anew.
    if (worker.joinable()) {
        worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(ring->lock);
        ring->running = true;
        ring->stop.store(false);
        ring->pending = false;
    }
    try {
        worker = std::thread(sRunCallbacks, ring);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(ring->lock);
        ring->running = false;
        return aErrResource;
    }
    return aErrNone;
}

void Link::impl::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(ring->lock);
        ring->stop.store(true);
    }
    ring->wake.notify_one();
    // A callback stopping its own worker cannot wait for it: the worker ends once the callback
    // returns. Any other caller waits for the worker to end.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
        worker.join();
    }
    // Only the ring's consumer, or anyone once there is none, may drop what is queued: the
    // worker itself here, or nobody runs one now.
    sDropCalls(*ring);
}

} // namespace Tessmark::Kestrelon
