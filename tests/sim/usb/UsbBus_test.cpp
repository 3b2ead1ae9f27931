// Tests of the virtual USB bus through the real libusb-1.0: enumeration and descriptors, the module's bulk pipes, heartbeats, unplug and re-plug, the module's own re-enumeration after LOAD and REBOOT, the recovery loader, and every injected fault.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/FlashImage.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Endpoint addresses in standard USB form: bit 7 set marks an IN endpoint, so 0x81 is IN endpoint
// 1 and 0x02 is OUT endpoint 2; the descriptor test expects exactly these two addresses.
constexpr uint8_t IN = 0x81;
constexpr uint8_t OUT = 0x02;
constexpr unsigned TIMEOUT_MS = 1000;
const Bytes SYNC = {0xAD, 0x00};
const Bytes SYNC_ANSWER = {0x02, 0x00};

// What one enumeration reports for a device; serial stays empty when the device cannot be opened
// or its serial string cannot be read.
struct Seen {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string serial;
    uint8_t address = 0;
};

// The "Family" descriptor case expects product ID 19 with default options, the same value as model
// here. The heartbeat defaults to 0, and the time-out test relies on no bytes arriving in 200 ms
// with that default.
ksim::ModuleConfig Config(uint32_t serial, uint32_t heartbeatMs = 0)
{
    ksim::ModuleConfig config;
    config.serialNumber = serial;
    config.model = 19;
    config.heartbeatMs = heartbeatMs;
    return config;
}

// A bus with libusb contexts and handles that are all closed before the bus goes.
class UsbBusTest : public testing::Test {
protected:
    // Handles are closed before their contexts exit, because a handle belongs to the context that
    // opened it. TearDown runs before the fixture's members are destroyed, so all libusb state is
    // gone before the bus is.
    void TearDown() override
    {
        for (libusb_device_handle* handle : handles_) {
            libusb_close(handle);
        }
        for (libusb_context* context : contexts_) {
            libusb_exit(context);
        }
    }

    // Each module sits behind its own unique_ptr, so the returned reference stays valid when
    // modules_ grows and reallocates.
    ksim::VirtualModule& Module(ksim::ModuleConfig config)
    {
        modules_.push_back(std::make_unique<ksim::VirtualModule>(std::move(config)));
        return *modules_.back();
    }

    // A fresh context enumerates the bus anew.
    libusb_context* Context()
    {
        libusb_context* context = nullptr;
        EXPECT_EQ(libusb_init(&context), 0);
        contexts_.push_back(context);
        return context;
    }

    // Each device is opened briefly, only to read its serial string, and closed again. A device
    // that cannot be opened is still listed, with an empty serial. Freeing the list with 1 drops
    // the references that libusb_get_device_list took.
    std::vector<Seen> Enumerate(libusb_context* context)
    {
        std::vector<Seen> seen;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(list[i], &descriptor);
            Seen device{descriptor.idVendor, descriptor.idProduct, "", libusb_get_device_address(list[i])};
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) == 0) {
                unsigned char text[256] = {};
                // A negative result is a libusb error and a zero result is an empty string; in
                // both cases the serial stays empty.
                const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
                if (length > 0) {
                    device.serial.assign(reinterpret_cast<char*>(text), static_cast<size_t>(length));
                }
                libusb_close(handle);
            }
            seen.push_back(device);
        }
        libusb_free_device_list(list, 1);
        return seen;
    }

    // Opens the device with this serial string and claims its interface; null when it cannot.
    libusb_device_handle* Open(libusb_context* context, const std::string& serial, bool claim = true)
    {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < count && found == nullptr; ++i) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(list[i], &descriptor);
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) != 0) {
                continue;
            }
            unsigned char text[256] = {};
            const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
            if (length > 0 && serial == std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length))) {
                found = handle;
            } else {
                libusb_close(handle);
            }
        }
        libusb_free_device_list(list, 1);
        if (found != nullptr) {
            handles_.push_back(found);
            if (claim) {
                EXPECT_EQ(libusb_claim_interface(found, 0), 0);
            }
        }
        return found;
    }

    // libusb_bulk_transfer takes a non-const buffer, so the bytes are copied first. The return
    // value is either a negative libusb error or the count actually sent, so an empty transfer
    // that succeeds returns 0.
    static int Send(libusb_device_handle* handle, const Bytes& bytes, unsigned timeoutMs = TIMEOUT_MS)
    {
        Bytes copy = bytes;
        int sent = 0;
        const int result = libusb_bulk_transfer(handle, OUT, copy.data(), static_cast<int>(copy.size()), &sent, timeoutMs);
        return result != 0 ? result : sent;
    }

    // One bulk IN of up to 1024 bytes, as the library reads; the error code when it fails.
    static std::variant<Bytes, int> Receive(libusb_device_handle* handle, unsigned timeoutMs = TIMEOUT_MS)
    {
        Bytes bytes(1024);
        int got = 0;
        const int result = libusb_bulk_transfer(handle, IN, bytes.data(), static_cast<int>(bytes.size()), &got, timeoutMs);
        if (result != 0) {
            return result;
        }
        bytes.resize(static_cast<size_t>(got));
        return bytes;
    }

