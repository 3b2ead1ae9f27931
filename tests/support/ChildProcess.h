// ChildProcess: a program of the project run as a child of a test: talked to line by line while it runs, or run to its end with its output captured.
#ifndef TESTS_SUPPORT_CHILDPROCESS_H
#define TESTS_SUPPORT_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Standard input is a pipe from the test. Standard output is a pipe to the test unless the
// options give it a descriptor (a terminal, say); standard error is the test's own, so that the
// child's messages show up in the test log, unless it goes to a pipe or a descriptor. Every wait
// is bounded; a child still running at destruction is killed.
class ChildProcess {
public:
    // Where standard output or standard error goes: PIPE, INHERIT or a descriptor of the test.
    static constexpr int PIPE = -1;
    static constexpr int INHERIT = -2;
    struct Options {
        int output = PIPE;
        int errors = INHERIT;
        // Variables set, or replaced, in the child's environment.
        std::vector<std::pair<std::string, std::string>> environment;
        // The child leads a session of its own whose controlling terminal is its standard output
        // (a terminal), as a program started from a console does, so it hears of resizes.
        bool terminalSession = false;
    };

    // started() is false when the child cannot be made.
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; nothing when the output ends or
    // no whole line arrives within `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Everything standard output and error (when piped) bring until the child closes them; false
    // when `limit` passed first, with what came until then in `out` and `err`.
    bool collect(std::chrono::milliseconds limit, std::string& out, std::string& err);
    // False when the child no longer takes input.
    bool write(const std::string& text);
    void closeInput();
    void signal(int number);

    // The exit status once the child has ended, waiting at most `limit`; -1 for a child ended
    // by a signal; nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

struct ChildResult {
    int status = -1;        // exit status; -1 when the child was killed or did not exit
    bool timedOut = false;  // the limit ran out and the child was killed
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

// Runs argv[0] with the arguments argv[1...], standard input closed. Waits at most `limit`
// for the child to end; a child still running then is killed.
ChildResult RunChild(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

#endif
