// CommandInput: a poll() loop over standard input and the descriptors that stop a program, cutting what arrives into lines.
#include "sim/common/CommandInput.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace ksim {

int CommandInput::stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    // The mask is applied before the descriptor is made. Any stop signal that arrives after this
    // line waits, blocked, and the descriptor then reports it rather than the default action
    // ending the program.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // SIGPIPE stays blocked but leaves the set, so the descriptor becomes readable only for SIGINT
    // and SIGTERM.
    sigdelset(&signals, SIGPIPE);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

void CommandInput::serve(const std::vector<int>& stops, const std::function<bool(const std::string&)>& command)
{
    std::vector<pollfd> polls;
    for (const int stop : stops) {
        if (stop >= 0) {
            polls.push_back({stop, POLLIN, 0});
        }
    }
    // The stop entries fill polls[0, input), and standard input sits at index `input`.
    const size_t input = polls.size();
    polls.push_back({STDIN_FILENO, POLLIN, 0});
    bool reading = true;
    std::string pending;
    for (;;) {
        for (pollfd& entry : polls) {
            entry.revents = 0;
        }
        // Once reading is false, only the stop entries are polled, so an input at end of file,
        // which stays readable, cannot make the loop spin.
        if (poll(polls.data(), reading ? polls.size() : input, 1000) < 0 && errno != EINTR) {
            return;
        }
        // Stops are checked before input, so a stop wins even when a command line is waiting.
        for (size_t i = 0; i < input; i++) {
            if ((polls[i].revents & POLLIN) != 0) {
                return;
            }
        }
        // POLLHUP and POLLERR also lead to a read, so a closed input is seen as read returning 0
        // or an error.
        if (!reading || (polls[input].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // End of input or a hard error ends reading. Only EINTR and EAGAIN keep it going, and
            // the loop then waits for stops alone.
            reading = got < 0 && (errno == EINTR || errno == EAGAIN);
            continue;
        }
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // For example, "go 5 \r" becomes "go 5"; leading blanks are kept.
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
                line.pop_back();
            }
            if (!command(line)) {
                return;
            }
        }
    }
}

} // namespace ksim