private:
    // Before the bus: the modules must outlive it.
    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;

protected:
    // Declared after modules_ and so destroyed before them, because members are destroyed in
    // reverse order.
    ksim::UsbBus bus;

private:
    // Raw pointers with no owner but TearDown, which closes and exits each one.
    std::vector<libusb_context*> contexts_;
    std::vector<libusb_device_handle*> handles_;
};

// One descriptor scenario: the options to plug with, then the values libusb should show.
// listedAsFamily is what is_kestrelon_device must return. triple is the interface class, subclass
// and protocol.
struct DescriptorCase {
    const char* label;
    ksim::UsbOptions options;
    uint16_t product;
    std::string serial;
    bool listedAsFamily;
    uint16_t maxPacket;
    bool hasIn;
    uint8_t triple[3];
};

// gtest prints a parameter through this in failure messages, so a failure shows the case's label
// instead of raw struct bytes.
void PrintTo(const DescriptorCase& c, std::ostream* out)
{
    *out << c.label;
}

class UsbBusDescriptors : public UsbBusTest, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(UsbBusDescriptors, ShowThroughLibusbAsConfigured)
{
    const DescriptorCase& c = GetParam();
    ksim::UsbDevice& device = bus.plug(Module(Config(0x5EED0001)), c.options);
    libusb_context* context = Context();
    const std::vector<Seen> seen = Enumerate(context);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].vendor, KESTRELON_USB_VENDOR_ID);
    EXPECT_EQ(seen[0].product, c.product);
    EXPECT_EQ(seen[0].serial, c.serial);
    // The USB address libusb reports is the bus's own device number for this device.
    EXPECT_EQ(seen[0].address, device.deviceNumber());

    libusb_device** list = nullptr;
    // The list is fetched a second time because Enumerate frees its own list, and config
    // descriptors need a live libusb_device.
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    EXPECT_EQ(is_kestrelon_device(list[0]), c.listedAsFamily);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
    EXPECT_EQ(interface.bInterfaceClass, c.triple[0]);
    EXPECT_EQ(interface.bInterfaceSubClass, c.triple[1]);
    EXPECT_EQ(interface.bInterfaceProtocol, c.triple[2]);
    std::vector<std::pair<uint8_t, uint16_t>> endpoints;
    for (int i = 0; i < interface.bNumEndpoints; ++i) {
        // The low two bits of bmAttributes hold the transfer type in the USB endpoint descriptor.
        EXPECT_EQ(interface.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        endpoints.emplace_back(interface.endpoint[i].bEndpointAddress, interface.endpoint[i].wMaxPacketSize);
    }
    // Endpoints must appear IN first, then OUT. Without the IN endpoint only OUT is expected, and
    // both share one max packet size.
    std::vector<std::pair<uint8_t, uint16_t>> expected;
    if (c.hasIn) {
        expected.emplace_back(IN, c.maxPacket);
    }
    expected.emplace_back(OUT, c.maxPacket);
    EXPECT_EQ(endpoints, expected);
    EXPECT_EQ(libusb_get_max_packet_size(list[0], OUT), c.maxPacket);
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
}

