// ModuleConfig: parsing and checking of the config file and of the command-line flags.
#include "sim/module/ModuleConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace ksim {

namespace {

std::string _trim(const std::string& text)
{
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal, or hexadecimal after 0x.
std::optional<uint64_t> _number(const std::string& text, bool hexOnly = false)
{
    std::string digits = text;
    int base = hexOnly ? 16 : 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

uint64_t _ranged(const std::string& text, uint64_t max, const char* what, bool hexOnly = false)
{
    const std::optional<uint64_t> value = _number(text, hexOnly);
    if (!value || *value > max) {
        throw std::invalid_argument(std::string("not ") + what + ": '" + text + "'");
    }
    return *value;
}

uint8_t _address(const std::string& text, bool zeroAllowed)
{
    const uint64_t value = _ranged(text, 254, zeroAllowed ? "an even address 0-254" : "an even address 2-254");
    if ((value & 1) != 0 || (value == 0 && !zeroAllowed)) {
        throw std::invalid_argument(std::string(zeroAllowed ? "not an even address 0-254" : "not an even address 2-254") +
                                    ": '" + text + "'");
    }
    return static_cast<uint8_t>(value);
}

void _tcp(ModuleConfig& config, const std::string& text)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("not ADDRESS:PORT: '" + text + "'");
    }
    const std::string address = text.substr(0, colon);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throw std::invalid_argument("not an IPv4 address: '" + address + "'");
    }
    config.tcpPort = static_cast<uint16_t>(_ranged(text.substr(colon + 1), 65535, "a port 0-65535"));
    config.tcpAddress = address;
    config.tcp = true;
}

bool _yesNo(const std::string& text)
{
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        return false;
    }
    throw std::invalid_argument("not yes or no: '" + text + "'");
}

// A USB string descriptor holds at most 126 characters; only printable ASCII is served.
std::string _usbSerial(const std::string& text)
{
    std::string serial = text;
    if (serial.size() >= 2 && serial.front() == '"' && serial.back() == '"') {
        serial = serial.substr(1, serial.size() - 2);
    }
    if (serial.size() > 126) {
        throw std::invalid_argument("longer than 126 characters");
    }
    for (const char c : serial) {
        if (c < 0x20 || c > 0x7E) {
            throw std::invalid_argument("not printable ASCII: '" + text + "'");
        }
    }
    return serial;
}

// CLASS:SUBCLASS:PROTOCOL, each 0-255.
std::array<uint8_t, 3> _interfaceTriple(const std::string& text)
{
    std::array<uint8_t, 3> triple{};
    size_t position = 0;
    for (size_t i = 0; i < triple.size(); ++i) {
        const size_t end = i + 1 < triple.size() ? text.find(':', position) : text.size();
        if (end == std::string::npos) {
            throw std::invalid_argument("not CLASS:SUBCLASS:PROTOCOL: '" + text + "'");
        }
        triple[i] = static_cast<uint8_t>(_ranged(text.substr(position, end - position), 255, "CLASS:SUBCLASS:PROTOCOL, each 0-255"));
        position = end + 1;
    }
    return triple;
}

DiscoveryAnswer _discoveryAnswer(const std::string& text)
{
    if (text == "short") {
        return DiscoveryAnswer::Short;
    }
    if (text == "twice") {
        return DiscoveryAnswer::Twice;
    }
    try {
        return _yesNo(text) ? DiscoveryAnswer::Normal : DiscoveryAnswer::Off;
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("not yes, no, short or twice: '" + text + "'");
    }
}

