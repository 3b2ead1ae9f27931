// BusCommand: starting the command with posix_spawn, watching it through a pidfd, and its exit status.
#include "sim/usb/BusCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

// The simulator's current environment, read to build the child's environment.
extern char** environ;

namespace ksim {

BusCommand::BusCommand(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& environment)
{
    if (argv.empty()) {
        throw std::runtime_error("no command given after --");
    }
    // A map merges the two sources: inherited variables first, then `environment` overrides any
    // same name. For example, inherited LD_PRELOAD=a plus a given LD_PRELOAD=b gives the child b.
    // Entries without '=' are dropped, and the result is sorted by name.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    // texts and words own the strings that envp and args point into. Both are filled completely
    // before any pointer is taken, and they stay alive through posix_spawnp.
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);

    // The simulator blocks its stop signals to take them through a descriptor; the command
    // must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input is redirected; standard output and error are inherited unchanged.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int failed = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        // posix_spawnp returns its error number rather than setting errno, hence strerror(failed).
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(failed));
    }
    // The pidfd becomes readable when the process ends, which stop's poll relies on. On failure
    // the child is killed and reaped here, because a destructor does not run for a constructor
    // that throws.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        const std::string reason = std::strerror(errno);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("cannot watch " + argv[0] + ": " + reason);
    }
}

BusCommand::~BusCommand()
{
    // status() reaps a command that has already ended. Only one still running is killed and waited
    // for.
    if (!status()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(pidfd_);
}

// The result is cached because a process can be reaped only once. For example, exit 3 gives 3, and
// death by SIGKILL gives 128 + 9 = 137.
std::optional<int> BusCommand::status()
{
    if (status_) {
        return status_;
    }
    int raw = 0;
    // WNOHANG returns 0 while the child runs and -1 on error; both report nothing yet.
    if (waitpid(pid_, &raw, WNOHANG) != pid_) {
        return std::nullopt;
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

// poll returns 0 on timeout or a negative value on error, and either leads to SIGKILL. The
// blocking waitpid then reaps the child. For example, a command that ignores SIGTERM under a 500
// ms grace ends with 137.
int BusCommand::stop(std::chrono::milliseconds grace)
{
    if (std::optional<int> ended = status()) {
        return *ended;
    }
    kill(pid_, SIGTERM);
    pollfd watch{pidfd_, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(grace.count())) <= 0) {
        kill(pid_, SIGKILL);
    }
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

} // namespace ksim
