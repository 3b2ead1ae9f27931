// Tests of ModuleConfig: the config file and the flags become module configurations, and bad input is refused naming file, line and key.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>

#include "sim/module/ModuleConfig.h"

namespace ksim {

// Failures show the configuration field by field.
void PrintTo(const ModuleConfig& c, std::ostream* out)
{
    *out << std::hex << "{serial " << c.serialNumber << std::dec << ", model " << int(c.model) << ", version "
         << c.version << ", build " << c.build << ", name '" << c.name << "', address " << int(c.moduleAddress)
         << ", router " << int(c.routerAddress) << ", heartbeat " << c.heartbeatMs << ", features " << c.protocolFeatures
         << ", tcp " << c.tcp << " " << c.tcpAddress << ":" << c.tcpPort << ", pty " << c.pty << ", log '" << c.logPath
         << "'}";
}

} // namespace ksim

namespace {

using ksim::ConfigError;
using ksim::ModuleConfig;

// Runs the parse and returns the ConfigError text, so each case can compare the whole message.
// "(no error)" makes an accepted input fail the comparison with a readable value, and any other
// exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& parse)
{
    try {
        parse();
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(no error)";
}

// One text with two [module] sections yields two configurations in file order. The first section
// sets every scalar key and the second sets only a serial.
TEST(ModuleConfig, ReadsEveryKeyOfEachModuleSection)
{
    // The input mixes spacing around '=', leading and trailing blanks, '#' and ';' comments and a
    // blank line. Values are trimmed, but the quoted name keeps its inner spaces.
    const std::vector<ModuleConfig> modules = ModuleConfig::parseText(
        "# two modules\n"
        "[module]\n"
        "serial = 0x1A2B3C4D\n"
        "model=4\n"
        "  version = 2.15.3  \n"
        "build = 0x10\n"
        "name = \" padded name \"\n"
        "address = 6\n"
        "router = 0x0A\n"
        "heartbeat = 500\n"
        "features = 0x80000000\n"
        "tcp = 127.0.0.1:9000\n"
        "pty = yes\n"
        "log = /tmp/wire.log\n"
        "\n"
        "; the second takes the defaults, and a TCP port because it names no endpoint\n"
        "[module]\n"
        "serial = 5eed0002\n",
        "two.ini");
    // ASSERT rather than EXPECT, because indexing modules[1] below needs both entries.
    ASSERT_EQ(modules.size(), 2u);
    ModuleConfig first;
    first.serialNumber = 0x1A2B3C4D;
    first.model = 4;
    first.version = "2.15.3";
    // "build = 0x10" in the file reads as 16.
    first.build = 16;
    first.name = " padded name ";
    first.moduleAddress = 6;
    // "router = 0x0A" reads as 10.
    first.routerAddress = 10;
    first.heartbeatMs = 500;
    first.protocolFeatures = 0x80000000;
    first.tcp = true;
    first.tcpPort = 9000;
    first.pty = true;
    first.logPath = "/tmp/wire.log";
    EXPECT_EQ(modules[0], first);
    // The second takes the defaults, and a TCP port because it names no endpoint.
    ModuleConfig second;
    // "5eed0002" has no prefix and is lowercase, yet reads as the hexadecimal 0x5EED0002.
    second.serialNumber = 0x5EED0002;
    second.tcp = true;
    EXPECT_EQ(modules[1], second);
}

// Each entry is a whole file text and the exact message expected. The message starts with the file
// name, then the 1-based line of the fault when one line is to blame, then the key. Problems found
// only after the whole text is read, such as two sections falling back to the same default serial,
// carry no line. Bus-module errors point at the section header unless one key is to blame.
TEST(ModuleConfig, RefusesBadFilesNamingLineAndKey)
{
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "f.ini: no [module] section"},
        {"# only a comment\n", "f.ini: no [module] section"},
        {"serial = 1\n", "f.ini:1: serial: outside a [module] or [bus-module] section"},
        {"[modules]\n", "f.ini:1: unknown section [modules] (only [module] and [bus-module] are known)"},
        {"[module]\nserial\n", "f.ini:2: expected KEY = VALUE: 'serial'"},
        {"[module]\ncolour = red\n", "f.ini:2: colour: unknown key"},
        {"[module]\n\nserial = xyz\n", "f.ini:3: serial: not a hexadecimal 32-bit serial number: 'xyz'"},
        {"[module]\nserial = 123456789\n", "f.ini:2: serial: not a hexadecimal 32-bit serial number: '123456789'"},
        {"[module]\nmodel = 256\n", "f.ini:2: model: not a model 0-255: '256'"},
        {"[module]\nmodel = -1\n", "f.ini:2: model: not a model 0-255: '-1'"},
        {"[module]\nversion = 2.11\n", "f.ini:2: version: not a version MAJOR.MINOR.PATCH that packs: '2.11'"},
        {"[module]\nversion = 1.20.0\n", "f.ini:2: version: not a version MAJOR.MINOR.PATCH that packs: '1.20.0'"},
        {"[module]\nbuild = 4294967296\n", "f.ini:2: build: not a 32-bit build number: '4294967296'"},
        {"[module]\nname = " + std::string(65, 'n') + "\n", "f.ini:2: name: longer than 64 bytes"},
        {"[module]\naddress = 3\n", "f.ini:2: address: not an even address 2-254: '3'"},
        {"[module]\naddress = 0\n", "f.ini:2: address: not an even address 2-254: '0'"},
        {"[module]\nrouter = 255\n", "f.ini:2: router: not an even address 0-254: '255'"},
        {"[module]\nheartbeat = 2551\n", "f.ini:2: heartbeat: not milliseconds 0-2550: '2551'"},
        {"[module]\ntcp = 9000\n", "f.ini:2: tcp: not ADDRESS:PORT: '9000'"},
        {"[module]\ntcp = localhost:9000\n", "f.ini:2: tcp: not an IPv4 address: 'localhost'"},
        {"[module]\ntcp = 127.0.0.1:65536\n", "f.ini:2: tcp: not a port 0-65535: '65536'"},
        {"[module]\npty = maybe\n", "f.ini:2: pty: not yes or no: 'maybe'"},
        {"[module]\nlog =\n", "f.ini:2: log: no file name"},
        {"[module]\nmodel = 4\nmodel = 5\n", "f.ini:3: model: given twice in one section"},
        {"[module]\nserial = 1\n[module]\nserial = 0x1\n", "f.ini:4: serial: a second module with the serial number '0x1'"},
        {"[module]\n[module]\n", "f.ini: two modules share a serial number; give each its own 'serial'"},
        {"[module]\nentity = 0x0C:2:3 8 get,set 256\n", "f.ini:2: entity: not a value of 8 bits: '256'"},
        {"[module]\nentity = 0x0C:2:3 16 get -32769\n", "f.ini:2: entity: not a value of 16 bits: '-32769'"},
        {"[module]\nentity = 0x0C:2:3 12 get\n",
         "f.ini:2: entity: not a width 8, 16, 32, bytes or bytes:CAPACITY: '12'"},
        {"[module]\nentity = 0x0C:2:3 8 read\n", "f.ini:2: entity: not an access get, set or get,set: 'read'"},
        {"[module]\nentity = 0x0C:2 8 get\n", "f.ini:2: entity: not COMMAND:INDEX:OPTION: '0x0C:2'"},
        {"[module]\nentity = 0x0C:32:3 8 get\n", "f.ini:2: entity: not an index 0-31: '32'"},
        {"[module]\nentity = 0x0C:2:3 bytes:2 get 010203\n", "f.ini:2: entity: more than 2 bytes: '010203'"},
        {"[module]\nentity = 0x0C:2:3 bytes get 0102x3\n",
         "f.ini:2: entity: not hexadecimal byte pairs or a \"quoted text\": '0102x3'"},
        {"[module]\nentity = 3:0:9 32 get 1\n", "f.ini:2: entity: 3:0:9 is served by the module itself"},
        {"[module]\nentity = 93:0:5 8 get\n", "f.ini:2: entity: 93:0:5 is served by the module itself"},
        {"[module]\nentity = 8:0:1 8 get\n", "f.ini:2: entity: command 8 carries no UEI values"},
        {"[module]\nentity = 0x0C:2:3 call\nentity = 12:2:3 8 get\n", "f.ini:3: entity: that option is declared twice"},
        {"[module]\ni2c = 0:0xA1\n", "f.ini:2: i2c: not an even bus address 2-254: '0xA1'"},
        {"[module]\nslot = 0:1 2 010203\n", "f.ini:2: slot: more than 2 bytes: '010203'"},
        {"[module]\nslot = 0:1 65536\n", "f.ini:2: slot: not a capacity 0-65535: '65536'"},
        {"[module]\nfactory = 16 00\n", "f.ini:2: factory: not an index 0-15: '16'"},
        {"[module]\nfault = 0x0C:2:3 error\n", "f.ini:2: fault: error needs a code 1-127"},
        {"[module]\nfault = 0x0C:2:3 error 128\n", "f.ini:2: fault: not an error code 1-127: '128'"},
        {"[module]\nfault = 4:7 out-of-order\n", "f.ini:2: fault: not a fault for 4:7: 'out-of-order'"},
        {"[module]\nfault = 0x0C:2:3 bad-checksum\n", "f.ini:2: fault: not a fault for 0x0C:2:3: 'bad-checksum'"},
        {"[module]\nfault = 4:2:3 silent\n", "f.ini:2: fault: a fault of command 4 names COMMAND:SUBCOMMAND: '4:2:3'"},
        {"[module]\nfault = 73:0:1 silent\n", "f.ini:2: fault: command 73 takes no faults"},
        {"[module]\nfingerprint = 1 2 3\n", "f.ini:2: fingerprint: not four hexadecimal 32-bit words: '1 2 3'"},
        {"[module]\nrouter-serial = 1\n", "f.ini:2: router-serial: unknown key"},
        {"[bus-module]\nrouter-serial = 1\n", "f.ini: no [module] section"},
        {"[module]\n[bus-module]\nserial = 2\naddress = 4\n", "f.ini:2: [bus-module]: names no router-serial"},
        {"[module]\n[bus-module]\nrouter-serial = 9\nserial = 2\naddress = 4\n",
         "f.ini:2: [bus-module]: no [module] section has the router-serial 00000009"},
        {"[module]\n[bus-module]\nrouter-serial = 5EED0001\ntcp = 127.0.0.1:0\n",
         "f.ini:4: tcp: a [bus-module] is reached through its router and writes to its log"},
        {"[module]\n[bus-module]\nrouter-serial = 5EED0001\nserial = 2\n",
         "f.ini:2: [bus-module]: address 2 is its router's own address"},
        {"[module]\ni2c = 0:4\n[bus-module]\nrouter-serial = 5EED0001\nserial = 2\naddress = 4\n",
         "f.ini:3: [bus-module]: address 4 is an I2C device on its router's bus"},
        {"[module]\n[bus-module]\nrouter-serial = 5EED0001\nserial = 2\naddress = 4\n"
         "[bus-module]\nrouter-serial = 5EED0001\nserial = 3\naddress = 4\n",
         "f.ini:6: [bus-module]: address 4 is taken on its router's bus"},
        {"[module]\n[bus-module]\nrouter-serial = 5EED0001\nserial = 2\naddress = 4\n"
         "[bus-module]\nrouter-serial = 2\nserial = 3\naddress = 6\n",
         "f.ini:6: [bus-module]: no [module] section has the router-serial 00000002"},
        {"[module]\n[bus-module]\nrouter-serial = 5EED0001\naddress = 4\n",
         "f.ini: two modules share a serial number; give each its own 'serial'"},
    };
    // SCOPED_TRACE prints the input text with any failure, since the same message recurs across
    // several cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { ModuleConfig::parseText(c.text, "f.ini"); }), c.message);
    }
    // A file that cannot be opened is reported with its path only, with no line.
    EXPECT_EQ(ErrorOf([] { ModuleConfig::parseFile("/nonexistent/sim.ini"); }), "/nonexistent/sim.ini: cannot be read");
}