// Applies one key; std::invalid_argument carries what is wrong with the value.
void _apply(ModuleConfig& config, const std::string& key, const std::string& value)
{
    if (key == "serial") {
        config.serialNumber = static_cast<uint32_t>(_ranged(value, 0xFFFFFFFF, "a hexadecimal 32-bit serial number", true));
    } else if (key == "model") {
        config.model = static_cast<uint8_t>(_ranged(value, 255, "a model 0-255"));
    } else if (key == "version") {
        if (!ModuleConfig::packVersion(value)) {
            throw std::invalid_argument("not a version MAJOR.MINOR.PATCH that packs: '" + value + "'");
        }
        config.version = value;
    } else if (key == "build") {
        config.build = static_cast<uint32_t>(_ranged(value, 0xFFFFFFFF, "a 32-bit build number"));
    } else if (key == "name") {
        std::string name = value;
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
        }
        if (name.size() > ModuleConfig::MAX_NAME) {
            throw std::invalid_argument("longer than " + std::to_string(ModuleConfig::MAX_NAME) + " bytes");
        }
        config.name = name;
    } else if (key == "address") {
        config.moduleAddress = _address(value, false);
    } else if (key == "router") {
        config.routerAddress = _address(value, true);
    } else if (key == "heartbeat") {
        config.heartbeatMs = static_cast<uint32_t>(_ranged(value, ModuleConfig::MAX_HEARTBEAT_MS, "milliseconds 0-2550"));
    } else if (key == "features") {
        config.protocolFeatures = static_cast<uint32_t>(_ranged(value, 0xFFFFFFFF, "a 32-bit number"));
    } else if (key == "tcp") {
        _tcp(config, value);
    } else if (key == "pty") {
        config.pty = _yesNo(value);
    } else if (key == "discovery") {
        config.discovery = _discoveryAnswer(value);
    } else if (key == "usb") {
        config.usb = _yesNo(value);
    } else if (key == "usb-product") {
        config.usbOptions.productId = static_cast<uint16_t>(_ranged(value, 0xFFFF, "a product id 0-0xFFFF"));
    } else if (key == "usb-serial") {
        config.usbOptions.serialText = _usbSerial(value);
    } else if (key == "usb-max-packet") {
        config.usbOptions.maxPacket = static_cast<uint16_t>(_ranged(value, 1024, "a packet size 1-1024"));
        if (config.usbOptions.maxPacket == 0) {
            throw std::invalid_argument("not a packet size 1-1024: '" + value + "'");
        }
    } else if (key == "usb-in") {
        config.usbOptions.inEndpoint = _yesNo(value);
    } else if (key == "usb-interface") {
        config.usbOptions.interfaceTriple = _interfaceTriple(value);
    } else if (key == "state") {
        if (value.empty()) {
            throw std::invalid_argument("no directory name");
        }
        config.loader.stateDirectory = value;
    } else if (key == "flash") {
        const size_t colon = value.find(':');
        const uint32_t base = static_cast<uint32_t>(_ranged(value.substr(0, colon), 0xFFFFFFFF, "BASE:SIZE"));
        const uint64_t size = colon == std::string::npos ? 0 : _ranged(value.substr(colon + 1), LoaderOptions::MAX_FLASH, "BASE:SIZE with SIZE 1-64 MiB");
        if (size == 0 || base + size > uint64_t{1} << 32) {
            throw std::invalid_argument("not BASE:SIZE with SIZE 1-64 MiB inside the 32-bit address space: '" + value + "'");
        }
        config.loader.flashBase = base;
        config.loader.flashSize = static_cast<uint32_t>(size);
    } else if (key == "load-base") {
        config.loader.loadBase = static_cast<uint32_t>(_ranged(value, 0xFFFFFFFF, "a 32-bit address"));
    } else if (key == "block-size") {
        config.loader.blockSize = static_cast<uint16_t>(_ranged(value, 0xFFFF, "a block size 0-65535"));
    } else if (key == "data-uei") {
        config.loader.dataUei = _yesNo(value);
    } else if (key == "mode") {
        if (value != "firmware" && value != "loader") {
            throw std::invalid_argument("not firmware or loader: '" + value + "'");
        }
        config.loader.startInLoader = value == "loader";
    } else if (key == "restart-delay") {
        config.loader.restartDelayMs = static_cast<uint32_t>(_ranged(value, LoaderOptions::MAX_DELAY_MS, "milliseconds 0-600000"));
    } else if (key == "reboot-delay") {
        config.loader.rebootDelayMs = static_cast<uint32_t>(_ranged(value, LoaderOptions::MAX_DELAY_MS, "milliseconds 0-600000"));
    } else if (key == "log") {
        if (value.empty()) {
            throw std::invalid_argument("no file name");
        }
        config.logPath = value;
    } else if (!config.contents.apply(key, value)) {
        throw std::out_of_range("unknown key");
    }
}

// A module without any endpoint would be unreachable; it gets a TCP port on the loopback address.
// A USB module is reached on the bus.
void _finish(ModuleConfig& config)
{
    if (!config.tcp && !config.pty && !config.usb) {
        config.tcp = true;
    }
}

// A [bus-module] section: a module on the I2C bus of the [module] whose serial number it names.
struct BusSection {
    size_t module = 0;    // in the list of all sections
    int line = 0;         // of the section header
    std::optional<uint32_t> routerSerial;
    bool routerGiven = false;
};

// Keys a bus module cannot have: it has no endpoints and writes to its router's packet log.
bool _endpointKey(const std::string& key)
{
    return key == "tcp" || key == "pty" || key == "log" || key == "discovery" || key == "usb" ||
           key.rfind("usb-", 0) == 0;
}

