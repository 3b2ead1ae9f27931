// UsbServer: plugging kestrelon-sim's USB modules in, and the unplug, replug and fault commands.
#include "sim/usb/UsbServer.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "sim/common/Text.h"

namespace ksim {

namespace {

std::optional<uint32_t> _hex(const std::string& text)
{
    // The value when parseNumber accepts the text as hexadecimal within 0 to UINT32_MAX, otherwise
    // nothing; the range check keeps the narrowing cast below lossless.
    const std::optional<int64_t> value = parseNumber(text, 0, UINT32_MAX, Radix::Hexadecimal);
    return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
}

} // namespace

UsbServer::UsbServer(Simulator& simulator, std::function<void(const std::string&)> events) : simulator_(simulator)
{
    // Modules are taken in the simulator's order, so lines_ and plugged_ stay parallel and in
    // configuration order.
    for (size_t i = 0; i < simulator.moduleCount(); ++i) {
        VirtualModule& module = simulator.module(i);
        if (!module.config().usb) {
            continue;
        }
        // The options are kept in the Plugged entry so that a later replug plugs the module in
        // with the same settings.
        Plugged plugged{&module, module.config().usbOptions};
        try {
            bus_.plug(module, plugged.options);
        } catch (const std::runtime_error& e) {
            // The serial number prefix tells which module failed; the exception leaves the
            // constructor, so the partly filled bus_ member is destroyed with it.
            throw std::runtime_error("module " + serialText(module.config().serialNumber) + ": " + e.what());
        }
        // Taken once here: lines() keeps showing the startup addresses even after unplug or replug
        // commands.
        lines_.push_back(moduleLine(plugged));
        plugged_.push_back(plugged);
    }
    if (events) {
        // The lambda holds its own copy of events, so it stays usable after the constructor
        // returns.
        bus_.setListener([events](const UsbDevice& device, bool present) {
            events("module " + serialText(device.serialNumber()) + " usb " + (present ? device.busAddress() : "gone"));
        });
    }
}

std::string UsbServer::moduleLine(const Plugged& plugged) const
{
    // A null device means the module is currently off the bus, which gives "gone" in place of an
    // address.
    const UsbDevice* device = bus_.deviceOf(*plugged.module);
    return "module " + serialText(plugged.module->serialNumber()) + " usb " + (device != nullptr ? device->busAddress() : "gone");
}

std::string UsbServer::plugRecoveryLoader(const std::array<uint32_t, 4>& fingerprint, const ModuleConfig& base)
{
    const UsbDevice& device = bus_.plugRecoveryLoader(fingerprint, base);
    return "module " + serialText(device.serialNumber()) + " usb " + device.busAddress();
}

std::vector<std::string> UsbServer::exportLines() const
{
    std::vector<std::string> lines;
    // One export line per environment entry, in whatever order bus_.environment() yields them.
    for (const auto& [name, value] : bus_.environment()) {
        lines.push_back("export " + name + "=" + value);
    }
    return lines;
}

UsbServer::Plugged* UsbServer::find(const std::string& serialText)
{
    // Serials are compared as numbers, so any text that parses to the same value finds the same
    // module; text that is not hexadecimal finds nothing.
    const std::optional<uint32_t> serial = _hex(serialText);
    if (!serial) {
        return nullptr;
    }
    // The returned pointer points into plugged_, which the shown code only fills in the
    // constructor, so it stays valid.
    for (Plugged& plugged : plugged_) {
        if (plugged.module->serialNumber() == *serial) {
            return &plugged;
        }
    }
    return nullptr;
}

UsbServer::Outcome UsbServer::command(const std::string& line)
{
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) {
        parts.push_back(word);
    }
    // Other lines come back with handled false, so the caller can pass them on to other handlers.
    if (parts.empty() || (parts[0] != "unplug" && parts[0] != "replug" && parts[0] != "fault")) {
        return {};
    }
    const std::string& verb = parts[0];
    Plugged* plugged = parts.size() >= 2 ? find(parts[1]) : nullptr;
    if (plugged == nullptr) {
        return {true, "", verb + ": " + (parts.size() >= 2 ? "no USB module " + parts[1] : "which module?")};
    }
    if (verb == "unplug") {
        return unplug(*plugged, parts);
    }
    return verb == "replug" ? replug(*plugged, parts) : fault(*plugged, parts);
}