// A captureless lambda converts to this function pointer, so each case can change one default
// option inline.
ksim::UsbOptions Options(void (*change)(ksim::UsbOptions&))
{
    ksim::UsbOptions options;
    change(options);
    return options;
}

// Product8000 is expected not to count as family, while Product7FFF still does. Together they pin
// the check's boundary between 0x7FFF and 0x8000. The default serial text is the serial number as
// eight upper-case hex digits; serialText overrides it verbatim, whatever its length or case.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBusDescriptors,
    testing::Values(
        DescriptorCase{"Family", {}, 19, "5EED0001", true, 512, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"Product8000", Options([](ksim::UsbOptions& o) { o.productId = 0x8000; }), 0x8000, "5EED0001",
                       false, 512, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"Product7FFF", Options([](ksim::UsbOptions& o) { o.productId = 0x7FFF; }), 0x7FFF, "5EED0001",
                       true, 512, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"SevenCharacters", Options([](ksim::UsbOptions& o) { o.serialText = "5EED001"; }), 19,
                       "5EED001", true, 512, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"NineLowerCase", Options([](ksim::UsbOptions& o) { o.serialText = "5eed00011"; }), 19,
                       "5eed00011", true, 512, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"MaxPacket64", Options([](ksim::UsbOptions& o) { o.maxPacket = 64; }), 19, "5EED0001", true,
                       64, true, {0xFF, 0x88, 0x10}},
        DescriptorCase{"NoInEndpoint", Options([](ksim::UsbOptions& o) { o.inEndpoint = false; }), 19, "5EED0001",
                       true, 512, false, {0xFF, 0x88, 0x10}},
        DescriptorCase{"OtherInterface",
                       Options([](ksim::UsbOptions& o) { o.interfaceTriple = std::array<uint8_t, 3>{0xFF, 0x00, 0x00}; }),
                       19, "5EED0001", true, 512, true, {0xFF, 0x00, 0x00}}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return info.param.label; });

TEST_F(UsbBusTest, ClaimedInterfaceCarriesPacketsBothWays)
{
    ksim::UsbDevice& device = bus.plug(Module(Config(0x5EED0001)));
    libusb_device_handle* handle = Open(Context(), "5EED0001");
    ASSERT_NE(handle, nullptr);
    // Open claimed interface 0, and the device side reports that claim.
    EXPECT_TRUE(device.claimed());
    // An empty transfer carries nothing to the module and breaks nothing.
    EXPECT_EQ(Send(handle, {}), 0);
    EXPECT_EQ(Send(handle, SYNC), 2);
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(SYNC_ANSWER)));
    // Two requests in one transfer: the answers come in one read, whole and in order.
    EXPECT_EQ(Send(handle, {0xAD, 0x00, 0x02, 0x02, 0x49, 0xFF}), 6);
    // Both answers arrive in a single bulk IN, concatenated in request order, because the read
    // buffer holds up to 1024 bytes.
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0x02, 0x00, 0x02, 0x06, 0x49, 0xFF, 0, 0, 0, 1})));
    // Bytes injected at the device go to the host as they are, with no request before them.
    device.inject({0xFF, 0x00});
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0xFF, 0x00})));
}

TEST_F(UsbBusTest, ReadWithoutBytesTimesOutAndLosesNothing)
{
    bus.plug(Module(Config(0x5EED0001)));
    libusb_device_handle* handle = Open(Context(), "5EED0001");
    ASSERT_NE(handle, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(handle, 200), (std::variant<Bytes, int>(LIBUSB_ERROR_TIMEOUT)));
    // The bound is 190 ms rather than 200 ms, leaving room for timer granularity while still
    // proving the read waited out its time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // The timed-out read consumed nothing, so a sync sent afterwards gets exactly its own answer.
    EXPECT_EQ(Send(handle, SYNC), 2);
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(SYNC_ANSWER)));
}

