// Faults: how the update server is told to misbehave, per operation, and the waits of its slow and silent answers.
#ifndef SIM_UPDATE_SERVER_FAULTS_H
#define SIM_UPDATE_SERVER_FAULTS_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace userver {

enum class Fault {
    None,
    Status500, // status 500 with a short body
    NotOk,     // status 200, but a first line without "ok"
    Truncated, // BIRD answers: the Base64 text cut short, to a length no decoder accepts
    BadBase64, // BIRD answers: characters outside the Base64 alphabet, at a valid length
    Slow,      // the real answer, after the delay
    Hang,      // the request is read and never answered
};

// What the server does for one request of an operation.
struct Plan {
    Fault fault = Fault::None;
    std::optional<std::string> canned; // an exact body to send instead of the real answer
    std::chrono::milliseconds delay{0};
};

// Shared by the command reader and the request threads; every member locks.
class Faults {
public:
    // The operations of the query protocol, the names the commands take ("all" stands for each).
    static const std::vector<std::string>& operations();
    // The fault named: none, status500, not-ok, truncated, bad-base64, slow, hang.
    static std::optional<Fault> parse(const std::string& name);
    // No hang outlasts this, so that no thread of the server waits without end.
    static constexpr std::chrono::minutes HANG_LIMIT{10};
    static constexpr std::chrono::milliseconds DEFAULT_DELAY{2000};

    // Sets the fault of one operation, or of every one for "all"; Fault::None also drops a
    // canned answer. False for an unknown operation.
    bool set(const std::string& operation, Fault fault);
    // Answers the operation (or every one) with exactly this body from now on.
    bool answer(const std::string& operation, const std::string& body);
    void setDelay(std::chrono::milliseconds delay);
    // Back to the real answers everywhere; hung requests are let go.
    void clear();

    Plan plan(const std::string& operation) const;

    // Waits out a slow answer; false when the server stops first.
    bool waitSlow(std::chrono::milliseconds delay);
    // Holds a hung request until the server stops, the operation's fault changes, or the limit.
    void waitHung(const std::string& operation);
    // Lets every waiting request go, for good.
    void stop();

private:
    bool known(const std::string& operation) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Plan> plans_;
    std::chrono::milliseconds delay_ = DEFAULT_DELAY;
    bool stopping_ = false;
};

} // namespace userver

#endif
