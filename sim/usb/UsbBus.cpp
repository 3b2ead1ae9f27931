// UsbBus: devices added to and removed from the umockdev testbed with their sysfs attributes, udev properties, node and ioctl handler.
#include "sim/usb/UsbBus.h"

#include "sim/common/Preload.h"

#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
#define KSIM_USB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KSIM_USB_TSAN 1
#endif
#endif

#ifdef KSIM_USB_TSAN
// umockdev, GLib and libudev are not built for the thread sanitizer: umockdev's worker thread gets
// its work through GLib's main context and locks, which the sanitizer cannot see, so the memory
// those libraries hand over (through malloc, memcpy, strlen...) would read as races. Only what
// they do themselves is left out; the bus's own code stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libudev.so.1\n";
}
#endif

namespace ksim {

namespace {

constexpr const char* PRELOAD_LIBRARY = "libumockdev-preload.so.0";
// Any version of it counts as loaded.
constexpr const char* PRELOAD_NAME = "libumockdev-preload.so";
// Set for the second run only, so a preload library that will not load cannot start a loop.
constexpr const char* REEXEC_MARK = "KESTRELON_USB_PRELOAD_REEXEC";
// The kernel's major number of usbfs device nodes.
constexpr int USB_DEVICE_MAJOR = 189;
// How long a departing module waits for the host to take its last answer before it leaves.
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
// The longest the bus's thread sleeps with nothing to do.
constexpr std::chrono::milliseconds IDLE_WAIT{1000};

std::string _format(const char* format, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

UsbBus::UsbBus() : testbed_(umockdev_testbed_new())
{
    if (testbed_ == nullptr) {
        throw std::runtime_error("umockdev cannot make a testbed");
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    directory_ = root;
    g_free(root);
    worker_ = std::thread([this] { work(); });
}

UsbBus::~UsbBus()
{
    {
        const std::lock_guard<std::mutex> lock(stepMutex_);
        stopping_ = true;
    }
    stepsChanged_.notify_all();
    worker_.join();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            detach(slot);
        }
    }
    // umockdev stops the testbed's worker thread without joining it; a device leaves its handler
    // only once no call of that thread is inside it (UsbDevice), so the devices may go after.
    g_object_unref(testbed_);
    slots_.clear();
}

void UsbBus::detach(Slot& slot)
{
    if (slot.attached) {
        umockdev_testbed_detach_ioctl(testbed_, slot.device->devnode().c_str(), nullptr);
        slot.attached = false;
    }
}

uint8_t UsbBus::freeNumber()
{
    for (int tries = FIRST_DEVICE; tries <= LAST_DEVICE; ++tries) {
        const uint8_t number = nextNumber_;
        nextNumber_ = nextNumber_ == LAST_DEVICE ? FIRST_DEVICE : static_cast<uint8_t>(nextNumber_ + 1);
        bool taken = false;
        for (Slot& slot : slots_) {
            if (slot.device->deviceNumber() != number) {
                continue;
            }
            if (!slot.sysfsPath.empty()) {
                taken = true;
                break;
            }
            // A number used again after the bus has gone round: the vanished device's handler makes
            // room, its object stays until the bus goes.
            detach(slot);
        }
        if (!taken) {
            return number;
        }
    }
    throw std::runtime_error("the USB bus is full");
}

UsbDevice& UsbBus::plug(VirtualModule& module, const UsbOptions& options)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelSteps(module);
    return plugLocked(module, options);
}

UsbDevice& UsbBus::plugRecoveryLoader(const std::array<uint32_t, 4>& fingerprint, const ModuleConfig& base)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    owned_.push_back(std::make_unique<VirtualModule>(ModuleConfig::recoveryLoader(fingerprint, base)));
    return plugLocked(*owned_.back(), owned_.back()->config().usbOptions);
}