// Checks a module's bus address against its router and the bus, and adds it there.
void _attach(ModuleConfig& router, ModuleConfig module, bool routerGiven)
{
    const uint8_t address = module.moduleAddress;
    if (address == router.moduleAddress) {
        throw std::invalid_argument("address " + std::to_string(address) + " is its router's own address");
    }
    for (const ModuleConfig& other : router.busModules) {
        if (other.moduleAddress == address) {
            throw std::invalid_argument("address " + std::to_string(address) + " is taken on its router's bus");
        }
    }
    for (const ModuleContents::I2CDevice& device : router.contents.i2c) {
        if (device.index == 0 && device.address == address) {
            throw std::invalid_argument("address " + std::to_string(address) + " is an I2C device on its router's bus");
        }
    }
    if (!routerGiven) {
        module.routerAddress = router.moduleAddress;
    }
    router.busModules.push_back(std::move(module));
}

} // namespace

std::optional<uint32_t> ModuleConfig::packVersion(const std::string& text)
{
    uint32_t parts[3] = {};
    size_t position = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? text.find('.', position) : text.size();
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const std::optional<uint64_t> value = _number(text.substr(position, end - position));
        if (!value || text.substr(position, 2) == "0x" || *value > 0xFFFFFF) {
            return std::nullopt;
        }
        parts[i] = static_cast<uint32_t>(*value);
        position = end + 1;
    }
    const uint32_t major = parts[0], minor = parts[1], patch = parts[2];
    if (major > 2 || (major == 2 && minor > 14)) {
        if (major > 255 || minor > 255 || patch > 255) {
            return std::nullopt;
        }
        return 0x2F000000u | major << 16 | minor << 8 | patch;
    }
    // The legacy layout has a nibble for the minor number; a wider one would read back wrong.
    if (minor > 15) {
        return std::nullopt;
    }
    return major << 28 | minor << 24 | patch;
}

ModuleConfig ModuleConfig::recoveryLoader(const std::array<uint32_t, 4>& fingerprint, ModuleConfig base)
{
    base.serialNumber = 0xDEADDEAD;
    base.contents.fingerprint = fingerprint;
    base.loader.startInLoader = true;
    base.usb = true;
    return base;
}

std::vector<ModuleConfig> ModuleConfig::parseText(const std::string& text, const std::string& origin)
{
    std::vector<ModuleConfig> modules;
    std::vector<BusSection> busSections;
    std::set<std::string> keysSeen;
    std::set<uint32_t> serials;
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    const auto fail = [&](const std::string& what) {
        throw ConfigError(origin + ":" + std::to_string(lineNumber) + ": " + what);
    };
    while (std::getline(lines, line)) {
        ++lineNumber;
        line = _trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            if (line != "[module]" && line != "[bus-module]") {
                fail("unknown section " + line + " (only [module] and [bus-module] are known)");
            }
            if (!modules.empty() && (busSections.empty() || busSections.back().module != modules.size() - 1)) {
                _finish(modules.back());
            }
            modules.emplace_back();
            keysSeen.clear();
            if (line == "[bus-module]") {
                busSections.push_back(BusSection{modules.size() - 1, lineNumber, std::nullopt, false});
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            fail("expected KEY = VALUE: '" + line + "'");
        }
        const std::string key = _trim(line.substr(0, equals));
        const std::string value = _trim(line.substr(equals + 1));
        if (modules.empty()) {
            fail(key + ": outside a [module] section");
        }
        if (!keysSeen.insert(key).second && !ModuleContents::repeatable(key)) {
            fail(key + ": given twice in one section");
        }
        BusSection* bus = !busSections.empty() && busSections.back().module == modules.size() - 1 ? &busSections.back() : nullptr;
        if (bus != nullptr && _endpointKey(key)) {
            fail(key + ": a [bus-module] is reached through its router and writes to its log");
        }
        if (bus != nullptr && key == "router-serial") {
            try {
                bus->routerSerial = static_cast<uint32_t>(_ranged(value, 0xFFFFFFFF, "a hexadecimal 32-bit serial number", true));
            } catch (const std::invalid_argument& e) {
                fail(key + ": " + e.what());
            }
            continue;
        }
        if (bus != nullptr && key == "router") {
            bus->routerGiven = true;
        }
        try {
            _apply(modules.back(), key, value);
        } catch (const std::out_of_range&) {
            fail(key + ": unknown key");
        } catch (const std::invalid_argument& e) {
            fail(key + ": " + e.what());
        }
        if (key == "serial" && !serials.insert(modules.back().serialNumber).second) {
            fail(key + ": a second module with the serial number '" + value + "'");
        }
    }
    if (modules.size() == busSections.size()) {
        throw ConfigError(origin + ": no [module] section");
    }
    if (busSections.empty() || busSections.back().module != modules.size() - 1) {
        _finish(modules.back());
    }
    // Modules left at the default serial number collide as well.
    std::set<uint32_t> all;
    for (const ModuleConfig& module : modules) {
        if (!all.insert(module.serialNumber).second) {
            throw ConfigError(origin + ": two modules share a serial number; give each its own 'serial'");
        }
    }
    // Bus modules join the [module] sections that route to them, in file order.
    std::vector<bool> isBus(modules.size(), false);
    for (const BusSection& bus : busSections) {
        isBus[bus.module] = true;
    }
    for (const BusSection& bus : busSections) {
        lineNumber = bus.line;
        if (!bus.routerSerial) {
            fail("[bus-module]: names no router-serial");
        }
        const auto router = std::find_if(modules.begin(), modules.end(), [&](const ModuleConfig& module) {
            return !isBus[static_cast<size_t>(&module - modules.data())] && module.serialNumber == *bus.routerSerial;
        });
        if (router == modules.end()) {
            char serial[9];
            std::snprintf(serial, sizeof serial, "%08X", *bus.routerSerial);
            fail(std::string("[bus-module]: no [module] section has the router-serial ") + serial);
        }
        try {
            _attach(*router, modules[bus.module], bus.routerGiven);
        } catch (const std::invalid_argument& e) {
            fail(std::string("[bus-module]: ") + e.what());
        }
    }
    std::vector<ModuleConfig> routers;
    for (size_t i = 0; i < modules.size(); ++i) {
        if (!isBus[i]) {
            routers.push_back(std::move(modules[i]));
        }
    }
    return routers;
}