TEST_F(UsbBusTest, HeartbeatsFlowOnlyWhileTheInterfaceIsClaimed)
{
    bus.plug(Module(Config(0x5EED0001, 50)));
    // Opened unclaimed so that heartbeats can start only from the explicit claim below.
    libusb_device_handle* handle = Open(Context(), "5EED0001", false);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0x02, 0x02, 0x00, 0x00})));
    ASSERT_EQ(libusb_release_interface(handle, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    // What was sent while released is gone: the next read starts with a fresh heartbeat.
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0x02, 0x02, 0x00, 0x00})));
}

TEST_F(UsbBusTest, SecondHandleCannotClaimAHeldInterface)
{
    bus.plug(Module(Config(0x5EED0001)));
    libusb_context* context = Context();
    // The first handle claims the interface. The second is opened in the same context but left
    // unclaimed, so its own claim is the one tested.
    ASSERT_NE(Open(context, "5EED0001"), nullptr);
    libusb_device_handle* second = Open(context, "5EED0001", false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
}

// Completion callback for the asynchronous read; it sets the bool that user_data points to.
void OnDone(libusb_transfer* transfer)
{
    *static_cast<bool*>(transfer->user_data) = true;
}

TEST_F(UsbBusTest, UnplugFailsPendingAndNewTransfersAndRePlugShowsANewDevice)
{
    ksim::UsbDevice& device = bus.plug(Module(Config(0x5EED0001)));
    libusb_context* context = Context();
    libusb_device_handle* handle = Open(context, "5EED0001");
    ASSERT_NE(handle, nullptr);

    // A read waiting with a long time-out when the device goes.
    Bytes buffer(1024);
    bool done = false;
    libusb_transfer* pending = libusb_alloc_transfer(0);
    // The 10-second time-out is far beyond the 3-second wait below, so a completion in time can
    // come only from the unplug.
    libusb_fill_bulk_transfer(pending, handle, IN, buffer.data(), static_cast<int>(buffer.size()), OnDone, &done, 10000);
    ASSERT_EQ(libusb_submit_transfer(pending), 0);
    const auto start = std::chrono::steady_clock::now();
    bus.unplug(device);
    // libusb runs completion callbacks only while events are handled, so events are pumped in 100
    // ms ticks until the callback fires or 3 seconds pass.
    while (!done && std::chrono::steady_clock::now() - start < 3s) {
        timeval tick{0, 100000};
        libusb_handle_events_timeout_completed(context, &tick, nullptr);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(pending->status, LIBUSB_TRANSFER_NO_DEVICE);
    libusb_free_transfer(pending);

    // The old handle stays open but fails every later call with NO_DEVICE, claims included. A
    // fresh context no longer lists the device.
    EXPECT_EQ(Send(handle, SYNC), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(LIBUSB_ERROR_NO_DEVICE)));
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(Enumerate(Context()).empty());

    // The module restarts as its recovery loader: same hardware, another serial number.
    ksim::ModuleConfig loader = Config(0xDEADDEAD);
    ksim::UsbDevice& back = bus.plug(Module(loader));
    // A re-plug gets a new device number even though the module's hardware is the same.
    EXPECT_NE(back.deviceNumber(), device.deviceNumber());
    const std::vector<Seen> seen = Enumerate(Context());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].serial, "DEADDEAD");
    EXPECT_EQ(seen[0].address, back.deviceNumber());
    // A new context is used because each context enumerates the bus anew, and the new device must
    // be found.
    libusb_device_handle* again = Open(Context(), "DEADDEAD");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Send(again, SYNC), 2);
    EXPECT_EQ(Receive(again), (std::variant<Bytes, int>(SYNC_ANSWER)));
}

// The bus's announcements, as its thread makes them.
class Announcements {
public:
    explicit Announcements(ksim::UsbBus& bus) : bus_(bus)
    {
        // The listener runs on the bus's thread. It records each device's serial number and
        // whether that device arrived (true) or left (false).
        bus.setListener([this](const ksim::UsbDevice& device, bool present) {
            // Told under the lock, so that a waiter never sees the last announcement while the
            // bus's thread is still in here.
            const std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(device.serialNumber(), present);
            changed_.notify_all();
        });
    }
    // The bus outlives this object, so the listener is cleared first; otherwise the bus could call
    // into a destroyed object.
    ~Announcements() { bus_.setListener({}); }

