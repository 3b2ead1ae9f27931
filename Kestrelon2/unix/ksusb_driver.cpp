// ksusb_driver: opens a Kestrelon module on USB through its kernel driver's device file or libusb, and moves its bytes with chunked writes, buffered reads and error tolerance.
#include "Kestrelon2/unix/ksusb_driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/unix/unix_file.h"

// Time-outs of one transfer: a read bounds how long a get waits for bytes (a wake ends it
// sooner), a write how long a stalled chunk holds the writer.
static constexpr unsigned int kReadTimeoutMS = 1000;
static constexpr unsigned int kWriteTimeoutMS = 50;
// How long a close waits for a cancelled read to end before it gives up on the device.
static constexpr uint32_t kCancelWaitMS = 1000;
// Transfer errors after which a write gives up with bytes left.
static constexpr int kWriteErrorLimit = 10;
// Consecutive I/O errors hidden from the caller; the next one fails the device.
static constexpr uint8_t kHiddenIOErrors = 4;
// Calls a kernel-mode write makes before it counts as failed.
static constexpr int kKernelWriteCalls = 1000;
// Longest serial-number string read while matching a device.
static constexpr int kSerialStringBytes = 256;

static libusb_context* _libusbContext = nullptr;
static std::mutex _libusbContextLock;

libusb_context* Kestrelon_libusb_context()
{
    std::lock_guard<std::mutex> lock(_libusbContextLock);
    if (_libusbContext == nullptr && libusb_init(&_libusbContext) != LIBUSB_SUCCESS) {
        _libusbContext = nullptr;
    }
    return _libusbContext;
}

libusb_context* Kestrelon_libusb_init()
{
    return Kestrelon_libusb_context();
}

void Kestrelon_libusb_exit()
{
    std::lock_guard<std::mutex> lock(_libusbContextLock);
    if (_libusbContext != nullptr) {
        libusb_exit(_libusbContext);
        _libusbContext = nullptr;
    }
}

bool is_kestrelon_device(libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    return descriptor.idVendor == KESTRELON_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

bool ksusb_is_kernel_driver_installed(uint32_t serialNumber)
{
    char path[64];
    std::snprintf(path, sizeof(path), KESTRELON_DRIVER_PATH_FORMAT, serialNumber);
    return aFile_Exists(path);
}

ksusb_device* ksusb_create_usb(bool useLibusb)
{
    auto* device = new (std::nothrow) ksusb_device{};
    if (device == nullptr) {
        return nullptr;
    }
    device->accessMode = useLibusb ? kUSBAccessLibusb : kUSBAccessKernel;
    device->fd = -1;
    device->deviceState = kUSBCreated;
    device->readPointer = device->readBuffer;
    if (useLibusb) {
        Kestrelon_libusb_context();
        device->readTransfer = libusb_alloc_transfer(0);
        if (device->readTransfer == nullptr) {
            delete device;
            return nullptr;
        }
    }
    return device;
}

// ---- opening ----

// Finds the module's interface and its bulk endpoints in the first configuration; where several
// qualify the last one scanned wins. False when either endpoint is missing.
static bool sFindEndpoints(ksusb_device* device, libusb_device* usbDevice)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(usbDevice, 0, &config) != LIBUSB_SUCCESS) {
        return false;
    }
    bool foundIn = false;
    bool foundOut = false;
    for (uint8_t i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; a++) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != KESTRELON_USB_INTERFACE_CLASS
                || setting.bInterfaceSubClass != KESTRELON_USB_INTERFACE_SUBCLASS
                || setting.bInterfaceProtocol != KESTRELON_USB_INTERFACE_PROTOCOL) {
                continue;
            }
            device->interfaceNumber = setting.bInterfaceNumber;
            for (uint8_t e = 0; e < setting.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & 0x02) == 0) {
                    continue;
                }
                const int size = libusb_get_max_packet_size(usbDevice, endpoint.bEndpointAddress);
                const uint16_t maxPacket = size > 0 ? static_cast<uint16_t>(size) : 0;
                if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    device->inEndpoint = endpoint.bEndpointAddress;
                    device->inMaxPacket = maxPacket;
                    foundIn = true;
                } else {
                    device->outEndpoint = endpoint.bEndpointAddress;
                    device->outMaxPacket = maxPacket;
                    foundOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // A zero maximum packet size could never move a byte: such an endpoint is as good as missing.
    return foundIn && foundOut && device->outMaxPacket > 0;
}

