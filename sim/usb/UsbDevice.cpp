// UsbDevice: the usbfs ioctls of one virtual device answered as the kernel answers them, on top of umockdev's ioctl emulation.
#include "sim/usb/UsbDevice.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// The handler class umockdev calls: a UMockdevIoctlBase whose instance knows its device.
struct KsimUsbHandler {
    // The base instance comes first, so a UMockdevIoctlBase pointer and a KsimUsbHandler pointer
    // share an address, which the reinterpret_casts below rely on.
    UMockdevIoctlBase parent;
    // Written only through _bind, under the dispatch lock; null before the device finishes
    // construction and after it begins destruction, when ioctls get ENODEV.
    ksim::UsbDevice* device;
};

struct KsimUsbHandlerClass {
    UMockdevIoctlBaseClass parent;
};

// umockdev calls the handlers on its testbed's worker thread, which it does not join when the
// testbed goes: news of a host closing the device (client_vanished) can still be on its way into
// a device while the bus destroys it. Calls into a device, and a device leaving its handler, go
// through this lock, so that once the device has left no call is inside it or can get there.
// umockdev calls the handlers of one testbed from its one thread, so the lock costs no
// concurrency.
std::mutex& _dispatch()
{
    // One lock for every device in the process, made on first use.
    static std::mutex dispatch;
    return dispatch;
}

// The device constructor binds as its last step and the destructor unbinds as its first, so a
// handler never reaches a device that is half built or being torn down.
void _bind(UMockdevIoctlBase* base, ksim::UsbDevice* device)
{
    const std::lock_guard<std::mutex> lock(_dispatch());
    reinterpret_cast<KsimUsbHandler*>(base)->device = device;
}

// Always returns TRUE so umockdev takes the ioctl as handled; with no device bound it completes
// with ENODEV.
gboolean _handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    const std::lock_guard<std::mutex> lock(_dispatch());
    ksim::UsbDevice* device = reinterpret_cast<KsimUsbHandler*>(base)->device;
    if (device == nullptr) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    device->handleIoctl(client);
    return TRUE;
}

// With no device bound the vanish is ignored: the per-client state went with the device.
void _clientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    const std::lock_guard<std::mutex> lock(_dispatch());
    if (ksim::UsbDevice* device = reinterpret_cast<KsimUsbHandler*>(base)->device) {
        device->clientVanished(client);
    }
}

// Points the base class's virtual slots at the two dispatch functions above.
void _classInit(gpointer klass, gpointer)
{
    auto* base = static_cast<UMockdevIoctlBaseClass*>(klass);
    base->handle_ioctl = _handleIoctl;
    base->client_vanished = _clientVanished;
}

// Registers the GType once per process through g_once_init_enter/leave; later calls return the
// stored id.
GType _handlerType()
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        const GType registered =
            g_type_register_static_simple(UMOCKDEV_TYPE_IOCTL_BASE, "KsimUsbHandler", sizeof(KsimUsbHandlerClass),
                                          _classInit, sizeof(KsimUsbHandler), nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return type;
}

// umockdev hands out resolved memory with a reference the caller owns.
struct DataRef {
    // Owns one reference to the resolved data; the destructor drops it unless release() handed it
    // on.
    explicit DataRef(UMockdevIoctlData* data) : data(data) {}
    ~DataRef()
    {
        if (data != nullptr) {
            g_object_unref(data);
        }
    }
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    // Hands the reference to the caller, such as an Urb that keeps the host memory until reaping,
    // and leaves this holder empty.
    UMockdevIoctlData* release()
    {
        UMockdevIoctlData* kept = data;
        data = nullptr;
        return kept;
    }
    UMockdevIoctlData* data;
};

// The argument must hold at least a pointer at the offset; otherwise, or when resolving fails,
// null comes back, which callers turn into EFAULT.
UMockdevIoctlData* _resolve(UMockdevIoctlData* data, size_t offset, size_t length)
{
    if (data == nullptr || offset + sizeof(void*) > static_cast<size_t>(data->data_len)) {
        return nullptr;
    }
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return resolved;
}

// A value of T the host's argument points to, copied out; false when it cannot be read.
template <typename T>
bool _read(UMockdevIoctlData* arg, T& value)
{
    DataRef data(_resolve(arg, 0, sizeof(T)));
    // A resolved block shorter than T counts as unreadable.
    if (data.data == nullptr || static_cast<size_t>(data.data->data_len) < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, data.data->data, sizeof(T));
    return true;
}

constexpr int _index(ksim::UsbDirection direction)
{
    // The slot used in halted_ and faults_: 0 for IN, 1 for OUT, the same split as the endpoint
    // address bit 0x80 elsewhere.
    return direction == ksim::UsbDirection::In ? 0 : 1;
}

// Standard request codes from the USB 2.0 standard; USB_SPEED_HIGH is the kernel's value for a
// high-speed device.
constexpr uint8_t REQUEST_GET_STATUS = 0;
constexpr uint8_t REQUEST_CLEAR_FEATURE = 1;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr uint8_t REQUEST_GET_CONFIGURATION = 8;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr uint8_t REQUEST_GET_INTERFACE = 10;
constexpr uint8_t REQUEST_SET_INTERFACE = 11;
constexpr int USB_SPEED_HIGH = 3;

} // namespace