// The first [bus-module] comes before the [module] it names, so the router-serial match is made
// once the whole text is read. The [module] writes no serial and is matched by its default
// 0x5EED0001, which both "5EED0001" and "0x5EED0001" denote.
TEST(ModuleConfig, ReadsWhatModulesHoldAndTheModulesOnARoutersBus)
{
    const std::vector<ModuleConfig> modules = ModuleConfig::parseText(
        "[bus-module]\n"
        "router-serial = 5EED0001\n"
        "serial = 5EED0002\n"
        "address = 4\n"
        "\n"
        "[module]\n"
        "entity = 0x0C:2:3 8 get,set 0x7F\n"
        "entity = 0x0C:2:6 bytes:8 get \"a b\"\n"
        "entity = 3:0:27 32 get -5\n"
        "entity = 12:2:7 call\n"
        "i2c = 1:0xA0 5A5B\n"
        "slot = 0:1 100 0x0102\n"
        "factory = 3 \"cal\"\n"
        "fault = 0x0C:2:4 silent\n"
        "fault = 4:7 bad-checksum\n"
        "fault = 8:1 error 19\n"
        "fingerprint = 0x11111111, 22222222 33333333 44444444\n"
        "\n"
        "[bus-module]\n"
        "router-serial = 0x5EED0001\n"
        "serial = 5EED0003\n"
        "address = 6\n"
        "router = 8\n"
        "name = behind\n",
        "bus.ini");
    using Contents = ksim::ModuleContents;
    // The router names no endpoint, so it gets a TCP port.
    ModuleConfig router;
    router.tcp = true;
    // Each entity holds command, index, option, width, the get and set flags from the access word,
    // the value bytes and the capacity. "call" is stored without get, with set, no value and
    // capacity 0. "12:2:7" in decimal is the same command as 0x0C. The value -5 at 32 bits becomes
    // FF FF FF FB, its two's complement with the most significant byte first. The quoted "a b"
    // keeps its space as three bytes in a capacity of 8.
    router.contents.entities = {
        {0x0C, 2, 3, Contents::Width::U8, true, true, {0x7F}, 1},
        {0x0C, 2, 6, Contents::Width::Array, true, false, {'a', ' ', 'b'}, 8},
        {3, 0, 27, Contents::Width::U32, true, false, {0xFF, 0xFF, 0xFF, 0xFB}, 4},
        {0x0C, 2, 7, Contents::Width::Call, false, true, {}, 0},
    };
    // The i2c data "5A5B" is split into the byte pairs 0x5A and 0x5B.
    router.contents.i2c = {{1, 0xA0, {0x5A, 0x5B}}};
    // The slot data "0x0102" shows that a 0x prefix is allowed on byte strings, giving bytes 1 and
    // 2 under a capacity of 100.
    router.contents.slots = {{0, 1, 100, {1, 2}}};
    router.contents.factory = {{3, {'c', 'a', 'l'}}};
    // "4:7" names command 4 by COMMAND:SUBCOMMAND, so it is stored with index 0 and 7 in the third
    // place. "error 19" is expected as aErrInitialization, and the other kinds carry aErrNone.
    router.contents.faults = {{0x0C, 2, 4, Contents::FaultKind::Silent, aErrNone},
                              {4, 0, 7, Contents::FaultKind::BadChecksum, aErrNone},
                              {8, 1, 0, Contents::FaultKind::Error, aErrInitialization}};
    // Only the first word has a 0x prefix and a comma after it, and all four read alike as
    // hexadecimal.
    router.contents.fingerprint = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    // Bus modules have no endpoint; each reports its router's address unless it names one.
    ModuleConfig four;
    four.serialNumber = 0x5EED0002;
    four.moduleAddress = 4;
    // four names no router, so it takes 2, the address its router keeps by default.
    four.routerAddress = 2;
    ModuleConfig six;
    six.serialNumber = 0x5EED0003;
    six.moduleAddress = 6;
    // six gives "router = 8" in its own section, and that value is kept.
    six.routerAddress = 8;
    six.name = "behind";
    router.busModules = {four, six};
    ASSERT_EQ(modules.size(), 1u);
    // Comparing the contents alone first narrows a failure before the whole configuration is
    // compared.
    EXPECT_EQ(modules[0].contents, router.contents);
    EXPECT_EQ(modules[0], router);
}

