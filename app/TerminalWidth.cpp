// TerminalWidth: the terminal's width from TIOCGWINSZ, kept until a held-back SIGWINCH says it changed.
#include "app/TerminalWidth.h"

#include <csignal>
#include <ctime>

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool _read = false;
int _columns = 0;

sigset_t _resize_signal()
{
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    return resize;
}

// Takes a SIGWINCH that came since the last call off the pending signals; true when there was one.
bool _resized()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGWINCH) != 1) {
        return false;
    }
    const sigset_t resize = _resize_signal();
    const timespec now{};
    sigtimedwait(&resize, nullptr, &now);
    return true;
}

} // namespace

void hold_terminal_resizes()
{
    const sigset_t resize = _resize_signal();
    pthread_sigmask(SIG_BLOCK, &resize, nullptr);
}

int terminal_columns()
{
    const bool resized = _resized();
    if (!_read || resized) {
        _read = true;
        winsize size{};
        _columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return _columns;
}
