// CLI_Display: messages, progress bar and spinner on the console.
#include "app/CLI_Display.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/ProgressText.h"
#include "app/TerminalWidth.h"

namespace {

// Asked at every call: standard output may be redirected while the program runs.
bool _stdout_is_terminal()
{
    return isatty(fileno(stdout)) == 1;
}

// Writes a carriage return and the text, cut to the limit, in one piece; then another carriage
// return when the cursor is to wait at the start of the line.
void _draw(const std::string& text, int limit, bool back_to_start)
{
    std::string line = "\r" + text.substr(0, static_cast<size_t>(limit));
    if (back_to_start) {
        line += '\r';
    }
    fwrite(line.data(), 1, line.size(), stdout);
}

// Blanks what a bar or spinner may have drawn and returns to the start of the line. Below the
// full width the clearing is as wide as a drawing may be, so that no blank spills over.
void _clear_line()
{
    const int limit = drawing_limit();
    _draw(std::string(static_cast<size_t>(limit == INT_MAX ? FULL_DRAWING_COLUMNS : limit), ' '), limit, true);
}

} // namespace

CLI_Display::CLI_Display()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    hold_terminal_resizes();
}

void CLI_Display::display_progress(bool show)
{
    if (drawsOnTerminal && _stdout_is_terminal() && !show) {
        _clear_line();
    }
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!drawsOnTerminal || !_stdout_is_terminal()) {
        return;
    }
    const int limit = drawing_limit();
    _draw(progress_bar_text(fraction, label, limit), limit, false);
}

void CLI_Display::update_spinner(bool on, const char* label)
{
    // One position for the whole process, so a new spinner carries on where the last one stopped.
    static uint8_t count = 0;

    if (!drawsOnTerminal || !_stdout_is_terminal()) {
        return;
    }
    if (!on) {
        _clear_line();
        return;
    }
    _draw(spinner_text(count, label), drawing_limit(), true);
    count = static_cast<uint8_t>((count + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    fprintf(information, "%s\n", text);
}

void CLI_Display::keep_standard_output_for_results()
{
    information = stderr;
    drawsOnTerminal = false;
}

void CLI_Display::error_message(const char* text)
{
    fprintf(stderr, "%s\n", text);
}
