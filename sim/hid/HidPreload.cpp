// HidPreload: hidapi's functions, loaded ahead of the real library, reaching the virtual HID device kestrelon-sim serves on a Unix socket.
#include <hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

#include "sim/hid/HidWire.h"

// Every function of hidapi is defined here, so the real library never sees this library's
// handles: the ones the virtual bus serves talk to the socket, and the rest end the program with
// a message, since a program that calls them expects something this bus does not give.

struct hid_device_ {
    // The SOCK_SEQPACKET connection to the device, one per open handle.
    int fd = -1;
    // Whether hid_read waits without limit; hid_set_nonblocking changes it.
    bool blocking = true;
    std::deque<std::vector<unsigned char>> input; // reports that came while a write waited
    // The last error on this handle, which hid_error returns.
    std::wstring error;
};

namespace {

// What the device's first message carries, as decoded by _connect.
struct Hello {
    unsigned short vendor = 0;
    unsigned short product = 0;
    std::wstring manufacturer;
    std::wstring productText;
    std::wstring serial;
};

// The error of calls made without a handle (hid_init, enumeration, opening), which
// hid_error(nullptr) returns.
std::wstring globalError;

// Stops the process with abort rather than returning an error code the caller might ignore.
[[noreturn]] void _unsupported(const char* function)
{
    std::fprintf(stderr, "kestrelon virtual HID bus: %s is not provided; the program cannot run on this bus\n",
                 function);
    std::fflush(stderr);
    std::abort();
}

std::wstring _wide(const std::string& text)
{
    // Each char becomes one wchar_t by plain conversion, so multi-byte text is not decoded.
    return std::wstring(text.begin(), text.end());
}

void _fail(hid_device* device, const std::string& text)
{
    (device != nullptr ? device->error : globalError) = _wide(text);
}

const char* _socketPath()
{
    return std::getenv(hidwire::SOCKET_VARIABLE);
}

int _remaining(std::chrono::steady_clock::time_point deadline)
{
    // Clamped to 0 so that a passed deadline makes poll return at once; a negative value would
    // mean no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One message within the time-out (negative: no limit); its length, 0 when none came in time,
// -1 when the device is gone.
ssize_t _receive(int fd, std::vector<unsigned char>& message, int timeoutMs)
{
    // poll is retried after a signal with the same time-out.
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return 0;
    }
    if (ready < 0) {
        return -1;
    }
    // A SOCK_SEQPACKET recv returns one whole message. A return of 0 means the device closed the
    // connection, which is reported as -1.
    message.resize(hidwire::MAX_MESSAGE);
    const ssize_t got = recv(fd, message.data(), message.size(), 0);
    if (got <= 0) {
        return -1;
    }
    message.resize(static_cast<size_t>(got));
    return got;
}

std::wstring _text(const std::vector<unsigned char>& message, size_t& at)
{
    std::string text;
    // Reads up to the zero byte. at then moves one past it, so the next call starts at the next
    // text. Without a terminator, at goes past the end and the later texts come back empty.
    while (at < message.size() && message[at] != 0) {
        text += static_cast<char>(message[at++]);
    }
    at++;
    return _wide(text);
}

// Connects to the device and reads its hello; -1 when there is none.
int _connect(Hello& hello)
{
    const char* path = _socketPath();
    sockaddr_un address{};
    // sun_path must hold the path and its terminating zero, hence >=.
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
        _fail(nullptr, std::string(hidwire::SOCKET_VARIABLE) + " does not name a socket");
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _fail(nullptr, std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    std::vector<unsigned char> message;
    // A hello needs at least 8 bytes: 4 of magic, then 2 for vendor and 2 for product.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        _receive(fd, message, hidwire::DEVICE_TIMEOUT_MS) < 8 ||
        std::memcmp(message.data(), hidwire::MAGIC, sizeof hidwire::MAGIC) != 0) {
        _fail(nullptr, "no device on the virtual HID bus");
        close(fd);
        return -1;
    }
    // Little endian: bytes C9 1F at offsets 4 and 5 give vendor 0x1FC9.
    hello.vendor = static_cast<unsigned short>(message[4] | message[5] << 8);
    hello.product = static_cast<unsigned short>(message[6] | message[7] << 8);
    size_t at = 8;
    hello.manufacturer = _text(message, at);
    hello.productText = _text(message, at);
    hello.serial = _text(message, at);
    return fd;
}

bool _matches(const Hello& hello, unsigned short vendor, unsigned short product, const wchar_t* serial)
{
    // A vendor or product of 0, or a null serial, matches any device.
    return (vendor == 0 || vendor == hello.vendor) && (product == 0 || product == hello.product) &&
           (serial == nullptr || hello.serial == serial);
}

// Every open makes its own connection and checks the hello against the request. The hello is not
// kept in the handle.
hid_device* _open(unsigned short vendor, unsigned short product, const wchar_t* serial)
{
    Hello hello;
    const int fd = _connect(hello);
    if (fd < 0) {
        return nullptr;
    }
    if (!_matches(hello, vendor, product, serial)) {
        _fail(nullptr, "no such device on the virtual HID bus");
        close(fd);
        return nullptr;
    }
    auto* device = new hid_device_;
    device->fd = fd;
    return device;
}

wchar_t* _copy(const std::wstring& text)
{
    // calloc zero-fills, so the copy is terminated. It is released with free in
    // hid_free_enumeration.
    auto* copy = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.c_str(), text.size());
    }
    return copy;
}

} // namespace