    // Waits until `count` announcements were made, at most `limit`; all of them so far.
    std::vector<std::pair<uint32_t, bool>> Await(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate returns on timeout as well, so callers must check the size or
        // contents of what comes back.
        changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    ksim::UsbBus& bus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<uint32_t, bool>> seen_;
};

TEST_F(UsbBusTest, AModuleLeavesWithItsLoaderAndEnumeratesAgainAfterItsDelay)
{
    ksim::ModuleConfig config = Config(0x5EED0001);
    config.loader.restartDelayMs = 400;
    config.loader.rebootDelayMs = 300;
    ksim::VirtualModule& module = Module(config);
    Announcements announcements(bus);
    // The plugged device's number is kept to show later that the return after LOAD is a new
    // device.
    const uint8_t first = bus.plug(module).deviceNumber();
    // An image that comes back as build 4321 is in the flash already.
    const Bytes record = ksim::FlashImage::identityRecord(4321, "2.16.3");
    // These packets go to module.handle directly, not over USB, so they are done before any host
    // handle exists. The record is sent in chunks of at most 26 bytes; for a 60-byte record the
    // chunks would be 26, 26 and 8 bytes. The last packet carries the record size as one byte, so
    // only its low 8 bits survive the cast.
    module.handle(ksim::Packet{2, {0x5F, 3, 0, 0, 0, 0, 0}});
    for (size_t at = 0; at < record.size(); at += 26) {
        Bytes data{0x5F, 1};
        data.insert(data.end(), record.begin() + static_cast<long>(at), record.begin() + static_cast<long>(std::min(record.size(), at + 26)));
        module.handle(ksim::Packet{2, data});
    }
    module.handle(ksim::Packet{2, {0x5F, 5, 0, static_cast<uint8_t>(record.size())}});

    libusb_device_handle* handle = Open(Context(), "5EED0001");
    ASSERT_NE(handle, nullptr);
    // LOAD, and a sync behind it in the same transfer that nobody is left to answer.
    EXPECT_EQ(Send(handle, {0x02, 0x02, 0x5F, 0x02, 0xAD, 0x00}), 6);
    const auto loaded = std::chrono::steady_clock::now();
    // Only the first four bytes of the transfer come back. The read after them fails with
    // NO_DEVICE, so the trailing sync was never answered.
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0x02, 0x02, 0x5F, 0x02})));
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(LIBUSB_ERROR_NO_DEVICE)));
    const auto seen = announcements.Await(2, 3s);
    // The loader's restart delay is 400 ms. 350 ms leaves slack for timing while still showing the
    // return waited.
    EXPECT_GE(std::chrono::steady_clock::now() - loaded, 350ms);
    // The device first leaves, then returns under the same serial number.
    ASSERT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{0x5EED0001, false}, {0x5EED0001, true}}));
    ksim::UsbDevice* back = bus.deviceOf(module);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->deviceNumber(), first);
    EXPECT_TRUE(module.inLoader());

    libusb_device_handle* loader = Open(Context(), "5EED0001");
    ASSERT_NE(loader, nullptr);
    // Two more announcements, a departure and a return after rebootDelayMs, complete the reboot;
    // after them the module is out of the loader.
    EXPECT_EQ(Send(loader, {0x02, 0x02, 0x5F, 0x06}), 4);
    ASSERT_EQ(announcements.Await(4, 3s).size(), 4u);
    libusb_device_handle* rebooted = Open(Context(), "5EED0001");
    ASSERT_NE(rebooted, nullptr);
    EXPECT_EQ(Send(rebooted, {0x02, 0x02, 0x49, 0xFF}), 4);
    // The last two bytes, 0x10 0xE1, are 4321 read big-endian: the build in the identity record
    // written into flash above.
    EXPECT_EQ(Receive(rebooted), (std::variant<Bytes, int>(Bytes{0x02, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x10, 0xE1})));
    EXPECT_FALSE(module.inLoader());
}

