// HidBus: the socket, the device's hello, reports to and from the ROM with the write acknowledgement, and the interposer's preload list.
#include "sim/bootrom/HidBus.h"

#include "sim/common/Preload.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sim/hid/HidWire.h"

namespace ksim {

namespace {

// Serves one simulated boot ROM as a HID device over a Unix SEQPACKET socket in a fresh temporary
// directory. The constructor makes the directory, the listening socket and a wake eventfd, then
// starts a thread in run(), which polls the wake descriptor, the listener and each client. Each
// new connection first gets a hello: the wire magic, the vendor and product IDs low byte first,
// and three NUL-terminated strings. Each message received then goes to the ROM as one report, and
// the ROM's answers go back as input reports followed by one acknowledgement. vanish() and the
// destructor reach the thread only through the atomics and the eventfd.
constexpr const char* MANUFACTURER = "NXP SEMICONDUCTOR INC.";
constexpr const char* PRODUCT_TEXT = "SE Blank RT Family";
constexpr const char* SERIAL_TEXT = "";
constexpr uint8_t SECURITY_REPORT = 3;
constexpr uint8_t STATUS_REPORT = 4;
// Report 4's bytes after its ID.
constexpr size_t STATUS_PAYLOAD = 64;
// Set for the second run only, so an interposer that will not load cannot start a loop.
constexpr const char* REEXEC_MARK = "KESTRELON_HID_PRELOAD_REEXEC";

// The input reports an answer becomes: report 3 holds the security word, report 4 a status
// padded to 64 bytes, data 64 bytes per report. A resized status (a fault) makes the reports
// come to the number of bytes the host is to collect: report 3 as its ID and word, the rest in
// report 4 and, beyond one report's 65 bytes, in further reports 4.
std::vector<std::vector<uint8_t>> _reports(const ImxSdpRom::Answer& answer)
{
    // A security answer is one report: the ID followed by the answer's bytes as they are, with no
    // padding.
    std::vector<std::vector<uint8_t>> reports;
    if (answer.kind == ImxSdpRom::Answer::Security) {
        std::vector<uint8_t> report{SECURITY_REPORT};
        report.insert(report.end(), answer.bytes.begin(), answer.bytes.end());
        reports.push_back(report);
        return reports;
    }
    std::vector<uint8_t> bytes = answer.bytes;
    // A resized status makes the reports sum to wireBytes minus the 5 bytes of report 3. For
    // example, wireBytes 140 leaves 135, sent as 65 + 65 + 5 bytes, each report counting its ID.
    // wireBytes 12 leaves 7, sent as one report of the ID and 6 bytes. The bytes are zero-extended
    // first so the slices never run past the end.
    if (answer.kind == ImxSdpRom::Answer::Status && answer.wireBytes > 5) {
        size_t left = answer.wireBytes - 5;
        bytes.resize(std::max(bytes.size(), left), 0);
        size_t at = 0;
        while (left > 0) {
            const size_t length = std::min(left, STATUS_PAYLOAD + 1);
            std::vector<uint8_t> report{STATUS_REPORT};
            report.insert(report.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length - 1));
            reports.push_back(report);
            at += length - 1;
            left -= length;
        }
        return reports;
    }
    // The reports.empty() test makes even an empty answer yield one zero-padded report. For
    // example, 100 data bytes become two 65-byte reports, the second holding 36 bytes and 28
    // zeros.
    for (size_t at = 0; at < bytes.size() || reports.empty(); at += STATUS_PAYLOAD) {
        std::vector<uint8_t> report{STATUS_REPORT};
        const size_t length = std::min(STATUS_PAYLOAD, bytes.size() - std::min(at, bytes.size()));
        report.insert(report.end(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())),
                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()) + length));
        report.resize(STATUS_PAYLOAD + 1, 0);
        reports.push_back(report);
    }
    return reports;
}

// MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE, and a failed or partial send is
// ignored.
void _send(int client, const std::vector<uint8_t>& message)
{
    // A host that stops reading holds the device at most the socket's send time-out.
    [[maybe_unused]] const ssize_t sent = send(client, message.data(), message.size(), MSG_NOSIGNAL);
}

} // namespace

HidBus::HidBus(ImxSdpRom& rom) : rom_(rom)
{
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrelon-hid-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make the HID bus directory: " + std::string(std::strerror(errno)));
    }
    directory_ = pattern;
    socketPath_ = directory_ + "/imx.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence the >= test.
    if (socketPath_.size() >= sizeof address.sun_path) {
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("the HID bus socket path is too long: " + socketPath_);
    }
    std::strcpy(address.sun_path, socketPath_.c_str());
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listener_ < 0 || wake_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
        const std::string reason = std::strerror(errno);
        closeAll();
        if (wake_ >= 0) {
            close(wake_);
        }
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("cannot serve the HID bus on " + socketPath_ + ": " + reason);
    }
    // The thread starts only after every descriptor is valid, so run() never polls a -1 wake
    // descriptor.
    thread_ = std::thread([this] { run(); });
}

