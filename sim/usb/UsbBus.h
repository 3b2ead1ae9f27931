// UsbBus: the virtual USB bus: a umockdev testbed in the calling process on which virtual modules appear as USB devices to the real libusb.
#ifndef SIM_USB_USBBUS_H
#define SIM_USB_USBBUS_H

#include <memory>
#include <mutex>
#include <string>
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
// after a real re-plug. Device objects, unplugged ones included, live as long as the bus, so a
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
    // The device leaves the bus (a udev "remove" event goes out first). The module is free after.
    void unplug(UsbDevice& device);

    // The plugged device serving this module serial number, or null.
    UsbDevice* find(uint32_t serialNumber) const;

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
        std::string sysfsPath; // empty once unplugged
        bool attached = false;
    };

    uint8_t freeNumber();
    void detach(Slot& slot);

    UMockdevTestbed* testbed_;
    std::string directory_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    uint8_t nextNumber_ = FIRST_DEVICE;
};

} // namespace ksim

#endif