static aErr sClaimError(int error)
{
    switch (error) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

static void LIBUSB_CALL sReadEnded(libusb_transfer* transfer);

// Takes the matching device's open handle: finds its endpoints and claims its interface.
static aErr sTakeDevice(ksusb_device* device, libusb_device* usbDevice, libusb_device_handle* handle)
{
    device->handle = handle;
    device->deviceState = kUSBOpening;
    aErr result = aErrConfiguration;
    if (sFindEndpoints(device, usbDevice)) {
        const int claimed = libusb_claim_interface(handle, device->interfaceNumber);
        result = claimed == LIBUSB_SUCCESS ? aErrNone : sClaimError(claimed);
    }
    if (result == aErrNone) {
        device->errorCount = 0;
        device->readAvailable = 0;
        device->readPointer = device->readBuffer;
        // Filled once: each read submits it as it is, so a wake on another thread never meets
        // its fields being written.
        libusb_fill_bulk_transfer(device->readTransfer, handle, device->inEndpoint, device->readBuffer,
                                  static_cast<int>(sizeof(device->readBuffer)), sReadEnded, device, kReadTimeoutMS);
        device->deviceState = kUSBReady;
    } else {
        libusb_close(handle);
        device->handle = nullptr;
        device->inEndpoint = 0;
        device->outEndpoint = 0;
        device->deviceState = kUSBClosed;
    }
    return result;
}

static aErr ksusb_open_kestrelon_USBlib_device(ksusb_device* device)
{
    if (device->accessMode != kUSBAccessLibusb) {
        return aErrMode;
    }
    libusb_context* context = Kestrelon_libusb_context();
    if (context == nullptr) {
        return aErrNotFound;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device* usbDevice = list[i];
        if (!is_kestrelon_device(usbDevice)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(usbDevice, &handle) != LIBUSB_SUCCESS) {
            continue;
        }
        libusb_device_descriptor descriptor{};
        unsigned char serial[kSerialStringBytes + 1] = {};
        const bool named = libusb_get_device_descriptor(usbDevice, &descriptor) == LIBUSB_SUCCESS
                           && descriptor.iSerialNumber != 0
                           && libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                                 kSerialStringBytes)
                                  > 0;
        if (!named || std::strcmp(reinterpret_cast<const char*>(serial), device->serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        device->context = context;
        result = sTakeDevice(device, usbDevice, handle);
        break;
    }
    // An empty list is still a list to free; only a failed call leaves none.
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    return result;
}

static aErr ksusb_open_kestrelon_kernel_device(ksusb_device* device)
{
    if (device->accessMode != kUSBAccessKernel) {
        return aErrMode;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/dev/kestrelon.%s", device->serialText);
    // Without blocking, so an idle module reads as "no byte yet" and the reader can stop; the
    // wait operation blocks in poll() instead.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    device->fd = fd;
    return aErrNone;
}

aErr ksusb_open_kestrelon_device(ksusb_device* device, const char* serialText)
{
    if (device == nullptr || serialText == nullptr) {
        return aErrParam;
    }
    if (strnlen(serialText, sizeof(device->serialText)) >= sizeof(device->serialText)) {
        return aErrNotFound;
    }
    std::strcpy(device->serialText, serialText);
    return device->accessMode == kUSBAccessKernel ? ksusb_open_kestrelon_kernel_device(device)
                                                  : ksusb_open_kestrelon_USBlib_device(device);
}

// ---- transfers ----

// Hides up to four consecutive I/O errors (a write reports success, a read "no byte yet"); the
// fifth fails the device. Any other result ends the run of errors. A failed device's errors are
// no longer counted, so the count never comes round to hiding them again.
static aErr _handleErrorTolerance(ksusb_device* device, aErr result, bool reading)
{
    if (result != aErrIO) {
        device->errorCount = 0;
        return result;
    }
    if (device->deviceState == kUSBFailed) {
        return aErrIO;
    }
    const uint8_t before = device->errorCount.fetch_add(1);
    if (before < kHiddenIOErrors) {
        return reading ? aErrNotReady : aErrNone;
    }
    device->deviceState = kUSBFailed;
    return aErrIO;
}

// What a read or write meets in a state other than ready.
static aErr sStateError(const ksusb_device* device, const char* direction)
{
    const int32_t state = device->deviceState;
    switch (state) {
    case kUSBClosed:
        return aErrConnection;
    case kUSBCreated:
    case kUSBOpening:
        return aErrNotReady;
    default:
        aDebug_Printf(aDEBUG_USB, "libusb %s error dev state: %d\n", direction, state);
        return aErrIO;
    }
}

static aErr ksusb_write_to_USBlib_device(ksusb_device* device, const uint8_t* data, size_t length)
{
    if (device->accessMode != kUSBAccessLibusb) {
        return aErrMode;
    }
    if (device->deviceState != kUSBReady) {
        return sStateError(device, "WRITE");
    }
    aErr result = aErrNone;
    size_t sent = 0;
    int errors = 0;
    while (sent < length && errors < kWriteErrorLimit) {
        size_t chunk = std::min<size_t>(device->outMaxPacket, length - sent);
        // Exactly 512 bytes would need a zero-length packet to end the transfer.
        if (chunk == 512) {
            chunk = 511;
        }
        int transferred = 0;
        const int status = libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(data + sent),
                                                static_cast<int>(chunk), &transferred, kWriteTimeoutMS);
        aDebug_Printf(aDEBUG_USB, "libusb lenSent: %d - nSize: %d\n", transferred, static_cast<int>(chunk));
        if (status == LIBUSB_SUCCESS) {
            sent += static_cast<size_t>(transferred);
            continue;
        }
        aDebug_Printf(aDEBUG_USB, "libusb error: %d\n", status);
        errors++;
        if (status == LIBUSB_ERROR_PIPE) {
            const int cleared = libusb_clear_halt(device->handle, device->outEndpoint);
            if (cleared != LIBUSB_SUCCESS) {
                aDebug_Printf(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                result = aErrIO;
            }
        }
    }
    if (sent < length) {
        result = aErrWrite;
    }
    return _handleErrorTolerance(device, result, false);
}

// Where the read transfer stands. Only the reader submits it and takes what it brought; its
// callback, on whichever thread handles the context's events then, marks it ended.
enum sReadState : int32_t { kReadIdle, kReadInFlight, kReadEnded };

// The record comes with the acquire that pairs with sSubmitRead's release (see there).
static void LIBUSB_CALL sReadEnded(libusb_transfer* transfer)
{
    auto* device = static_cast<ksusb_device*>(std::atomic_ref<void*>(transfer->user_data).load(std::memory_order_acquire));
    device->readCompleted = 1;
    device->readState.store(kReadEnded, std::memory_order_release);
}

// What the failed transfer's status means as a libusb error code, for the debug output.
static int sTransferError(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
    }
}

// Puts the read transfer in flight into the empty buffer. aErrIO when libusb refuses it.
static aErr sSubmitRead(ksusb_device* device)
{
    device->readCompleted = 0;
    device->readState.store(kReadInFlight);
    // libusb orders a submit before its callback, which may run on any thread handling events,
    // with locks the thread sanitizer is told to leave out (libusb is not built for it); handing
    // the record over with a release and acquire of our own makes that order visible.
    std::atomic_ref<void*>(device->readTransfer->user_data).store(device, std::memory_order_release);
    const int status = libusb_submit_transfer(device->readTransfer);
    if (status != LIBUSB_SUCCESS) {
        device->readState.store(kReadIdle);
        aDebug_Printf(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", status);
        return aErrIO;
    }
    return aErrNone;
}

enum sReadWait { kWaitEnded, kWaitWoken, kWaitTimedOut, kWaitFailed };

// Handles the context's events until the read transfer has ended, at most ms (0: one look that
// does not block); a wake ends it first when wakeable. kWaitFailed when libusb cannot handle
// events, with its error in *error.
static sReadWait sAwaitRead(ksusb_device* device, uint32_t ms, bool wakeable, int* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (bool looked = false;; looked = true) {
        if (device->readState.load(std::memory_order_acquire) == kReadEnded) {
            return kWaitEnded;
        }
        if (wakeable && device->wakeRequested.exchange(false)) {
            return kWaitWoken;
        }
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        if (looked && left.count() == 0) {
            return kWaitTimedOut;
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval bound = {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        const int handled = libusb_handle_events_timeout_completed(device->context, &bound, &device->readCompleted);
        if (handled != LIBUSB_SUCCESS && handled != LIBUSB_ERROR_INTERRUPTED) {
            *error = handled;
            return kWaitFailed;
        }
    }
}

// Takes what the ended transfer brought: its bytes into the buffer (aErrNone); nothing
// (aErrNotReady) after its time-out, a stall whose halt is then cleared, or a cancel, which a
// wake made (*woken); aErrIO when it failed.
static aErr sTakeRead(ksusb_device* device, bool* woken)
{
    const libusb_transfer* transfer = device->readTransfer;
    device->readState.store(kReadIdle);
    const int got = std::clamp(transfer->actual_length, 0, static_cast<int>(sizeof(device->readBuffer)));
    switch (transfer->status) {
    case LIBUSB_TRANSFER_CANCELLED:
        device->wakeRequested.store(false);
        *woken = true;
        [[fallthrough]];
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
        if (got == 0) {
            return aErrNotReady;
        }
        device->readAvailable = got;
        device->readPointer = device->readBuffer;
        return aErrNone;
    case LIBUSB_TRANSFER_STALL:
        libusb_clear_halt(device->handle, device->inEndpoint);
        return aErrNotReady;
    default:
        aDebug_Printf(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", sTransferError(transfer->status));
        return aErrIO;
    }
}

// Fills the empty buffer from the read transfer, waiting at most ms for it to end (a wake ends
// the wait sooner and sets *woken). aErrNone with bytes buffered; aErrNotReady when none came;
// aErrIO when the transfer or libusb failed; the state's error outside kUSBReady.
static aErr sFillReadBuffer(ksusb_device* device, uint32_t ms, bool* woken)
{
    if (device->deviceState != kUSBReady) {
        return sStateError(device, "READ");
    }
    if (device->readState.load() == kReadIdle) {
        const aErr submitted = sSubmitRead(device);
        if (submitted != aErrNone) {
            return submitted;
        }
    }
    int error = LIBUSB_SUCCESS;
    switch (sAwaitRead(device, ms, true, &error)) {
    case kWaitEnded:
        return sTakeRead(device, woken);
    case kWaitWoken:
        *woken = true;
        return aErrNotReady;
    case kWaitTimedOut:
        return aErrNotReady;
    case kWaitFailed:
        break;
    }
    aDebug_Printf(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", error);
    return aErrIO;
}

static aErr ksusb_get_from_USBlib_device(ksusb_device* device, uint8_t* byte)
{
    if (device->accessMode != kUSBAccessLibusb) {
        return aErrMode;
    }
    aErr result = aErrNone;
    if (device->readAvailable <= 0) {
        bool woken = false;
        result = sFillReadBuffer(device, kReadTimeoutMS, &woken);
    }
    if (result == aErrNone && device->readAvailable > 0) {
        *byte = *device->readPointer++;
        device->readAvailable--;
    }
    return _handleErrorTolerance(device, result, true);
}

static bool sKernelOpen(const ksusb_device* device)
{
    return device->accessMode == kUSBAccessKernel && device->fd >= 0;
}

static aErr sKernelGet(ksusb_device* device, uint8_t* byte)
{
    if (!sKernelOpen(device)) {
        return aErrMode;
    }
    const ssize_t count = read(device->fd, byte, 1);
    if (count == 1) {
        return aErrNone;
    }
    if (count == 0 || errno == EAGAIN || errno == EINTR || errno == EFAULT) {
        return aErrNotReady;
    }
    return aErrIO;
}

static aErr sKernelWrite(ksusb_device* device, const uint8_t* data, size_t length)
{
    if (!sKernelOpen(device)) {
        return aErrMode;
    }
    size_t written = 0;
    for (int call = 0; call < kKernelWriteCalls && written < length; call++) {
        const ssize_t count = write(device->fd, data + written, length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EAGAIN) {
            // The file was opened without blocking: wait for room rather than spend the calls.
            pollfd entry = {device->fd, POLLOUT, 0};
            poll(&entry, 1, static_cast<int>(kWriteTimeoutMS));
        } else if (count < 0 && errno != EINTR) {
            return aErrIO;
        }
    }
    return written == length ? aErrNone : aErrIO;
}

static aErr sKernelWait(ksusb_device* device, uint32_t msTimeout)
{
    if (!sKernelOpen(device)) {
        return aErrMode;
    }
    pollfd entry = {device->fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<uint32_t>(msTimeout, INT_MAX)));
    if (ready > 0) {
        return aErrNone;
    }
    return ready == 0 || errno == EINTR ? aErrNotReady : aErrIO;
}

aErr ksusb_write_to_device(ksusb_device* device, const uint8_t* data, size_t length)
{
    if (device == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    return device->accessMode == kUSBAccessKernel ? sKernelWrite(device, data, length)
                                                  : ksusb_write_to_USBlib_device(device, data, length);
}

aErr ksusb_get_from_device(ksusb_device* device, uint8_t* byte)
{
    if (device == nullptr || byte == nullptr) {
        return aErrParam;
    }
    return device->accessMode == kUSBAccessKernel ? sKernelGet(device, byte)
                                                  : ksusb_get_from_USBlib_device(device, byte);
}

aErr ksusb_wait_for_device(ksusb_device* device, uint32_t msTimeout)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (device->accessMode == kUSBAccessKernel) {
        return sKernelWait(device, msTimeout);
    }
    if (device->readAvailable > 0) {
        return aErrNone;
    }
    bool woken = false;
    const aErr result = _handleErrorTolerance(device, sFillReadBuffer(device, msTimeout, &woken), true);
    return woken && result == aErrNotReady ? aErrNone : result;
}

aErr ksusb_wake_reader(ksusb_device* device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (device->accessMode == kUSBAccessLibusb) {
        // The flag covers a reader about to submit; the cancel one already waiting on its
        // transfer (a transfer not yet submitted refuses the cancel, and the flag is seen).
        device->wakeRequested.store(true);
        if (device->readState.load() == kReadInFlight) {
            libusb_cancel_transfer(device->readTransfer);
        }
    }
    return aErrNone;
}

// ---- closing ----

// Cancels the read transfer in flight and handles events until it has ended, at most
// kCancelWaitMS; false when it has not. What it brought is dropped with the device.
static bool sEndRead(ksusb_device* device)
{
    if (device->readState.load() == kReadInFlight) {
        libusb_cancel_transfer(device->readTransfer);
        int error = LIBUSB_SUCCESS;
        if (sAwaitRead(device, kCancelWaitMS, false, &error) != kWaitEnded) {
            return false;
        }
    }
    device->readState.store(kReadIdle);
    device->readAvailable = 0;
    return true;
}

aErr ksusb_close_kestrelon_device(ksusb_device* device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (device->accessMode == kUSBAccessLibusb) {
        if (device->handle == nullptr) {
            return aErrMode;
        }
        if (!sEndRead(device)) {
            return aErrCancel;
        }
        libusb_release_interface(device->handle, device->interfaceNumber);
        libusb_close(device->handle);
        device->handle = nullptr;
        device->inEndpoint = 0;
        device->outEndpoint = 0;
        device->deviceState = kUSBClosed;
        return aErrNone;
    }
    if (device->accessMode != kUSBAccessKernel) {
        return aErrMode;
    }
    if (device->fd < 0) {
        return aErrNone;
    }
    const int closed = close(device->fd);
    device->fd = -1;
    if (closed != 0 && errno != EINTR) {
        return aErrCancel;
    }
    device->deviceState = kUSBClosed;
    return aErrNone;
}

aErr ksusb_destroy(ksusb_device** device)
{
    if (device == nullptr || *device == nullptr) {
        return aErrParam;
    }
    ksusb_device* record = *device;
    *device = nullptr;
    if (record->accessMode == kUSBAccessLibusb && record->handle != nullptr) {
        const aErr closed = ksusb_close_kestrelon_device(record);
        if (closed != aErrNone) {
            return closed;
        }
    }
    if (record->accessMode == kUSBAccessKernel && record->fd >= 0) {
        close(record->fd);
    }
    libusb_free_transfer(record->readTransfer);
    delete record;
    return aErrNone;
}
