// ModuleConfig: parsing and checking of the config file and of the command-line flags.
#include "sim/module/ModuleConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "sim/common/Text.h"

namespace ksim {

namespace {

// The two section names a file may hold. ModuleContents::repeatable is the test for keys that may
// be given more than once, and _readFlags uses the same test for repeated flags.
const IniFile::Rules RULES{{"module", "bus-module"}, ModuleContents::repeatable};

uint32_t _serial(const std::string& text)
{
    // Read as hexadecimal over the whole 32-bit range, both for the serial key and for a
    // [bus-module]'s router-serial.
    return static_cast<uint32_t>(requireNumber(text, 0, 0xFFFFFFFF, "a hexadecimal 32-bit serial number", Radix::Hexadecimal));
}

uint8_t _address(const std::string& text, bool zeroAllowed)
{
    // The range check comes first and the evenness check after, so "3" passes the range but is
    // refused as odd. Zero is allowed only for the router key, where 0 means not behind a router.
    const uint64_t value = requireNumber(text, 0, 254, zeroAllowed ? "an even address 0-254" : "an even address 2-254");
    if ((value & 1) != 0 || (value == 0 && !zeroAllowed)) {
        throw std::invalid_argument(std::string(zeroAllowed ? "not an even address 0-254" : "not an even address 2-254") +
                                    ": '" + text + "'");
    }
    return static_cast<uint8_t>(value);
}

void _tcp(ModuleConfig& config, const std::string& text)
{
    // The last colon splits the address from the port. Fields are set only once both halves parse,
    // so a bad value leaves the config as it was. Port 0 asks for any free port.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("not ADDRESS:PORT: '" + text + "'");
    }
    const std::string address = text.substr(0, colon);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throw std::invalid_argument("not an IPv4 address: '" + address + "'");
    }
    config.tcpPort = static_cast<uint16_t>(requireNumber(text.substr(colon + 1), 0, 65535, "a port 0-65535"));
    config.tcpAddress = address;
    config.tcp = true;
}

bool _yesNo(const std::string& text)
{
    // The spellings are exact and case-sensitive, so "Yes" is refused.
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
    // A value wrapped in double quotes is served without them, and the quotes do not count toward
    // the 126 characters.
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
        // The first two parts end at a colon and the last runs to the end of the text. "1:2:3:4"
        // therefore leaves "3:4" to be read as the protocol number. A missing colon throws before
        // any number is read.
        const size_t end = i + 1 < triple.size() ? text.find(':', position) : text.size();
        if (end == std::string::npos) {
            throw std::invalid_argument("not CLASS:SUBCLASS:PROTOCOL: '" + text + "'");
        }
        triple[i] = static_cast<uint8_t>(requireNumber(text.substr(position, end - position), 0, 255, "CLASS:SUBCLASS:PROTOCOL, each 0-255"));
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
        // Any yes/no spelling still works here. The error is replaced so that the message lists
        // all four accepted forms.
        return _yesNo(text) ? DiscoveryAnswer::Normal : DiscoveryAnswer::Off;
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("not yes, no, short or twice: '" + text + "'");
    }
}

// The module's identity and addresses; false for a key that is not one of them.
bool _applyIdentity(ModuleConfig& config, const std::string& key, const std::string& value)
{
    if (key == "serial") {
        config.serialNumber = _serial(value);
    } else if (key == "model") {
        config.model = static_cast<uint8_t>(requireNumber(value, 0, 255, "a model 0-255"));
    } else if (key == "version") {
        // packVersion is run only as a check, so only a version it can pack is stored, and it is
        // stored as text.
        if (!ModuleConfig::packVersion(value)) {
            throw std::invalid_argument("not a version MAJOR.MINOR.PATCH that packs: '" + value + "'");
        }
        config.version = value;
    } else if (key == "build") {
        config.build = static_cast<uint32_t>(requireNumber(value, 0, 0xFFFFFFFF, "a 32-bit build number"));
    } else if (key == "name") {
        // Quotes are stripped as for usb-serial, and the limit counts the bytes of what is left.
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
        config.heartbeatMs = static_cast<uint32_t>(requireNumber(value, 0, ModuleConfig::MAX_HEARTBEAT_MS, "milliseconds 0-2550"));
    } else if (key == "features") {
        config.protocolFeatures = static_cast<uint32_t>(requireNumber(value, 0, 0xFFFFFFFF, "a 32-bit number"));
    } else {
        return false;
    }
    return true;
}