// The flags build one router: each --bus-module ADDRESS:SERIAL adds a bus module, and content
// flags such as --entity and --fault may repeat.
TEST(ModuleConfig, TakesContentsAndBusModulesFromFlags)
{
    const std::vector<ModuleConfig> modules =
        ModuleConfig::fromArguments({"--bus-module", "4:5EED0002", "--entity", "0x0C:2:3 8 get", "--entity",
                                     "0x0C:2:4 call", "--fault", "0x0C:2:4 silent", "--bus-module", "6:0x5EED0003",
                                     "--address", "8", "--fingerprint", "1,2,3,4"});
    ASSERT_EQ(modules.size(), 1u);
    const ModuleConfig& router = modules[0];
    EXPECT_EQ(router.contents.entities.size(), 2u);
    EXPECT_EQ(router.contents.faults.size(), 1u);
    EXPECT_EQ(router.contents.fingerprint, (std::array<uint32_t, 4>{1, 2, 3, 4}));
    ASSERT_EQ(router.busModules.size(), 2u);
    EXPECT_EQ(router.busModules[0].serialNumber, 0x5EED0002u);
    EXPECT_EQ(router.busModules[0].moduleAddress, 4);
    // The router address reaches the bus modules only after all flags are read, so a bus module
    // named before --address still reports 8.
    EXPECT_EQ(router.busModules[1].moduleAddress, 6);
    EXPECT_EQ(router.busModules[1].routerAddress, 8) << "the router's address, given after the bus modules";
    // A bus module added by flag gets no TCP port, even though its router does.
    EXPECT_FALSE(router.busModules[1].tcp);

    // Flag errors begin with the flag instead of file and line. "4:5EED0001" collides with the
    // router's default serial, and two bus modules at address 4 clash.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bus-module", "4"}, "--bus-module: not ADDRESS:SERIAL: '4'"},
        {{"--bus-module", "5:5EED0002"}, "--bus-module: not an even address 2-254: '5'"},
        {{"--bus-module", "2:5EED0002"}, "--bus-module: address 2 is its router's own address"},
        {{"--bus-module", "4:5EED0001"}, "--bus-module: a second module with the serial number '5EED0001'"},
        {{"--bus-module", "4:5EED0002", "--bus-module", "4:5EED0003"}, "--bus-module: address 4 is taken on its router's bus"},
        {{"--fingerprint", "1,2,3,4", "--fingerprint", "1,2,3,4"}, "--fingerprint: given twice"},
        {{"--entity", "0x0C:2:3 8 get", "--entity", "0x0C:2:3 16 get"}, "--entity: that option is declared twice"},
    };
    for (const auto& c : cases) {
        // The message serves as the trace, since these cases have no source text to show.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorOf([&] { ModuleConfig::fromArguments(c.args); }), c.message);
    }
}