UsbDevice& UsbBus::plugLocked(VirtualModule& module, const UsbOptions& options)
{
    const uint8_t number = freeNumber();
    const std::string bus = _format("%03u", BUS_NUMBER);
    const std::string address = _format("%03u", number);
    const std::string devnode = "/dev/bus/usb/" + bus + "/" + address;
    // umockdev removes a device's node directory with it when the device is removed.
    std::error_code made;
    std::filesystem::create_directories(directory_ + "/dev/bus/usb/" + bus, made);
    if (made) {
        throw std::runtime_error("cannot make the bus directory in " + directory_ + ": " + made.message());
    }
    Slot slot;
    slot.module = &module;
    slot.options = options;
    slot.device = std::make_unique<UsbDevice>(module, options, BUS_NUMBER, number, directory_ + devnode,
                                              [this, &module, options](const VirtualModule::Departure& departure) {
                                                  depart(module, options, departure);
                                              });
    const UsbDevice& device = *slot.device;
    const UsbDescriptors& descriptors = device.descriptors();
    const unsigned minor = (BUS_NUMBER - 1u) * 128u + number - 1u;
    const std::string vendor = _format("%04x", descriptors.vendorId());
    const std::string product = _format("%04x", descriptors.productId());
    const std::string port = std::to_string(BUS_NUMBER) + "-" + std::to_string(number);
    const std::string majorMinor = std::to_string(USB_DEVICE_MAJOR) + ":" + std::to_string(minor);
    const std::string serial = descriptors.serialText();
    const std::string busText = std::to_string(BUS_NUMBER);
    const std::string numberText = std::to_string(number);
    const std::string productProperty = _format("%x", descriptors.vendorId()) + "/" +
                                        _format("%x", descriptors.productId()) + "/100";
    const std::string majorText = std::to_string(USB_DEVICE_MAJOR);
    const std::string minorText = std::to_string(minor);
    const char* attributes[] = {"busnum", busText.c_str(), "devnum", numberText.c_str(), "dev", majorMinor.c_str(),
                                "speed", "480", "version", " 2.00", "bConfigurationValue", "1",
                                "bNumConfigurations", "1", "bNumInterfaces", " 1", "bMaxPacketSize0", "64",
                                "idVendor", vendor.c_str(), "idProduct", product.c_str(), "bcdDevice", "0100",
                                "manufacturer", "Kestrelon", "serial", serial.c_str(), "devpath",
                                numberText.c_str(), nullptr};
    const char* properties[] = {"DEVNAME", devnode.c_str(), "DEVTYPE", "usb_device", "BUSNUM", bus.c_str(),
                                "DEVNUM", address.c_str(), "MAJOR", majorText.c_str(), "MINOR", minorText.c_str(),
                                "PRODUCT", productProperty.c_str(), "ID_VENDOR_ID", vendor.c_str(),
                                "ID_MODEL_ID", product.c_str(), "ID_SERIAL_SHORT", serial.c_str(), nullptr};
    // The handler listens before the node appears: a program that enumerates the bus meanwhile
    // and opens the node at once must find someone to answer it.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), device.handler(), &error)) {
        const std::string reason = error != nullptr ? error->message : "unknown reason";
        if (error != nullptr) {
            g_error_free(error);
        }
        throw std::runtime_error("cannot serve " + devnode + ": " + reason);
    }
    slot.attached = true;
    gchar* sysfs = umockdev_testbed_add_devicev(testbed_, "usb", port.c_str(), nullptr, const_cast<gchar**>(attributes),
                                                const_cast<gchar**>(properties));
    slot.sysfsPath = sysfs;
    g_free(sysfs);
    Bytes bytes = descriptors.sysfs();
    umockdev_testbed_set_attribute_binary(testbed_, slot.sysfsPath.c_str(), "descriptors", bytes.data(),
                                          static_cast<gint>(bytes.size()));
    // Adding the device announced it before its descriptors and node were there; a listener that
    // came too early to read them takes it from this second announcement.
    umockdev_testbed_uevent(testbed_, slot.sysfsPath.c_str(), "add");
    slots_.push_back(std::move(slot));
    return *slots_.back().device;
}

void UsbBus::unplug(UsbDevice& device)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        if (slot.device.get() == &device) {
            cancelSteps(*slot.module);
        }
    }
    unplugLocked(device);
}