// Where the module is reached and what it logs; false for a key that is not one of them.
bool _applyEndpoint(ModuleConfig& config, const std::string& key, const std::string& value)
{
    if (key == "tcp") {
        _tcp(config, value);
    } else if (key == "pty") {
        config.pty = _yesNo(value);
    } else if (key == "discovery") {
        config.discovery = _discoveryAnswer(value);
    } else if (key == "usb") {
        config.usb = _yesNo(value);
    } else if (key == "usb-product") {
        config.usbOptions.productId = static_cast<uint16_t>(requireNumber(value, 0, 0xFFFF, "a product id 0-0xFFFF"));
    } else if (key == "usb-serial") {
        config.usbOptions.serialText = _usbSerial(value);
    } else if (key == "usb-max-packet") {
        config.usbOptions.maxPacket = static_cast<uint16_t>(requireNumber(value, 1, 1024, "a packet size 1-1024"));
    } else if (key == "usb-in") {
        config.usbOptions.inEndpoint = _yesNo(value);
    } else if (key == "usb-interface") {
        config.usbOptions.interfaceTriple = _interfaceTriple(value);
    } else if (key == "log") {
        // An empty path is refused because an empty logPath means no packet log.
        if (value.empty()) {
            throw std::invalid_argument("no file name");
        }
        config.logPath = value;
    } else {
        return false;
    }
    return true;
}

// BASE:SIZE, SIZE 1 to 64 MiB, the whole of it inside the 32-bit address space.
void _flash(LoaderOptions& loader, const std::string& value)
{
    const size_t colon = value.find(':');
    // Without a colon, substr gives the whole text as BASE and SIZE stays 0, which the check below
    // refuses. The sum is taken in 64 bits, so it cannot wrap. Base 0xFFFFF000 with size 0x1000
    // ends exactly at 2^32 and passes; with size 0x2000 it does not.
    const uint32_t base = static_cast<uint32_t>(requireNumber(value.substr(0, colon), 0, 0xFFFFFFFF, "BASE:SIZE"));
    const uint64_t size = colon == std::string::npos
                              ? 0
                              : static_cast<uint64_t>(requireNumber(value.substr(colon + 1), 0, LoaderOptions::MAX_FLASH,
                                                                    "BASE:SIZE with SIZE 1-64 MiB"));
    if (size == 0 || base + size > uint64_t{1} << 32) {
        throw std::invalid_argument("not BASE:SIZE with SIZE 1-64 MiB inside the 32-bit address space: '" + value + "'");
    }
    loader.flashBase = base;
    loader.flashSize = static_cast<uint32_t>(size);
}

// The firmware loader and its flash; false for a key that is not one of them.
bool _applyLoader(LoaderOptions& loader, const std::string& key, const std::string& value)
{
    if (key == "state") {
        if (value.empty()) {
            throw std::invalid_argument("no directory name");
        }
        loader.stateDirectory = value;
    } else if (key == "flash") {
        _flash(loader, value);
    } else if (key == "load-base") {
        loader.loadBase = static_cast<uint32_t>(requireNumber(value, 0, 0xFFFFFFFF, "a 32-bit address"));
    } else if (key == "block-size") {
        loader.blockSize = static_cast<uint16_t>(requireNumber(value, 0, 0xFFFF, "a block size 0-65535"));
    } else if (key == "data-uei") {
        loader.dataUei = _yesNo(value);
    } else if (key == "mode") {
        if (value != "firmware" && value != "loader") {
            throw std::invalid_argument("not firmware or loader: '" + value + "'");
        }
        // Any other value is refused. The key only chooses whether the module starts in its
        // loader.
        loader.startInLoader = value == "loader";
    } else if (key == "restart-delay") {
        loader.restartDelayMs = static_cast<uint32_t>(requireNumber(value, 0, LoaderOptions::MAX_DELAY_MS, "milliseconds 0-600000"));
    } else if (key == "reboot-delay") {
        loader.rebootDelayMs = static_cast<uint32_t>(requireNumber(value, 0, LoaderOptions::MAX_DELAY_MS, "milliseconds 0-600000"));
    } else {
        return false;
    }
    return true;
}

