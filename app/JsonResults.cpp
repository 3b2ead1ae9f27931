// JsonResults: each result as its part of the run's JSON document.
#include "app/JsonResults.h"

#include <cstdio>

#include "app/Output.h"
#include "updater/UpdateServerRequest.h"

// Keys keep the order they are written in, the order the manual page lists them.
using json = nlohmann::ordered_json;

namespace {

// Serial numbers and fingerprint words appear as eight upper-case hex digits, as in the other
// displays.
std::string _serial_text(uint32_t serial)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// A build number, or null where none is known.
json _build(uint32_t build)
{
    // 0 is treated as "no build known" and written as null.
    return build != 0 ? json(build) : json(nullptr);
}

// The dotted address of a device on TCP/IP.
std::string _ip_text(const linkSpec& spec)
{
    // Kept in network byte order, so its bytes in memory read naturally.
    const auto* ip = reinterpret_cast<const unsigned char*>(&spec.ipAddress);
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "."
           + std::to_string(ip[3]);
}

json _device(const DeviceInfo& device)
{
    const linkSpec& spec = device.spec;
    // ordered_json keeps these keys in the order written here.
    json entry = {
        {"serial", _serial_text(spec.serialNumber)},
        {"module", spec.module},
        {"router", spec.router},
        {"model", spec.model},
        {"modelName", _model_name(spec.model)},
        {"firmware", std::to_string(device.major) + "." + std::to_string(device.minor) + "." + std::to_string(device.patch)},
        {"build", device.build},
        {"transport", _link_type_name(static_cast<linkType>(spec.type))},
    };
    // "ip" appears only for TCP/IP devices, between "transport" and "name".
    if (spec.type == kLinkTypeTCPIP) {
        entry["ip"] = _ip_text(spec);
    }
    entry["name"] = device.name;
    // The numeric code and its description are both written, so a reader need not know the codes.
    entry["error"] = static_cast<unsigned>(device.error);
    entry["errorText"] = aError_GetErrorDescription(device.error);
    return entry;
}

// "file" is set only after a successful download and "error" only after a failed one; the other is
// null. "build" is null when nothing was downloaded.
json _download(const DeviceOutcome& outcome)
{
    return {
        {"serial", _serial_text(outcome.serial)},
        {"build", _build(outcome.build)},
        {"file", outcome.downloaded ? json(outcome.file) : json(nullptr)},
        {"ok", outcome.downloaded},
        {"error", outcome.downloaded ? json(nullptr) : json(outcome.cause())},
    };
}

// "ok" uses outcome.ok(), so a failed download in the same run also counts as a failure. "message"
// is the joined error text, empty when there were none.
json _update(const DeviceOutcome& outcome)
{
    return {
        {"serial", _serial_text(outcome.serial)},
        {"ok", outcome.ok()},
        {"buildBefore", _build(outcome.report.buildBefore)},
        {"buildAfter", _build(outcome.buildAfter())},
        {"runningBuild", _build(outcome.report.runningBuild)},
        {"seconds", outcome.updateSeconds},
        {"error", static_cast<unsigned>(outcome.report.error)},
        {"message", outcome.cause()},
    };
}

} // namespace

void JsonResults::version()
{
    document["version"] = _app_version_text();
}

void JsonResults::fingerprint(const Fingerprint* fingerprint)
{
    // No fingerprint gives null rather than an empty array, telling "no answer" apart from "no
    // words".
    json words = nullptr;
    if (fingerprint != nullptr) {
        words = json::array();
        for (const uint32_t word : fingerprint->words) {
            words.push_back(_serial_text(word));
        }
    }
    document["fingerprint"] = words;
}

void JsonResults::devices(const std::vector<DeviceInfo>& devices, linkType,
                          const std::vector<aDiscoveryUnopened>& unopened)
{
    // Assigning replaces any earlier lists, so a second call keeps only its own devices.
    json& list = document["devices"] = json::array();
    for (const DeviceInfo& device : devices) {
        list.push_back(_device(device));
    }
    json& closed = document["unopened"] = json::array();
    for (const aDiscoveryUnopened& device : unopened) {
        closed.push_back({{"bus", device.bus},
                          {"address", device.address},
                          {"productId", device.productId},
                          {"error", static_cast<unsigned>(device.cause)},
                          {"errorText", _unopened_cause(device.cause)}});
    }
}

void JsonResults::builds(unsigned serial, const std::map<std::string, std::string>& builds)
{
    // operator[] creates a missing key as null, so the first call makes the array and later calls
    // append. The builds of several devices thus gather in one list, each entry tagged with its
    // serial number.
    json& list = document["builds"];
    if (list.is_null()) {
        list = json::array();
    }
    // Entries come in the order SortBuildsByVersion gives, each as a build with its firmware
    // version.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        list.push_back({{"serial", _serial_text(serial)}, {"build", build}, {"firmware", version}});
    }
}

void JsonResults::token(unsigned serial, const std::string& token)
{
    json& list = document["tokens"];
    if (list.is_null()) {
        list = json::array();
    }
    list.push_back({{"serial", _serial_text(serial)}, {"token", token}});
}

void JsonResults::work(const std::vector<DeviceOutcome>& outcomes)
{
    // push_back on a missing key turns its null into an array, so "downloads" or "updates" appears
    // only when some device asked for one.
    for (const DeviceOutcome& outcome : outcomes) {
        if (outcome.downloadAsked) {
            document["downloads"].push_back(_download(outcome));
        }
        if (outcome.updateAsked) {
            document["updates"].push_back(_update(outcome));
        }
    }
}

void JsonResults::recovery(const DeviceOutcome& outcome)
{
    json entry = _update(outcome);
    // A recovery learns the device's serial number from the server, when it is not given.
    if (outcome.serial == 0) {
        entry["serial"] = nullptr;
    }
    document["updates"].push_back(entry);
}

void JsonResults::finish()
{
    // Indent of two spaces, non-ASCII text written as is, and invalid UTF-8 replaced rather than
    // throwing. The document is written in one piece, ending in a newline.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
}
