// ProgressText: the bar and spinner texts the console displays draw.
#include "app/ProgressText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/TerminalWidth.h"

namespace {

// The widest line of the full bar: 80 columns, and two more at 100 %, where the arrow's pad
// of -1 becomes one blank.
constexpr int FULL_BAR_LINE = 82;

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

} // namespace

int drawing_limit()
{
    const int columns = terminal_columns();
    return columns > 0 && columns < FULL_DRAWING_COLUMNS ? columns - 1 : INT_MAX;
}

std::string progress_bar_text(double fraction, const char* label, int limit)
{
    static const char bar[] = "=====================================================================";
    const int full_width = static_cast<int>(sizeof bar) - 1;

    // Callers divide done by total, so an empty total arrives as NaN or infinity, whose
    // conversion to int is undefined (in practice a pad of some two thousand million blanks),
    // and a negative fraction would turn the precision negative and print the whole bar.
    if (!(fraction >= 0.0)) {
        fraction = 0.0;
    } else if (fraction > 1.0) {
        fraction = 1.0;
    }
    // The label and its brackets take their room from the bar; a narrow line takes what the
    // full line would overrun. With no room left for the bar, just the arrow is drawn.
    const int label_room = label != nullptr ? static_cast<int>(strlen(label)) + 4 : 0;
    const int overrun = limit < FULL_BAR_LINE ? FULL_BAR_LINE - limit : 0;
    const int width = std::max(full_width - label_room - overrun, 0);
    const int filled = static_cast<int>(width * fraction);
    const int percent = static_cast<int>(fraction * 100);

    // At a full bar the pad width is -1, which printf takes as a left-aligned field of one:
    // a single blank after the arrow.
    if (label == nullptr) {
        return _format("[%.*s>%*s] (%3d%% ) ", filled, bar, width - filled - 1, "", percent);
    }
    return _format(" (%s) [%.*s>%*s] (%3d%% ) ", label, filled, bar, width - filled - 1, "", percent);
}

std::string spinner_text(unsigned frame, const char* label)
{
    static const char* const frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    const char* shown = frames[frame % 8];
    return label != nullptr ? _format(" (%s) %s      ", label, shown) : _format(" %s      ", shown);
}
