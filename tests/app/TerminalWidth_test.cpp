// Tests of terminal_columns: the width of the terminal on standard output, read again once a SIGWINCH says it changed.
#include "app/TerminalWidth.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

winsize Size(unsigned short columns)
{
    winsize size{};
    size.ws_row = columns != 0 ? 24 : 0;
    size.ws_col = columns;
    return size;
}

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

class Terminal {
public:
    explicit Terminal(unsigned short columns)
    {
        winsize size = Size(columns);
        openpty(&master, &slave, nullptr, nullptr, &size);
    }
    ~Terminal()
    {
        close(master);
        close(slave);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void resize(unsigned short columns)
    {
        const winsize size = Size(columns);
        ioctl(master, TIOCSWINSZ, &size);
    }

    int master = -1;
    int slave = -1;
};

// The width is read once and kept, until a SIGWINCH says to read it again.
TEST(TerminalWidth, FollowsTheTerminalFromOneSigwinchToTheNext)
{
    Terminal terminal(100);
    ASSERT_GE(terminal.slave, 0);
    int first = 0;
    int unannounced = 0;
    int announced = 0;
    WithStandardOutputOn(terminal.slave, [&] {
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
    Terminal untold(0);
    ASSERT_GE(untold.slave, 0);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    const auto read = [] {
        raise(SIGWINCH);
        return terminal_columns();
    };
    EXPECT_EQ(WithStandardOutputOn(untold.slave, read), 0) << "a terminal that does not tell its size";
    EXPECT_EQ(WithStandardOutputOn(fileno(file), read), 0) << "a file";
    fclose(file);
}

} // namespace
