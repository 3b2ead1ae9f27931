// PtyPeer: the test's side of a pseudo-terminal, read and written with bounded waits.
#include "tests/support/PtyPeer.h"

#include <sys/ioctl.h>

#include <stdexcept>

#include "tests/support/WireBytes.h"

// path_ is copied in the initializer list, so path() still answers after hangUp() has dropped the
// pseudo-terminal; this relies on pty_ being declared before path_.
PtyPeer::PtyPeer(ksim::PseudoTerminal::Options options)
    : pty_(std::make_unique<ksim::PseudoTerminal>(options)), path_(pty_->path())
{
}

void PtyPeer::send(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit)
{
    // After hangUp() pty_ is null, so sending then throws as a refused write does.
    if (pty_ == nullptr || !WriteBytes(pty_->master(), bytes, limit)) {
        throw std::runtime_error("pseudo-terminal write failed");
    }
}

void PtyPeer::resize(unsigned short columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (pty_ == nullptr || ioctl(pty_->master(), TIOCSWINSZ, &size) != 0) {
        throw std::runtime_error("pseudo-terminal resize failed");
    }
}

// Once the line has hung up, this returns nothing at once instead of waiting.
std::vector<uint8_t> PtyPeer::receive(size_t count, std::chrono::milliseconds limit)
{
    return pty_ != nullptr ? ReadBytes(pty_->master(), count, limit) : std::vector<uint8_t>{};
}

std::string PtyPeer::receiveUntil(const std::string& end, std::chrono::milliseconds limit)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto ended = [&] {
        return received.size() >= end.size() && received.compare(received.size() - end.size(), end.size(), end) == 0;
    };
    // Reads one byte at a time so that no byte past `end` is taken off the line. The loop stops
    // early when the deadline passes or a read brings nothing, and returns what came so far.
    while (pty_ != nullptr && !ended()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::vector<uint8_t> next = left.count() > 0 ? ReadBytes(pty_->master(), 1, left) : std::vector<uint8_t>{};
        if (next.empty()) {
            break;
        }
        received += static_cast<char>(next[0]);
    }
    return received;
}