namespace ksim {

UsbDevice::UsbDevice(VirtualModule& module, const UsbOptions& options, uint8_t busNumber, uint8_t deviceNumber,
                     std::string nodePath, std::function<void(const VirtualModule::Departure&)> departed)
    : busNumber_(busNumber), deviceNumber_(deviceNumber), nodePath_(std::move(nodePath)),
      serialNumber_(module.serialNumber()), descriptors_(module.config().model, serialNumber_, options),
      module_(&module)
{
    // The node is a FIFO rather than a device file: updateReadiness fills or empties it so that a
    // host polling it sees POLLOUT exactly when a URB is reapable.
    if (mkfifo(nodePath_.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot make the device node " + nodePath_ + ": " + std::strerror(errno));
    }
    // O_RDWR lets the open of a FIFO return without a reader on the other end; O_NONBLOCK lets
    // updateReadiness drain it until read fails.
    node_ = open(nodePath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // One page makes one slot: a single byte in the FIFO fills it and clears POLLOUT.
    if (node_ < 0 || fcntl(node_, F_SETPIPE_SZ, 4096) < 0) {
        // errno is taken before close and unlink can change it; the node is removed so a failed
        // construction leaves nothing behind.
        const std::string reason = std::strerror(errno);
        if (node_ >= 0) {
            close(node_);
        }
        unlink(nodePath_.c_str());
        throw std::runtime_error("cannot open the device node " + nodePath_ + ": " + reason);
    }
    handler_ = static_cast<UMockdevIoctlBase*>(g_object_new(_handlerType(), nullptr));
    // The sink takes only outboxMutex_, so it can run while this thread holds mutex_ (for example
    // inside module_->handle in feedModule); the beater drains the outbox under mutex_ after the
    // poke.
    sink_ = module.addSink([this](const Packet& packet) {
        {
            const std::lock_guard<std::mutex> lock(outboxMutex_);
            outbox_.push_back(packet.wire());
        }
        poke();
    });
    // departed_ is set before the bus hears of it; from then on feedModule and drainOutbox pass no
    // more bytes either way.
    departureListener_ = module.addDepartureListener([this, departed](const VirtualModule::Departure& departure) {
        departed_ = true;
        if (departed) {
            departed(departure);
        }
    });
    {
        // The first updateReadiness writes the FIFO byte, since nothing is reapable yet; the
        // beater starts under mutex_, so its first pass sees a fully set-up device.
        const std::lock_guard<std::mutex> lock(mutex_);
        updateReadiness();
        beater_ = std::thread([this] { beat(); });
    }
    // Binding last means umockdev can route ioctls here only once every member and the beater
    // exist.
    _bind(handler_, this);
}

UsbDevice::~UsbDevice()
{
    // After this unbind no handler call is inside the device or can enter it, so the teardown
    // below needs no guard against umockdev's thread.
    _bind(handler_, nullptr);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // beat checks stopping_ on every pass; the poke after the lock wakes it from its wait so
        // the join returns.
        stopping_ = true;
        if (module_ != nullptr) {
            module_->removeSink(sink_);
            module_->removeDepartureListener(departureListener_);
        }
    }
    poke();
    beater_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    // Every client's URB and parked-reap references are released without completing them, since no
    // client remains to receive an answer.
    for (auto& [client, state] : clients_) {
        for (Urb& urb : state.pending) {
            drop(urb);
        }
        for (Urb& urb : state.done) {
            drop(urb);
        }
        if (state.parkedReap != nullptr) {
            g_object_unref(state.parkedReap);
        }
    }
    g_object_unref(handler_);
    close(node_);
    // When the device was unplugged first, unplug() has already removed the node.
    if (plugged_) {
        unlink(nodePath_.c_str());
    }
}

std::string UsbDevice::devnode() const
{
    return "/dev/bus/usb/" + busAddress();
}

std::string UsbDevice::busAddress() const
{
    char text[8];
    // Zero-padded bus and device numbers, for example "001/002"; with uint8_t numbers each part
    // has at most three digits, so eight bytes fit the text and its terminator.
    std::snprintf(text, sizeof text, "%03u/%03u", busNumber_, deviceNumber_);
    return text;
}

bool UsbDevice::plugged() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

bool UsbDevice::claimed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return claimer_ != nullptr;
}

std::vector<size_t> UsbDevice::outTransfers() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock; it holds at most OUT_RECORD_LIMIT lengths, the newest last.
    return std::vector<size_t>(outTransfers_.begin(), outTransfers_.end());
}

void UsbDevice::injectFault(UsbDirection direction, UsbFault fault, unsigned count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier fault for that direction; the next count transfers in that direction
    // get it, and later ones run normally.
    faults_[_index(direction)] = Fault{fault, count};
}

void UsbDevice::failClaims(unsigned count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The next count explicit claims fail with EBUSY; the implicit claim made by a bulk submit
    // does not use them up.
    busyClaims_ = count;
}

void UsbDevice::inject(const Bytes& bytes)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Takes the same path as the module's answers, so the bytes are dropped when nobody holds the
    // interface or the queue would overflow.
    toHost(bytes, "inject");
}

