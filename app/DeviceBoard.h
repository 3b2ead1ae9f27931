// DeviceBoard: the lines of a run over several devices on a terminal, one per device, each redrawn in place.
#ifndef APP_DEVICEBOARD_H
#define APP_DEVICEBOARD_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// The board takes the last lines of the terminal, one per device in list order, each starting
// with the device's serial number; the cursor waits below it. Every drawing fits a line into the
// terminal's width (terminal_columns, read afresh after a resize), so that no line wraps and the
// cursor can always be taken back up the board's height. Several threads draw on it: one lock
// orders their drawings, and the board is the only writer to the terminal while it is up.
class DeviceBoard {
public:
    // Draws a line per device, with nothing after its serial number yet.
    explicit DeviceBoard(const std::vector<uint32_t>& serials);
    DeviceBoard(const DeviceBoard&) = delete;
    DeviceBoard& operator=(const DeviceBoard&) = delete;

    // The device's line shows the text from now on; it is cut where the terminal ends.
    void show(size_t line, const std::string& text);
    // The device's line shows the progress bar (progress_bar_text), narrowed to fit after the
    // serial number.
    void showProgress(size_t line, double fraction, const char* label);
    // Writes the text as a whole line of its own on the stream above the board, where it stays,
    // and draws the board again below it. A stream that is not the terminal gets the line alone.
    void printAbove(FILE* stream, const std::string& text);

private:
    // Sets the line's text and redraws it when it changed. The caller holds the lock.
    void change(size_t line, const std::string& text);
    // Takes the cursor from below the board up to the start of its line `from`, and writes the
    // lines from there to the board's end. The caller holds the lock.
    void redrawFrom(size_t from);
    // The line's whole text as it fits the terminal now.
    std::string fitted(size_t line) const;

    std::mutex lock_;
    std::vector<std::string> serials_;
    std::vector<std::string> texts_;
};

#endif
