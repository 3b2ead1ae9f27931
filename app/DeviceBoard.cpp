// DeviceBoard: the per-device lines of a run on a terminal, drawn with the cursor moves of ANSI terminals.
#include "app/DeviceBoard.h"

#include "app/ProgressText.h"
#include "app/TerminalWidth.h"

namespace {

// A terminal that does not tell its width is taken as the usual 80 columns.
constexpr int USUAL_COLUMNS = 80;

// What a line may take: one column less than the terminal, so that the cursor never reaches the
// last column, where terminals wrap or hold a wrap pending.
size_t _line_limit()
{
    const int columns = terminal_columns();
    return static_cast<size_t>((columns > 1 ? columns : USUAL_COLUMNS) - 1);
}

void _write(FILE* stream, const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stream);
}

// Up `lines` lines and to the start of the line: nothing for none.
std::string _up(size_t lines)
{
    return lines == 0 ? "\r" : "\x1b[" + std::to_string(lines) + "A\r";
}

// Clears from the cursor to the end of its line, then to the end of the screen.
constexpr const char* CLEAR_LINE_END = "\x1b[K";
constexpr const char* CLEAR_SCREEN_END = "\x1b[J";

} // namespace

DeviceBoard::DeviceBoard(const std::vector<uint32_t>& serials)
{
    for (const uint32_t serial : serials) {
        char text[16];
        snprintf(text, sizeof text, "%08X  ", serial);
        serials_.emplace_back(text);
        texts_.emplace_back();
    }
    // Drawn below whatever the terminal shows; the cursor then waits at the board's end.
    std::string lines;
    for (size_t line = 0; line < texts_.size(); line++) {
        lines += fitted(line) + "\n";
    }
    _write(stdout, lines);
}

std::string DeviceBoard::fitted(size_t line) const
{
    return (serials_[line] + texts_[line]).substr(0, _line_limit());
}

void DeviceBoard::redrawFrom(size_t from)
{
    if (from >= texts_.size()) {
        return;
    }
    std::string drawing = _up(texts_.size() - from);
    for (size_t line = from; line < texts_.size(); line++) {
        drawing += fitted(line) + CLEAR_LINE_END + "\n";
    }
    _write(stdout, drawing);
}

void DeviceBoard::change(size_t line, const std::string& text)
{
    if (line >= texts_.size() || texts_[line] == text) {
        return;
    }
    texts_[line] = text;
    redrawFrom(line);
}

void DeviceBoard::show(size_t line, const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock_);
    change(line, text);
}

void DeviceBoard::showProgress(size_t line, double fraction, const char* label)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (line < serials_.size()) {
        const int room = static_cast<int>(_line_limit() - serials_[line].size());
        change(line, progress_bar_text(fraction, label, room));
    }
}

void DeviceBoard::printAbove(FILE* stream, const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock_);
    // The board goes, the line takes its first row, and the board follows below it.
    _write(stdout, _up(texts_.size()) + CLEAR_SCREEN_END);
    _write(stream, text + "\n");
    std::string lines;
    for (size_t line = 0; line < texts_.size(); line++) {
        lines += fitted(line) + CLEAR_LINE_END + "\n";
    }
    _write(stdout, lines);
}
