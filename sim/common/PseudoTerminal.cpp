// PseudoTerminal: posix_openpt, grantpt, unlockpt and ptsname, the raw settings, and the held slave.
#include "sim/common/PseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ksim {

PseudoTerminal::PseudoTerminal(Options options)
{
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal. O_CLOEXEC keeps it
    // out of programs started later.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        fail("posix_openpt");
    }
    char name[128];
    // The steps run in order and stop at the first failure. grantpt and unlockpt must come before
    // the slave can be opened, and ptsname_r writes the slave path into the 128-byte buffer. Every
    // failure goes through fail, which closes what is open.
    if (fcntl(master_, F_SETFL, O_NONBLOCK) != 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        fail("grantpt/unlockpt/ptsname");
    }
    path_ = name;
    if (options.raw) {
        termios raw{};
        if (tcgetattr(master_, &raw) != 0) {
            fail("tcgetattr");
        }
        cfmakeraw(&raw);
        if (tcsetattr(master_, TCSANOW, &raw) != 0) {
            fail("tcsetattr");
        }
    }
    if (options.holdSlave) {
        // Holding this slave descriptor means the line is not hung up when a host closes its own
        // descriptor.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ < 0) {
            fail(path_);
        }
    }
}

PseudoTerminal::~PseudoTerminal()
{
    closeAll();
}

void PseudoTerminal::fail(const std::string& step)
{
    // errno is read before closeAll, because close can change it.
    const std::string reason = std::strerror(errno);
    closeAll();
    throw std::runtime_error("cannot open a pseudo-terminal: " + step + ": " + reason);
}

void PseudoTerminal::closeAll()
{
    // Each descriptor is set to -1 after closing, so the destructor's call after an earlier
    // closeAll closes nothing twice.
    for (int* fd : {&slave_, &master_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

} // namespace ksim
