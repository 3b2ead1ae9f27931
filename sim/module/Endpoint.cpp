// Endpoint: the thread, wake-up, heartbeat timing and read-answer-write path common to every transport.
#include "sim/module/Endpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

// On failure the constructor throws before anything else is open, so there is nothing to close.
Endpoint::Endpoint(VirtualModule& module) : module_(module), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wake_ < 0) {
        throw std::runtime_error(std::string("cannot create the endpoint's wake-up descriptor: ") + std::strerror(errno));
    }
}

Endpoint::~Endpoint()
{
    close(wake_);
}

// The heartbeat timer is set before the thread starts, and both callbacks only queue under a mutex
// and wake the thread, which does every write itself.
void Endpoint::start()
{
    restartHeartbeat();
    sink_ = module_.addSink([this](const Packet& packet) {
        {
            const std::lock_guard<std::mutex> lock(injectMutex_);
            injections_.push_back(Outgoing{packet.wire(), "tx"});
        }
        wake();
    });
    departureListener_ = module_.addDepartureListener([this](const VirtualModule::Departure& departure) {
        {
            const std::lock_guard<std::mutex> lock(departureMutex_);
            departure_ = departure;
            // Any departure except a Restart that keeps the link marks the line down, which stops
            // serve() mid-buffer.
            lineDown_ = !carriedOver(departure);
        }
        wake();
    });
    thread_ = std::thread([this] { run(); });
}

void Endpoint::stop()
{
    // Callbacks are removed first so none can queue after the thread ends; stopping_ makes a
    // send() waiting for room give up.
    module_.removeSink(sink_);
    module_.removeDepartureListener(departureListener_);
    stopping_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Endpoint::wake()
{
    const uint64_t one = 1;
    // A full counter already means "wake up", so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

void Endpoint::clearWake()
{
    uint64_t count = 0;
    // One read returns and zeroes the whole counter, so any number of wake() calls is consumed at
    // once.
    [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
}

void Endpoint::inject(Bytes bytes)
{
    {
        const std::lock_guard<std::mutex> lock(injectMutex_);
        injections_.push_back(Outgoing{std::move(bytes), "inject"});
    }
    wake();
}

std::vector<Endpoint::Outgoing> Endpoint::takeInjections()
{
    const std::lock_guard<std::mutex> lock(injectMutex_);
    std::vector<Outgoing> taken;
    // Swapping under the lock hands over the queue in order while new injections start a fresh
    // vector.
    taken.swap(injections_);
    return taken;
}

// False means close the connection: peer closed (0 bytes), a hard read error or a failed send;
// EAGAIN, EWOULDBLOCK and EINTR return true.
bool Endpoint::serve(int fd, ModuleFramer& framer, bool socket)
{
    uint8_t buffer[4096];
    const ssize_t got = socket ? recv(fd, buffer, sizeof buffer, 0) : read(fd, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (got == 0) {
        return false;
    }
    for (ssize_t i = 0; i < got; ++i) {
        // Bytes go to the framer one at a time, and each complete packet's answers are written
        // before the next byte is framed.
        const std::optional<Packet> packet = framer.push(buffer[i]);
        const Bytes dropped = framer.takeDropped();
        if (!dropped.empty()) {
            module_.log("drop", dropped);
        }
        if (!packet) {
            continue;
        }
        for (const Packet& answer : module_.handle(*packet)) {
            if (!send(fd, answer.wire(), socket, "tx")) {
                return false;
            }
        }
        if (lineDown_) {
            // The rest of this read is never given to the framer.
            return true;
        }
    }
    return true;
}

// Reads and logs bytes without answering them; returns false on a closed peer or a hard error,
// true on a transient error.
bool Endpoint::discard(int fd, bool socket)
{
    uint8_t buffer[4096];
    const ssize_t got = socket ? recv(fd, buffer, sizeof buffer, 0) : read(fd, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (got > 0) {
        module_.log("drop", Bytes(buffer, buffer + got));
    }
    return got > 0;
}

std::optional<VirtualModule::Departure> Endpoint::takeDeparture()
{
    const std::lock_guard<std::mutex> lock(departureMutex_);
    std::optional<VirtualModule::Departure> taken;
    taken.swap(departure_);
    // Clearing lineDown_ lets the next serve() handle bytes again.
    lineDown_ = false;
    return taken;
}

bool Endpoint::carriedOver(const VirtualModule::Departure& departure)
{
    return departure.kind == VirtualModule::Departure::Kind::Restart && departure.away.has_value() &&
           !departure.dropsLink;
}

std::chrono::steady_clock::time_point Endpoint::returnTime(const VirtualModule::Departure& departure)
{
    // Without an away time the module never comes back on its own, so the return time is the
    // latest representable.
    return departure.away ? std::chrono::steady_clock::now() + *departure.away : std::chrono::steady_clock::time_point::max();
}

int Endpoint::timeoutUntil(int timeout, std::chrono::steady_clock::time_point until)
{
    // Rounded up and clamped to [0, timeout]: 250.3 ms left with a timeout of 1000 gives 251, and
    // a time already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, timeout));
}

bool Endpoint::send(int fd, const Bytes& bytes, bool socket, const char* direction)
{
    // Partial writes are resumed; on EAGAIN it waits for room at most 100 ms at a time until
    // WRITE_LIMIT runs out or stop() begins.
    const auto deadline = std::chrono::steady_clock::now() + WRITE_LIMIT;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t put = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                   : write(fd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Because of the short circuit, errno is only read when put < 0.
        if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopping_) {
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    // Logged only once every byte is written.
    module_.log(direction, bytes);
    return true;
}

void Endpoint::restartHeartbeat()
{
    // The cached interval lets pollTimeout() notice when the module changes it.
    heartbeatMs_ = module_.heartbeatMs();
    nextHeartbeat_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(heartbeatMs_);
}

int Endpoint::pollTimeout(bool connected)
{
    // A changed interval restarts the timer from now.
    if (module_.heartbeatMs() != heartbeatMs_) {
        restartHeartbeat();
    }
    if (!connected || heartbeatMs_ == 0) {
        // With no connection or a zero interval there is no heartbeat to wait for, so the thread
        // sleeps at most IDLE_POLL.
        return static_cast<int>(IDLE_POLL.count());
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(nextHeartbeat_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, IDLE_POLL.count()));
}

bool Endpoint::heartbeatDue()
{
    if (heartbeatMs_ == 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextHeartbeat_) {
        return false;
    }
    // With a 500 ms interval due at 1000 and now 1020, the next is 1500; if now were 1600, 1500 is
    // already past and it becomes 2100.
    nextHeartbeat_ += std::chrono::milliseconds(heartbeatMs_);
    // A thread held up for longer than an interval sends one heartbeat, not a burst.
    if (nextHeartbeat_ <= now) {
        nextHeartbeat_ = now + std::chrono::milliseconds(heartbeatMs_);
    }
    return true;
}

} // namespace ksim