void UsbDevice::unplug()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        return;
    }
    // The device leaves the module first so no packets or departure calls arrive, then drops the
    // claim, the unsent bytes and the node.
    plugged_ = false;
    module_->removeSink(sink_);
    module_->removeDepartureListener(departureListener_);
    module_ = nullptr;
    claimer_ = nullptr;
    toHost_.clear();
    unlink(nodePath_.c_str());
    // What the host had in flight ends as it does when a device is pulled: ESHUTDOWN from the
    // host controller, reapable afterwards.
    for (auto& [client, state] : clients_) {
        // finish hands the first of these ESHUTDOWN URBs to a parked reap, if one waits; a reap
        // still parked after the loop had nothing to collect and ends with ENODEV.
        while (!state.pending.empty()) {
            Urb urb = std::move(state.pending.front());
            state.pending.pop_front();
            urb.status = -ESHUTDOWN;
            urb.data.clear();
            finish(state, std::move(urb));
        }
        if (state.parkedReap != nullptr) {
            umockdev_ioctl_client_complete(state.parkedReap, -1, ENODEV);
            g_object_unref(state.parkedReap);
            state.parkedReap = nullptr;
        }
    }
    // claimer_ is now null, which satisfies awaitDrained's waiters; the poke lets the beater see
    // that heartbeats must stop.
    updateReadiness();
    drained_.notify_all();
    poke();
}

bool UsbDevice::awaitDrained(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True once every queued byte went into IN URBs, or once nobody holds the interface and
    // nothing is left to deliver; false when the limit passes first.
    return drained_.wait_for(lock, limit, [this] { return toHost_.empty() || claimer_ == nullptr; });
}

void UsbDevice::handleIoctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::lock_guard<std::mutex> lock(mutex_);
    // A client's state is created on its first ioctl and erased in clientVanished.
    Client& state = clients_[client];
    const Result result = dispatch(client, state, request, arg);
    // A parked reap stays open; finish or unplug completes it later.
    if (!result.parked) {
        umockdev_ioctl_client_complete(client, result.value, result.error);
    }
}

void UsbDevice::clientVanished(UMockdevIoctlClient* client)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clients_.find(client);
    if (found != clients_.end()) {
        // These URBs are released without completion, since the client that would reap them has
        // gone.
        for (Urb& urb : found->second.pending) {
            drop(urb);
        }
        for (Urb& urb : found->second.done) {
            drop(urb);
        }
        if (found->second.parkedReap != nullptr) {
            g_object_unref(found->second.parkedReap);
        }
        clients_.erase(found);
    }
    // Closing the device file releases its interface, as the kernel does.
    if (claimer_ == client) {
        claimer_ = nullptr;
        toHost_.clear();
        drained_.notify_all();
    }
    // The departed client's finished URBs no longer count, which can turn readiness off.
    updateReadiness();
}

UsbDevice::Result UsbDevice::dispatch(UMockdevIoctlClient* client, Client& state, unsigned long request,
                                      UMockdevIoctlData* arg)
{
    // Reaping goes on after a disconnect, so the host collects what ended with it.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        // Reaps are checked before the plugged test, matching USBDEVFS_CAP_REAP_AFTER_DISCONNECT
        // in capabilities().
        return reap(client, state, arg, request == USBDEVFS_REAPURB);
    }
    if (!plugged_) {
        // Every other request after an unplug fails with ENODEV.
        return {-1, ENODEV};
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        return capabilities(arg);
    case USBDEVFS_CONNECTINFO:
        return connectInfo(arg);
    case USBDEVFS_GET_SPEED:
        return {USB_SPEED_HIGH, 0};
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        return claimOrRelease(client, request, arg);
    case USBDEVFS_GETDRIVER:
        // No kernel driver is bound to a virtual device.
        return {-1, ENODATA};
    case USBDEVFS_IOCTL:
        return driverIoctl(arg);
    case USBDEVFS_SETCONFIGURATION:
        return setConfiguration(arg);
    case USBDEVFS_SETINTERFACE:
        return setInterface(arg);
    case USBDEVFS_CLEAR_HALT:
        return clearHalt(arg);
    case USBDEVFS_RESETEP:
    case USBDEVFS_DROP_PRIVILEGES:
        // Both requests are accepted without changing anything.
        return {0, 0};
    case USBDEVFS_RESET:
        // A reset clears both halts but keeps the claim, the queues and the pending URBs.
        halted_[0] = halted_[1] = false;
        return {0, 0};
    case USBDEVFS_SUBMITURB:
        return submit(client, state, arg);
    case USBDEVFS_DISCARDURB:
        return discard(state, arg);
    case USBDEVFS_CONTROL:
        return control(arg);
    default:
        return {-1, ENOTTY};
    }
}

UsbDevice::Result UsbDevice::capabilities(UMockdevIoctlData* arg)
{
    DataRef caps(_resolve(arg, 0, sizeof(uint32_t)));
    if (caps.data == nullptr) {
        return {-1, EFAULT};
    }
    // REAP_AFTER_DISCONNECT matches dispatch letting reaps through after an unplug, so the host
    // collects the ESHUTDOWN URBs.
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps.data->data, &value, sizeof value);
    return {0, 0};
}