// The expected words show two layouts. Below 2.15 the top byte holds major times 16 plus minor and
// the low 24 bits hold the patch, so 2.11.5 gives 0x2B and 0x000005, and 1.2.70000 gives 0x12 and
// 0x011170. From 2.15 the top byte is 0x2F, followed by one byte each for major, minor and patch,
// so 2.15.3 gives 0x2F020F03.
TEST(ModuleConfig, PacksVersionsInTheLayoutTheirNumberCalls)
{
    // nullopt marks text that cannot pack. 2.16.256 needs a patch above 255 in the byte layout,
    // and 1.16.0 needs a minor of 16 that does not fit beside the major in the old top byte. Wrong
    // field counts, non-digits, a 0x prefix, empty text and an empty field are refused too.
    const struct {
        const char* text;
        std::optional<uint32_t> packed;
    } cases[] = {
        {"2.11.5", 0x2B000005},  {"2.14.3", 0x2E000003}, {"2.15.3", 0x2F020F03}, {"3.0.0", 0x2F030000},
        {"1.2.70000", 0x12011170}, {"0.0.0", 0},         {"2.16.256", {}},      {"1.16.0", {}},
        {"2.11", {}},            {"2.11.5.1", {}},       {"2.x.5", {}},         {"0x2.1.1", {}},
        {"", {}},                {"2..5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ModuleConfig::packVersion(c.text), c.packed);
    }
}

// The flags set every scalar. --serial "ABCD" reads as hexadecimal, while --build "77" stays the
// decimal 77.
TEST(ModuleConfig, TakesOneModuleFromFlags)
{
    const std::vector<ModuleConfig> modules = ModuleConfig::fromArguments(
        {"--serial", "ABCD", "--model", "13", "--version", "2.15.0", "--build", "77", "--name", "bench", "--address", "4",
         "--router", "2", "--heartbeat", "100", "--features", "0x80000000", "--pty", "--log", "w.log"});
    ASSERT_EQ(modules.size(), 1u);
    // A pty alone is asked for, so no TCP port is added.
    ModuleConfig expected;
    expected.serialNumber = 0xABCD;
    expected.model = 13;
    expected.version = "2.15.0";
    expected.build = 77;
    expected.name = "bench";
    expected.moduleAddress = 4;
    expected.routerAddress = 2;
    expected.heartbeatMs = 100;
    expected.protocolFeatures = 0x80000000;
    expected.pty = true;
    expected.logPath = "w.log";
    EXPECT_EQ(modules[0], expected);

    // No flags at all still give one module, with the default serial and a TCP port, since it
    // names no other endpoint.
    const std::vector<ModuleConfig> plain = ModuleConfig::fromArguments({});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].tcp);
    EXPECT_EQ(plain[0].serialNumber, 0x5EED0001u);
}

