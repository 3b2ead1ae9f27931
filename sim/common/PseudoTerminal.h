// PseudoTerminal: a pseudo-terminal pair opened for a virtual serial line: the master side the program serves, the slave path a host opens as its serial port.
#ifndef SIM_COMMON_PSEUDOTERMINAL_H
#define SIM_COMMON_PSEUDOTERMINAL_H

#include <string>

namespace ksim {

// The master is non-blocking and closed on exec. Settings made through the master are the line's
// (a pty has one set, the slave's), so a raw line is raw before any host opens the slave. The
// line hangs up its master whenever its last slave descriptor closes; a line that must never be
// hung up holds a slave descriptor of its own.
class PseudoTerminal {
public:
    struct Options {
        bool raw = true;        // no byte translated, swallowed or echoed on the way through
        bool holdSlave = false; // keep a (non-blocking) slave descriptor open for the pair's life
    };

    // std::runtime_error "cannot open a pseudo-terminal: STEP: REASON" when the system gives none.
    explicit PseudoTerminal(Options options);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master() const { return master_; }
    // The held slave descriptor; -1 without holdSlave.
    int slave() const { return slave_; }
    // The slave side, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(const std::string& step);
    void closeAll();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace ksim

#endif
