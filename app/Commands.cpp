// Commands: what each command of the Updater does with the parsed command line.
#include "app/Commands.h"

#include "app/Output.h"
#include "app/Usage.h"

namespace {

// Shorthand for the two message levels every command below passes to display.message.
constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// A transport given on the command line narrows the search, except recover, which is not a link
// type and counts as none given. With a router serial number, the router's network devices are
// listed with that type, or kLinkTypeInvalid when none was given. Devices that were found but
// could not be opened are listed afterwards. Always returns 0, even when nothing is found.
int _discover(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    const bool typeGiven = params.transportGiven && params.transport != TRANSPORT_RECOVER;
    const auto type = static_cast<linkType>(typeGiven ? params.transport : kLinkTypeInvalid);
    std::vector<aDiscoveryUnopened> unopened;
    if (params.routerSerialNumber != 0) {
        display.message(INFO, "Searching for Kestrelon Network devices connected to %08X", params.routerSerialNumber);
        _display_device_list(display, updater.Discover_KSNetwork_Devices(params.routerSerialNumber, type, &unopened),
                             type);
    } else {
        // Without a router, giving no transport means a USB search. The same type goes to the list
        // so that it names the transport actually searched.
        const linkType used = type == kLinkTypeInvalid ? kLinkTypeUSB : type;
        display.message(INFO, "Searching for Kestrelon devices");
        _display_device_list(display, updater.Discover_Devices(used, &unopened), used);
    }
    _display_unopened(display, unopened);
    return 0;
}

// The build text is read as a number. Under recover, the firmware goes through the serial port at
// the baud rate given, and no serial number is required. Otherwise a device serial number is
// needed. Returns 0 when the updater reports success, 1 otherwise.
int _update(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    char* end = nullptr;
    const unsigned build = _get_int_arg(params.build.c_str(), &end);
    // Set before either branch, so a recovery and an update both load with the same bytes.
    updater.Set_UEIBytes_Load(params.ueiBytes);
    if (params.transport == TRANSPORT_RECOVER) {
        return updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                        params.birdFile, params.override)
                   ? 0
                   : 1;
    }
    if (params.serialNumber == 0) {
        display.message(ERROR, "Must specify the specific device to be updated");
        return 1;
    }
    return updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                   params.routerSerialNumber, params.override)
               ? 0
               : 1;
}

// The list and token commands all need a device and then print what the server or store gave.
bool _require_serial(const Parameters& params, UpdaterDisplayInterface& display, const char* command)
{
    // Shared by the three commands below; on failure it names the command and shows the usage, and
    // the caller returns 1.
    if (params.serialNumber != 0) {
        return true;
    }
    display.message(ERROR, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    return false;
}

int _list_builds(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    if (!_require_serial(params, display, "List Builds")) {
        return 1;
    }
    _display_builds(display, updater.Get_BuildList(params.serialNumber), params.serialNumber);
    return 0;
}

int _list_local_builds(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    if (!_require_serial(params, display, "List Local Builds")) {
        return 1;
    }
    _display_builds(display, updater.Get_BuildListLocal(params.serialNumber), params.serialNumber);
    return 0;
}

int _get_jwt(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    if (!_require_serial(params, display, "Get JWT")) {
        return 1;
    }
    _display_jwt(display, updater.Get_JWT(params.serialNumber));
    return 0;
}

// Of these, only the first one asked for runs.
const struct {
    COMMANDS command;
    int (*run)(Parameters&, Updater&, UpdaterDisplayInterface&);
} _exclusive_commands[] = {
    {COMMAND_DISCOVER, _discover},
    {COMMAND_UPDATE, _update},
    {COMMAND_LIST_BUILDS, _list_builds},
    {COMMAND_LIST_LOCAL_BUILDS, _list_local_builds},
    {COMMAND_GET_JWT, _get_jwt},
};

} // namespace

// The fingerprint and the download may run in the same call as one exclusive command, in that
// order. A later step's status replaces an earlier one: a successful download sets 0 even after a
// failed fingerprint, and an exclusive command's return is always the final status.
int _run_commands(Parameters& params, Updater& updater, UpdaterDisplayInterface& display)
{
    int status = 0;

    if (params.commands.IsSet(COMMAND_FINGERPRINT)) {
        // Without a serial port the run ends with 1 before the download or any exclusive command
        // is tried.
        if (params.serialPort.empty()) {
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        std::string cause;
        // On failure `cause` is filled and passed to _report_cause, after the generic message.
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, DEFAULT_SERIAL_NUMBER, params.birdFile,
                                    params.baudRate, true, &cause)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(ERROR, "Got no response from chip");
            _report_cause(display, cause);
            status = 1;
        }
    }

    if (params.commands.IsSet(COMMAND_GET_FIRMWARE)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
        // An empty build text lets the updater pick the latest build.
        if (params.build.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        // The build number fetched, or 0 when nothing was downloaded. For example, a download of
        // build 1234 makes params.build "1234", which _update then parses.
        const unsigned downloaded = updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
        if (downloaded != 0) {
            // An update in the same run then uses exactly the build that was fetched.
            params.build = std::to_string(downloaded);
            status = 0;
        } else if (params.commands.IsSet(COMMAND_UPDATE)) {
            // The update would put in an older build than the one asked for.
            return 1;
        } else {
            // Without an update, a failed download only marks the status; an exclusive command
            // such as discover still runs.
            status = 1;
        }
    }

    // Returns at the first command that is set; any later set command in the table is ignored.
    for (const auto& command : _exclusive_commands) {
        if (params.commands.IsSet(command.command)) {
            return command.run(params, updater, display);
        }
    }
    return status;
}