HidBus::~HidBus()
{
    // stopping_ is set before the wake so the woken loop exits. The join comes before closeAll()
    // so the thread is no longer using the descriptors being closed.
    stopping_ = true;
    vanish();
    thread_.join();
    closeAll();
    close(wake_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::pair<std::string, std::string>> HidBus::environment() const
{
    return {{hidwire::SOCKET_VARIABLE, socketPath_}, {"LD_PRELOAD", preloadList()}};
}

void HidBus::vanish()
{
    // The flag is stored before the eventfd write, so the thread sees it on the loop pass the wake
    // starts.
    vanished_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

void HidBus::closeAll()
{
    for (const int client : clients_) {
        close(client);
    }
    clients_.clear();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        // The socket file is unlinked with the listener, so a host that connects after vanish()
        // finds nothing.
        unlink(socketPath_.c_str());
    }
}

void HidBus::run()
{
    while (!stopping_) {
        // Once vanished, listener_ is -1, so from then on only the wake descriptor is polled.
        if (vanished_ && listener_ >= 0) {
            closeAll();
        }
        std::vector<pollfd> polls{{wake_, POLLIN, 0}};
        if (listener_ >= 0) {
            polls.push_back({listener_, POLLIN, 0});
            for (const int client : clients_) {
                polls.push_back({client, POLLIN, 0});
            }
        }
        if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        // A wake drains the counter and restarts the loop, so the vanish and stop checks run
        // before any other descriptor is handled.
        if ((polls[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t cleared = read(wake_, &count, sizeof count);
            continue;
        }
        if (polls.size() > 1 && (polls[1].revents & POLLIN) != 0) {
            // The accepted socket stays blocking, so a send waits for the host for at most the
            // 1-second send time-out set below.
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const timeval limit{1, 0};
                setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                std::vector<uint8_t> hello(std::begin(hidwire::MAGIC), std::end(hidwire::MAGIC));
                for (const uint16_t id : {VENDOR, PRODUCT}) {
                    hello.push_back(static_cast<uint8_t>(id));
                    hello.push_back(static_cast<uint8_t>(id >> 8));
                }
                // Each string is sent with its NUL, so the empty serial adds a single zero byte.
                for (const char* text : {MANUFACTURER, PRODUCT_TEXT, SERIAL_TEXT}) {
                    hello.insert(hello.end(), text, text + std::strlen(text) + 1);
                }
                _send(client, hello);
                clients_.push_back(client);
            }
        }
        // Entries from index 2 on are clients. The fd is read from the poll entry because serve()
        // may remove clients from clients_ during this loop.
        for (size_t i = 2; i < polls.size(); i++) {
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                serve(polls[i].fd);
            }
        }
    }
}

void HidBus::serve(int client)
{
    std::vector<uint8_t> message(hidwire::MAX_MESSAGE);
    const ssize_t got = recv(client, message.data(), message.size(), MSG_DONTWAIT);
    // A receive of 0 bytes is an orderly close. Any error other than EAGAIN or EINTR also drops
    // the client.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        close(client);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
        return;
    }
    if (got < 1) {
        return;
    }
    // The first byte is the report ID and the rest is its payload.
    rom_.receiveReport(message[0], message.data() + 1, static_cast<size_t>(got) - 1,
                       [client](const ImxSdpRom::Answer& answer) {
                           for (const std::vector<uint8_t>& report : _reports(answer)) {
                               _send(client, report);
                           }
                       });
    // The acknowledgement follows every report this message produced, so the host knows the answer
    // to it is complete.
    _send(client, {hidwire::ACK});
}

std::string HidBus::preloadLibrary()
{
    std::error_code error;
    // If /proc/self/exe cannot be read, the bare library name is returned and left to the loader's
    // search.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return LIBRARY;
    }
    // For an executable at prefix/bin/x, this gives prefix/lib/LIBRARY.
    return (self.parent_path().parent_path() / "lib" / LIBRARY).string();
}

std::string HidBus::preloadList()
{
    return Preload::list(preloadLibrary(), LIBRARY);
}

bool HidBus::preloadLoaded()
{
    return Preload::loaded(LIBRARY);
}

void HidBus::enterPreload(char** argv)
{
    Preload::enter(argv, preloadLibrary(), LIBRARY, REEXEC_MARK, "the virtual HID bus library");
}

} // namespace ksim
