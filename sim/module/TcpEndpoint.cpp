// TcpEndpoint: listening, accepting, serving and aborting the host's TCP connection.
#include "sim/module/TcpEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

// The address is checked before anything is opened. With port 0 the kernel picks a port, and
// getsockname reads it back into port_, so each later listen() after a reboot binds that same
// port.
TcpEndpoint::TcpEndpoint(VirtualModule& module, const std::string& address, uint16_t port)
    : Endpoint(module), address_(address), port_(port)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throw std::runtime_error("cannot listen on " + address + ": not an IPv4 address");
    }
    listener_ = listen();
    sockaddr_in where{};
    socklen_t size = sizeof where;
    if (listener_ < 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        // errno is read before close() could overwrite it.
        const std::string reason = std::strerror(errno);
        if (listener_ >= 0) {
            close(listener_);
        }
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
    }
    port_ = ntohs(where.sin_port);
    // Serving starts only once port_ holds the bound port, since the serving thread listens again
    // on port_ after a reboot.
    start();
}

TcpEndpoint::~TcpEndpoint()
{
    // The serving thread is stopped before the listener is closed, so it no longer polls that
    // descriptor.
    stop();
    if (listener_ >= 0) {
        close(listener_);
    }
}

int TcpEndpoint::listen() const
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port_);
    inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
    // Non-blocking, so accept4 in run() returns at once when nothing is queued. SO_REUSEADDR lets
    // the same port be bound again after a reboot while old connections are still in TIME_WAIT.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 4) != 0) {
        // errno is saved across close() so the caller reports the call that failed.
        const int error = errno;
        if (listener >= 0) {
            close(listener);
        }
        errno = error;
        return -1;
    }
    return listener;
}

void TcpEndpoint::depart(const VirtualModule::Departure& departure, int& connection)
{
    // A departure that carriedOver() accepts leaves the listener and the connection as they are.
    if (carriedOver(departure)) {
        return;
    }
    // The port closes first: a host that reconnects the moment it sees the reset is refused.
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
    listening_ = false;
    back_ = returnTime(departure);
    // An orderly departure closes the connection normally, and any other departure aborts it.
    drop(connection, !departure.orderly);
}

void TcpEndpoint::resetConnections()
{
    std::unique_lock<std::mutex> lock(resetMutex_);
    // Each caller takes a ticket. The wait ends once the thread has done a reset covering this
    // ticket or a later one, or after RESET_LIMIT, so callers arriving together may be served by
    // one drop. wait_for releases resetMutex_ meanwhile so the thread can take it.
    const uint64_t ticket = ++resetsAsked_;
    wake();
    resetDone_.wait_for(lock, RESET_LIMIT, [&] { return resetsDone_ >= ticket; });
}

void TcpEndpoint::drop(int& connection, bool abort)
{
    if (connection < 0) {
        return;
    }
    if (abort) {
        // SO_LINGER on with a zero time makes close() send a reset rather than an orderly
        // shutdown.
        const linger now{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(connection);
    connection = -1;
    connected_ = false;
}

void TcpEndpoint::accept(int& connection, ModuleFramer& framer)
{
    // A failed or empty accept leaves the current connection untouched.
    const int fresh = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fresh < 0) {
        return;
    }
    // The old connection is closed only once a new one is in hand.
    drop(connection, false);
    const int on = 1;
    // TCP_NODELAY sends each small packet at once instead of holding it back to coalesce.
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection = fresh;
    // The framer is reset so bytes left over from the old connection are not joined to the new
    // one's.
    framer.reset();
    restartHeartbeat();
    connected_ = true;
    ++accepted_;
}

void TcpEndpoint::run()
{
    int connection = -1;
    ModuleFramer framer;
    while (!stopping()) {
        // Back from a reboot: listening again (a port taken meanwhile is tried again each second).
        if (listener_ < 0 && std::chrono::steady_clock::now() >= back_) {
            listener_ = listen();
            listening_ = listener_ >= 0;
            if (listener_ < 0) {
                // The next try waits IDLE_POLL, so a port taken meanwhile is retried about once a
                // second.
                back_ = std::chrono::steady_clock::now() + IDLE_POLL;
            }
        }
        const int timeout = pollTimeout(connection >= 0);
        // While away, listener_ is -1, and poll ignores negative descriptors and leaves their
        // revents 0. The connection entry is only passed while a connection exists.
        pollfd polls[3] = {{wakeDescriptor(), POLLIN, 0}, {listener_, POLLIN, 0}, {connection, POLLIN, 0}};
        const int ready = poll(polls, connection >= 0 ? 3 : 2, listener_ < 0 ? timeoutUntil(timeout, back_) : timeout);
        // EINTR just goes round again. Any other poll error ends the serving thread.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // The wake descriptor signals reset requests, departures and injected packets from other
        // threads. All three are checked on each wake.
        if ((polls[0].revents & POLLIN) != 0) {
            clearWake();
            {
                const std::lock_guard<std::mutex> lock(resetMutex_);
                if (resetsDone_ < resetsAsked_) {
                    drop(connection, true);
                    resetsDone_ = resetsAsked_;
                    resetDone_.notify_all();
                }
            }
            if (const std::optional<VirtualModule::Departure> departure = takeDeparture()) {
                depart(*departure, connection);
            }
            for (const Outgoing& out : takeInjections()) {
                // Injected packets reach only a connected host. A failed send drops the
                // connection.
                if (connection >= 0 && !send(connection, out.bytes, true, out.direction)) {
                    drop(connection, false);
                }
            }
        }
        if (listener_ >= 0 && (polls[1].revents & POLLIN) != 0) {
            accept(connection, framer);
        }
        // The fd check makes sure the third poll entry belonged to this connection. One accepted
        // in this round was not polled yet.
        if (connection >= 0 && polls[2].fd == connection && (polls[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !serve(connection, framer, true)) {
            drop(connection, false);
        }
        // A heartbeat that cannot be sent drops the connection like any failed send.
        if (connection >= 0 && heartbeatDue() && !send(connection, module().heartbeat().wire(), true, "tx")) {
            drop(connection, false);
        }
    }
    // A reset caller still waiting is released below, so resetConnections() never waits out
    // RESET_LIMIT on a stopped endpoint.
    drop(connection, false);
    // Nobody waits for a reset once the endpoint is gone.
    const std::lock_guard<std::mutex> lock(resetMutex_);
    resetsDone_ = resetsAsked_;
    resetDone_.notify_all();
}

} // namespace ksim
