// unix_socket: IPv4 TCP sockets over the BSD-socket calls, with errno mapped to aErr codes.
#include "Kestrelon2/unix/unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Kestrelon2/unix/unix_time.h"

// Connect failures worth retrying become aErrConnection: a refusal, a reset, a time-out, or
// EAGAIN, which the header describes as no local port left. Every other errno becomes aErrIO.
static aErr sConnectError(int error)
{
    switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

// A receive call's result: count is what recv returned, error the errno it left.
static aErr sReceiveResult(ssize_t count, int error)
{
    if (count > 0) {
        return aErrNone;
    }
    // recv returning 0 means the peer closed in order, so this is end of stream rather than an
    // error.
    if (count == 0) {
        return aErrEOF;
    }
    // Nothing has arrived on a non-blocking socket, or a signal cut the call short; either way the
    // caller may simply try again.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        return aErrNotReady;
    }
    if (error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT) {
        return aErrConnection;
    }
    return aErrIO;
}

// poll with a deadline, going on after signals; the result of the last poll call.
static int sPollUntil(pollfd* entry, uint32_t msTimeout)
{
    // The deadline is fixed once, so each retry after a signal waits only for what is left, not
    // the whole msTimeout again.
    const uint64_t deadline = aTime_GetMonotonicMS() + msTimeout;
    for (;;) {
        const uint64_t now = aTime_GetMonotonicMS();
        const uint64_t remaining = deadline > now ? deadline - now : 0;
        const int ready = poll(entry, 1, static_cast<int>(std::min<uint64_t>(remaining, INT_MAX)));
        // poll takes an int time-out, so a longer wait runs in slices of INT_MAX ms. A 0 result
        // ends the wait only when no slice was cut: for msTimeout 3000000000, the first poll waits
        // 2147483647 ms and the loop then polls the remaining 852516353.
        if (ready > 0 || (ready < 0 && errno != EINTR) || (ready == 0 && remaining <= INT_MAX)) {
            return ready;
        }
    }
}

aErr aSocket_OpenTCP(int* socket)
{
    if (socket == nullptr) {
        return aErrParam;
    }
    // On failure *socket is left unchanged.
    const int created = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (created < 0) {
        return aErrIO;
    }
    *socket = created;
    return aErrNone;
}

// Switches the descriptor's O_NONBLOCK flag; false when the flags cannot be read or set.
static bool sSetNonBlocking(int socket, bool on)
{
    const int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

aErr aSocket_Connect(int socket, const aSocketAddress& address, uint32_t msTimeout)
{
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(address.port);
    target.sin_addr.s_addr = address.ip;
    // In non-blocking mode connect returns at once with EINPROGRESS instead of waiting out the
    // kernel's own connection time-out.
    if (!sSetNonBlocking(socket, true)) {
        return aErrIO;
    }
    int error = 0;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        error = errno;
    }
    // After EINTR the connection also goes on in the background, so it is awaited like
    // EINPROGRESS.
    if (error == EINPROGRESS || error == EINTR) {
        // The connection goes on in the background; its outcome shows once the socket turns
        // writable, or nothing shows by the deadline.
        const uint64_t deadline = aTime_GetMonotonicMS() + msTimeout;
        int ready = 0;
        for (;;) {
            const uint64_t now = aTime_GetMonotonicMS();
            pollfd entry = {socket, POLLOUT, 0};
            // Only EINTR repeats the poll, with the time still left; once the deadline has passed
            // the poll does not wait.
            ready = poll(&entry, 1, now < deadline ? static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)) : 0);
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
        socklen_t size = sizeof(error);
        // SO_ERROR gives the outcome of the connection that went on in the background, 0 when it
        // was made.
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = EIO;
        }
    }
    // A failure to restore blocking mode is reported only when the connect itself succeeded;
    // otherwise the connect's own error wins.
    if (!sSetNonBlocking(socket, false) && error == 0) {
        return aErrIO;
    }
    return error == 0 ? aErrNone : sConnectError(error);
}

aErr aSocket_SetStreamOptions(int socket)
{
    const int noDelay = 1;
    // A zero receive time-out means recv never times out.
    const timeval noTimeout = {0, 0};
    // Linger on with 0 seconds makes close send a reset and drop unsent data instead of closing in
    // order.
    const linger resetOnClose = {1, 0};
    int nonBlocking = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0
        || setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) != 0
        || setsockopt(socket, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) != 0
        || ioctl(socket, FIONBIO, &nonBlocking) != 0) {
        return aErrIO;
    }
    return aErrNone;
}

aErr aSocket_PeekByte(int socket)
{
    uint8_t byte;
    // MSG_PEEK leaves the byte queued for the next receive. errno is looked at only when count is
    // negative.
    const ssize_t count = recv(socket, &byte, 1, MSG_PEEK);
    return sReceiveResult(count, errno);
}

aErr aSocket_Receive(int socket, uint8_t* buffer, size_t capacity, size_t* received)
{
    if (buffer == nullptr || capacity == 0 || received == nullptr) {
        return aErrParam;
    }
    const ssize_t count = recv(socket, buffer, capacity, 0);
    const aErr result = sReceiveResult(count, errno);
    *received = result == aErrNone ? static_cast<size_t>(count) : 0;
    return result;
}

aErr aSocket_Send(int socket, const uint8_t* data, size_t length, size_t* sent)
{
    if ((data == nullptr && length > 0) || sent == nullptr) {
        return aErrParam;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, which would end
    // the process.
    const ssize_t count = send(socket, data, length, MSG_NOSIGNAL);
    if (count >= 0) {
        *sent = static_cast<size_t>(count);
        return aErrNone;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return aErrBusy;
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        return aErrConnection;
    }
    return aErrIO;
}

aErr aSocket_WaitReadable(int socket, uint32_t msTimeout)
{
    // poll would skip a negative descriptor and merely sleep.
    if (socket < 0) {
        return aErrParam;
    }
    pollfd entry = {socket, POLLIN, 0};
    const int ready = sPollUntil(&entry, msTimeout);
    // poll counts a descriptor that is not open as ready and marks it POLLNVAL, so that case must
    // be told apart from readable.
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) {
        return aErrIO;
    }
    return ready > 0 ? aErrNone : aErrNotReady;
}

aErr aSocket_Close(int* socket)
{
    if (socket == nullptr || *socket == aSOCKET_NONE) {
        return aErrParam;
    }
    // The descriptor is released even when close reports an error, so *socket is cleared in both
    // cases.
    const int closed = close(*socket);
    *socket = aSOCKET_NONE;
    return closed == 0 ? aErrNone : aErrIO;
}
