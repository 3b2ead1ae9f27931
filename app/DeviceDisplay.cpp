// DeviceDisplay: where one device's messages, bar and spinner go in a run.
#include "app/DeviceDisplay.h"

#include "app/ProgressText.h"

namespace {

// Eight upper-case hex digits, zero padded: serial 0x1A2B becomes "00001A2B". 16 bytes hold it
// with room to spare.
std::string _serial_text(uint32_t serial)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

} // namespace

DeviceDisplay::DeviceDisplay(UpdaterDisplayInterface& whole) : whole_(&whole) {}

DeviceDisplay::DeviceDisplay(DeviceBoard& board, size_t line, uint32_t serial)
    : board_(&board), line_(line), prefix_(_serial_text(serial) + ": ")
{
}

DeviceDisplay::DeviceDisplay(uint32_t serial, FILE* information)
    : prefix_(_serial_text(serial) + ": "), information_(information)
{
}

// On the board, hiding the bar puts the last message back on the line. Showing it draws nothing
// until the first update_progress. Prefixed-line displays ignore the bar.
void DeviceDisplay::display_progress(bool show)
{
    if (whole_ != nullptr) {
        whole_->display_progress(show);
    } else if (board_ != nullptr && !show) {
        board_->show(line_, lastMessage_);
    }
}

void DeviceDisplay::update_progress(double fraction, const char* label)
{
    if (whole_ != nullptr) {
        whole_->update_progress(fraction, label);
    } else if (board_ != nullptr) {
        board_->showProgress(line_, fraction, label);
    }
}

void DeviceDisplay::update_spinner(bool on, const char* label)
{
    if (whole_ != nullptr) {
        whole_->update_spinner(on, label);
    } else if (board_ != nullptr) {
        // Each call advances the frame, so successive calls draw successive spinner frames.
        // Turning the spinner off restores the last message.
        board_->show(line_, on ? spinner_text(spinnerFrame_++, label) : lastMessage_);
    }
}

void DeviceDisplay::info_message(const char* text)
{
    if (whole_ != nullptr) {
        whole_->info_message(text);
    } else if (board_ != nullptr) {
        lastMessage_ = text;
        board_->show(line_, lastMessage_);
    } else {
        // Neither the whole display nor a board: the message becomes one prefixed line on the
        // chosen information stream.
        write(information_, text);
    }
}

void DeviceDisplay::error_message(const char* text)
{
    // Recorded before routing, so every kind of display keeps the error for the outcome's cause.
    errors_.emplace_back(text);
    if (whole_ != nullptr) {
        whole_->error_message(text);
        return;
    }
    if (board_ != nullptr) {
        lastMessage_ = text;
        // Printed above the board with the serial prefix so that it stays on screen after the
        // device's line moves on; the line then shows it too.
        board_->printAbove(stderr, prefix_ + text);
        board_->show(line_, lastMessage_);
        return;
    }
    write(stderr, text);
}

void DeviceDisplay::write(FILE* stream, const char* text)
{
    // One write per line, so that the lines of devices working at once never interleave.
    const std::string line = prefix_ + text + "\n";
    fwrite(line.data(), 1, line.size(), stream);
}