UsbDevice::Result UsbDevice::connectInfo(UMockdevIoctlData* arg)
{
    DataRef info(_resolve(arg, 0, sizeof(usbdevfs_connectinfo)));
    if (info.data == nullptr) {
        return {-1, EFAULT};
    }
    // The device number, and slow 0: the device is not low speed.
    const usbdevfs_connectinfo value{deviceNumber_, 0};
    std::memcpy(info.data->data, &value, sizeof value);
    return {0, 0};
}

// CLAIMINTERFACE and RELEASEINTERFACE name the interface; DISCONNECT_CLAIM claims it.
UsbDevice::Result UsbDevice::claimOrRelease(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg)
{
    if (request == USBDEVFS_DISCONNECT_CLAIM) {
        usbdevfs_disconnect_claim value{};
        if (!_read(arg, value)) {
            return {-1, EFAULT};
        }
        return claim(client, value.interface, true);
    }
    unsigned interfaceNumber = 0;
    if (!_read(arg, interfaceNumber)) {
        return {-1, EFAULT};
    }
    return request == USBDEVFS_CLAIMINTERFACE ? claim(client, interfaceNumber, true) : release(client, interfaceNumber);
}

// A kernel driver's ioctl through usbfs: there is no driver to disconnect, and connecting none
// succeeds.
UsbDevice::Result UsbDevice::driverIoctl(UMockdevIoctlData* arg)
{
    usbdevfs_ioctl value{};
    if (!_read(arg, value)) {
        return {-1, EFAULT};
    }
    // Only the one vendor interface exists; any other interface number is EINVAL.
    if (static_cast<unsigned>(value.ifno) != UsbDescriptors::INTERFACE_NUMBER) {
        return {-1, EINVAL};
    }
    // With no driver bound, a disconnect gets ENODATA.
    if (value.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        return {-1, ENODATA};
    }
    if (value.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        return {0, 0};
    }
    return {-1, ENOTTY};
}

UsbDevice::Result UsbDevice::setConfiguration(UMockdevIoctlData* arg)
{
    int value = 0;
    if (!_read(arg, value)) {
        return {-1, EFAULT};
    }
    // Only the single configuration is accepted, and selecting it changes nothing.
    if (value != UsbDescriptors::CONFIGURATION_VALUE) {
        return {-1, EINVAL};
    }
    return {0, 0};
}

UsbDevice::Result UsbDevice::setInterface(UMockdevIoctlData* arg)
{
    usbdevfs_setinterface value{};
    if (!_read(arg, value)) {
        return {-1, EFAULT};
    }
    // Only interface 0 with alternate setting 0 exists; selecting it clears both halts.
    if (value.interface != UsbDescriptors::INTERFACE_NUMBER || value.altsetting != 0) {
        return {-1, EINVAL};
    }
    halted_[0] = halted_[1] = false;
    return {0, 0};
}

UsbDevice::Result UsbDevice::submit(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg)
{
    DataRef urbData(_resolve(arg, 0, sizeof(usbdevfs_urb)));
    if (urbData.data == nullptr || static_cast<size_t>(urbData.data->data_len) < sizeof(usbdevfs_urb)) {
        return {-1, EFAULT};
    }
    usbdevfs_urb header{};
    std::memcpy(&header, urbData.data->data, sizeof header);
    // A negative length, or a nonzero length with no buffer, is EINVAL before any host memory is
    // touched.
    if (header.buffer_length < 0 || (header.buffer_length > 0 && header.buffer == nullptr)) {
        return {-1, EINVAL};
    }
    if (header.buffer_length > URB_BUFFER_LIMIT) {
        return {-1, ENOMEM};
    }
    Urb urb;
    // client_addr is the URB's address in the host process: DISCARDURB names a URB by it.
    urb.address = urbData.data->client_addr;
    urb.endpoint = header.endpoint;
    urb.length = header.buffer_length;
    if (header.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control URB goes to endpoint 0 and carries its 8-byte setup packet at the start of the
        // buffer.
        if (header.endpoint != 0 || header.buffer_length < 8) {
            return {-1, header.endpoint != 0 ? ENOENT : EINVAL};
        }
    } else if (header.type == USBDEVFS_URB_TYPE_BULK) {
        if (!descriptors_.hasEndpoint(header.endpoint)) {
            return {-1, ENOENT};
        }
    } else {
        // Isochronous and interrupt transfers do not fit bulk endpoints.
        return {-1, descriptors_.hasEndpoint(header.endpoint) ? EINVAL : ENOENT};
    }
    if (header.buffer_length > 0) {
        // The host memory the URB's buffer points at; the Urb keeps its reference until reaping,
        // so reapInto can write IN data back into it.
        DataRef buffer(_resolve(urbData.data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(header.buffer_length)));
        if (buffer.data == nullptr) {
            return {-1, EFAULT};
        }
        urb.buffer = buffer.release();
    }
    // From here the Urb owns both references; every exit below must drop it or finish it.
    urb.urb = urbData.release();

    if (header.type == USBDEVFS_URB_TYPE_CONTROL) {
        const uint8_t* setup = urb.buffer->data;
        // wLength from setup bytes 6 and 7, low byte first; a 26-byte buffer leaves 18 bytes after
        // the setup, so any wLength above 18 is EINVAL.
        const int wanted = setup[6] | setup[7] << 8;
        if (wanted > urb.length - 8) {
            drop(urb);
            return {-1, EINVAL};
        }
        urb.control = true;
        urb.in = (setup[0] & 0x80) != 0;
        Bytes reply;
        // Control URBs complete at once: known requests succeed, unknown ones stall with EPIPE,
        // and an OUT request leaves no data to copy back.
        if (answerControl(setup, reply)) {
            // The reply is cut to wLength: asking for the configuration with wLength 9 returns
            // only its first 9 bytes, which hold wTotalLength.
            reply.resize(std::min<size_t>(reply.size(), static_cast<size_t>(wanted)));
            urb.data = urb.in ? reply : Bytes{};
            urb.status = 0;
        } else {
            urb.status = -EPIPE;
        }
        finish(state, std::move(urb));
        return {0, 0};
    }
    return submitBulk(client, state, std::move(urb));
}

