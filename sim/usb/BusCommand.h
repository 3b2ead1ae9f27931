// BusCommand: the program kestrelon-sim runs on its virtual USB bus (the words after "--"), whose exit status becomes the simulator's.
#ifndef SIM_USB_BUSCOMMAND_H
#define SIM_USB_BUSCOMMAND_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksim {

class BusCommand {
public:
    // The status a command that cannot be started ends with, as in a shell.
    static constexpr int NOT_STARTED = 127;

    // Starts argv[0] (searched on PATH) with `environment` added to the simulator's own, standard
    // input from /dev/null, standard output and error shared, and no signal blocked.
    // std::runtime_error when it cannot be started.
    BusCommand(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment);
    // Ends a command still running (SIGKILL) and reaps it.
    ~BusCommand();
    BusCommand(const BusCommand&) = delete;
    BusCommand& operator=(const BusCommand&) = delete;

    // Readable (poll) once the command has ended.
    int descriptor() const { return pidfd_; }
    // Its exit status once it has ended (128 + the signal for one a signal ended); nothing while
    // it runs.
    std::optional<int> status();
    // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the status.
    int stop(std::chrono::milliseconds grace);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

} // namespace ksim

#endif
