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
// A tab moves to the next multiple of eight. Of the escape sequences, the ones the programs under
// test draw with: ESC [ n A (n lines up, 1 without n), ESC [ K (erase to the line's end) and
// ESC [ J (erase to the screen's end). Nothing else is drawn by them.
class TerminalScreen {
public:
    explicit TerminalScreen(size_t columns)
        : columns_(columns)
    {
    }

    void feed(const std::string& output)
    {
        for (const char c : output) {
            if (!sequence_.empty() || c == '\x1b') {
                escape(c);
            } else if (c == '\r') {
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
        std::string& line = lines_[row_];
        if (line.size() <= column_) {
            line.resize(column_ + 1, ' ');
        }
        line[column_++] = c;
    }

    // Down one line, a new one at the bottom.
    void newLine()
    {
        if (++row_ == lines_.size()) {
            lines_.emplace_back();
        }
        column_ = 0;
    }

    // Collects a sequence from its ESC to its final letter, then carries it out.
    void escape(char c)
    {
        sequence_ += c;
        if (sequence_.size() < 3 || (c >= '0' && c <= '9')) {
            return;
        }
        const std::string count = sequence_.substr(2, sequence_.size() - 3);
        if (c == 'A') {
            row_ -= std::min(row_, count.empty() ? size_t{1} : std::stoul(count));
        } else if (c == 'K' || c == 'J') {
            lines_[row_].resize(std::min(lines_[row_].size(), column_));
        }
        if (c == 'J') {
            lines_.resize(row_ + 1);
        }
        sequence_.clear();
    }

    size_t columns_;
    size_t column_ = 0;
    size_t row_ = 0;
    std::vector<std::string> lines_{1};
    std::string sequence_;
};

#endif