UsbDevice::Result UsbDevice::submitBulk(UMockdevIoctlClient* client, Client& state, Urb urb)
{
    // Like the kernel, a transfer on an interface nobody claimed claims it.
    if (claimer_ != client) {
        // The implicit claim is not counted against failClaims; when it fails, the URB is released
        // and the claim's error returned.
        const Result claimed = claim(client, UsbDescriptors::INTERFACE_NUMBER, false);
        if (claimed.value != 0) {
            drop(urb);
            return claimed;
        }
    }
    urb.in = (urb.endpoint & 0x80) != 0;
    const int direction = urb.in ? 0 : 1;
    Fault& fault = faults_[direction];
    // A halted endpoint fails every transfer with EPIPE until the halt is cleared, and an injected
    // fault is not used up meanwhile.
    if (halted_[direction]) {
        urb.status = -EPIPE;
    } else if (fault.remaining > 0) {
        // Each fault consumes one transfer. Stall also halts the endpoint, so later transfers fail
        // too; IoError fails only this one. Timeout leaves the URB pending and marked stuck, so
        // serveIn never fills it and only a discard or unplug ends it.
        --fault.remaining;
        switch (fault.kind) {
        case UsbFault::Stall:
            halted_[direction] = true;
            urb.status = -EPIPE;
            break;
        case UsbFault::IoError:
            urb.status = -EPROTO;
            break;
        case UsbFault::Timeout:
            urb.stuck = true;
            state.pending.push_back(std::move(urb));
            return {0, 0};
        }
    } else if (urb.in) {
        // An IN URB waits in pending; serveIn fills it at once when bytes are already queued for
        // the host.
        state.pending.push_back(std::move(urb));
        serveIn();
        return {0, 0};
    } else {
        if (urb.buffer != nullptr) {
            // The module gets the OUT data only while the device has a module; the length is
            // recorded either way, and reapInto reports the full length as sent.
            feedModule(Bytes(urb.buffer->data, urb.buffer->data + urb.length));
        }
        // A bounded record: at OUT_RECORD_LIMIT entries the oldest is dropped before the new
        // length goes in.
        if (outTransfers_.size() == OUT_RECORD_LIMIT) {
            outTransfers_.pop_front();
        }
        outTransfers_.push_back(static_cast<size_t>(urb.length));
        urb.status = 0;
    }
    urb.data.clear();
    finish(state, std::move(urb));
    return {0, 0};
}

bool UsbDevice::answerControl(const uint8_t* setup, Bytes& reply)
{
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    // bmRequestType selects the case by direction, type and recipient; wValue and wIndex are read
    // from the setup bytes low byte first.
    switch (type) {
    case 0x80: // device to host, standard, device
        if (request == REQUEST_GET_DESCRIPTOR) {
            // wValue carries the descriptor type in its high byte and the index in its low byte:
            // 0x0100 is the device descriptor, 0x0303 string 3, the serial number.
            const uint8_t kind = static_cast<uint8_t>(value >> 8);
            const uint8_t number = static_cast<uint8_t>(value & 0xFF);
            if (kind == 1 && number == 0) {
                reply = descriptors_.device();
                return true;
            }
            if (kind == 2 && number == 0) {
                reply = descriptors_.configuration();
                return true;
            }
            if (kind == 3) {
                if (std::optional<Bytes> text = descriptors_.string(number)) {
                    reply = std::move(*text);
                    return true;
                }
            }
            return false;
        }
        if (request == REQUEST_GET_STATUS) {
            // Two zero status bytes: not self-powered and no remote wakeup.
            reply = {0, 0};
            return true;
        }
        if (request == REQUEST_GET_CONFIGURATION) {
            reply = {UsbDescriptors::CONFIGURATION_VALUE};
            return true;
        }
        return false;
    case 0x00: // host to device, standard, device
        return request == REQUEST_SET_CONFIGURATION && value == UsbDescriptors::CONFIGURATION_VALUE;
    case 0x81: // device to host, standard, interface
        if (index != UsbDescriptors::INTERFACE_NUMBER) {
            return false;
        }
        if (request == REQUEST_GET_STATUS) {
            reply = {0, 0};
            return true;
        }
        if (request == REQUEST_GET_INTERFACE) {
            reply = {0};
            return true;
        }
        return false;
    case 0x01: // host to device, standard, interface
        return request == REQUEST_SET_INTERFACE && index == UsbDescriptors::INTERFACE_NUMBER && value == 0;
    case 0x82: // device to host, standard, endpoint: halt status
        if (request == REQUEST_GET_STATUS && descriptors_.hasEndpoint(static_cast<uint8_t>(index))) {
            // The endpoint address is in wIndex: bit 0x80 selects the IN slot, and bit 0 of the
            // first reply byte is the halt.
            reply = {static_cast<uint8_t>(halted_[(index & 0x80) != 0 ? 0 : 1] ? 1 : 0), 0};
            return true;
        }
        return false;
    case 0x02: // host to device, standard, endpoint: CLEAR_FEATURE(ENDPOINT_HALT)
        if (request == REQUEST_CLEAR_FEATURE && value == 0 && descriptors_.hasEndpoint(static_cast<uint8_t>(index))) {
            halted_[(index & 0x80) != 0 ? 0 : 1] = false;
            return true;
        }
        return false;
    default:
        // Class and vendor requests: the module defines none on endpoint 0.
        return false;
    }
}

