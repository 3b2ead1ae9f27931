// ModuleConfig: what one virtual module is (identity, addresses, timers) and where it is reached, read from a config file or from command-line flags.
#ifndef SIM_MODULE_MODULECONFIG_H
#define SIM_MODULE_MODULECONFIG_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/IniFile.h"
#include "sim/module/ModuleContents.h"

namespace ksim {

// How the module shows itself on the virtual USB bus; what is left unset takes the family's
// values (product id = model code, serial-number string "%08X", the vendor interface).
struct UsbOptions {
    std::optional<uint16_t> productId;
    std::optional<std::string> serialText; // served as given, to show hosts a malformed string
    uint16_t maxPacket = 512;              // of both bulk endpoints
    bool inEndpoint = true;                // false: the interface lacks its bulk IN endpoint
    std::optional<std::array<uint8_t, 3>> interfaceTriple; // class, subclass, protocol

    bool operator==(const UsbOptions&) const = default;
};

// The module's firmware loader (command 95) and the flash it writes.
struct LoaderOptions {
    // The largest flash a module keeps (it lives in memory, and in a file with a state directory).
    static constexpr uint32_t MAX_FLASH = 64u << 20;
    // Delays are bounded so that a simulator always comes back within a test's patience.
    static constexpr uint32_t MAX_DELAY_MS = 600000;

    uint32_t loadBase = 0x20000000; // INIT's answer
    uint16_t blockSize = 1024;      // PREPARE's answer
    bool dataUei = true;            // DATA_UEI (option 10) taken and announced
    uint32_t flashBase = 0;
    uint32_t flashSize = 1u << 20;
    std::string stateDirectory;     // empty: the flash lives in memory only
    bool startInLoader = false;     // the module starts running its loader (a recovery loader)
    uint32_t restartDelayMs = 500;  // how long a USB module is gone after LOAD
    uint32_t rebootDelayMs = 1000;  // how long the link is down after REBOOT

    bool operator==(const LoaderOptions&) const = default;
};

// How a module answers the host's TCP/IP discovery query: as a module does, not at all, with
// replies cut before the model (12 bytes), or with every reply sent twice.
enum class DiscoveryAnswer { Normal, Off, Short, Twice };

struct ModuleConfig {
    // The longest name the module keeps (the host reads names into 32-byte buffers; more room
    // lets tests show what a long name does to it).
    static constexpr size_t MAX_NAME = 64;
    // The heartbeat interval is served in tens of milliseconds in one byte.
    static constexpr uint32_t MAX_HEARTBEAT_MS = 2550;

    uint32_t serialNumber = 0x5EED0001;
    uint8_t model = 27;
    std::string version = "2.11.5";
    uint32_t build = 1;
    std::string name = "kestrelon-sim";
    uint8_t moduleAddress = 2;
    uint8_t routerAddress = 0;   // 0: not behind a router
    uint32_t heartbeatMs = 0;    // 0: no heartbeats
    uint32_t protocolFeatures = 0;

    // Endpoints the simulator program opens for the module.
    bool tcp = false;
    std::string tcpAddress = "127.0.0.1";
    uint16_t tcpPort = 0;        // 0: any free port
    bool pty = false;
    std::string logPath;         // empty: no packet log
    DiscoveryAnswer discovery = DiscoveryAnswer::Normal; // on the TCP endpoint
    bool usb = false;            // also a device on the simulator's virtual USB bus
    UsbOptions usbOptions;

    LoaderOptions loader;

    // Declared entity values, I2C devices, store slots, factory data, faults, fingerprint.
    ModuleContents contents;
    // The modules on this module's I2C bus ([bus-module] sections), each at its module address;
    // they have no endpoints of their own and write to this module's packet log.
    std::vector<ModuleConfig> busModules;

    bool operator==(const ModuleConfig&) const = default;

    // The version text "MAJOR.MINOR.PATCH" packed as the module reports it: 0x2F, major, minor,
    // patch from 2.15 on, else the legacy layout major<<28 | minor<<24 | patch. Nothing for a
    // text that is not a version or does not fit its layout.
    static std::optional<uint32_t> packVersion(const std::string& text);

    // A module running its recovery loader: serial number DEADDEAD, the chip fingerprint of
    // system option 39, in its loader from the start (it takes the firmware phase of command 95).
    // The rest is `base`'s; it is a USB module.
    static ModuleConfig recoveryLoader(const std::array<uint32_t, 4>& fingerprint, ModuleConfig base);

    // One module per [module] section. `origin` names the text in error messages; every error is
    // a ConfigError naming the file, line and key, or the flag.
    static std::vector<ModuleConfig> parseText(const std::string& text, const std::string& origin);
    static std::vector<ModuleConfig> parseFile(const std::string& path);

    // The simulator's flags (program name not included): either --config FILE alone, or flags
    // describing a single module. -h and --help are the caller's to handle.
    static std::vector<ModuleConfig> fromArguments(const std::vector<std::string>& args);
};

} // namespace ksim

#endif