UsbServer::Outcome UsbServer::unplug(Plugged& plugged, const std::vector<std::string>& parts)
{
    if (parts.size() != 2) {
        return {true, "", "unplug: usage: unplug SERIAL"};
    }
    // An already unplugged module is no error: the answer is still "unplug done".
    if (UsbDevice* device = bus_.deviceOf(*plugged.module)) {
        bus_.unplug(*device);
    }
    return {true, "unplug done", ""};
}

// A module that comes back with another serial number is another module to the host: it answers
// with that number from then on.
UsbServer::Outcome UsbServer::replug(Plugged& plugged, const std::vector<std::string>& parts)
{
    if (parts.size() > 3) {
        return {true, "", "replug: usage: replug SERIAL [NEWSERIAL]"};
    }
    std::optional<uint32_t> newSerial;
    if (parts.size() == 3) {
        newSerial = _hex(parts[2]);
        if (!newSerial) {
            return {true, "", "replug: not a hexadecimal serial number: '" + parts[2] + "'"};
        }
        Plugged* holder = find(parts[2]);
        // Naming the module's own serial is allowed and just replugs it unchanged.
        if (holder != nullptr && holder != &plugged) {
            return {true, "", "replug: another module has the serial number " + parts[2]};
        }
    }
    if (UsbDevice* device = bus_.deviceOf(*plugged.module)) {
        bus_.unplug(*device);
    }
    // A new serial makes a new simulator module from a copy of the config; plugged is repointed to
    // it, while the old module stays in the simulator and is no longer plugged.
    if (newSerial && *newSerial != plugged.module->serialNumber()) {
        ModuleConfig config = plugged.module->config();
        config.serialNumber = *newSerial;
        plugged.options.serialText.reset();
        config.usbOptions = plugged.options;
        plugged.module = &simulator_.addModule(config);
    }
    try {
        bus_.plug(*plugged.module, plugged.options);
    } catch (const std::runtime_error& e) {
        // On failure the module stays unplugged, and with a new serial the entry already names the
        // new module.
        return {true, "", std::string("replug: ") + e.what()};
    }
    return {true, moduleLine(plugged), ""};
}

// fault SERIAL in|out stall|timeout|io [COUNT], fault SERIAL claim busy [COUNT]
UsbServer::Outcome UsbServer::fault(Plugged& plugged, const std::vector<std::string>& parts)
{
    const char* usage = "fault: usage: fault SERIAL in|out stall|timeout|io [COUNT], or fault SERIAL claim busy [COUNT]";
    if (parts.size() < 4 || parts.size() > 5) {
        return {true, "", usage};
    }
    // COUNT defaults to 1, and 0 is accepted to clear pending faults; for example "fault 5EED0001
    // out stall 3" gives count 3 with Out and Stall.
    const std::optional<int64_t> count = parts.size() == 5 ? parseNumber(parts[4], 0, UINT_MAX, Radix::Decimal) : 1;
    if (!count) {
        return {true, "", usage};
    }
    UsbDevice* device = bus_.deviceOf(*plugged.module);
    // This is checked before the fault words, so an unplugged module is reported as such even when
    // the rest of the line is malformed.
    if (device == nullptr) {
        return {true, "", "fault: module " + parts[1] + " is unplugged"};
    }
    if (parts[2] == "claim" && parts[3] == "busy") {
        device->failClaims(static_cast<unsigned>(*count));
        return {true, "fault done", ""};
    }
    static const std::pair<const char*, UsbFault> FAULTS[] = {
        {"stall", UsbFault::Stall}, {"timeout", UsbFault::Timeout}, {"io", UsbFault::IoError}};
    const auto named = std::find_if(std::begin(FAULTS), std::end(FAULTS), [&](const auto& f) { return parts[3] == f.first; });
    if ((parts[2] != "in" && parts[2] != "out") || named == std::end(FAULTS)) {
        return {true, "", usage};
    }
    device->injectFault(parts[2] == "in" ? UsbDirection::In : UsbDirection::Out, named->second, static_cast<unsigned>(*count));
    return {true, "fault done", ""};
}

} // namespace ksim
