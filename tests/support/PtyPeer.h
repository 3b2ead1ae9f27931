// PtyPeer: the far end of a pseudo-terminal, for tests that play a device on a serial line byte by byte or watch a program on a terminal of a given size.
#ifndef TESTS_SUPPORT_PTYPEER_H
#define TESTS_SUPPORT_PTYPEER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/common/PseudoTerminal.h"

// The test holds the master; the code under test opens path(). Raw by default, so that no byte
// is translated on the way; a test of code that sets the line up itself asks for it as the
// system makes it. With holdSlave the test keeps a slave descriptor of its own, slave(), to look
// at the line's settings or to hand to a program as its terminal.
class PtyPeer {
public:
    // Throws std::runtime_error when the system has no pseudo-terminal to give.
    explicit PtyPeer(ksim::PseudoTerminal::Options options = {});

    const std::string& path() const { return path_; }
    // -1 without holdSlave, and once the line has hung up.
    int slave() const { return pty_ != nullptr ? pty_->slave() : -1; }

    // Writes the bytes to the line, waiting for room up to `limit`; throws when it refuses them.
    void send(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit = std::chrono::seconds(3));

    // Gives the terminal this many columns (and 24 rows); the program whose controlling terminal
    // it is gets a SIGWINCH.
    void resize(unsigned short columns);

    // Reads until count bytes have come or the limit has passed; returns what came.
    std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Reads until what came ends with `end`, or the limit has passed; returns what came, `end`
    // included.
    std::string receiveUntil(const std::string& end, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Closes the master, as a device that goes away does: the line hangs up. Nothing can be sent
    // or received from then on.
    void hangUp() { pty_.reset(); }

private:
    std::unique_ptr<ksim::PseudoTerminal> pty_;
    std::string path_;
};

#endif
