// CommandInput: the command lines a virtual-hardware program reads on standard input while it waits for a signal to stop.
#ifndef SIM_COMMON_COMMANDINPUT_H
#define SIM_COMMON_COMMANDINPUT_H

#include <functional>
#include <string>
#include <vector>

namespace ksim {

class CommandInput {
public:
    // Blocks SIGINT, SIGTERM and SIGPIPE in the calling thread and returns a descriptor that
    // becomes readable on SIGINT or SIGTERM, for `stops`; -1 (errno set) when none can be made.
    // Called before any other thread starts, so that every thread inherits the mask: the stop
    // signals arrive only through the descriptor, and a peer gone mid-write costs no SIGPIPE.
    static int stopSignals();

    // Hands each line of standard input (without its line end and trailing blanks) to `command`
    // until it returns false or one of `stops` (a signal descriptor, say; -1 entries are passed
    // over) becomes readable. The end of standard input only ends the commands, so the program
    // can run with </dev/null. Waits in poll(), a second at a time.
    static void serve(const std::vector<int>& stops, const std::function<bool(const std::string&)>& command);
};

} // namespace ksim

#endif
