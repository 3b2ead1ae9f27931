// UsbServer: kestrelon-sim's virtual USB bus: plugs in the modules configured for USB, names them, and carries out the bus commands read on standard input.
#ifndef SIM_USB_USBSERVER_H
#define SIM_USB_USBSERVER_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/module/Simulator.h"
#include "sim/usb/UsbBus.h"

namespace ksim {

class UsbServer {
public:
    // What a command line on standard input came to.
    struct Outcome {
        bool handled = false; // false: not a bus command
        std::string answer;   // the line for standard output when it was carried out
        std::string error;    // the message for standard error when it was not
    };

    // Plugs in every module of the simulator whose configuration has usb set.
    // std::runtime_error when the bus cannot be made or a module cannot be plugged in. `events`
    // gets a line whenever a module's loader takes it off the bus ("module 5EED0001 usb gone")
    // and when it is back ("module 5EED0001 usb 001/003"), from the bus's thread.
    explicit UsbServer(Simulator& simulator, std::function<void(const std::string&)> events = {});

    // "module 5EED0001 usb 001/002", one per USB module, in configuration order.
    const std::vector<std::string>& lines() const { return lines_; }
    // The variables a program needs to see the bus, as shell lines: "export UMOCKDEV_DIR=...".
    std::vector<std::string> exportLines() const;
    const UsbBus& bus() const { return bus_; }

    // Plugs in a module running its recovery loader (UsbBus::plugRecoveryLoader) and returns its
    // line, "module DEADDEAD usb 001/003"; callable from any thread. std::runtime_error when the
    // bus is full.
    std::string plugRecoveryLoader(const std::array<uint32_t, 4>& fingerprint, const ModuleConfig& base);

    // unplug SERIAL; replug SERIAL [NEWSERIAL]; fault SERIAL in|out stall|timeout|io [COUNT];
    // fault SERIAL claim busy [COUNT]. SERIAL is the module's serial number in hexadecimal.
    Outcome command(const std::string& line);

private:
    struct Plugged {
        VirtualModule* module;
        UsbOptions options;
    };

    std::string moduleLine(const Plugged& plugged) const;
    // The bus commands, once the module they name is found; a usage or a refusal goes in the
    // outcome's error.
    Outcome unplug(Plugged& plugged, const std::vector<std::string>& parts);
    Outcome replug(Plugged& plugged, const std::vector<std::string>& parts);
    Outcome fault(Plugged& plugged, const std::vector<std::string>& parts);
    Plugged* find(const std::string& serialText);

    Simulator& simulator_;
    UsbBus bus_;
    std::vector<Plugged> plugged_;
    std::vector<std::string> lines_;
};

} // namespace ksim

#endif