TEST_F(UsbBusTest, AnUnplugCancelsAReturnStillToCome)
{
    ksim::ModuleConfig config = Config(0x5EED0001);
    config.loader.rebootDelayMs = 300;
    ksim::VirtualModule& module = Module(config);
    bus.plug(module);
    // This request goes straight to the module, and the loop then polls every 10 ms, for up to 2
    // s, until the device has left the bus.
    module.handle(ksim::Packet{2, {0x5F, 6}});
    const auto start = std::chrono::steady_clock::now();
    while (bus.deviceOf(module) != nullptr && std::chrono::steady_clock::now() - start < 2s) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(bus.deviceOf(module), nullptr);
    // Plugging by hand and unplugging again must also cancel the return that was still scheduled
    // after REBOOT.
    ksim::UsbDevice& replugged = bus.plug(module);
    bus.unplug(replugged);
    // 600 ms is twice the 300 ms reboot delay, so a return still pending would have happened by
    // now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(bus.deviceOf(module), nullptr) << "the return after REBOOT was called off";
}

TEST_F(UsbBusTest, PlugsARecoveryLoaderForAFingerprint)
{
    // A recovery loader plugged for these four fingerprint words, with serial number DEADDEAD.
    ksim::UsbDevice& device = bus.plugRecoveryLoader({0x0A0B0C0D, 0x01020304, 0x11223344, 0xCAFEF00D});
    EXPECT_EQ(device.serialNumber(), 0xDEADDEADu);
    libusb_device_handle* handle = Open(Context(), "DEADDEAD");
    ASSERT_NE(handle, nullptr);
    // Two requests in one 12-byte transfer. Each answer is 9 bytes, and the answers may be split
    // across reads.
    EXPECT_EQ(Send(handle, {0x02, 0x04, 0x03, 0x67, 0x20, 0x00, 0x02, 0x04, 0x03, 0x67, 0x20, 0x03}), 12);
    Bytes answers;
    // Reads are gathered until both answers are in. A failed read stops the test through ASSERT
    // instead of looping.
    while (answers.size() < 18) {
        const std::variant<Bytes, int> got = Receive(handle);
        ASSERT_TRUE(std::holds_alternative<Bytes>(got));
        answers.insert(answers.end(), std::get<Bytes>(got).begin(), std::get<Bytes>(got).end());
    }
    // The request ending in 0x00 gets the fourth fingerprint word and the one ending in 0x03 gets
    // the first, each as four big-endian bytes.
    EXPECT_EQ(answers, (Bytes{0x02, 0x07, 0x03, 0x27, 0x00, 0xCA, 0xFE, 0xF0, 0x0D,
                              0x02, 0x07, 0x03, 0x27, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}));
    // It takes the firmware phase at once: no LOAD first.
    EXPECT_EQ(Send(handle, {0x02, 0x07, 0x5F, 0x03, 0x00, 0x00, 0x00, 0x40, 0x00}), 9);
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(Bytes{0x02, 0x05, 0x5F, 0x07, 0x00, 0x04, 0x00})));
}

// One injected fault: the pipe it hits, its kind, and the libusb error the host must see for it.
struct FaultCase {
    const char* label;
    ksim::UsbDirection direction;
    ksim::UsbFault fault;
    int error;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.label;
}

class UsbBusFaults : public UsbBusTest, public testing::WithParamInterface<FaultCase> {};

