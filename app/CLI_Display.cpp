// CLI_Display: messages, progress bar and spinner on the console.
#include "app/CLI_Display.h"

#include "app/TerminalWidth.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// From this width on, the bar and the spinner are drawn at their full size and the clearing is
// this many blanks. Below it, both shrink to fit, so that nothing wraps onto a second line that
// a carriage return could not reach again, and no blank of the clearing spills over either.
constexpr int FULL_DRAWING_COLUMNS = 88;
// The widest line of the full bar: 80 columns, and two more at 100 %, where the arrow's pad
// of -1 becomes one blank.
constexpr int FULL_BAR_LINE = 82;

// Asked at every call: standard output may be redirected while the program runs.
bool _stdout_is_terminal()
{
    return isatty(fileno(stdout)) == 1;
}

// How many columns a drawing may take: one less than the terminal's width, so that the cursor
// never reaches the last column, where terminals wrap or hold a wrap pending. No limit on a wide
// terminal, nor on one that does not tell its width.
int _drawing_limit()
{
    const int columns = terminal_columns();
    return columns > 0 && columns < FULL_DRAWING_COLUMNS ? columns - 1 : INT_MAX;
}

std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::string text(static_cast<size_t>(std::max(vsnprintf(nullptr, 0, format, args), 0)), '\0');
    va_end(args);
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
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

// Blanks what a bar or spinner may have drawn and returns to the start of the line.
void _clear_line()
{
    const int limit = _drawing_limit();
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
    if (_stdout_is_terminal() && !show) {
        _clear_line();
    }
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!_stdout_is_terminal()) {
        return;
    }
    static const char bar[] = "=====================================================================";
    const int full_width = static_cast<int>(sizeof bar) - 1;

    // Callers divide done by total, so an empty total arrives as NaN or infinity, whose
    // conversion to int is undefined (in practice a pad of some two thousand million blanks),
    // and a negative fraction would turn the precision negative and print the whole bar.
    // Fractions outside 0 to 1 are drawn as the nearest end of the bar.
    if (!(fraction >= 0.0)) {
        fraction = 0.0;
    } else if (fraction > 1.0) {
        fraction = 1.0;
    }
    const int limit = _drawing_limit();
    // The label and its brackets take their room from the bar; a narrow terminal takes what the
    // full line would overrun. Whatever still overruns, a label too long for the line, is cut.
    const int label_room = label != nullptr ? static_cast<int>(strlen(label)) + 4 : 0;
    const int overrun = limit < FULL_BAR_LINE ? FULL_BAR_LINE - limit : 0;
    // With no room left for the bar, just the arrow is drawn.
    const int width = std::max(full_width - label_room - overrun, 0);
    const int filled = static_cast<int>(width * fraction);
    const int percent = static_cast<int>(fraction * 100);

    // At a full bar the pad width is -1, which printf takes as a left-aligned field of one:
    // a single blank after the arrow.
    if (label == nullptr) {
        _draw(_format("[%.*s>%*s] (%3d%% ) ", filled, bar, width - filled - 1, "", percent), limit, false);
    } else {
        _draw(_format(" (%s) [%.*s>%*s] (%3d%% ) ", label, filled, bar, width - filled - 1, "", percent), limit,
              false);
    }
}

void CLI_Display::update_spinner(bool on, const char* label)
{
    static const char* const frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    // One position for the whole process, so a new spinner carries on where the last one stopped.
    static uint8_t count = 0;

    if (!_stdout_is_terminal()) {
        return;
    }
    if (!on) {
        _clear_line();
        return;
    }
    if (label != nullptr) {
        _draw(_format(" (%s) %s      ", label, frames[count]), _drawing_limit(), true);
    } else {
        _draw(_format(" %s      ", frames[count]), _drawing_limit(), true);
    }
    count = static_cast<uint8_t>((count + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    printf("%s\n", text);
}

void CLI_Display::error_message(const char* text)
{
    fprintf(stderr, "%s\n", text);
}
