// Serial_SDPLoader: configuring the port raw at 115200 baud and moving bytes with bounded waits in poll().
#include "updater/Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/Log.h"

// The word before the status word: the security mode.
static constexpr size_t _SECURITY_BYTES = 4;
// A chip that never stops sending cannot hold the reader: no answer is near this long.
static constexpr size_t _MAX_ANSWER_BYTES = 1024;

// Filled only by init, which opens and configures the port; settings holds the termios values init
// applied.
struct PrivateSerial_SDPLoader {
    int fd = -1; // -1 while closed: 0 is a real descriptor when standard input was closed
    std::string portPath;
    termios settings{};
};

// Clamps at 0 so that a passed deadline means no wait, because poll treats a negative timeout as
// waiting forever.
static int _remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Serial_SDPLoader::Serial_SDPLoader(const std::string& portPath) : line(std::make_unique<PrivateSerial_SDPLoader>())
{
    line->portPath = portPath;
}

// Pending input and output are discarded before closing, so bytes not yet sent are dropped rather
// than drained.
Serial_SDPLoader::~Serial_SDPLoader()
{
    if (line->fd >= 0) {
        tcflush(line->fd, TCIOFLUSH);
        close(line->fd);
    }
}

bool Serial_SDPLoader::init()
{
    // A second call keeps the port that is already open and configured.
    if (line->fd >= 0) {
        return true;
    }
    // O_NONBLOCK keeps open from waiting on modem lines and makes each read and write return at
    // once, so every wait below comes from poll and its deadline.
    const int fd = open(line->portPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s\n", line->portPath.c_str());
        return false;
    }
    if (!isatty(fd) || tcgetattr(fd, &line->settings) != 0) {
        Log::log(DEBUG_iMXSerial, "%s is not a serial port\n", line->portPath.c_str());
        close(fd);
        return false;
    }
    termios& raw = line->settings;
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    // Without PARENB or CSTOPB this is 8 data bits, no parity and one stop bit; CLOCAL ignores
    // modem control lines, and VMIN and VTIME at 0 make read return whatever is buffered, possibly
    // nothing.
    raw.c_cflag = CS8 | CREAD | CLOCAL;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    // TCSAFLUSH applies the settings once pending output has gone out and discards unread input.
    if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
        Log::log(DEBUG_iMXSerial, "Cannot configure %s\n", line->portPath.c_str());
        close(fd);
        return false;
    }
    line->fd = fd;
    // Bytes that arrive while the line settles are flushed, so the first answer read belongs to
    // the first command.
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (line->fd < 0 || packet.empty()) {
        return -1;
    }
    // Starting at 1 skips the report ID byte; a one-byte packet sends nothing and returns 0.
    size_t sent = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WRITE_STALL_MS);
    while (sent < packet.size()) {
        const ssize_t written = write(line->fd, packet.data() + sent, packet.size() - sent);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            // Renewed on every progress, so WRITE_STALL_MS bounds the time without progress, not
            // the whole write.
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WRITE_STALL_MS);
            continue;
        }
        // Other errors end the write short; EAGAIN, EINTR or a zero-byte write wait for room
        // instead.
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        const int left = _remaining_ms(deadline);
        if (left == 0) {
            Log::log(DEBUG_iMXSerial, "Write stalled after %zu bytes\n", sent - 1);
            break;
        }
        pollfd room{line->fd, POLLOUT, 0};
        // The poll result is not checked: the loop retries the write, and the deadline decides
        // when to stop.
        poll(&room, 1, left);
    }
    return static_cast<ssize_t>(sent - 1);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs)
{
    if (line->fd < 0) {
        return -1;
    }
    // The deadline is fixed once and not renewed when data comes; a timeoutMs of 0 or less
    // collects only what is already buffered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    size_t total = 0;
    for (;;) {
        uint8_t bytes[256];
        // The request shrinks so the total never passes _MAX_ANSWER_BYTES: after 900 bytes, at
        // most 124 more are asked for.
        const ssize_t got = read(line->fd, bytes, std::min(sizeof bytes, _MAX_ANSWER_BYTES - total));
        if (got > 0) {
            answer.insert(answer.end(), bytes, bytes + got);
            total += static_cast<size_t>(got);
            if (total >= _MAX_ANSWER_BYTES) {
                break;
            }
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        const int left = _remaining_ms(deadline);
        if (left == 0) {
            break;
        }
        pollfd input{line->fd, POLLIN, 0};
        // A timeout or a poll error loops back to the deadline check, which then ends the read.
        if (poll(&input, 1, left) > 0 && (input.revents & POLLIN) == 0) {
            break; // hung up: nothing more will come
        }
    }
    return static_cast<ssize_t>(total);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value)
{
    // The size is checked first so that size minus 8 cannot wrap; offset may be at most size minus
    // 8, e.g. a 12-byte answer takes offset 0 to 4, and offset 4 reads bytes 8 to 11.
    if (answer.size() < _SECURITY_BYTES + 4 || offset > answer.size() - _SECURITY_BYTES - 4) {
        return false;
    }
    const size_t at = _SECURITY_BYTES + offset;
    // Little-endian, ORed in, so a value that was not cleared keeps its old bits.
    value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
             static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
