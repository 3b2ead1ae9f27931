// UsbServer: plugging kestrelon-sim's USB modules in, and the unplug, replug and fault commands.
#include "sim/usb/UsbServer.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace ksim {

namespace {

std::optional<uint32_t> _hex(const std::string& text)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> _count(const std::string& text)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::string _serial(uint32_t serialNumber)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

} // namespace

UsbServer::UsbServer(Simulator& simulator, std::function<void(const std::string&)> events) : simulator_(simulator)
{
    for (size_t i = 0; i < simulator.moduleCount(); ++i) {
        VirtualModule& module = simulator.module(i);
        if (!module.config().usb) {
            continue;
        }
        Plugged plugged{&module, module.config().usbOptions};
        try {
            bus_.plug(module, plugged.options);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("module " + _serial(module.config().serialNumber) + ": " + e.what());
        }
        lines_.push_back(moduleLine(plugged));
        plugged_.push_back(plugged);
    }
    if (events) {
        bus_.setListener([events](const UsbDevice& device, bool present) {
            events("module " + _serial(device.serialNumber()) + " usb " + (present ? device.busAddress() : "gone"));
        });
    }
}

std::string UsbServer::moduleLine(const Plugged& plugged) const
{
    const UsbDevice* device = bus_.deviceOf(*plugged.module);
    return "module " + _serial(plugged.module->serialNumber()) + " usb " + (device != nullptr ? device->busAddress() : "gone");
}

std::string UsbServer::plugRecoveryLoader(const std::array<uint32_t, 4>& fingerprint, const ModuleConfig& base)
{
    const UsbDevice& device = bus_.plugRecoveryLoader(fingerprint, base);
    return "module " + _serial(device.serialNumber()) + " usb " + device.busAddress();
}

std::vector<std::string> UsbServer::exportLines() const
{
    std::vector<std::string> lines;
    for (const auto& [name, value] : bus_.environment()) {
        lines.push_back("export " + name + "=" + value);
    }
    return lines;
}

UsbServer::Plugged* UsbServer::find(const std::string& serialText)
{
    const std::optional<uint32_t> serial = _hex(serialText);
    if (!serial) {
        return nullptr;
    }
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
    if (parts.empty() || (parts[0] != "unplug" && parts[0] != "replug" && parts[0] != "fault")) {
        return {};
    }
    const std::string& verb = parts[0];
    Plugged* plugged = parts.size() >= 2 ? find(parts[1]) : nullptr;
    if (plugged == nullptr) {
        return {true, "", verb + ": " + (parts.size() >= 2 ? "no USB module " + parts[1] : "which module?")};
    }
    UsbDevice* device = bus_.deviceOf(*plugged->module);
    if (verb == "unplug") {
        if (parts.size() != 2) {
            return {true, "", "unplug: usage: unplug SERIAL"};
        }
        if (device != nullptr) {
            bus_.unplug(*device);
        }
        return {true, "unplug done", ""};
    }
    if (verb == "replug") {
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
            if (holder != nullptr && holder != plugged) {
                return {true, "", "replug: another module has the serial number " + parts[2]};
            }
        }
        if (device != nullptr) {
            bus_.unplug(*device);
        }
        // A module that comes back with another serial number is another module to the host:
        // it answers with that number from then on.
        if (newSerial && *newSerial != plugged->module->serialNumber()) {
            ModuleConfig config = plugged->module->config();
            config.serialNumber = *newSerial;
            plugged->options.serialText.reset();
            config.usbOptions = plugged->options;
            plugged->module = &simulator_.addModule(config);
        }
        try {
            bus_.plug(*plugged->module, plugged->options);
        } catch (const std::runtime_error& e) {
            return {true, "", std::string("replug: ") + e.what()};
        }
        return {true, moduleLine(*plugged), ""};
    }
    // fault SERIAL in|out stall|timeout|io [COUNT], fault SERIAL claim busy [COUNT]
    const char* usage = "fault: usage: fault SERIAL in|out stall|timeout|io [COUNT], or fault SERIAL claim busy [COUNT]";
    if (parts.size() < 4 || parts.size() > 5) {
        return {true, "", usage};
    }
    const std::optional<unsigned> count = parts.size() == 5 ? _count(parts[4]) : std::optional<unsigned>(1);
    if (!count) {
        return {true, "", usage};
    }
    if (device == nullptr) {
        return {true, "", "fault: module " + parts[1] + " is unplugged"};
    }
    if (parts[2] == "claim" && parts[3] == "busy") {
        device->failClaims(*count);
        return {true, "fault done", ""};
    }
    if (parts[2] != "in" && parts[2] != "out") {
        return {true, "", usage};
    }
    const UsbDirection direction = parts[2] == "in" ? UsbDirection::In : UsbDirection::Out;
    UsbFault fault;
    if (parts[3] == "stall") {
        fault = UsbFault::Stall;
    } else if (parts[3] == "timeout") {
        fault = UsbFault::Timeout;
    } else if (parts[3] == "io") {
        fault = UsbFault::IoError;
    } else {
        return {true, "", usage};
    }
    device->injectFault(direction, fault, *count);
    return {true, "fault done", ""};
}

} // namespace ksim