// Each fault is injected for one transfer. The test then checks three things: the error the host
// sees, that the fault passes off, and that the sync's answer is neither lost nor duplicated.
TEST_P(UsbBusFaults, ShowAtLibusbAndPassOff)
{
    const FaultCase& c = GetParam();
    ksim::VirtualModule& module = Module(Config(0x5EED0001));
    ksim::UsbDevice& device = bus.plug(module);
    libusb_device_handle* handle = Open(Context(), "5EED0001");
    ASSERT_NE(handle, nullptr);
    // The count of 1 limits the fault to the next transfer in that direction.
    device.injectFault(c.direction, c.fault, 1);
    // A short time-out keeps the timeout faults from waiting the full TIMEOUT_MS.
    const unsigned timeoutMs = 200;
    if (c.direction == ksim::UsbDirection::Out) {
        EXPECT_EQ(Send(handle, SYNC, timeoutMs), c.error);
        // Nothing reached the module.
        EXPECT_TRUE(module.received().empty());
    } else {
        // For IN faults the sync goes out normally, so its answer is waiting behind the failed
        // read.
        ASSERT_EQ(Send(handle, SYNC), 2);
        EXPECT_EQ(Receive(handle, timeoutMs), (std::variant<Bytes, int>(c.error)));
    }
    if (c.fault == ksim::UsbFault::Stall) {
        // A halted endpoint stays halted until the host clears it.
        const int again = c.direction == ksim::UsbDirection::Out
                              ? Send(handle, SYNC, timeoutMs)
                              : std::get<int>(Receive(handle, timeoutMs));
        EXPECT_EQ(again, LIBUSB_ERROR_PIPE);
        EXPECT_EQ(libusb_clear_halt(handle, c.direction == ksim::UsbDirection::Out ? OUT : IN), 0);
    }
    // An OUT fault dropped the first sync, so it is sent again here. That keeps the final read
    // expecting one answer in every case.
    if (c.direction == ksim::UsbDirection::Out) {
        EXPECT_EQ(Send(handle, SYNC), 2);
    }
    // The answer to the sync sent around the fault is still there, once.
    EXPECT_EQ(Receive(handle), (std::variant<Bytes, int>(SYNC_ANSWER)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBusFaults,
    testing::Values(FaultCase{"OutStall", ksim::UsbDirection::Out, ksim::UsbFault::Stall, LIBUSB_ERROR_PIPE},
                    FaultCase{"InStall", ksim::UsbDirection::In, ksim::UsbFault::Stall, LIBUSB_ERROR_PIPE},
                    FaultCase{"OutTimeout", ksim::UsbDirection::Out, ksim::UsbFault::Timeout, LIBUSB_ERROR_TIMEOUT},
                    FaultCase{"InTimeout", ksim::UsbDirection::In, ksim::UsbFault::Timeout, LIBUSB_ERROR_TIMEOUT},
                    FaultCase{"OutIoError", ksim::UsbDirection::Out, ksim::UsbFault::IoError, LIBUSB_ERROR_IO},
                    FaultCase{"InIoError", ksim::UsbDirection::In, ksim::UsbFault::IoError, LIBUSB_ERROR_IO}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

TEST_F(UsbBusTest, BusyFaultFailsTheNextClaimsOnly)
{
    ksim::UsbDevice& device = bus.plug(Module(Config(0x5EED0001)));
    libusb_device_handle* handle = Open(Context(), "5EED0001", false);
    ASSERT_NE(handle, nullptr);
    // Only the next two claims fail with BUSY; the third succeeds.
    device.failClaims(2);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
}

} // namespace

namespace {

// A device opened and closed through the library's own USB layer, the bus gone at once, and the
// next bus made in the same process: umockdev tells the device of the closed handle on its own
// thread, which it does not join when the bus goes, so that news must not meet a device being
// destroyed. Each bus carries packets as the first did.
TEST(UsbBusLifetime, ASecondBusWorksAfterADeviceOfTheFirstWasOpened)
{
    // Twenty rounds make it likely that the late close notice meets a bus being torn down, if the
    // two can meet at all.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Declared before the bus, so the module is destroyed after it, matching the fixture's
        // member order.
        ksim::VirtualModule module(Config(0x5EED0001));
        ksim::UsbBus bus;
        bus.plug(module);
        ksusb_device* device = ksusb_create_usb(true);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(ksusb_open_kestrelon_device(device, "5EED0001"), aErrNone);
        ASSERT_EQ(ksusb_write_to_device(device, SYNC.data(), SYNC.size()), aErrNone);
        uint8_t byte = 0;
        // One byte is read and checked against 0x02, the first byte of SYNC_ANSWER.
        ASSERT_EQ(ksusb_get_from_device(device, &byte), aErrNone);
        EXPECT_EQ(byte, 0x02);
        EXPECT_EQ(ksusb_close_kestrelon_device(device), aErrNone);
        // ksusb_destroy takes the pointer's address.
        EXPECT_EQ(ksusb_destroy(&device), aErrNone);
    }
}

} // namespace
