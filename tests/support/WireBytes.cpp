// WireBytes: poll()-bounded reads and whole writes at a descriptor, and loopback connections.
#include "tests/support/WireBytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int ConnectToLoopback(uint16_t port)
{
    // SOCK_CLOEXEC keeps the socket out of the children the test starts.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Port and address must be in network byte order; INADDR_LOOPBACK is 127.0.0.1.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection closes the socket and gives -1.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> ReadBytes(int fd, size_t count, std::chrono::milliseconds limit, int* error)
{
    std::vector<uint8_t> bytes;
    if (error != nullptr) {
        *error = 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A count of 0 returns at once with nothing read.
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // One deadline covers all waits together. A timeout or a failed poll ends the read with
        // *error still 0.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        uint8_t buffer[256];
        // Never asks for more than is still missing, so bytes beyond count stay in the descriptor
        // for the next read.
        const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), count - bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file, a read of 0, leaves *error at 0; only a failed read sets it.
        if (n <= 0) {
            if (error != nullptr && n < 0) {
                *error = errno;
            }
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool WriteBytes(int fd, const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit)
{
    struct stat info {};
    // Sockets go through send with MSG_NOSIGNAL, which reports EPIPE instead of raising SIGPIPE;
    // other descriptors go through write.
    const bool socket = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = socket ? send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                                 : write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN comes only from a non-blocking descriptor. The waits for room share one deadline
        // across retries, while a write that blocks is not bounded by it.
        if (n < 0 && errno == EAGAIN) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd room{fd, POLLOUT, 0};
            if (left.count() <= 0 || poll(&room, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            continue;
        }
        // A write of 0 or any other error gives false. Empty input skips the loop and gives true
        // without any call.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}
