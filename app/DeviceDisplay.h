// DeviceDisplay: the display of one device's work in a run: its own line on a terminal, whole lines prefixed with its serial number otherwise, or the program's display when it is the run's only device.
#ifndef APP_DEVICEDISPLAY_H
#define APP_DEVICEDISPLAY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/DeviceBoard.h"
#include "app/UpdaterDisplayInterface.h"

// Every error message is also kept, in order, as the cause a summary or a JSON document gives for
// the device. One device's work runs on one thread, so a display is used by one thread at a time.
class DeviceDisplay final : public UpdaterDisplayInterface {
public:
    // The run's only device: everything goes to the program's display as it is.
    explicit DeviceDisplay(UpdaterDisplayInterface& whole);
    // One of several devices on a terminal: line `line` of the board is the device's.
    DeviceDisplay(DeviceBoard& board, size_t line, uint32_t serial);
    // One of several devices elsewhere: every message is a whole line "SERIAL: text", information
    // on `information` (standard output, or standard error under "--json"), errors on standard
    // error; no bar or spinner is drawn.
    DeviceDisplay(uint32_t serial, FILE* information);

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // The error messages shown so far, oldest first.
    const std::vector<std::string>& errors() const { return errors_; }
    // What the device's lines start with, "SERIAL: "; empty for the run's only device.
    const std::string& prefix() const { return prefix_; }

private:
    // The line or stream a message of the device goes to, with its serial number in front.
    void write(FILE* stream, const char* text);

    UpdaterDisplayInterface* whole_ = nullptr;
    DeviceBoard* board_ = nullptr;
    size_t line_ = 0;
    std::string prefix_;
    FILE* information_ = stdout;
    // The board's line shows the last message again once a bar or a spinner ends.
    std::string lastMessage_;
    unsigned spinnerFrame_ = 0;
    std::vector<std::string> errors_;
};

#endif