std::vector<ModuleConfig> ModuleConfig::parseFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(path + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseText(text.str(), path);
}

std::vector<ModuleConfig> ModuleConfig::fromArguments(const std::vector<std::string>& args)
{
    static const std::set<std::string> valued = {"--serial", "--model", "--version", "--build",     "--name",
                                                 "--address", "--router", "--heartbeat", "--features", "--tcp",
                                                 "--log", "--config", "--discovery", "--usb-product", "--usb-serial",
                                                 "--usb-max-packet", "--usb-in", "--usb-interface",
                                                 "--entity", "--i2c", "--slot", "--factory", "--fault",
                                                 "--fingerprint", "--bus-module", "--state", "--flash",
                                                 "--load-base", "--block-size", "--data-uei", "--mode",
                                                 "--restart-delay", "--reboot-delay"};
    ModuleConfig config;
    std::vector<std::pair<std::string, std::string>> busFlags;
    std::optional<std::string> configFile;
    bool moduleFlags = false;
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (!seen.insert(flag).second && flag != "--bus-module" && !ModuleContents::repeatable(flag.substr(2))) {
            throw ConfigError(flag + ": given twice");
        }
        if (flag == "--pty") {
            config.pty = true;
            moduleFlags = true;
            continue;
        }
        if (flag == "--usb") {
            config.usb = true;
            moduleFlags = true;
            continue;
        }
        if (valued.count(flag) == 0) {
            throw ConfigError(flag + ": unknown flag (see -h)");
        }
        if (i + 1 >= args.size()) {
            throw ConfigError(flag + ": needs a value");
        }
        const std::string& value = args[++i];
        if (flag == "--config") {
            configFile = value;
            continue;
        }
        moduleFlags = true;
        if (flag == "--bus-module") {
            busFlags.emplace_back(flag, value);
            continue;
        }
        try {
            _apply(config, flag.substr(2), value);
        } catch (const std::invalid_argument& e) {
            throw ConfigError(flag + ": " + e.what());
        }
    }
    // ADDRESS:SERIAL, a module with the defaults otherwise, once the router's address is known.
    for (const auto& [flag, value] : busFlags) {
        const size_t colon = value.find(':');
        try {
            if (colon == std::string::npos) {
                throw std::invalid_argument("not ADDRESS:SERIAL: '" + value + "'");
            }
            ModuleConfig module;
            module.moduleAddress = _address(value.substr(0, colon), false);
            module.serialNumber = static_cast<uint32_t>(
                _ranged(value.substr(colon + 1), 0xFFFFFFFF, "a hexadecimal 32-bit serial number", true));
            const auto same = [&](const ModuleConfig& other) { return other.serialNumber == module.serialNumber; };
            if (same(config) || std::any_of(config.busModules.begin(), config.busModules.end(), same)) {
                throw std::invalid_argument("a second module with the serial number '" + value.substr(colon + 1) + "'");
            }
            _attach(config, module, false);
        } catch (const std::invalid_argument& e) {
            throw ConfigError(flag + ": " + e.what());
        }
    }
    if (configFile) {
        if (moduleFlags) {
            throw ConfigError("--config: describes the modules itself; give no other flags with it");
        }
        return parseFile(*configFile);
    }
    _finish(config);
    return {config};
}

} // namespace ksim
