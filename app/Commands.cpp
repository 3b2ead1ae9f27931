// Commands: what each command of the Updater does with the parsed command line.
#include "app/Commands.h"

#include <algorithm>
#include <chrono>

#include "app/DeviceDisplay.h"
#include "app/DeviceRun.h"
#include "app/Output.h"
#include "app/Usage.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// What the commands of a run share.
struct Run {
    Parameters& params;
    Updater& updater;
    UpdaterDisplayInterface& display;
    Results& results;
};

int _discover(Run& run)
{
    const Parameters& params = run.params;
    const bool typeGiven = params.transportGiven && params.transport != TRANSPORT_RECOVER;
    const auto type = static_cast<linkType>(typeGiven ? params.transport : kLinkTypeInvalid);
    std::vector<aDiscoveryUnopened> unopened;
    if (params.routerSerialNumber != 0) {
        run.display.message(INFO, "Searching for Kestrelon Network devices connected to %08X",
                            params.routerSerialNumber);
        run.results.devices(run.updater.Discover_KSNetwork_Devices(params.routerSerialNumber, type, &unopened), type,
                            unopened);
    } else {
        const linkType used = type == kLinkTypeInvalid ? kLinkTypeUSB : type;
        run.display.message(INFO, "Searching for Kestrelon devices");
        run.results.devices(run.updater.Discover_Devices(used, &unopened), used, unopened);
    }
    _display_unopened(run.display, unopened);
    return 0;
}

// Recovery goes through one chip's boot loader; the server names the device when "-d" does not.
int _recover(Run& run, unsigned build)
{
    const Parameters& params = run.params;
    if (params.serialNumbers.size() > 1) {
        run.display.message(ERROR, "A recovery works on one device; -d names %zu", params.serialNumbers.size());
        return 1;
    }
    DeviceDisplay display(run.display);
    Updater updater(params.serverUrl.c_str(), params.storeDirectory.c_str(), display);
    updater.Set_UEIBytes_Load(params.ueiBytes);
    DeviceOutcome outcome;
    outcome.serial = params.serialNumber;
    outcome.updateAsked = true;
    const auto start = std::chrono::steady_clock::now();
    outcome.updated = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                               params.birdFile, params.override);
    outcome.updateSeconds = outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A recovery does not tell why it failed beyond its messages.
    outcome.report.error = outcome.updated ? aErrNone : aErrUnknown;
    outcome.errors = display.errors();
    run.results.recovery(outcome);
    return outcome.updated ? 0 : 1;
}

// The status of a run's downloads or updates: 0 only when every device's went through.
int _status(const std::vector<DeviceOutcome>& outcomes)
{
    return std::all_of(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& outcome) { return outcome.ok(); })
               ? 0
               : 1;
}

int _update(Run& run)
{
    Parameters& params = run.params;
    if (params.transport == TRANSPORT_RECOVER) {
        char* end = nullptr;
        return _recover(run, _get_int_arg(params.build.c_str(), &end));
    }
    if (params.serialNumbers.empty()) {
        run.display.message(ERROR, "Must specify the specific device to be updated");
        return 1;
    }
    const std::vector<DeviceOutcome> outcomes = _run_devices(params, run.display, true);
    run.results.work(outcomes);
    return _status(outcomes);
}

// The list and token commands all need a device and then print what the server or store gave.
bool _require_serial(Run& run, const char* command)
{
    if (!run.params.serialNumbers.empty()) {
        return true;
    }
    run.display.message(ERROR, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    return false;
}

// Each listed device's answer, in list order.
int _list_builds(Run& run)
{
    if (!_require_serial(run, "List Builds")) {
        return 1;
    }
    for (const uint32_t serial : run.params.serialNumbers) {
        run.results.builds(serial, run.updater.Get_BuildList(serial));
    }
    return 0;
}

int _list_local_builds(Run& run)
{
    if (!_require_serial(run, "List Local Builds")) {
        return 1;
    }
    for (const uint32_t serial : run.params.serialNumbers) {
        run.results.builds(serial, run.updater.Get_BuildListLocal(serial));
    }
    return 0;
}

int _get_jwt(Run& run)
{
    if (!_require_serial(run, "Get JWT")) {
        return 1;
    }
    for (const uint32_t serial : run.params.serialNumbers) {
        run.results.token(serial, run.updater.Get_JWT(serial));
    }
    return 0;
}

// Of these, only the first one asked for runs.
const struct {
    COMMANDS command;
    int (*run)(Run&);
} _exclusive_commands[] = {
    {COMMAND_DISCOVER, _discover},
    {COMMAND_UPDATE, _update},
    {COMMAND_LIST_BUILDS, _list_builds},
    {COMMAND_LIST_LOCAL_BUILDS, _list_local_builds},
    {COMMAND_GET_JWT, _get_jwt},
};

// "-N": the fingerprint is printed, or the run goes on with status 1.
int _fingerprint(Run& run)
{
    const Parameters& params = run.params;
    Fingerprint fingerprint;
    std::string cause;
    if (run.updater.Get_Fingerprint(fingerprint, params.serialPort, DEFAULT_SERIAL_NUMBER, params.birdFile,
                                    params.baudRate, true, &cause)) {
        run.results.fingerprint(&fingerprint);
        return 0;
    }
    run.results.fingerprint(nullptr);
    run.display.message(ERROR, "Got no response from chip");
    _report_cause(run.display, cause);
    return 1;
}

// The first of the exclusive commands asked for; 0 when none is.
COMMANDS _exclusive_command(const Parameters& params)
{
    for (const auto& command : _exclusive_commands) {
        if (params.commands.IsSet(command.command)) {
            return command.command;
        }
    }
    return static_cast<COMMANDS>(0);
}

} // namespace

int _run_commands(Parameters& params, Updater& updater, UpdaterDisplayInterface& display, Results& results)
{
    Run run{params, updater, display, results};
    int status = 0;

    if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        status = _fingerprint(run);
    }

    const COMMANDS exclusive = _exclusive_command(params);
    if (params.commands.IsSet(COMMAND_GET_FIRMWARE)) {
        if (params.serialNumbers.empty()) {
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        // An update that follows works on each device right after its download, unless it is a
        // recovery, which works on one chip after every download.
        const bool updating = exclusive == COMMAND_UPDATE && params.transport != TRANSPORT_RECOVER;
        const std::vector<DeviceOutcome> outcomes = _run_devices(params, display, updating);
        results.work(outcomes);
        if (updating) {
            return _status(outcomes);
        }
        status = _status(outcomes);
        const bool downloaded = status == 0;
        if (!downloaded && params.commands.IsSet(COMMAND_UPDATE)) {
            // The update would put in an older build than the one asked for.
            return 1;
        }
        if (downloaded && outcomes.size() == 1) {
            params.build = std::to_string(outcomes.front().build);
        }
    }

    for (const auto& command : _exclusive_commands) {
        if (command.command == exclusive) {
            return command.run(run);
        }
    }
    return status;
}
