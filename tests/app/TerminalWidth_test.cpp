// Tests of terminal_columns and hold_terminal_resizes: the width of the terminal on standard output, read again once a held-back SIGWINCH says it changed.
#include "app/TerminalWidth.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "tests/support/PtyPeer.h"

namespace {

// Runs the call with standard output on the descriptor and returns what it gave. Nothing may
// report a failure while standard output is elsewhere.
int WithStandardOutputOn(int fd, const std::function<int()>& call)
{
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    const int result = call();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return result;
}

// A terminal whose slave the test keeps, to put standard output on; it tells no width until
// it is given one.
PtyPeer Terminal()
{
    return PtyPeer({.raw = true, .holdSlave = true});
}

// The width is read once and kept, until a SIGWINCH says to read it again.
TEST(TerminalWidth, FollowsTheTerminalFromOneSigwinchToTheNext)
{
    hold_terminal_resizes();
    PtyPeer terminal = Terminal();
    terminal.resize(100);
    ASSERT_GE(terminal.slave(), 0);
    int first = 0;
    int unannounced = 0;
    int announced = 0;
    WithStandardOutputOn(terminal.slave(), [&] {
        raise(SIGWINCH);
        first = terminal_columns();
        terminal.resize(60);
        unannounced = terminal_columns();
        raise(SIGWINCH);
        announced = terminal_columns();
        return 0;
    });
    EXPECT_EQ(first, 100);
    EXPECT_EQ(unannounced, 100);
    EXPECT_EQ(announced, 60);
}

TEST(TerminalWidth, NoWidthWhereNoneIsTold)
{
    hold_terminal_resizes();
    PtyPeer untold = Terminal();
    ASSERT_GE(untold.slave(), 0);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    const auto read = [] {
        raise(SIGWINCH);
        return terminal_columns();
    };
    EXPECT_EQ(WithStandardOutputOn(untold.slave(), read), 0) << "a terminal that does not tell its size";
    EXPECT_EQ(WithStandardOutputOn(fileno(file), read), 0) << "a file";
    fclose(file);
}

// A resize is held back from the threads started afterwards too: none of them runs a handler
// for it or loses it, so it stays pending for the next reading and cuts no wait of theirs short.
TEST(TerminalWidth, ThreadsStartedAfterTheHoldHoldResizesBackToo)
{
    hold_terminal_resizes();
    sigset_t held;
    sigemptyset(&held);
    std::thread([&held] { pthread_sigmask(SIG_BLOCK, nullptr, &held); }).join();
    EXPECT_EQ(sigismember(&held, SIGWINCH), 1);
}

} // namespace