void UsbBus::unplugLocked(UsbDevice& device)
{
    for (Slot& slot : slots_) {
        if (slot.device.get() != &device || slot.sysfsPath.empty()) {
            continue;
        }
        device.unplug();
        umockdev_testbed_uevent(testbed_, slot.sysfsPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, slot.sysfsPath.c_str());
        slot.sysfsPath.clear();
        return;
    }
}

UsbDevice* UsbBus::find(uint32_t serialNumber) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        if (!slot.sysfsPath.empty() && slot.device->serialNumber() == serialNumber) {
            return slot.device.get();
        }
    }
    return nullptr;
}

UsbDevice* UsbBus::deviceOf(const VirtualModule& module) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& slot : slots_) {
        if (!slot.sysfsPath.empty() && slot.module == &module) {
            return slot.device.get();
        }
    }
    return nullptr;
}

void UsbBus::setListener(Listener listener)
{
    const std::lock_guard<std::mutex> lock(stepMutex_);
    listener_ = std::move(listener);
}

void UsbBus::cancelSteps(const VirtualModule& module)
{
    const std::lock_guard<std::mutex> lock(stepMutex_);
    ++generations_[&module];
}

// Called by the module's device, possibly under its lock: the steps are only queued here.
void UsbBus::depart(VirtualModule& module, const UsbOptions& options, const VirtualModule::Departure& departure)
{
    {
        const std::lock_guard<std::mutex> lock(stepMutex_);
        const uint64_t generation = ++generations_[&module];
        const auto now = std::chrono::steady_clock::now();
        steps_.push_back(Step{&module, options, false, now, generation});
        if (departure.away) {
            steps_.push_back(Step{&module, options, true, now + *departure.away, generation});
        }
    }
    stepsChanged_.notify_all();
}

void UsbBus::work()
{
    std::unique_lock<std::mutex> lock(stepMutex_);
    while (!stopping_) {
        const auto next = std::min_element(steps_.begin(), steps_.end(),
                                           [](const Step& a, const Step& b) { return a.due < b.due; });
        const auto now = std::chrono::steady_clock::now();
        if (next == steps_.end() || next->due > now) {
            stepsChanged_.wait_until(lock, next == steps_.end() ? now + IDLE_WAIT : std::min(next->due, now + IDLE_WAIT));
            continue;
        }
        const Step step = *next;
        steps_.erase(next);
        lock.unlock();
        carryOut(step);
        lock.lock();
    }
}

void UsbBus::carryOut(const Step& step)
{
    const auto current = [&] {
        const std::lock_guard<std::mutex> lock(stepMutex_);
        return generations_[step.module] == step.generation;
    };
    UsbDevice* device = nullptr;
    if (!step.plugBack) {
        device = deviceOf(*step.module);
        if (device == nullptr) {
            return;
        }
        // The answer to the request that took the module away reaches the host before it goes.
        device->awaitDrained(DRAIN_LIMIT);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!current()) {
            return;
        }
        unplugLocked(*device);
    } else {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!current()) {
            return;
        }
        try {
            device = &plugLocked(*step.module, step.options);
        } catch (const std::runtime_error&) {
            // A full bus: the module stays away, as a device that finds no port.
            return;
        }
    }
    Listener listener;
    {
        const std::lock_guard<std::mutex> lock(stepMutex_);
        listener = listener_;
    }
    if (listener) {
        listener(*device, step.plugBack);
    }
}

std::vector<std::pair<std::string, std::string>> UsbBus::environment() const
{
    return {{"UMOCKDEV_DIR", directory_}, {"LD_PRELOAD", preloadList()}};
}

std::string UsbBus::preloadList()
{
    return Preload::list(PRELOAD_LIBRARY, PRELOAD_NAME);
}

bool UsbBus::preloadLoaded()
{
    return Preload::loaded(PRELOAD_NAME);
}

void UsbBus::enterPreload(char** argv)
{
    Preload::enter(argv, PRELOAD_LIBRARY, PRELOAD_NAME, REEXEC_MARK, "umockdev's preload library");
}

} // namespace ksim
