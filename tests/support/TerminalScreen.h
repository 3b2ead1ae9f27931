// TerminalScreen: what a terminal of a given width shows, scrollback included, after a program's output, for tests of drawings that must leave no fragment behind.
#ifndef TESTS_SUPPORT_TERMINALSCREEN_H
#define TESTS_SUPPORT_TERMINALSCREEN_H

#include <algorithm>
#include <string>
#include <vector>

// Characters fill the line and wrap at its last column; as on xterm and the Linux console, the
// wrap is held pending until the next character comes, so a carriage return right after the
// last column stays on that line. A carriage return goes back to the start of the line; a line
// feed starts the next line at its start, as a terminal's output processing (ONLCR) makes it do.
// A tab moves to the next multiple of eight. Nothing else is drawn by the programs under test.
class TerminalScreen {
public:
    explicit TerminalScreen(size_t columns)
        : columns_(columns)
    {
    }

    void feed(const std::string& output)
    {
        for (const char c : output) {
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                newLine();
            } else if (c == '\t') {
                column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
            } else {
                put(c);
            }
        }
    }

    // Every line from the first, blanks at their ends removed; the last is the cursor's.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> shown;
        for (const std::string& line : lines_) {
            shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        }
        return shown;
    }

private:
    void put(char c)
    {
        if (column_ == columns_) {
            newLine();
        }
        std::string& line = lines_.back();
        if (line.size() <= column_) {
            line.resize(column_ + 1, ' ');
        }
        line[column_++] = c;
    }

    void newLine()
    {
        lines_.emplace_back();
        column_ = 0;
    }

    size_t columns_;
    size_t column_ = 0;
    std::vector<std::string> lines_{1};
};

#endif
