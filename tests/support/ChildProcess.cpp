// ChildProcess: fork and exec with pipes, reads and exit waits bounded by poll() on the pipes and a pidfd.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

void _close(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int _left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what the pipe has; closes it at its end or on an error.
void _drain(int& fd, std::string& into)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        _close(fd);
    }
}

// The two ends of a pipe for one of the child's streams: [0] read, [1] write. Both -1 for a
// stream that is not piped; false when a pipe cannot be had.
bool _pipe(bool wanted, int ends[2])
{
    ends[0] = ends[1] = -1;
    return !wanted || pipe2(ends, O_CLOEXEC) == 0;
}

// The test's environment with the variables of `extra` set or replaced, as execve takes it.
std::vector<std::string> _environment(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& variable) {
            return text.rfind(variable.first + "=", 0) == 0;
        });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> _pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: `fd` becomes `target` unless it is -1 (inherited).
void _take(int fd, int target)
{
    if (fd >= 0) {
        dup2(fd, target);
    }
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!_pipe(true, in) || !_pipe(options.output == PIPE, out) || !_pipe(options.errors == PIPE, err)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            _close(fd);
        }
        return;
    }
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = _environment(options.environment);
    const std::vector<char*> args = _pointers(arguments);
    const std::vector<char*> envp = _pointers(environment);
    pid_ = fork();
    if (pid_ == 0) {
        if (options.terminalSession) {
            setsid();
            ioctl(options.output, TIOCSCTTY, 0);
        }
        _take(in[0], STDIN_FILENO);
        _take(options.output == PIPE ? out[1] : options.output, STDOUT_FILENO);
        _take(options.errors == PIPE ? err[1] : options.errors == INHERIT ? -1 : options.errors, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    for (int fd : {in[0], out[1], err[1]}) {
        _close(fd);
    }
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    if (pid_ > 0) {
        // Through syscall(): this C library's header declares pidfd_open without C linkage for C++.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    for (int* fd : {&pidfd_, &input_, &output_, &errors_}) {
        _close(*fd);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const int left = _left(deadline);
        if (output_ < 0 || left == 0) {
            return std::nullopt;
        }
        pollfd ready{output_, POLLIN, 0};
        if (poll(&ready, 1, left) > 0) {
            _drain(output_, buffered_);
        }
    }
}

bool ChildProcess::collect(std::chrono::milliseconds limit, std::string& out, std::string& err)
{
    out += buffered_;
    buffered_.clear();
    const auto deadline = Clock::now() + limit;
    while (output_ >= 0 || errors_ >= 0) {
        const int left = _left(deadline);
        if (left == 0) {
            return false;
        }
        // A closed pipe's slot holds -1, which poll() passes over.
        pollfd polls[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
        if (poll(polls, 2, left) < 0 && errno != EINTR) {
            return false;
        }
        if (output_ >= 0 && (polls[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            _drain(output_, out);
        }
        if (errors_ >= 0 && (polls[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            _drain(errors_, err);
        }
    }
    return true;
}

// A child that has already ended must not take the test down with SIGPIPE: the signal is held
// back while writing, and one the write raised is taken before it is let through again.
bool ChildProcess::write(const std::string& text)
{
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    size_t done = 0;
    bool broken = false;
    while (input_ >= 0 && done < text.size() && !broken) {
        const ssize_t put = ::write(input_, text.data() + done, text.size() - done);
        broken = put < 0 && errno != EINTR;
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    if (broken && errno == EPIPE) {
        const timespec none = {0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return input_ >= 0 && !broken;
}

void ChildProcess::closeInput()
{
    _close(input_);
}

void ChildProcess::signal(int number)
{
    if (pid_ > 0 && !status_) {
        kill(pid_, number);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (status_ || pid_ <= 0) {
        return status_;
    }
    pollfd ended{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && poll(&ended, 1, static_cast<int>(limit.count())) <= 0) {
        return std::nullopt;
    }
    int raw = 0;
    if (waitpid(pid_, &raw, 0) != pid_) {
        return std::nullopt;
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
}

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    ChildResult result;
    const auto deadline = Clock::now() + limit;
    ChildProcess::Options options;
    options.errors = ChildProcess::PIPE;
    ChildProcess child(argv, options);
    if (!child.started()) {
        return result;
    }
    child.closeInput();
    std::optional<int> status;
    if (child.collect(limit, result.out, result.err)) {
        status = child.wait(std::chrono::milliseconds(_left(deadline)));
    }
    if (!status) {
        result.timedOut = true;
        child.signal(SIGKILL);
        child.wait(std::chrono::seconds(10));
        return result;
    }
    result.status = *status;
    return result;
}