UsbDevice::Result UsbDevice::control(UMockdevIoctlData* arg)
{
    DataRef transfer(_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer)));
    if (transfer.data == nullptr || static_cast<size_t>(transfer.data->data_len) < sizeof(usbdevfs_ctrltransfer)) {
        return {-1, EFAULT};
    }
    usbdevfs_ctrltransfer header{};
    std::memcpy(&header, transfer.data->data, sizeof header);
    // The ioctl's fields are rebuilt into a setup packet so answerControl serves synchronous
    // control transfers and control URBs alike.
    const uint8_t setup[8] = {header.bRequestType,
                              header.bRequest,
                              static_cast<uint8_t>(header.wValue & 0xFF),
                              static_cast<uint8_t>(header.wValue >> 8),
                              static_cast<uint8_t>(header.wIndex & 0xFF),
                              static_cast<uint8_t>(header.wIndex >> 8),
                              static_cast<uint8_t>(header.wLength & 0xFF),
                              static_cast<uint8_t>(header.wLength >> 8)};
    Bytes reply;
    if (!answerControl(setup, reply)) {
        return {-1, EPIPE};
    }
    // An OUT request, or an IN request with wLength 0, succeeds with 0 bytes and nothing is
    // copied.
    if ((header.bRequestType & 0x80) == 0 || header.wLength == 0) {
        return {0, 0};
    }
    reply.resize(std::min<size_t>(reply.size(), header.wLength));
    // The host's data buffer is resolved only now, at wLength bytes; the result is the number of
    // bytes copied.
    DataRef data(_resolve(transfer.data, offsetof(usbdevfs_ctrltransfer, data), header.wLength));
    if (data.data == nullptr) {
        return {-1, EFAULT};
    }
    std::copy(reply.begin(), reply.end(), data.data->data);
    return {static_cast<long>(reply.size()), 0};
}

UsbDevice::Result UsbDevice::claim(UMockdevIoctlClient* client, unsigned interfaceNumber, bool counted)
{
    if (interfaceNumber != UsbDescriptors::INTERFACE_NUMBER) {
        return {-1, ENOENT};
    }
    // Only explicit claims (counted true) use up failClaims; a repeat claim by the holder
    // succeeds, and any other client gets EBUSY.
    if (counted && busyClaims_ > 0) {
        --busyClaims_;
        return {-1, EBUSY};
    }
    if (claimer_ == client) {
        return {0, 0};
    }
    if (claimer_ != nullptr) {
        return {-1, EBUSY};
    }
    // A new host starts on a clean line, as a new TCP connection does.
    claimer_ = client;
    // The framer drops any partial packet, unsent bytes go, and beatMs_ 0 makes beatOnce restart
    // the heartbeat schedule; the poke wakes the beater to do it.
    framer_.reset();
    toHost_.clear();
    beatMs_ = 0;
    poke();
    return {0, 0};
}

UsbDevice::Result UsbDevice::release(UMockdevIoctlClient* client, unsigned interfaceNumber)
{
    // Releasing fails with EINVAL for a wrong interface or a client that does not hold the claim.
    if (interfaceNumber != UsbDescriptors::INTERFACE_NUMBER || claimer_ != client) {
        return {-1, EINVAL};
    }
    claimer_ = nullptr;
    // Unsent bytes are discarded, and awaitDrained's waiters wake because no one holds the
    // interface.
    toHost_.clear();
    drained_.notify_all();
    return {0, 0};
}

UsbDevice::Result UsbDevice::clearHalt(UMockdevIoctlData* arg)
{
    unsigned endpoint = 0;
    if (!_read(arg, endpoint)) {
        return {-1, EFAULT};
    }
    // An address above 0xFF or not one of the bulk endpoints is ENOENT; bit 0x80 selects which
    // halt is cleared.
    if (endpoint > 0xFF || !descriptors_.hasEndpoint(static_cast<uint8_t>(endpoint))) {
        return {-1, ENOENT};
    }
    halted_[(endpoint & 0x80) != 0 ? 0 : 1] = false;
    return {0, 0};
}

