// DeviceRun: the worker threads of a run over several devices, and the displays their devices report on.
#include "app/DeviceRun.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/DeviceBoard.h"
#include "app/DeviceDisplay.h"
#include "app/Log.h"
#include "updater/Updater.h"

namespace {

// What the workers share: the next device to take, the displays and the outcomes, one slot each.
struct Devices {
    Devices(const Parameters& params, bool update) : params(params), update(update), outcomes(params.serialNumbers.size())
    {
    }

    const Parameters& params;
    const bool update;
    std::vector<std::unique_ptr<DeviceDisplay>> displays;
    std::vector<DeviceOutcome> outcomes;
    std::atomic<size_t> next{0};
    std::optional<std::mutex> routerTurn;
};

// Takes devices until none is left; each device's slot is written by the one worker that took it.
void _worker(Devices& devices)
{
    for (size_t at = devices.next++; at < devices.outcomes.size(); at = devices.next++) {
        const Parameters& params = devices.params;
        DeviceDisplay& display = *devices.displays[at];
        Log::SetThreadPrefix(devices.outcomes.size() > 1 ? display.prefix() : std::string());
        Updater updater(params.serverUrl.c_str(), params.storeDirectory.c_str(), display);
        std::mutex* turn = devices.routerTurn ? &*devices.routerTurn : nullptr;
        devices.outcomes[at] = _work_on_device(params, params.serialNumbers[at], updater, display, devices.update, turn);
        devices.outcomes[at].errors = display.errors();
    }
}

// Starts the workers, `count` at most; one whose thread cannot be had works on the calling thread
// once the others are started. All have ended when this returns.
void _run_workers(Devices& devices, size_t count)
{
    std::vector<std::thread> threads;
    bool inline_worker = false;
    for (size_t i = 0; i < count && !inline_worker; i++) {
        try {
            threads.emplace_back(_worker, std::ref(devices));
        } catch (const std::system_error&) {
            inline_worker = true;
        }
    }
    if (inline_worker || threads.empty()) {
        _worker(devices);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

std::vector<DeviceOutcome> _run_devices(const Parameters& params, UpdaterDisplayInterface& display, bool update)
{
    const std::vector<uint32_t>& serials = params.serialNumbers;
    Devices devices(params, update);
    if (params.routerSerialNumber != 0) {
        devices.routerTurn.emplace();
    }
    if (serials.size() == 1) {
        devices.displays.push_back(std::make_unique<DeviceDisplay>(display));
        _worker(devices);
        return devices.outcomes;
    }
    // The board is the terminal's only writer while the devices work; under "--json" standard
    // output carries the document alone.
    std::optional<DeviceBoard> board;
    if (!params.json && isatty(fileno(stdout)) == 1) {
        board.emplace(serials);
    }
    for (size_t i = 0; i < serials.size(); i++) {
        devices.displays.push_back(board ? std::make_unique<DeviceDisplay>(*board, i, serials[i])
                                         : std::make_unique<DeviceDisplay>(serials[i], params.json ? stderr : stdout));
    }
    const size_t jobs = params.jobs == 0 ? serials.size() : std::min<size_t>(params.jobs, serials.size());
    _run_workers(devices, jobs);
    return devices.outcomes;
}
