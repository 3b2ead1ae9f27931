// Output: the fixed formats in which the front end prints results.
#include "app/Output.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "Kestrelon2/common/aDefs.h"
#include "app/PrintableText.h"
#include "updater/UpdateServerRequest.h"

namespace {

// Short names for the two levels that every line here is printed at.
constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Model numbers above 0xFF are named as model 0 rather than cut to their low byte, so 0x101 never
// reads as model 1.
const char* _model_name(uint32_t model)
{
    return aDefs_GetModelName(model <= 0xFF ? static_cast<uint8_t>(model) : 0);
}

const char* _link_type_name(linkType type)
{
    switch (type) {
    case kLinkTypeUSB:
        return "USB";
    case kLinkTypeTCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

// Rows take one of three shapes. A TCPIP device always prints its version columns and bracketed
// address, regardless of its error field. Any other device prints the error row when opening it
// failed, and otherwise the same columns without the address.
void _display_device(UpdaterDisplayInterface& display, const DeviceInfo& device)
{
    const linkSpec& spec = device.spec;
    if (spec.type == kLinkTypeTCPIP) {
        // The address is kept in network byte order, so its bytes in memory read naturally.
        const auto* ip = reinterpret_cast<const unsigned char*>(&spec.ipAddress);
        char address[20];
        std::snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
        display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                        spec.serialNumber, spec.module, spec.router, _model_name(spec.model), device.major,
                        device.minor, static_cast<int>(device.patch), device.build, address, device.name.c_str());
    } else if (device.error != aErrNone) {
        display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]", spec.serialNumber,
                        static_cast<int>(device.error));
    } else {
        display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", spec.serialNumber,
                        spec.module, spec.router, _model_name(spec.model), device.major, device.minor,
                        static_cast<int>(device.patch), device.build, device.name.c_str());
    }
}

// Why a device could not be opened, as the line about it words it.
const char* _unopened_cause(aErr cause)
{
    // Every cause not named here, whatever its code, gets the same wording, so those devices share
    // one line in _display_unopened.
    switch (cause) {
    case aErrPermission:
        return "permission denied";
    case aErrBusy:
        return "in use";
    case aErrNotFound:
        return "gone from the bus";
    default:
        return "input/output error";
    }
}

// What the user can do about the cause, after "; ", or nothing.
const char* _unopened_remedy(aErr cause)
{
    return cause == aErrPermission ? "; install the udev rules or join the plugdev group: see man Updater" : "";
}

// Where the devices sit, in bus order: "bus 001 device 004, 001 device 005".
std::string _places(std::vector<const aDiscoveryUnopened*> devices)
{
    // The list is taken by value, so this sort reorders only the copy. Pairs compare bus first,
    // then address: (1,5),(1,4),(0,9) gives "bus 000 device 009, 001 device 004, 001 device 005".
    std::sort(devices.begin(), devices.end(), [](const aDiscoveryUnopened* a, const aDiscoveryUnopened* b) {
        return std::pair(a->bus, a->address) < std::pair(b->bus, b->address);
    });
    std::string places;
    for (const aDiscoveryUnopened* device : devices) {
        char place[32];
        // Only the first place carries "bus "; the rest are joined with ", ". Both fields print as
        // at least three zero-padded digits.
        std::snprintf(place, sizeof(place), "%s%03u device %03u", places.empty() ? "bus " : ", ",
                      static_cast<unsigned>(device->bus), static_cast<unsigned>(device->address));
        places += place;
    }
    return places;
}

} // namespace

void _display_app_version(UpdaterDisplayInterface& display)
{
    display.message(INFO, "%s (%s)", "Updater", "Version: 2.11.5 Oct 13 2025");
}

void _display_copyright(UpdaterDisplayInterface& display)
{
    display.message(INFO, "%s", "Copyright (c) 2025 Tessmark. Free software under the MIT licence.");
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint)
{
    // Four words of eight zero-padded hexadecimal digits each.
    display.message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& text)
{
    display.message(INFO, "%s", _printable(text).c_str());
}

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     unsigned serial)
{
    // An empty map prints this one line and no table header.
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    // The text's own line feed leaves a blank line between the title and the column header.
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s both pads and cuts each column to fifteen characters, so a longer build or version
    // text is truncated.
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(INFO, "%-15.15s\t%-15.15s", _printable(build).c_str(), _printable(version).c_str());
    }
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type)
{
    display.message(INFO, "Discovered Devices: (%s)", _link_type_name(type));
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    // Only the header follows `type`; a TCPIP device in a USB list still prints its address column
    // under the shorter header.
    if (type == kLinkTypeUSB) {
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]  "
                              "     Device Name");
    }
    for (const DeviceInfo& device : devices) {
        _display_device(display, device);
    }
}

void _display_unopened(UpdaterDisplayInterface& display, const std::vector<aDiscoveryUnopened>& devices)
{
    // The causes in the order they were first met, each with its devices.
    std::vector<std::pair<const char*, std::vector<const aDiscoveryUnopened*>>> causes;
    for (const aDiscoveryUnopened& device : devices) {
        const char* cause = _unopened_cause(device.cause);
        // Comparing pointers is enough here, because each cause text comes from a single return in
        // _unopened_cause, so equal texts are the same literal.
        auto group = std::find_if(causes.begin(), causes.end(), [&](const auto& entry) { return entry.first == cause; });
        if (group == causes.end()) {
            // New causes go to the end, so for devices that are busy, denied permission, then
            // busy, the lines read "2 ... in use" then "1 ... permission denied".
            group = causes.insert(causes.end(), {cause, {}});
        }
        // The pointers point into `devices`, which outlives every use of them in this function.
        group->second.push_back(&device);
    }
    for (const auto& [cause, group] : causes) {
        // The remedy is chosen from the group's first device. Only the permission group can have
        // one, and every device in that group shares the cause.
        display.message(ERROR, "%zu Kestrelon USB device%s could not be opened: %s (%s)%s", group.size(),
                        group.size() == 1 ? "" : "s", cause, _places(group).c_str(),
                        _unopened_remedy(group.front()->cause));
    }
}