// Applies one key; std::invalid_argument carries what is wrong with the value, std::out_of_range
// says the key is unknown.
void _apply(ModuleConfig& config, const std::string& key, const std::string& value)
{
    // The groups are tried in this order, and the first that knows the key takes it. A key one of
    // the first three groups uses therefore never reaches ModuleContents.
    if (!_applyIdentity(config, key, value) && !_applyEndpoint(config, key, value) &&
        !_applyLoader(config.loader, key, value) && !config.contents.apply(key, value)) {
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
    // Position of this section's module in the list of all sections' modules. It is used to find
    // the module and to mark it as not a router.
    size_t module = 0;    // in the list of all sections
    int line = 0;         // of the section header
    std::optional<uint32_t> routerSerial;
    // Set when the section gives its own router key, so that _attach keeps that address instead of
    // the router's.
    bool routerGiven = false;
};

// Keys a bus module cannot have: it has no endpoints and writes to its router's packet log.
bool _endpointKey(const std::string& key)
{
    // rfind with position 0 can only match at the start, so this tests for the usb- prefix.
    return key == "tcp" || key == "pty" || key == "log" || key == "discovery" || key == "usb" ||
           key.rfind("usb-", 0) == 0;
}

// Checks a module's bus address against its router and the bus, and adds it there.
void _attach(ModuleConfig& router, ModuleConfig module, bool routerGiven)
{
    const uint8_t address = module.moduleAddress;
    // A bus module shares bus 0 with its router's I2C devices. Its address must therefore differ
    // from the router's own, from every bus module already attached and from every I2C device on
    // index 0.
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
    // Unless the section set router itself, the bus module's router address becomes its router's
    // module address.
    if (!routerGiven) {
        module.routerAddress = router.moduleAddress;
    }
    router.busModules.push_back(std::move(module));
}

// One section's module. A [bus-module]'s own keys go to `bus`; an explicit serial number must be
// new to `serials`, which gathers them in file order.
ModuleConfig _sectionModule(const IniFile& file, const IniSection& section, BusSection* bus, std::set<uint32_t>& serials)
{
    ModuleConfig module;
    for (const IniEntry& entry : section.entries) {
        const std::string& key = entry.key;
        // For a bus module, endpoint keys are refused before their value is read.
        if (bus != nullptr && _endpointKey(key)) {
            file.fail(entry.line, key + ": a [bus-module] is reached through its router and writes to its log");
        }
        try {
            // router-serial is taken only inside a [bus-module]; in a [module] it reaches _apply
            // as an unknown key. `continue` skips the serial check below.
            if (bus != nullptr && key == "router-serial") {
                bus->routerSerial = _serial(entry.value);
                continue;
            }
            if (bus != nullptr && key == "router") {
                bus->routerGiven = true;
            }
            _apply(module, key, entry.value);
        } catch (const std::out_of_range&) {
            file.fail(entry.line, key + ": unknown key");
        } catch (const std::invalid_argument& e) {
            file.fail(entry.line, key + ": " + e.what());
        }
        // The check runs after the key is applied, so the parsed numbers are compared, and "1A"
        // and "01A" collide.
        if (key == "serial" && !serials.insert(module.serialNumber).second) {
            file.fail(entry.line, key + ": a second module with the serial number '" + entry.value + "'");
        }
    }
    // Only [module] sections get a default endpoint, so a bus module stays without one.
    if (bus == nullptr) {
        _finish(module);
    }
    return module;
}

// Bus modules join the [module] sections that route to them, in file order; the [module]s are
// what is left.
std::vector<ModuleConfig> _attachBusModules(const IniFile& file, std::vector<ModuleConfig> modules,
                                            const std::vector<BusSection>& buses)
{
    // Marking every bus section first keeps each of them from being chosen as a router, even one
    // listed before the bus module that names it. Bus modules therefore cannot be nested.
    std::vector<bool> isBus(modules.size(), false);
    for (const BusSection& bus : buses) {
        isBus[bus.module] = true;
    }
    for (const BusSection& bus : buses) {
        if (!bus.routerSerial) {
            file.fail(bus.line, "[bus-module]: names no router-serial");
        }
        const auto router = std::find_if(modules.begin(), modules.end(), [&](const ModuleConfig& module) {
            // The element's position is recovered from its distance to the start of the modules'
            // storage.
            return !isBus[static_cast<size_t>(&module - modules.data())] && module.serialNumber == *bus.routerSerial;
        });
        if (router == modules.end()) {
            file.fail(bus.line, "[bus-module]: no [module] section has the router-serial " + serialText(*bus.routerSerial));
        }
        try {
            // The bus module is copied into its router, in file order. The original entry is
            // dropped with the other bus entries below.
            _attach(*router, modules[bus.module], bus.routerGiven);
        } catch (const std::invalid_argument& e) {
            file.fail(bus.line, std::string("[bus-module]: ") + e.what());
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

// One module per [module] section, with the modules of its [bus-module] sections on its bus.
std::vector<ModuleConfig> _fromFile(const IniFile& file)
{
    std::vector<ModuleConfig> modules;
    std::vector<BusSection> buses;
    std::set<uint32_t> serials;
    for (const IniSection& section : file.sections()) {
        if (section.name == "bus-module") {
            buses.push_back(BusSection{modules.size(), section.line, std::nullopt, false});
        }
        // The BusSection is pushed first, so its `module` index is the position this section's
        // module is about to take.
        modules.push_back(_sectionModule(file, section, section.name == "bus-module" ? &buses.back() : nullptr, serials));
    }
    // Equal counts mean that every section was a [bus-module], or that there were no sections at
    // all.
    if (modules.size() == buses.size()) {
        file.fail("no [module] section");
    }
    // Modules left at the default serial number collide as well.
    std::set<uint32_t> all;
    // The serials set above holds only explicit serial keys. This pass covers every module, so two
    // sections that both leave serial at its default 0x5EED0001 are refused too.
    for (const ModuleConfig& module : modules) {
        if (!all.insert(module.serialNumber).second) {
            file.fail("two modules share a serial number; give each its own 'serial'");
        }
    }
    return _attachBusModules(file, std::move(modules), buses);
}

// The flags of one module: what they describe, its bus modules' ADDRESS:SERIAL values, and the
// config file named instead.
struct ModuleFlags {
    ModuleConfig config;
    std::vector<std::string> busModules;
    std::optional<std::string> configFile;
    bool moduleFlags = false;
};

// Flags that take the next argument as their value. --pty and --usb take none and are handled
// before this set is consulted.
const std::set<std::string> VALUED_FLAGS = {
    "--serial", "--model", "--version", "--build", "--name", "--address", "--router", "--heartbeat", "--features",
    "--tcp", "--log", "--config", "--discovery", "--usb-product", "--usb-serial", "--usb-max-packet", "--usb-in",
    "--usb-interface", "--entity", "--i2c", "--slot", "--factory", "--fault", "--fingerprint", "--bus-module",
    "--state", "--flash", "--load-base", "--block-size", "--data-uei", "--mode", "--restart-delay", "--reboot-delay"};

ModuleFlags _readFlags(const std::vector<std::string>& args)
{
    ModuleFlags flags;
    std::set<std::string> seen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Giving the same flag twice is an error, except for --bus-module and the contents keys
        // ModuleContents::repeatable accepts.
        if (!seen.insert(flag).second && flag != "--bus-module" && !ModuleContents::repeatable(flag.substr(2))) {
            throw ConfigError(flag + ": given twice");
        }
        if (flag == "--pty" || flag == "--usb") {
            (flag == "--pty" ? flags.config.pty : flags.config.usb) = true;
            flags.moduleFlags = true;
            continue;
        }
        if (VALUED_FLAGS.count(flag) == 0) {
            throw ConfigError(flag + ": unknown flag (see -h)");
        }
        if (i + 1 >= args.size()) {
            throw ConfigError(flag + ": needs a value");
        }
        const std::string& value = args[++i];
        // --config does not set moduleFlags, so fromArguments can tell whether anything else came
        // with it.
        if (flag == "--config") {
            flags.configFile = value;
            continue;
        }
        flags.moduleFlags = true;
        if (flag == "--bus-module") {
            flags.busModules.push_back(value);
            continue;
        }
        try {
            // The flag without its two leading dashes is the config key, so --heartbeat 100 is
            // applied as heartbeat = 100.
            _apply(flags.config, flag.substr(2), value);
        } catch (const std::invalid_argument& e) {
            throw ConfigError(flag + ": " + e.what());
        }
    }
    return flags;
}

// --bus-module ADDRESS:SERIAL: a module with the defaults otherwise, once the router's address is
// known.
void _attachBusFlag(ModuleConfig& router, const std::string& value)
{
    // "4:1A2B" gives a module at address 4 with serial 0x1A2B and every other field at its
    // default. Its serial must differ from the router's and from those already on the bus, and
    // _attach then checks the address. Every failure becomes a ConfigError naming the flag.
    const size_t colon = value.find(':');
    try {
        if (colon == std::string::npos) {
            throw std::invalid_argument("not ADDRESS:SERIAL: '" + value + "'");
        }
        ModuleConfig module;
        module.moduleAddress = _address(value.substr(0, colon), false);
        module.serialNumber = _serial(value.substr(colon + 1));
        const auto same = [&](const ModuleConfig& other) { return other.serialNumber == module.serialNumber; };
        if (same(router) || std::any_of(router.busModules.begin(), router.busModules.end(), same)) {
            throw std::invalid_argument("a second module with the serial number '" + value.substr(colon + 1) + "'");
        }
        _attach(router, module, false);
    } catch (const std::invalid_argument& e) {
        throw ConfigError("--bus-module: " + std::string(e.what()));
    }
}

} // namespace

std::optional<uint32_t> ModuleConfig::packVersion(const std::string& text)
{
    // Each part is read as decimal 0-0xFFFFFF. The first two must end at a dot, and the third runs
    // to the end of the text.
    uint32_t parts[3] = {};
    size_t position = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? text.find('.', position) : text.size();
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const std::optional<int64_t> value = parseNumber(text.substr(position, end - position), 0, 0xFFFFFF, Radix::Decimal);
        if (!value) {
            return std::nullopt;
        }
        parts[i] = static_cast<uint32_t>(*value);
        position = end + 1;
    }
    const uint32_t major = parts[0], minor = parts[1], patch = parts[2];
    // Versions above 2.14 use the 0x2F layout, which needs every part to fit a byte: 2.15.3 packs
    // to 0x2F020F03. The legacy layout's top byte reaches at most 0x2E, at 2.14, so it never
    // equals the 0x2F mark.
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
    // 2.11.5 packs to 2<<28 | 11<<24 | 5 = 0x2B000005. The patch gets 24 bits, and a major of at
    // most 2 fits the top nibble.
    return major << 28 | minor << 24 | patch;
}

ModuleConfig ModuleConfig::recoveryLoader(const std::array<uint32_t, 4>& fingerprint, ModuleConfig base)
{
    // Only these four fields change. Every other setting, including the other endpoints and the
    // loader's delays, comes from base.
    base.serialNumber = 0xDEADDEAD;
    base.contents.fingerprint = fingerprint;
    base.loader.startInLoader = true;
    base.usb = true;
    return base;
}

std::vector<ModuleConfig> ModuleConfig::parseText(const std::string& text, const std::string& origin)
{
    return _fromFile(IniFile::parse(text, origin, RULES));
}

std::vector<ModuleConfig> ModuleConfig::parseFile(const std::string& path)
{
    return _fromFile(IniFile::read(path, RULES));
}

std::vector<ModuleConfig> ModuleConfig::fromArguments(const std::vector<std::string>& args)
{
    // Bus-module flags are attached before the --config check, so their errors are reported ahead
    // of the conflict with --config.
    ModuleFlags flags = _readFlags(args);
    for (const std::string& busModule : flags.busModules) {
        _attachBusFlag(flags.config, busModule);
    }
    if (flags.configFile) {
        if (flags.moduleFlags) {
            throw ConfigError("--config: describes the modules itself; give no other flags with it");
        }
        return parseFile(*flags.configFile);
    }
    // Only the flag path needs _finish here, because _sectionModule already finishes each [module]
    // read from a file.
    _finish(flags.config);
    return {flags.config};
}

} // namespace ksim
