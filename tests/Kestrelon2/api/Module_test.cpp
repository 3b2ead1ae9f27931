// Tests of Module against a virtual module over TCP: connecting from a specifier, learning the module address, the module-level queries, the echo test and the packet log.
#include "Kestrelon2/api/Module.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "Kestrelon2/api/I2CClass.h"
#include "Kestrelon2/api/SystemClass.h"
#include "sim/module/DiscoveryResponder.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"
#include "tests/support/FileText.h"

namespace {

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::I2CClass;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

// Builds the identity the simulated module reports. Only the module address is a parameter,
// defaulting to 2, and tests override single fields for routers and bus modules.
ksim::ModuleConfig _config(uint8_t address = 2)
{
    ksim::ModuleConfig config;
    config.serialNumber = 0x5EED0A01;
    config.model = 19;
    config.version = "2.15.3";
    config.build = 4711;
    config.name = "bench-module";
    config.moduleAddress = address;
    return config;
}

TEST(ModuleOverTcp, ReadsTheIdentityOfTheDevice)
{
    // SimulatedModule serves this identity over TCP, and device.spec() gives the linkSpec that
    // reaches it.
    SimulatedModule device(_config());
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkRunning);

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    uint32_t version = 0;
    uint32_t build = 0;
    uint8_t name[64] = {};
    uint32_t length = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x5EED0A01u);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 19);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    // The version string 2.15.3 comes back with 0x02, 0x0F and 0x03, that is 2, 15 and 3, in its
    // low three bytes.
    EXPECT_EQ(version, 0x2F020F03u);
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);
    // Module::getBuild reads the same build number as SystemClass.
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4711u);
    EXPECT_EQ(system.getName(name, sizeof(name), &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "bench-module");

    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkFault);
    // system still points at the module after the disconnect, and its queries then report
    // aErrConnection.
    EXPECT_EQ(system.getModel(&model), aErrConnection);
}

TEST(ModuleOverTcp, LearnsTheAddressTheDeviceAnswersFrom)
{
    SimulatedModule device(_config(6));
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    // With the defaults, the module takes on the address the device answers from, 6, in place of
    // the 2 it was given.
    EXPECT_EQ(module.getModuleAddress(), 6);

    // Without networking mode the caller's address stands, and so does a wrong one.
    Module fixed(2, false, 0);
    ASSERT_EQ(fixed.connectFromSpec(device.spec()), aErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 2);
    uint32_t build = 0;
    // fixed still sends to 2 while the device sits at 6, so the build query is never answered and
    // times out.
    EXPECT_EQ(fixed.getBuild(&build), aErrTimeout);
}

TEST(ModuleOverTcp, ConnectionRulesOfTheLink)
{
    SimulatedModule device(_config());
    Module module(2);
    // A TCP/IP connect with serial number 0 is refused with aErrParam.
    EXPECT_EQ(module.connect(kLinkTypeTCPIP, 0), aErrParam);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    // While connected, a second connect gives aErrBusy, the link's own connect aErrConnection, a
    // new aNexus config aErrMode and a new specifier aErrBusy.
    EXPECT_EQ(module.connectFromSpec(device.spec()), aErrBusy);
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    EXPECT_EQ(module.setConfig(aNexusConfig{}), aErrMode);
    EXPECT_EQ(module.getLink()->setLinkSpecifier(device.spec()), aErrBusy);

    linkSpec stored{};
    ASSERT_EQ(module.getLinkSpecifier(&stored), aErrNone);
    const linkSpec expected = device.spec();
    // The stored specifier matches, byte for byte, the one the module connected from.
    EXPECT_EQ(std::memcmp(&stored, &expected, sizeof(linkSpec)), 0);

    EXPECT_EQ(module.disconnect(), aErrNone);
    // After the disconnect, reconnect connects again with the stored specifier.
    EXPECT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
}