TEST(ModuleConfig, RefusesBadFlags)
{
    // A flag with nothing after it lacks its value. --config must stand alone, and an unreadable
    // config file reports the same message that parseFile gives.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--serial"}, "--serial: needs a value"},
        {{"--serial", "xyz"}, "--serial: not a hexadecimal 32-bit serial number: 'xyz'"},
        {{"--address", "5"}, "--address: not an even address 2-254: '5'"},
        {{"--tcp", "127.0.0.1"}, "--tcp: not ADDRESS:PORT: '127.0.0.1'"},
        {{"--bogus"}, "--bogus: unknown flag (see -h)"},
        {{"--model", "4", "--model", "5"}, "--model: given twice"},
        {{"--config", "sim.ini", "--serial", "1"}, "--config: describes the modules itself; give no other flags with it"},
        {{"--config", "/nonexistent/sim.ini"}, "/nonexistent/sim.ini: cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorOf([&] { ModuleConfig::fromArguments(c.args); }), c.message);
    }
}

// The USB keys of one section leave the other section's options at their defaults, though both
// sections turn usb on.
TEST(ModuleConfig, ReadsTheUsbKeysAndFlags)
{
    // The quoted usb-serial is stored without its quotes, "usb-in = no" clears inEndpoint, and the
    // interface triple mixes 0x and plain numbers.
    const std::vector<ModuleConfig> modules = ModuleConfig::parseText("[module]\nserial = 1\nusb = yes\n"
                                                                      "usb-product = 0x7FFF\nusb-serial = \"1234abc\"\n"
                                                                      "usb-max-packet = 64\nusb-in = no\n"
                                                                      "usb-interface = 0xFF:0:0x10\n"
                                                                      "[module]\nserial = 2\nusb = yes\n",
                                                                      "f.ini");
    ASSERT_EQ(modules.size(), 2u);
    ksim::UsbOptions expected;
    expected.productId = 0x7FFF;
    expected.serialText = "1234abc";
    expected.maxPacket = 64;
    expected.inEndpoint = false;
    expected.interfaceTriple = std::array<uint8_t, 3>{0xFF, 0x00, 0x10};
    EXPECT_TRUE(modules[0].usb);
    EXPECT_EQ(modules[0].usbOptions, expected);
    // A USB module is reached on the bus: no TCP port is added for it.
    EXPECT_FALSE(modules[0].tcp);
    // "usb = yes" alone leaves UsbOptions equal to a default-constructed one.
    EXPECT_EQ(modules[1].usbOptions, ksim::UsbOptions{});

    // The usb-serial "5EED00011" is kept verbatim as nine characters, not read as a number.
    const std::vector<ModuleConfig> flagged = ModuleConfig::fromArguments(
        {"--usb", "--usb-product", "0x8000", "--usb-serial", "5EED00011", "--usb-max-packet", "512"});
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_TRUE(flagged[0].usb);
    // As in the file, asking for USB adds no TCP port.
    EXPECT_FALSE(flagged[0].tcp);
    EXPECT_EQ(flagged[0].usbOptions.productId, 0x8000);
    EXPECT_EQ(flagged[0].usbOptions.serialText, "5EED00011");

    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"usb = maybe", "f.ini:2: usb: not yes or no: 'maybe'"},
        {"usb-product = 0x10000", "f.ini:2: usb-product: not a product id 0-0xFFFF: '0x10000'"},
        {"usb-serial = " + std::string(127, 'A'), "f.ini:2: usb-serial: longer than 126 characters"},
        {"usb-serial = 12\t34", "f.ini:2: usb-serial: not printable ASCII: '12\t34'"},
        {"usb-max-packet = 0", "f.ini:2: usb-max-packet: not a packet size 1-1024: '0'"},
        {"usb-max-packet = 1025", "f.ini:2: usb-max-packet: not a packet size 1-1024: '1025'"},
        {"usb-interface = 0xFF:0x88", "f.ini:2: usb-interface: not CLASS:SUBCLASS:PROTOCOL: '0xFF:0x88'"},
        {"usb-interface = 0xFF:0x88:256",
         "f.ini:2: usb-interface: not CLASS:SUBCLASS:PROTOCOL, each 0-255: '256'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { ModuleConfig::parseText("[module]\n" + c.text + "\n", "f.ini"); }), c.message);
    }
}

