// SimulatorProcess: kestrelon-sim as a child of a test, with the boot-ROM ports and the bus environment it printed and the events it prints later.
#include "tests/support/SimulatorProcess.h"

#include <algorithm>
#include <optional>
#include <utility>

using namespace std::chrono_literals;

namespace {

// Puts the program first, as argv[0], ahead of the flags: ("sim", {"-x"}) gives {"sim", "-x"}.
std::vector<std::string> Argv(const std::string& program, std::vector<std::string> flags)
{
    flags.insert(flags.begin(), program);
    return flags;
}

} // namespace

SimulatorProcess::SimulatorProcess(const std::string& program, std::vector<std::string> flags)
    : process_(Argv(program, std::move(flags)))
{
    // Each line gets its own 20 s wait. The loop also ends at the first empty result from
    // readLine, which leaves ready false.
    for (std::optional<std::string> line; (line = process_.readLine(20s));) {
        if (*line == "ready") {
            ready = true;
            break;
        }
        // The port is the rest of the line after the 12 characters of "lpc-rom pty " (likewise
        // "imx-rom pty " below).
        if (line->rfind("lpc-rom pty ", 0) == 0) {
            lpcPort = line->substr(12);
        } else if (line->rfind("imx-rom pty ", 0) == 0) {
            imxPort = line->substr(12);
        } else if (line->rfind("export ", 0) == 0) {
            // "export A=1" gives the name "A", taken from index 7 up to the first '=', and the
            // value "1". A name exported again drops its earlier pair, so only the last value is
            // kept.
            const size_t equals = line->find('=');
            const std::string name = line->substr(7, equals - 7);
            std::erase_if(environment, [&name](const auto& kept) { return kept.first == name; });
            environment.emplace_back(name, line->substr(equals + 1));
        }
    }
}

SimulatorProcess::~SimulatorProcess()
{
    // Only a process that has not ended at once is asked to quit; the 10 s wait lets it finish on
    // its own.
    if (!process_.wait(0ms)) {
        process_.write("quit\n");
        process_.wait(10s);
    }
}

bool SimulatorProcess::Saw(const std::string& prefix, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Matches against every event kept so far, including lines read by earlier calls, so an event
    // that came before this call counts at once.
    const auto starts = [&prefix](const std::string& event) { return event.rfind(prefix, 0) == 0; };
    for (;;) {
        if (std::any_of(events.begin(), events.end(), starts)) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With no time left nothing is read. Every line that is read is kept in events, even when
        // it does not match.
        const std::optional<std::string> line = left.count() > 0 ? process_.readLine(left) : std::nullopt;
        if (!line) {
            return false;
        }
        events.push_back(*line);
    }
}

bool SimulatorProcess::Command(const std::string& line, const std::string& answer)
{
    // The && keeps Saw from waiting when the write failed. A matching line already in events
    // satisfies it at once.
    return process_.write(line + "\n") && Saw(answer, 10s);
}