TEST(ModuleOverTcp, TransportsThatCannotBeMade)
{
    aNexusConfig noSharing;
    noSharing.enabled = false;
    noSharing.fallback = false;
    aNexusConfig sharing;
    sharing.fallback = false;
    const struct {
        linkType type;
        aNexusConfig config;
        aErr result;
    } cases[] = {
        // A client of a link-sharing server needs sharing switched on.
        {kLinkTypeNexus, noSharing, aErrConfiguration},
        // A shared USB link to a module that is not on the bus: no server is made.
        {kLinkTypeUSB, sharing, aErrConnection},
        {kLinkTypeInvalid, noSharing, aErrMode},
    };
    // Each case uses a fresh module, so nothing from an earlier case carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Module module(2);
        ASSERT_EQ(module.setConfig(c.config), aErrNone);
        linkSpec spec{};
        spec.type = c.type;
        spec.serialNumber = 0x5EED0A01;
        EXPECT_EQ(module.connectFromSpec(spec), c.result);
        EXPECT_FALSE(module.isConnected());
        // Calling the link's own connect after the failure gives the same code again.
        EXPECT_EQ(module.getLink()->connect(), c.result);
    }
}

TEST(ModuleOverTcp, AsksWhichUEIsTheDeviceServes)
{
    SimulatedModule device(_config());
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    // hasUEI sends 0x49 0x01 followed by class, command, entity and flags, here 03 09 00 40.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), aErrNone);
    EXPECT_TRUE(device.received({0x49, 0x01, 0x03, 0x09, 0x00, 0x40}));
    // The device grants flags 0x40 on class 3, command 9, entity 0. Other flags, commands or
    // entities bring back a different error code each.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x80), aErrPermission);
    EXPECT_EQ(module.hasUEI(3, 63, 0, 0x40), aErrInvalidOption);
    EXPECT_EQ(module.hasUEI(3, 9, 1, 0x40), aErrInvalidEntity);

    device.module.clearReceived();
    for (const uint8_t flags : {uint8_t{0xC0}, uint8_t{0x01}, uint8_t{0x41}}) {
        SCOPED_TRACE(flags);
        // These flag values are refused locally: the check below shows that no 0x49 payload
        // reached the device.
        EXPECT_EQ(module.hasUEI(3, 9, 0, flags), aErrParam);
    }
    EXPECT_TRUE(device.payloadsStartingWith({0x49}).empty());

    uint8_t quantity = 0xEE;
    // The simulated device reports one instance of class 3, no subclasses and entity group 0.
    EXPECT_EQ(module.classQuantity(3, &quantity), aErrNone);
    EXPECT_EQ(quantity, 1);
    EXPECT_EQ(module.subClassQuantity(3, 0, &quantity), aErrNone);
    EXPECT_EQ(quantity, 0);
    EXPECT_EQ(module.entityGroup(3, 0, &quantity), aErrNone);
    EXPECT_EQ(quantity, 0);
}

TEST(ModuleOverTcp, RefusesAnswersThatDoNotFit)
{
    // ScriptedDevice lets the test queue the exact answer each query gets, including malformed
    // ones.
    ScriptedDevice script;
    ASSERT_TRUE(script.connect());
    Module& module = script.module;

    uint32_t build = 0;
    // A normal build answer carries four value bytes after 0x49 0xFF, as in the log below: 00 00
    // 12 67 for 4711. This answer has only three, so the result is aErrSize.
    script.play({0x49, 0xFF, 0x00, 0x00, 0x01});
    EXPECT_EQ(module.getBuild(&build), aErrSize);
    script.play({0x49, 0x01, 0x03, 0x09, 0x01, 0x00});
    // An answer whose last two bytes differ from the question's gives aErrUnknown.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), aErrUnknown);
    uint8_t quantity = 0xEE;
    script.play({0x49, 0x04, 0x05, 0x02});
    EXPECT_EQ(module.classQuantity(3, &quantity), aErrUnknown);
    // A mismatched answer also sets the quantity to 0 rather than leaving 0xEE.
    EXPECT_EQ(quantity, 0);

    const uint8_t test[] = {0x10, 0x20, 0x30};
    script.play({0x17, 0x10, 0x20, 0x30});
    // debug sends 0x17 and the bytes and succeeds only when the echo matches exactly. One changed
    // byte or one missing byte gives aErrIO.
    EXPECT_EQ(module.debug(test, sizeof(test)), aErrNone);
    script.play({0x17, 0x10, 0x21, 0x30});
    EXPECT_EQ(module.debug(test, sizeof(test)), aErrIO);
    script.play({0x17, 0x10, 0x20});
    EXPECT_EQ(module.debug(test, sizeof(test)), aErrIO);
}

