// PtyEndpoint: noticing the host open and close the pseudo-terminal, and serving it.
#include "sim/module/PtyEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

PtyEndpoint::PtyEndpoint(VirtualModule& module)
    : Endpoint(module), pty_(PseudoTerminal::Options{.raw = true, .holdSlave = false})
{
    // Until the slave has been opened once the master buffers what is written; open and close
    // it here so the line starts in the same "no host" state it returns to after each host.
    const int slave = open(path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        throw std::runtime_error("cannot open a pseudo-terminal: " + path() + ": " + std::strerror(errno));
    }
    close(slave);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, path().c_str(), IN_OPEN) < 0) {
        const std::string reason = std::strerror(errno);
        if (watch_ >= 0) {
            close(watch_);
        }
        throw std::runtime_error("cannot open a pseudo-terminal: inotify on " + path() + ": " + reason);
    }
    start();
}

PtyEndpoint::~PtyEndpoint()
{
    stop();
    close(watch_);
}

bool PtyEndpoint::checkAttached()
{
    pollfd line{pty_.master(), POLLIN, 0};
    poll(&line, 1, 0);
    return (line.revents & POLLHUP) == 0;
}

void PtyEndpoint::run()
{
    ModuleFramer framer;
    bool attached = false;
    // Every open of the line starts a host session: nothing half-received carries over into it.
    const auto update = [&](bool now, bool opened) {
        if (now && (opened || !attached)) {
            framer.reset();
            restartHeartbeat();
        }
        attached = now;
        attached_ = now;
    };
    bool quiet = false;
    std::chrono::steady_clock::time_point back;
    while (!stopping()) {
        if (quiet && std::chrono::steady_clock::now() >= back) {
            quiet = false;
            quiet_ = false;
            framer.reset();
            restartHeartbeat();
        }
        // While detached the master reports POLLHUP without end, so it is left out of the poll
        // and the inotify descriptor tells when a host opens the slave.
        pollfd polls[3] = {{wakeDescriptor(), POLLIN, 0}, {watch_, POLLIN, 0}, {pty_.master(), POLLIN, 0}};
        const int timeout = pollTimeout(attached && !quiet);
        const int ready = poll(polls, attached ? 3 : 2, quiet ? timeoutUntil(timeout, back) : timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if ((polls[1].revents & POLLIN) != 0) {
            char events[4096];
            while (read(watch_, events, sizeof events) > 0) {
            }
            update(checkAttached(), true);
        }
        if ((polls[0].revents & POLLIN) != 0) {
            clearWake();
            if (const std::optional<VirtualModule::Departure> departure = takeDeparture()) {
                if (!carriedOver(*departure)) {
                    quiet = true;
                    quiet_ = true;
                    back = returnTime(*departure);
                }
            }
            std::vector<Outgoing> injections = takeInjections();
            if (quiet) {
                injections.clear();
            }
            if (!injections.empty()) {
                update(checkAttached(), false);
            }
            for (const Outgoing& out : injections) {
                if (attached) {
                    send(pty_.master(), out.bytes, false, out.direction);
                }
            }
        }
        if (attached && (polls[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // Reading after the host closed fails with EIO; serve() reports that as gone.
            if (!(quiet ? discard(pty_.master(), false) : serve(pty_.master(), framer, false))) {
                update(checkAttached(), false);
            }
        }
        if (attached && !quiet && heartbeatDue()) {
            send(pty_.master(), module().heartbeat().wire(), false, "tx");
        }
    }
}

} // namespace ksim
