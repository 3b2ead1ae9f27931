// RomLine: reading the host's bytes from the pseudo-terminal and writing answers as its master takes them.
#include "sim/bootrom/RomLine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

RomLine::RomLine() : pty_(PseudoTerminal::Options{.raw = true, .holdSlave = true})
{
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: eventfd: ") + std::strerror(errno));
    }
}

RomLine::~RomLine()
{
    stop();
    close(wake_);
}

void RomLine::start(Receiver receiver)
{
    receiver_ = std::move(receiver);
    thread_ = std::thread([this] { run(); });
}

void RomLine::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    wake();
    thread_.join();
}

// The eventfd counter is far from full, so the write cannot fail in a way worth handling: at
// worst the thread sees the change at its next poll.
void RomLine::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

void RomLine::send(const std::string& bytes)
{
    send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void RomLine::send(const uint8_t* bytes, size_t count)
{
    const std::lock_guard<std::mutex> lock(outputMutex_);
    if (output_.size() + count > OUTPUT_LIMIT) {
        return;
    }
    const bool idle = output_.empty();
    output_.insert(output_.end(), bytes, bytes + count);
    flush();
    if (idle && !output_.empty()) {
        // The thread now has to wait for room as well as for input.
        wake();
    }
}

void RomLine::flush()
{
    size_t written = 0;
    while (written < output_.size()) {
        const ssize_t count = write(pty_.master(), output_.data() + written, output_.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(written));
}

void RomLine::run()
{
    // A host that stops reading is waited for at most this long per poll, so a stop is seen.
    constexpr int IDLE_POLL_MS = 1000;
    while (!stopping_) {
        bool pending = false;
        {
            const std::lock_guard<std::mutex> lock(outputMutex_);
            pending = !output_.empty();
        }
        pollfd polls[2] = {{wake_, POLLIN, 0}, {pty_.master(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0}};
        if (poll(polls, 2, IDLE_POLL_MS) < 0 && errno != EINTR) {
            break;
        }
        if ((polls[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t cleared = read(wake_, &count, sizeof count);
        }
        if ((polls[1].revents & POLLOUT) != 0) {
            const std::lock_guard<std::mutex> lock(outputMutex_);
            flush();
        }
        if ((polls[1].revents & POLLIN) != 0) {
            uint8_t bytes[4096];
            const ssize_t count = read(pty_.master(), bytes, sizeof bytes);
            if (count > 0) {
                receiver_(bytes, static_cast<size_t>(count));
            }
        }
    }
}

} // namespace ksim
