// UsbBus: the virtual USB bus: a umockdev testbed in the calling process on which virtual modules appear as USB devices to the real libusb.
#ifndef SIM_USB_USBBUS_H
#define SIM_USB_USBBUS_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/module/ModuleConfig.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbDevice.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ksim {

// Programs see the bus through umockdev's preload library and the testbed directory
// (environment()); a test process puts itself under the preload first (tests/support/UsbTestBus.h).
// One bus per process at a time: the testbed sets the process's UMOCKDEV_DIR.
//
// Devices are bus 001, numbered from 002 upward; a device that comes back gets a new number, as
// after a real re-plug. A module whose loader takes it away (LOAD, REBOOT, a vanishing fault)
// leaves the bus once the host has its last answer and is plugged in again after the module's
// delay, by the bus's own thread. Device objects, unplugged ones included, live as long as the bus, so a
// host still holding a vanished device gets ENODEV rather than a dead socket. Close every libusb
// handle on the bus before the bus goes. Under the thread sanitizer this library supplies
// __tsan_default_suppressions (for umockdev, GLib and libudev); a program using the bus keeps
// that one rather than defining its own.
class UsbBus {
public:
    static constexpr uint8_t BUS_NUMBER = 1;
    // Device numbers 1 (the root hub's) and above 127 do not exist on a USB bus.
    static constexpr uint8_t FIRST_DEVICE = 2;
    static constexpr uint8_t LAST_DEVICE = 127;

    // std::runtime_error when umockdev cannot make the testbed.
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs the module in with the given descriptors; it answers on bulk OUT/IN until unplugged
    // and must outlive that (or the bus). std::runtime_error when the bus is full.
    UsbDevice& plug(VirtualModule& module, const UsbOptions& options = {});
    // The device leaves the bus (a udev "remove" event goes out first). The module is free after,
    // unless its loader brings it back: an unplug or plug by the caller cancels such a return.
    void unplug(UsbDevice& device);

    // The plugged device serving this module serial number, or null.
    UsbDevice* find(uint32_t serialNumber) const;
    // The plugged device serving this module, or null.
    UsbDevice* deviceOf(const VirtualModule& module) const;

    // A module running its recovery loader (ModuleConfig::recoveryLoader: serial number
    // DEADDEAD, these fingerprint words on system option 39) plugged in; the bus owns it. This is
    // what a chip's boot ROM starts when it jumps to the recovery loader it was given.
    UsbDevice& plugRecoveryLoader(const std::array<uint32_t, 4>& fingerprint, const ModuleConfig& base = ModuleConfig());

    // Called on the bus's thread when a module leaves with its loader (present false) and when
    // it comes back (present true, the new device); it must not plug or unplug.
    using Listener = std::function<void(const UsbDevice& device, bool present)>;
    void setListener(Listener listener);

    // The testbed directory (UMOCKDEV_DIR).
    const std::string& directory() const { return directory_; }
    // What a program must have in its environment to see the bus: UMOCKDEV_DIR and LD_PRELOAD.
    std::vector<std::pair<std::string, std::string>> environment() const;

    // The LD_PRELOAD value that puts a program of this build on the bus: the sanitizer runtime
    // this process runs with (it must come first), umockdev's preload library, then whatever
    // LD_PRELOAD held already.
    static std::string preloadList();
    // True when umockdev's preload library is loaded into this process.
    static bool preloadLoaded();
    // Returns at once when the preload library is loaded; otherwise runs the program again (same
    // arguments) with LD_PRELOAD set as preloadList() gives it, and does not return. Ends the
    // process with a message when even that does not load it. The process that holds the bus
    // needs the library too: umockdev sends udev events through it.
    static void enterPreload(char** argv);

private:
    struct Slot {
        std::unique_ptr<UsbDevice> device;
        VirtualModule* module = nullptr;
        UsbOptions options;
        std::string sysfsPath; // empty once unplugged
        bool attached = false;
    };
    // A step of a module's departure, carried out by the bus's thread when due, unless the
    // module's generation has moved on (its owner plugged or unplugged it meanwhile).
    struct Step {
        VirtualModule* module = nullptr;
        UsbOptions options;
        bool plugBack = false;
        std::chrono::steady_clock::time_point due;
        uint64_t generation = 0;
    };

    uint8_t freeNumber();
    void detach(Slot& slot);
    UsbDevice& plugLocked(VirtualModule& module, const UsbOptions& options);
    void unplugLocked(UsbDevice& device);
    void depart(VirtualModule& module, const UsbOptions& options, const VirtualModule::Departure& departure);
    void cancelSteps(const VirtualModule& module);
    void work();
    void carryOut(const Step& step);

    // Modules the bus owns: declared before the slots, so that they outlive their devices.
    std::vector<std::unique_ptr<VirtualModule>> owned_;
    UMockdevTestbed* testbed_;
    std::string directory_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    uint8_t nextNumber_ = FIRST_DEVICE;

    std::mutex stepMutex_;
    std::condition_variable stepsChanged_;
    std::vector<Step> steps_;
    std::map<const VirtualModule*, uint64_t> generations_;
    Listener listener_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace ksim

#endif
