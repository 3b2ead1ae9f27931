// DeviceWork: one device's part of a run — its download ("-G"), then its update ("-U") — and what came of it.
#ifndef APP_DEVICEWORK_H
#define APP_DEVICEWORK_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// What one device's work came to, for the summary table and the JSON document.
struct DeviceOutcome {
    uint32_t serial = 0;
    bool downloadAsked = false;
    bool downloaded = false;
    unsigned build = 0;  // the build downloaded
    std::string file;    // where it was stored
    bool updateAsked = false;
    bool updated = false;
    UpdateReport report; // the update's builds and failure
    double updateSeconds = 0;
    double seconds = 0;  // the device's whole work, download included
    std::vector<std::string> errors; // the error messages the device's work showed, oldest first

    // Whether everything asked of the device went through.
    bool ok() const { return (!downloadAsked || downloaded) && (!updateAsked || updated); }
    // The build the device runs after its update as far as it is known: what it told after its
    // reboot, else the file's build once the update went through; 0 when not known.
    uint32_t buildAfter() const;
    // The error messages as one text, "; " between two; empty when there were none.
    std::string cause() const;
};

// The device's download when the run asks for one, with the messages a run for one device shows,
// then its update when `update` is set and the download (if any) went through, on the updater,
// whose display is the device's. The update through a router holds `routerTurn` (when given), so
// that two modules behind one router are updated one after the other. The outcome's errors are
// left for the caller, who owns the display.
DeviceOutcome _work_on_device(const Parameters& params, uint32_t serial, Updater& updater,
                              UpdaterDisplayInterface& display, bool update, std::mutex* routerTurn);

#endif
