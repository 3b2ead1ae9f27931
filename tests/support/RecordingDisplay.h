// RecordingDisplay: a display that keeps what code reports to it, for tests of what the code shows.
#ifndef TESTS_SUPPORT_RECORDINGDISPLAY_H
#define TESTS_SUPPORT_RECORDINGDISPLAY_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"

namespace ktest {

// Every call reaches `calls` in order, as text: "info TEXT", "error TEXT", "progress on" or
// "progress off", "bar FRACTION", "spinner on LABEL" or "spinner off LABEL". Beside it, for
// tests that look at one kind: the messages in `lines` (information as it is, errors with the
// prefix "E:"), the progress phases and fractions, and the spinner calls as "+LABEL" or
// "-LABEL". `hook`, when set, sees each message line as it is shown.
class RecordingDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool show) override
    {
        calls.push_back(std::string("progress ") + (show ? "on" : "off"));
        phases.push_back(show);
    }
    void update_progress(double fraction, const char*) override
    {
        calls.push_back("bar " + std::to_string(fraction));
        fractions.push_back(fraction);
    }
    void update_spinner(bool on, const char* label) override
    {
        const std::string text = label != nullptr ? label : "-";
        calls.push_back(std::string("spinner ") + (on ? "on " : "off ") + text);
        spins.push_back((on ? "+" : "-") + text);
    }
    void info_message(const char* text) override
    {
        calls.push_back("info " + std::string(text));
        show(text);
    }
    void error_message(const char* text) override
    {
        calls.push_back("error " + std::string(text));
        show(std::string("E:") + text);
    }

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool hasPrefix(const std::string& prefix) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::vector<bool> phases;
    std::vector<double> fractions;
    std::vector<std::string> spins;
    std::function<void(const std::string&)> hook;

private:
    void show(const std::string& line)
    {
        lines.push_back(line);
        if (hook) {
            hook(line);
        }
    }
};

} // namespace ktest

#endif
