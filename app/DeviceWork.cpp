// DeviceWork: the download and the update of one device, timed, with their results kept.
#include "app/DeviceWork.h"

#include <chrono>

#include "updater/UpdaterStore.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;

using Clock = std::chrono::steady_clock;

// steady_clock, so a change of the system clock during the work does not distort the timings.
double _seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// "-G" for the device; the build it names for an update in the same run, or the build text the
// run was given when nothing was downloaded.
std::string _download(const Parameters& params, uint32_t serial, Updater& updater, UpdaterDisplayInterface& display,
                      DeviceOutcome& outcome)
{
    // Marked as asked before the download, so a failure makes ok() false and the update is
    // skipped.
    outcome.downloadAsked = true;
    display.message(INFO, "Retrieving firmware for device with serial number %08X", serial);
    if (params.build.empty()) {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    } else {
        display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    }
    // 0 means nothing was downloaded.
    outcome.build = updater.Download_Firmware(serial, params.build, params.override, false);
    outcome.downloaded = outcome.build != 0;
    if (!outcome.downloaded) {
        // The run's own build text passes through unchanged. No update follows anyway, since ok()
        // is now false.
        return params.build;
    }
    char device[16];
    snprintf(device, sizeof device, "%08X", serial);
    // The stored file's path: the store directory, the device's hex serial number, and the store's
    // file name for that build.
    outcome.file = BuildPath(params.storeDirectory.c_str(), device, UpdaterStore::BirdFileName(outcome.build).c_str(),
                             nullptr);
    // An update in the same run then uses exactly the build that was fetched.
    return std::to_string(outcome.build);
}

void _update(const Parameters& params, uint32_t serial, const std::string& build, Updater& updater,
             std::mutex* routerTurn, DeviceOutcome& outcome)
{
    outcome.updateAsked = true;
    char* end = nullptr;
    const unsigned number = _get_int_arg(build.c_str(), &end);
    updater.Set_UEIBytes_Load(params.ueiBytes);
    // An empty lock when there is no router. Otherwise it is held until return, so only one device
    // behind the router updates at a time. The start time is taken after the lock, so waiting for
    // the turn is not counted in updateSeconds.
    std::unique_lock<std::mutex> turn;
    if (routerTurn != nullptr) {
        turn = std::unique_lock<std::mutex>(*routerTurn);
    }
    const Clock::time_point start = Clock::now();
    outcome.updated = updater.Update_Firmware(serial, number, params.birdFile, params.moduleAddress,
                                              params.routerSerialNumber, params.override, outcome.report);
    outcome.updateSeconds = _seconds_since(start);
}

} // namespace

// For example, with runningBuild 1510 the result is 1510 whatever the file was. With runningBuild
// 0, updated true and fileBuild 1500, it is 1500. With runningBuild 0 and a failed update, it is
// 0.
uint32_t DeviceOutcome::buildAfter() const
{
    if (report.runningBuild != 0) {
        return report.runningBuild;
    }
    return updated ? report.fileBuild : 0;
}

// Errors {"timeout", "no reply"} give "timeout; no reply".
std::string DeviceOutcome::cause() const
{
    std::string text;
    for (const std::string& error : errors) {
        text += (text.empty() ? "" : "; ") + error;
    }
    return text;
}

DeviceOutcome _work_on_device(const Parameters& params, uint32_t serial, Updater& updater,
                              UpdaterDisplayInterface& display, bool update, std::mutex* routerTurn)
{
    DeviceOutcome outcome;
    outcome.serial = serial;
    // Measures the device's whole work, including the download and any wait for the router's turn.
    const Clock::time_point start = Clock::now();
    std::string build = params.build;
    if (params.commands.IsSet(COMMAND_GET_FIRMWARE)) {
        build = _download(params, serial, updater, display, outcome);
    }
    if (update && outcome.ok()) {
        _update(params, serial, build, updater, routerTurn, outcome);
    }
    outcome.seconds = _seconds_since(start);
    return outcome;
}
