// TerminalWidth: the terminal's width from TIOCGWINSZ, kept until a SIGWINCH says it changed.
#include "app/TerminalWidth.h"

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Set by the handler and cleared by the reading; set at first, so that the first call reads.
volatile std::sig_atomic_t _resized = 1;
int _columns = 0;

void _note_resize(int)
{
    _resized = 1;
}

// Restarting, so that a resize in the middle of an update does not cut short a read or write
// of the device or the server that is under way.
void _handle_resizes()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = _note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

} // namespace

int terminal_columns()
{
    _handle_resizes();
    if (_resized != 0) {
        // Cleared before the reading, so that a resize during it is read the next time.
        _resized = 0;
        winsize size{};
        _columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return _columns;
}
