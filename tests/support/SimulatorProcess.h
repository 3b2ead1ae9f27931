// SimulatorProcess: kestrelon-sim as a child of a test, with the boot-ROM ports and the bus environment it printed and the events it prints later.
#ifndef TESTS_SUPPORT_SIMULATORPROCESS_H
#define TESTS_SUPPORT_SIMULATORPROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ChildProcess.h"

class SimulatorProcess {
public:
    // Starts `program` with `flags` and reads its announcements up to "ready" (20 s at most);
    // `ready` stays false when that line never came.
    SimulatorProcess(const std::string& program, std::vector<std::string> flags);
    // Asks a simulator still running to quit, and waits for it up to 10 s before it is killed.
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Whether a line starting with `prefix` has come, reading what arrives within `limit`.
    bool Saw(const std::string& prefix, std::chrono::milliseconds limit);
    // Sends a command line and waits up to 10 s for a line starting with `answer`.
    bool Command(const std::string& line, const std::string& answer);

    bool ready = false;
    std::string lpcPort;
    std::string imxPort;
    // What a program needs in its environment to reach the simulator's buses.
    Environment environment;
    std::vector<std::string> events;

private:
    ChildProcess process_;
};

#endif