extern "C" {

int HID_API_EXPORT hid_init(void)
{
    // hid_init only checks the variable; no connection is made until enumeration or opening.
    if (_socketPath() == nullptr) {
        std::fprintf(stderr, "kestrelon virtual HID bus: %s is not set\n", hidwire::SOCKET_VARIABLE);
        _fail(nullptr, std::string(hidwire::SOCKET_VARIABLE) + " is not set");
        return -1;
    }
    return 0;
}

int HID_API_EXPORT hid_exit(void)
{
    return 0;
}

// The connection is opened only to read the hello and is closed at once. The result is at most one
// entry, and its next pointer is null from calloc.
struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    Hello hello;
    const int fd = _connect(hello);
    if (fd < 0) {
        return nullptr;
    }
    close(fd);
    if (!_matches(hello, vendor_id, product_id, nullptr)) {
        return nullptr;
    }
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) {
        return nullptr;
    }
    // The path is the prefix plus the socket path, the form hid_open_path accepts.
    info->path = strdup((std::string(hidwire::PATH_PREFIX) + _socketPath()).c_str());
    info->vendor_id = hello.vendor;
    info->product_id = hello.product;
    info->serial_number = _copy(hello.serial);
    info->manufacturer_string = _copy(hello.manufacturer);
    info->product_string = _copy(hello.productText);
    info->interface_number = -1;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devs)
{
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device* HID_API_EXPORT hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    return _open(vendor_id, product_id, serial_number);
}