// The loader keys fill LoaderOptions, and a fault on command 95 takes COMMAND:SUBCOMMAND with an
// optional trailing number.
TEST(ModuleConfig, ReadsTheLoaderKeysAndFlags)
{
    const std::vector<ModuleConfig> modules = ModuleConfig::parseText(
        "[module]\nserial = 1\nstate = /tmp/flash\nflash = 0x60000000:0x200000\nload-base = 0x20200000\n"
        "block-size = 512\ndata-uei = no\nmode = loader\nrestart-delay = 250\nreboot-delay = 0\n"
        "fault = 95:4 bad-checksum 3\nfault = 95:6 stay-away\n[module]\nserial = 2\n",
        "f.ini");
    ASSERT_EQ(modules.size(), 2u);
    ksim::LoaderOptions expected;
    expected.stateDirectory = "/tmp/flash";
    expected.flashBase = 0x60000000;
    expected.flashSize = 0x200000;
    expected.loadBase = 0x20200000;
    expected.blockSize = 512;
    expected.dataUei = false;
    // "mode = loader" is stored as startInLoader, and "reboot-delay = 0" is kept as an explicit 0.
    expected.startInLoader = true;
    expected.restartDelayMs = 250;
    expected.rebootDelayMs = 0;
    EXPECT_EQ(modules[0].loader, expected);
    EXPECT_EQ(modules[1].loader, ksim::LoaderOptions{});
    // "95:4 bad-checksum 3" is stored as command 95, index 0 and subcommand 4, with aErrNone and
    // the trailing 3 in a sixth field.
    ASSERT_EQ(modules[0].contents.faults.size(), 2u);
    EXPECT_EQ(modules[0].contents.faults[0],
              (ksim::ModuleContents::Fault{95, 0, 4, ksim::ModuleContents::FaultKind::BadChecksum, aErrNone, 3}));

    // --block-size 0 is accepted as the bottom of its 0-65535 range, and --mode firmware is a
    // valid mode.
    const std::vector<ModuleConfig> flagged = ModuleConfig::fromArguments(
        {"--state", "dir", "--block-size", "0", "--mode", "firmware", "--fault", "95:1 vanish 4", "--fault", "95:2 silent"});
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].loader.stateDirectory, "dir");
    EXPECT_EQ(flagged[0].loader.blockSize, 0);
    EXPECT_EQ(flagged[0].contents.faults.size(), 2u);

    // "0x1000" lacks ":SIZE". 0xFFFFF000 plus 0x2000 is 0x100001000, past the 32-bit space.
    // 0x4000001 is one byte over 64 MiB (0x4000000), and that message quotes only the size.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"flash = 0x1000", "f.ini:2: flash: not BASE:SIZE with SIZE 1-64 MiB inside the 32-bit address space: '0x1000'"},
        {"flash = 0xFFFFF000:0x2000", "f.ini:2: flash: not BASE:SIZE with SIZE 1-64 MiB inside the 32-bit address space: '0xFFFFF000:0x2000'"},
        {"flash = 0:0x4000001", "f.ini:2: flash: not BASE:SIZE with SIZE 1-64 MiB: '0x4000001'"},
        {"block-size = 65536", "f.ini:2: block-size: not a block size 0-65535: '65536'"},
        {"mode = recovery", "f.ini:2: mode: not firmware or loader: 'recovery'"},
        {"reboot-delay = 600001", "f.ini:2: reboot-delay: not milliseconds 0-600000: '600001'"},
        {"fault = 95:5 wrong-count", "f.ini:2: fault: not a fault for 95:5: 'wrong-count'"},
        {"state = ", "f.ini:2: state: no directory name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { ModuleConfig::parseText("[module]\n" + c.text + "\n", "f.ini"); }), c.message);
    }
}

} // namespace
