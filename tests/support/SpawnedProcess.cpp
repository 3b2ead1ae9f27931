// SpawnedProcess: fork and exec with two pipes, line reading and exit waits bounded by poll().
#include "tests/support/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv)
{
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of any program started by exec, in this child and in later
    // ones. dup2 makes copies without that flag, so only fds 0 and 1 reach the program.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // The pointers stay valid because argv is not changed during the call; execv needs the array
    // to end in a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // A failed fork leaves pid_ at -1. The parent still keeps its pipe ends but opens no pidfd,
    // and wait, signal and the destructor's kill then do nothing.
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // args[0] is taken as a path, with no search of PATH. _exit(127) ends a child whose exec
        // failed without running the parent's exit handlers or flushing its stdio buffers.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes the child's ends. Otherwise readLine would never see end of file when the
    // child's stdout closes, and the child would never see end of file when input_ is closed.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ > 0) {
        // Through syscall(): this C library's header declares pidfd_open without C linkage for C++.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
}

SpawnedProcess::~SpawnedProcess()
{
    // A child not yet reaped is killed and reaped, so it does not stay a zombie. Descriptors still
    // at -1 are skipped when closing.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    for (const int fd : {pidfd_, input_, output_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::optional<std::string> SpawnedProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A line is returned without its newline, and anything after it stays buffered for the
        // next call. A limit of 0 therefore still returns whole lines already read.
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (output_ < 0 || left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{output_, POLLIN, 0};
        // After a timeout the next pass finds no time left and returns nothing; a poll interrupted
        // by a signal is retried the same way.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[1024];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        // A read of 0 means end of file: output_ is closed, and later calls return only whole
        // lines still buffered. A last piece without a newline is not returned.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            close(output_);
            output_ = -1;
            return std::nullopt;
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

// A child that has already ended must not take the test down with SIGPIPE: the signal is held
// back while writing, and one the write raised is taken before it is let through again.
bool SpawnedProcess::write(const std::string& text)
{
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    size_t done = 0;
    bool broken = false;
    // A partial write goes on from where it stopped, and EINTR retries the same bytes.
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

// Closing input_ gives the child end of file on its stdin; a second call does nothing.
void SpawnedProcess::closeInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

void SpawnedProcess::signal(int number)
{
    // The pid of a reaped child can be taken by another process, so no signal is sent once status_
    // is set.
    if (pid_ > 0 && !status_) {
        kill(pid_, number);
    }
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds limit)
{
    // The status is kept after the first reap, so later calls give the same value without calling
    // waitpid again.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    pollfd ended{pidfd_, POLLIN, 0};
    // pidfd_ becomes readable when the process ends, so the waitpid below does not block. Without
    // a pidfd the poll is skipped, and waitpid waits for the end however long it takes.
    if (pidfd_ >= 0 && poll(&ended, 1, static_cast<int>(limit.count())) <= 0) {
        return std::nullopt;
    }
    int raw = 0;
    if (waitpid(pid_, &raw, 0) != pid_) {
        return std::nullopt;
    }
    // exit(3) gives 3; a child ended by a signal, such as the destructor's SIGKILL, gives -1.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
}