UsbDevice::Result UsbDevice::discard(Client& state, UMockdevIoctlData* arg)
{
    unsigned long address = 0;
    if (arg == nullptr || static_cast<size_t>(arg->data_len) < sizeof address) {
        return {-1, EFAULT};
    }
    // The argument holds the URB's address itself, which is compared with the client_addr stored
    // when it was submitted.
    std::memcpy(&address, arg->data, sizeof address);
    const auto found =
        std::find_if(state.pending.begin(), state.pending.end(), [&](const Urb& urb) { return urb.address == address; });
    if (found == state.pending.end()) {
        // Already finished (or never submitted): the host reaps it as it is.
        return {-1, EINVAL};
    }
    Urb urb = std::move(*found);
    state.pending.erase(found);
    // A discarded URB ends with ENOENT and no data, and the host reaps it like any other.
    urb.status = -ENOENT;
    urb.data.clear();
    finish(state, std::move(urb));
    return {0, 0};
}

UsbDevice::Result UsbDevice::reap(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg, bool wait)
{
    // With nothing finished: ENODEV after an unplug, EAGAIN for the non-blocking reap, EBUSY when
    // a reap is already parked, and otherwise the reap parks with a reference held.
    if (state.done.empty()) {
        if (!plugged_) {
            return {-1, ENODEV};
        }
        if (!wait) {
            return {-1, EAGAIN};
        }
        if (state.parkedReap != nullptr) {
            return {-1, EBUSY};
        }
        state.parkedReap = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        // parked true tells handleIoctl not to complete the call; finish or unplug completes it.
        return {0, 0, true};
    }
    // The argument points at a pointer-sized slot that receives the finished URB's address.
    DataRef slot(_resolve(arg, 0, sizeof(void*)));
    if (slot.data == nullptr) {
        return {-1, EFAULT};
    }
    reapInto(state, slot.data);
    // Taking the last finished URB can make the device no longer reapable.
    updateReadiness();
    return {0, 0};
}

void UsbDevice::reapInto(Client& state, UMockdevIoctlData* slot)
{
    Urb urb = std::move(state.done.front());
    state.done.pop_front();
    auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    // A control URB's buffer starts with the 8-byte setup packet, so the reply goes after it and
    // the room shrinks by 8.
    const size_t offset = urb.control ? 8 : 0;
    const size_t room = urb.buffer != nullptr ? static_cast<size_t>(urb.buffer->data_len) - offset : 0;
    const size_t count = std::min(urb.data.size(), room);
    if (count > 0) {
        std::copy(urb.data.begin(), urb.data.begin() + static_cast<long>(count), urb.buffer->data + offset);
    }
    int status = urb.status;
    int actual = static_cast<int>(count);
    // A successful OUT reports its whole length as sent; IN and control report the bytes copied.
    if (!urb.in && !urb.control && status == 0) {
        actual = urb.length;
    }
    // A short IN transfer flagged SHORT_NOT_OK fails with EREMOTEIO: 10 bytes into a 512-byte URB
    // gives -EREMOTEIO with actual_length 10.
    if (status == 0 && urb.in && !urb.control && (header->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 && actual < urb.length) {
        status = -EREMOTEIO;
    }
    header->status = status;
    header->actual_length = actual;
    // Status and length go into the host's URB first, then the host's own URB pointer goes into
    // the reap slot, after which the references are released.
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    drop(urb);
}

void UsbDevice::finish(Client& state, Urb urb)
{
    // Finished URBs are reaped in the order they finish; a parked reap takes the first one
    // straight away.
    state.done.push_back(std::move(urb));
    if (state.parkedReap != nullptr) {
        DataRef slot(_resolve(umockdev_ioctl_client_get_arg(state.parkedReap), 0, sizeof(void*)));
        if (slot.data != nullptr) {
            reapInto(state, slot.data);
            // The parked ioctl succeeds with the URB written into its slot; an unreadable slot
            // completes it with EFAULT instead.
            umockdev_ioctl_client_complete(state.parkedReap, 0, 0);
        } else {
            umockdev_ioctl_client_complete(state.parkedReap, -1, EFAULT);
        }
        g_object_unref(state.parkedReap);
        state.parkedReap = nullptr;
    }
    updateReadiness();
}

void UsbDevice::drop(Urb& urb)
{
    if (urb.buffer != nullptr) {
        g_object_unref(urb.buffer);
        urb.buffer = nullptr;
    }
    if (urb.urb != nullptr) {
        g_object_unref(urb.urb);
        urb.urb = nullptr;
    }
}

void UsbDevice::feedModule(const Bytes& bytes)
{
    if (module_ == nullptr) {
        return;
    }
    // Runs under mutex_; the framer takes one byte at a time and reports complete packets and the
    // bytes it threw away.
    for (auto at = bytes.begin(); at != bytes.end(); ++at) {
        // Gone with its loader: what the host sent after that request reaches nobody.
        if (departed_) {
            module_->log("drop", Bytes(at, bytes.end()));
            break;
        }
        const uint8_t byte = *at;
        const std::optional<Packet> packet = framer_.push(byte);
        const Bytes dropped = framer_.takeDropped();
        if (!dropped.empty()) {
            module_->log("drop", dropped);
        }
        if (!packet) {
            continue;
        }
        // Answers are queued in order, then unsolicited output from the module follows them.
        for (const Packet& answer : module_->handle(*packet)) {
            toHost(answer.wire(), "tx");
        }
        drainOutbox();
    }
    // An interval the host has just set starts at once.
    poke();
}

void UsbDevice::drainOutbox()
{
    // Only outboxMutex_ is held for the swap, so the sink never waits on mutex_; after a departure
    // the swapped-out bytes are discarded.
    std::vector<Bytes> sent;
    {
        const std::lock_guard<std::mutex> lock(outboxMutex_);
        sent.swap(outbox_);
    }
    if (departed_) {
        return;
    }
    for (const Bytes& bytes : sent) {
        toHost(bytes, "tx");
    }
}

void UsbDevice::poke()
{
    const std::lock_guard<std::mutex> lock(outboxMutex_);
    // A counter rather than a flag: beat compares it with the last value it saw, so a poke that
    // lands between two waits is not lost.
    ++pokes_;
    poked_.notify_all();
}

void UsbDevice::toHost(const Bytes& bytes, const char* direction)
{
    // Bytes are dropped whole when nobody holds the interface, the module is gone, or the queue
    // would pass IN_QUEUE_LIMIT; a partial packet never goes out.
    if (claimer_ == nullptr || module_ == nullptr || toHost_.size() + bytes.size() > IN_QUEUE_LIMIT) {
        return;
    }
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
    module_->log(direction, bytes);
    serveIn();
}

void UsbDevice::serveIn()
{
    // Only the claimer's pending IN URBs receive data, oldest first, skipping any stuck by a
    // Timeout fault.
    const auto found = clients_.find(claimer_);
    if (found == clients_.end()) {
        return;
    }
    Client& state = found->second;
    while (!toHost_.empty()) {
        const auto waiting = std::find_if(state.pending.begin(), state.pending.end(),
                                          [](const Urb& urb) { return urb.in && !urb.stuck; });
        if (waiting == state.pending.end()) {
            return;
        }
        Urb urb = std::move(*waiting);
        state.pending.erase(waiting);
        // Each URB takes up to its length: 100 queued bytes and 64-byte URBs give 64 to the first
        // and 36 to the second.
        const size_t count = std::min(toHost_.size(), static_cast<size_t>(urb.length));
        urb.data.assign(toHost_.begin(), toHost_.begin() + static_cast<long>(count));
        toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<long>(count));
        urb.status = 0;
        finish(state, std::move(urb));
    }
    // Waiters wake even when only part of the queue went out; their predicate decides.
    drained_.notify_all();
}

