// UsbDevice: one virtual module as a device on the virtual USB bus: what usbfs answers to the host's ioctls on the device node, the bulk pipes to the module, heartbeats and injected faults.
#ifndef SIM_USB_USBDEVICE_H
#define SIM_USB_USBDEVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/module/ModuleFramer.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbDescriptors.h"

// umockdev's types, kept out of the header so users of the bus need no GLib.
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace ksim {

enum class UsbDirection { In, Out };
enum class UsbFault {
    Stall,   // the transfer ends with EPIPE and the endpoint stays halted until CLEAR_HALT
    Timeout, // the transfer never completes (the host's time-out discards it)
    IoError, // the transfer ends with EPROTO, as usbfs reports a bus error
};

// Every ioctl runs on umockdev's worker thread; heartbeats and what the module sends on its own
// go out from the device's own thread; faults, injections and unplugging on the caller's. One mutex covers all of the device's state,
// including the umockdev data it keeps between ioctls.
class UsbDevice {
public:
    // Bytes the module has sent that the host has not read yet; past this the module's output is
    // dropped (a host that never reads must not grow the simulator without bound).
    static constexpr size_t IN_QUEUE_LIMIT = 1 << 20;
    // The longest a heartbeat timer sleeps, so an interval set by the host is taken up promptly.
    static constexpr std::chrono::milliseconds IDLE_WAIT{1000};
    // The kernel's default bound on usbfs buffers.
    static constexpr int URB_BUFFER_LIMIT = 16 << 20;

    // Makes the device node (a FIFO whose fill level tells the host's poll() whether a finished
    // transfer awaits reaping) at `nodePath`. std::runtime_error when it cannot be made. When the
    // module's loader takes it away, the device stops taking the host's bytes and sending its
    // own (the answers of the request that did it still go) and `departed` is called, on the
    // thread that handled the request: it must not wait for the device or the bus.
    UsbDevice(VirtualModule& module, const UsbOptions& options, uint8_t busNumber, uint8_t deviceNumber,
              std::string nodePath, std::function<void(const VirtualModule::Departure&)> departed = {});
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    uint8_t busNumber() const { return busNumber_; }
    uint8_t deviceNumber() const { return deviceNumber_; }
    // "/dev/bus/usb/001/002" as the host names it, and "001/002".
    std::string devnode() const;
    std::string busAddress() const;
    const UsbDescriptors& descriptors() const { return descriptors_; }
    uint32_t serialNumber() const { return serialNumber_; }

    bool plugged() const;
    bool claimed() const;
    // Waits until the host has taken what the module sent (or nobody holds the interface), at
    // most `limit`; true when nothing is left waiting.
    bool awaitDrained(std::chrono::milliseconds limit);

    // Sizes of the bulk OUT transfers the module took, oldest first (the last OUT_RECORD_LIMIT):
    // how the host cut its writes into transfers.
    static constexpr size_t OUT_RECORD_LIMIT = 4096;
    std::vector<size_t> outTransfers() const;

    // The next `count` bulk transfers in `direction` fail with `fault` (replacing faults not yet
    // used in that direction); count 0 clears them.
    void injectFault(UsbDirection direction, UsbFault fault, unsigned count);
    // The next `count` CLAIMINTERFACE calls fail with EBUSY.
    void failClaims(unsigned count);
    // Raw bytes on bulk IN to the host holding the interface (logged "inject"); dropped when
    // none does.
    void inject(const Bytes& bytes);

    // The device leaves the bus: pending transfers end with ESHUTDOWN, every later ioctl but a
    // reap fails with ENODEV, the node is removed and the module is no longer touched. Open
    // handles stay served (with those errors) for as long as the device object lives.
    void unplug();

    // The umockdev handler that the bus attaches to the node.
    UMockdevIoctlBase* handler() const { return handler_; }

    // Called by the handler on umockdev's worker thread.
    void handleIoctl(UMockdevIoctlClient* client);
    void clientVanished(UMockdevIoctlClient* client);

private:
    struct Fault {
        UsbFault kind = UsbFault::Stall;
        unsigned remaining = 0;
    };
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // the host's struct usbdevfs_urb (our reference)
        UMockdevIoctlData* buffer = nullptr; // its data buffer (our reference)
        unsigned long address = 0;           // where the host keeps the struct: what DISCARDURB names
        uint8_t endpoint = 0;
        bool control = false;
        bool in = false;
        bool stuck = false; // a time-out fault: only a discard ends it
        int length = 0;
        int status = 0;
        Bytes data; // what the host reads at reap time
    };
    struct Client {
        std::deque<Urb> pending;
        std::deque<Urb> done;
        UMockdevIoctlClient* parkedReap = nullptr; // a blocking REAPURB waiting for a transfer to end
    };
    struct Result {
        long value = 0;
        int error = 0;
        bool parked = false;
    };

    Result dispatch(UMockdevIoctlClient* client, Client& state, unsigned long request, UMockdevIoctlData* arg);
    // The requests that answer from the device's state or change it, one each; a bad argument
    // gives -1 with EFAULT or EINVAL.
    Result capabilities(UMockdevIoctlData* arg);
    Result connectInfo(UMockdevIoctlData* arg);
    Result claimOrRelease(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg);
    Result driverIoctl(UMockdevIoctlData* arg);
    Result setConfiguration(UMockdevIoctlData* arg);
    Result setInterface(UMockdevIoctlData* arg);
    Result submit(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg);
    Result submitBulk(UMockdevIoctlClient* client, Client& state, Urb urb);
    Result reap(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg, bool wait);
    Result discard(Client& state, UMockdevIoctlData* arg);
    Result claim(UMockdevIoctlClient* client, unsigned interfaceNumber, bool counted);
    Result release(UMockdevIoctlClient* client, unsigned interfaceNumber);
    Result clearHalt(UMockdevIoctlData* arg);
    Result control(UMockdevIoctlData* arg);
    // A standard request on endpoint 0: the bytes to return, or a stall.
    bool answerControl(const uint8_t* setup, Bytes& reply);

    void finish(Client& state, Urb urb);
    void reapInto(Client& state, UMockdevIoctlData* slot);
    void drop(Urb& urb);
    void feedModule(const Bytes& bytes);
    // Sends what the module has sent on its own since the last call.
    void drainOutbox();
    // Makes the heartbeat thread look again (state changed, or the module sent something).
    void poke();
    void toHost(const Bytes& bytes, const char* direction);
    void serveIn();
    void updateReadiness();
    void beat();
    // Sends a heartbeat when one is due; returns when to look again.
    std::chrono::steady_clock::time_point beatOnce();

    const uint8_t busNumber_;
    const uint8_t deviceNumber_;
    const std::string nodePath_;
    const uint32_t serialNumber_;
    const UsbDescriptors descriptors_;
    UMockdevIoctlBase* handler_ = nullptr;
    int node_ = -1; // our end of the FIFO

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    VirtualModule* module_;
    std::atomic<bool> departed_{false};
    size_t departureListener_ = 0;
    bool plugged_ = true;
    bool stopping_ = false;
    bool ready_ = true; // the FIFO is empty, so the host's poll() reports POLLOUT
    std::map<UMockdevIoctlClient*, Client> clients_;
    UMockdevIoctlClient* claimer_ = nullptr;
    bool halted_[2] = {false, false};
    Fault faults_[2];
    unsigned busyClaims_ = 0;
    std::deque<size_t> outTransfers_;
    ModuleFramer framer_;
    std::deque<uint8_t> toHost_;
    uint32_t beatMs_ = 0;
    std::chrono::steady_clock::time_point nextBeat_;
    size_t sink_ = 0;

    // The module calls its sink from any thread, within handle() too (where mutex_ is held), so
    // what it sends waits here, under a lock of its own, for the device's thread or the ioctl
    // that caused it. The same lock carries the thread's wake-ups.
    std::mutex outboxMutex_;
    std::condition_variable poked_;
    uint64_t pokes_ = 0;
    std::vector<Bytes> outbox_;
    std::thread beater_;
};

} // namespace ksim

#endif