TEST(ModuleOverTcp, EchoTest)
{
    SimulatedModule device(_config());
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    uint8_t bytes[28];
    for (uint8_t i = 0; i < sizeof(bytes); i++) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    EXPECT_EQ(module.debug(bytes, 3), aErrNone);
    EXPECT_TRUE(device.received({0x17, 0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(module.debug(bytes, 27), aErrNone);
    device.module.clearReceived();
    // 27 test bytes plus the 0x17 byte fill the 28-byte payload, so 28 is refused before anything
    // is sent.
    EXPECT_EQ(module.debug(bytes, 28), aErrParam);
    EXPECT_TRUE(device.payloadsStartingWith({0x17}).empty());
    module.disconnect();
    EXPECT_EQ(module.debug(bytes, 3), aErrConnection);
}

TEST(ModuleOverTcp, PacketLogStartsWithItsMarkAndRecordsTraffic)
{
    // The process id keeps separate runs apart, and any file left from an earlier run is removed
    // first.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kestrelon-api-log-" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    std::remove(path.c_str());
    SimulatedModule device(_config());
    Module module(2);
    // Logging needs a connection: before connect it is refused with aErrConfiguration.
    EXPECT_EQ(module.enablePacketLog(path.c_str()), aErrConfiguration);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    // Each log line gives the byte count, the direction and the bytes. Here 4 bytes go out
    // (address 2, length 2, 0x49 0xFF) and 8 come back (address 2, length 6, then 0x49 0xFF 0x0
    // 0x0 0x12 0x67, the build 4711 = 0x1267).
    const std::string sent = "4 > 0x2 0x2 0x49 0xFF \r\n";
    const std::string received = "8 < 0x2 0x6 0x49 0xFF 0x0 0x0 0x12 0x67 \r\n";
    // The file is polled for up to three seconds until the answer line appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = contents(path);
        if (text.find(received) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(module.disablePacketLog(), aErrNone);
    // The file must begin with the mark: 6 bytes, the five letters of START and a NUL, followed by
    // CRLF. rfind at position 0 tests for that prefix.
    EXPECT_EQ(text.rfind(std::string("6 < START") + '\0' + "\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(sent), std::string::npos) << text;
    EXPECT_NE(text.find(received), std::string::npos) << text;
    std::remove(path.c_str());
}

// A router at address 2 with three modules on its I2C bus, reached over the router's own link.
TEST(ModuleOverTcp, ReachesModulesBehindARouter)
{
    // Modules at addresses 4, 6 and 8, with serials 0x5EED0B01 to 0x5EED0B03, sit on the router's
    // bus.
    ksim::ModuleConfig router = _config();
    router.serialNumber = 0x5EED0B00;
    for (uint8_t i = 0; i < 3; i++) {
        ksim::ModuleConfig bus = _config(static_cast<uint8_t>(4 + 2 * i));
        bus.serialNumber = 0x5EED0B01 + i;
        bus.name = "behind-" + std::to_string(i);
        router.busModules.push_back(bus);
    }
    SimulatedModule device(router);
    Module hub(2);
    aNexusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    ASSERT_EQ(hub.setConfig(direct), aErrNone);
    ASSERT_EQ(hub.connectFromSpec(device.spec()), aErrNone);
    SystemClass hubSystem;
    hubSystem.init(&hub, 0);
    // The hub is switched with routeToMe(1) before any bus traffic.
    ASSERT_EQ(hubSystem.routeToMe(1), aErrNone);

    // The router's bus answers a probe where a module sits and nowhere else.
    I2CClass bus;
    bus.init(&hub, 0);
    const uint8_t probe = 0;
    // Address 4 holds a module and takes the write, while address 10 has none and gives
    // aErrNotFound.
    EXPECT_EQ(bus.write(4, 1, &probe), aErrNone);
    EXPECT_EQ(bus.write(10, 1, &probe), aErrNotFound);

    for (uint8_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const uint8_t address = static_cast<uint8_t>(4 + 2 * i);
        Module behind(address);
        ASSERT_EQ(behind.connectThroughLinkModule(&hub), aErrNone);
        EXPECT_TRUE(behind.isConnected());
        // Connected through another module, the address stays the caller's.
        EXPECT_EQ(behind.getModuleAddress(), address);
        // Connecting a second time through the same hub also succeeds.
        EXPECT_EQ(behind.connectThroughLinkModule(&hub), aErrNone);
        SystemClass system;
        system.init(&behind, 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, 0x5EED0B01u + i);
        uint8_t name[64];
        uint32_t length = 0;
        EXPECT_EQ(system.getName(name, sizeof(name), &length), aErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "behind-" + std::to_string(i));
        // Each module releases only its own use of the shared link.
        EXPECT_EQ(behind.disconnect(), aErrNone);
        EXPECT_TRUE(hub.isConnected());
    }
    Module unconnected(4);
    // A hub that is not connected, itself included, is refused with aErrInitialization, and so is
    // a null hub.
    EXPECT_EQ(unconnected.connectThroughLinkModule(&unconnected), aErrInitialization);
    EXPECT_EQ(unconnected.connectThroughLinkModule(nullptr), aErrInitialization);

    // With sharing on, the module behind asks for an aNexus link through the hub's handle, which
    // the link engine hands out again whatever its transport.
    Module sharedHub(2);
    aNexusConfig sharing;
    sharing.fallback = false;
    // The config is changed only while sharedHub is disconnected, because a connected module
    // refuses setConfig with aErrMode. reconnect then reuses the stored specifier with sharing on.
    ASSERT_EQ(sharedHub.setConfig(direct), aErrNone);
    ASSERT_EQ(sharedHub.connectFromSpec(device.spec()), aErrNone);
    sharedHub.disconnect();
    ASSERT_EQ(sharedHub.setConfig(sharing), aErrNone);
    ASSERT_EQ(sharedHub.reconnect(), aErrNone);
    Module behindShared(4);
    ASSERT_EQ(behindShared.connectThroughLinkModule(&sharedHub), aErrNone);
    EXPECT_TRUE(behindShared.isConnected());
    linkSpec behindSpec{};
    ASSERT_EQ(behindShared.getLinkSpecifier(&behindSpec), aErrNone);
    // The module behind reports an aNexus link even though the hub reaches the router over TCP.
    EXPECT_EQ(behindSpec.type, kLinkTypeNexus);
    SystemClass behindSystem;
    behindSystem.init(&behindShared, 0);
    uint32_t behindSerial = 0;
    EXPECT_EQ(behindSystem.getSerialNumber(&behindSerial), aErrNone);
    // Serial 0x5EED0B01 belongs to the bus module at address 4.
    EXPECT_EQ(behindSerial, 0x5EED0B01u);
    EXPECT_EQ(behindShared.disconnect(), aErrNone);
    EXPECT_TRUE(sharedHub.isConnected());
}

// Discovery sends a multicast query: only inside the test namespace, whose veth pair carries it.
TEST(ModuleOverTcp, FindsTheDeviceByDiscovery)
{
    if (if_nametoindex("kv0") == 0) {
        GTEST_SKIP() << "sends multicast: run inside scripts/netns";
    }
    SimulatedModule device(_config(4), "198.18.0.2");
    ksim::DiscoveryResponder responder(device.endpoint);
    Module module(2);
    // The device is found by serial number alone, and its address 4 and its endpoint's port are
    // learned from the answer.
    ASSERT_EQ(module.connect(kLinkTypeTCPIP, 0x5EED0A01), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, kLinkTypeTCPIP);
    EXPECT_EQ(spec.ipPort, device.endpoint.port());
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x5EED0A01u);
    module.disconnect();

    // Without a serial number the first module of the model answers; another model finds none.
    Module byModel(2, 19);
    // Model 19 is the one _config gives the device.
    EXPECT_EQ(byModel.discoverAndConnect(kLinkTypeTCPIP, 0), aErrNone);
    Module otherModel(2, 20);
    EXPECT_EQ(otherModel.discoverAndConnect(kLinkTypeTCPIP, 0), aErrNotFound);
}

TEST(Link, KeepsAtMostItsLongestName)
{
    // A 2000-character name is cut to its first 1024 characters, and a null name reads back as
    // empty.
    const std::string name(2000, 'n');
    Tessmark::Kestrelon::Link link(name.c_str());
    EXPECT_EQ(std::string(link.getName()), std::string(1024, 'n'));
    Tessmark::Kestrelon::Link unnamed(nullptr);
    EXPECT_STREQ(unnamed.getName(), "");
}

} // namespace