void UsbDevice::updateReadiness()
{
    const bool reapable =
        std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second.done.empty(); });
    // ready_ keeps the last state written, so only a change touches the FIFO.
    if (reapable == ready_) {
        return;
    }
    if (reapable) {
        uint8_t byte = 0;
        // Reapable: the FIFO is emptied so poll shows POLLOUT; otherwise one byte fills its single
        // slot and clears it.
        while (read(node_, &byte, 1) == 1) {
        }
    } else {
        const uint8_t byte = 0;
        [[maybe_unused]] const ssize_t written = write(node_, &byte, 1);
    }
    ready_ = reapable;
}

void UsbDevice::beat()
{
    // Each pass drains the outbox and may send a heartbeat under mutex_, then waits under
    // outboxMutex_ until the deadline or any poke since the last pass.
    uint64_t seen = 0;
    for (;;) {
        std::chrono::steady_clock::time_point until;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            drainOutbox();
            until = beatOnce();
        }
        std::unique_lock<std::mutex> lock(outboxMutex_);
        poked_.wait_until(lock, until, [&] { return pokes_ != seen; });
        seen = pokes_;
    }
}

std::chrono::steady_clock::time_point UsbDevice::beatOnce()
{
    // Heartbeats run only while a module is present, the interface is claimed and the module has
    // not departed; otherwise the interval is 0.
    const uint32_t interval = (module_ != nullptr && claimer_ != nullptr && !departed_) ? module_->heartbeatMs() : 0;
    const auto now = std::chrono::steady_clock::now();
    // A changed interval, including the 0 that claim sets, restarts the schedule, so the first
    // heartbeat comes one interval from now.
    if (interval != beatMs_) {
        beatMs_ = interval;
        nextBeat_ = now + std::chrono::milliseconds(interval);
    }
    if (interval != 0 && now >= nextBeat_) {
        toHost(module_->heartbeat().wire(), "tx");
        // With a 100 ms interval due at 1000 and the thread running at 1350, the next time becomes
        // 1100, which is already past, so it moves to 1450.
        nextBeat_ += std::chrono::milliseconds(interval);
        // A thread held up for longer than an interval sends one heartbeat, not a burst.
        if (nextBeat_ <= now) {
            nextBeat_ = now + std::chrono::milliseconds(interval);
        }
    }
    // The wait lasts until the next heartbeat, or IDLE_WAIT when that comes later or none is due.
    auto until = now + IDLE_WAIT;
    if (interval != 0 && nextBeat_ < until) {
        until = nextBeat_;
    }
    return until;
}

} // namespace ksim