hid_device* HID_API_EXPORT hid_open_path(const char* path)
{
    // Only a path of the form hid_enumerate gives for the current socket is accepted. It is then
    // opened with no vendor, product or serial constraint.
    const size_t prefix = std::strlen(hidwire::PATH_PREFIX);
    const char* socketPath = _socketPath();
    if (path == nullptr || socketPath == nullptr || std::strncmp(path, hidwire::PATH_PREFIX, prefix) != 0 ||
        std::strcmp(path + prefix, socketPath) != 0) {
        _fail(nullptr, "no such device on the virtual HID bus");
        return nullptr;
    }
    return _open(0, 0, nullptr);
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    // Reports longer than MAX_MESSAGE are refused, so the device always receives them whole.
    if (dev == nullptr || data == nullptr || length == 0 || length > hidwire::MAX_MESSAGE) {
        _fail(dev, "bad report");
        return -1;
    }
    // With MSG_NOSIGNAL, a closed device gives an error return instead of SIGPIPE. A short send
    // also counts as failure.
    if (send(dev->fd, data, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        _fail(dev, std::string("device gone: ") + std::strerror(errno));
        return -1;
    }
    // The report counts as written once the device took it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hidwire::DEVICE_TIMEOUT_MS);
    // Waits at most DEVICE_TIMEOUT_MS in all for the one-byte ACK. Input reports that come first
    // are queued, in order, for hid_read.
    for (;;) {
        std::vector<unsigned char> message;
        const ssize_t got = _receive(dev->fd, message, _remaining(deadline));
        if (got < 0) {
            _fail(dev, "device gone");
            return -1;
        }
        if (got == 0) {
            _fail(dev, "the device did not take the report");
            return -1;
        }
        if (got == 1 && message[0] == hidwire::ACK) {
            return static_cast<int>(length);
        }
        dev->input.push_back(std::move(message));
    }
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == nullptr || data == nullptr) {
        _fail(dev, "bad buffer");
        return -1;
    }
    std::vector<unsigned char> message;
    // Reports queued during a write are returned first, without touching the socket.
    if (!dev->input.empty()) {
        message = std::move(dev->input.front());
        dev->input.pop_front();
    } else {
        // A negative time-out waits without limit, and the deadline is then unused.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const ssize_t got = _receive(dev->fd, message, milliseconds < 0 ? -1 : _remaining(deadline));
            if (got < 0) {
                _fail(dev, "device gone");
                return -1;
            }
            if (got == 0) {
                return 0;
            }
            // An ACK outside a write is skipped, and the wait goes on with the time left.
            if (!(got == 1 && message[0] == hidwire::ACK)) {
                break;
            }
        }
    }
    // A report longer than the buffer is cut to length; the count copied is returned.
    const size_t copied = std::min(length, message.size());
    std::memcpy(data, message.data(), copied);
    return static_cast<int>(copied);
}

int HID_API_EXPORT hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    // Blocking reads wait without limit. Non-blocking reads poll with 0 and return 0 when nothing
    // has come.
    return hid_read_timeout(dev, data, length, dev != nullptr && dev->blocking ? -1 : 0);
}

int HID_API_EXPORT hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (dev == nullptr) {
        return -1;
    }
    // Any nonzero nonblock makes the handle non-blocking.
    dev->blocking = nonblock == 0;
    return 0;
}

void HID_API_EXPORT hid_close(hid_device* dev)
{
    if (dev == nullptr) {
        return;
    }
    // Closing the connection is how the device learns the handle is gone.
    close(dev->fd);
    delete dev;
}

const wchar_t* HID_API_EXPORT hid_error(hid_device* dev)
{
    const std::wstring& text = dev != nullptr ? dev->error : globalError;
    // Returns null when no error has been recorded. Otherwise it points into the stored text,
    // which changes on the next error.
    return text.empty() ? nullptr : text.c_str();
}

int HID_API_EXPORT hid_send_feature_report(hid_device*, const unsigned char*, size_t)
{
    _unsupported("hid_send_feature_report");
}

int HID_API_EXPORT hid_get_feature_report(hid_device*, unsigned char*, size_t)
{
    _unsupported("hid_get_feature_report");
}

int HID_API_EXPORT hid_get_input_report(hid_device*, unsigned char*, size_t)
{
    _unsupported("hid_get_input_report");
}

int HID_API_EXPORT hid_get_manufacturer_string(hid_device*, wchar_t*, size_t)
{
    _unsupported("hid_get_manufacturer_string");
}

int HID_API_EXPORT hid_get_product_string(hid_device*, wchar_t*, size_t)
{
    _unsupported("hid_get_product_string");
}

int HID_API_EXPORT hid_get_serial_number_string(hid_device*, wchar_t*, size_t)
{
    _unsupported("hid_get_serial_number_string");
}

struct hid_device_info HID_API_EXPORT* hid_get_device_info(hid_device*)
{
    _unsupported("hid_get_device_info");
}

int HID_API_EXPORT hid_get_indexed_string(hid_device*, int, wchar_t*, size_t)
{
    _unsupported("hid_get_indexed_string");
}

const struct hid_api_version HID_API_EXPORT* hid_version(void)
{
    _unsupported("hid_version");
}

const char* HID_API_EXPORT hid_version_str(void)
{
    _unsupported("hid_version_str");
}

} // extern "C"
