// Tests of the link table: ids, use counts, creation over TCP and serial lines to the virtual module, reconnection and reset, and served USB links with their client links.
#include "Kestrelon2/common/aLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/PtyEndpoint.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serial number of the shared virtual module; each test reads it back over a link to prove the
// link reaches that module.
constexpr uint32_t kSerial = 0x40F5849A;

// Address 2 matches the destination 0x02 that _serialNumberOver sends to.
ksim::ModuleConfig _config()
{
    ksim::ModuleConfig config;
    config.serialNumber = kSerial;
    config.moduleAddress = 2;
    return config;
}

// The loopback address in network byte order, the form aLink_CreateTCPIP takes and
// aLink_CreateServer reports.
uint32_t _loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// Matches the serial-number answer: 03 09, a status byte and four serial bytes, 7 bytes in all.
int _serialAnswer(const aPacket* packet, void*)
{
    return packet->dataSize == 7 && packet->data[0] == 0x03 && packet->data[1] == 0x09;
}

// Asks the module on the link for its serial number with a raw system-entity get (03 49 20);
// 0 when no answer comes.
uint32_t _serialNumberOver(aLinkId id)
{
    const uint8_t request[] = {0x03, 0x49, 0x20};
    aPacket* packet = aPacket_CreateWithData(0x02, sizeof(request), request);
    const aErr put = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    if (put != aErrNone) {
        return 0;
    }
    // Waits up to 2000 ms for the first packet that _serialAnswer accepts; packets taken by a user
    // filter never reach it.
    packet = aLink_AwaitFirst(id, _serialAnswer, nullptr, 2000);
    if (packet == nullptr) {
        return 0;
    }
    // Big-endian assembly: bytes 40 F5 84 9A give 0x40F5849A.
    const uint32_t serial = static_cast<uint32_t>(packet->data[3]) << 24 | static_cast<uint32_t>(packet->data[4]) << 16 |
                            static_cast<uint32_t>(packet->data[5]) << 8 | packet->data[6];
    // The status byte of a successful answer is 0.
    EXPECT_EQ(packet->data[2], 0x00);
    aPacket_Destroy(&packet);
    return serial;
}

aErr _idleGet(uint8_t*, void*)
{
    return aErrNotReady;
}

aErr _discardWrite(const uint8_t*, size_t, void*)
{
    return aErrNone;
}

aErr _discardPut(const uint8_t*, void*)
{
    return aErrNone;
}

// A link over a stream the caller built: reads always report aErrNotReady and writes are
// discarded, so the link has no module behind it.
aLinkId _ownStreamLink()
{
    return aLink_Create(aStream_Create(_idleGet, _discardPut, _discardWrite, nullptr, nullptr));
}

// Ids rise by one per create, and a destroyed id is not handed out again, so the third id follows
// the second rather than reusing the first.
TEST(ALinkTable, IdsCountUpAndAreNeverReused)
{
    aLinkId first = _ownStreamLink();
    aLinkId second = _ownStreamLink();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    // Destroy clears the caller's id variable on success.
    EXPECT_EQ(first, 0u);
    aLinkId third = _ownStreamLink();
    EXPECT_EQ(third, second + 1);
    aLink_Destroy(&second);
    aLink_Destroy(&third);
}

TEST(ALinkTable, DestroyOfUnknownIdClearsIt)
{
    aLinkId unknown = 0x7FFFFFF0;
    // Even when the id is unknown and the call fails with aErrParam, the variable is cleared.
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Reset(0x7FFFFFF0), aErrParam);
    EXPECT_EQ(aLink_Init(0x7FFFFFF0, nullptr), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

TEST(ALinkTable, ResetOfALinkOverTheCallersStreamLeavesItStopped)
{
    aLinkId id = _ownStreamLink();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    // Nothing is known from which to make the caller's stream again.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), kLinkNoStream);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

class ALinkTcp : public ::testing::Test {
protected:
    ksim::VirtualModule module_{_config()};
    // Port 0 lets the endpoint pick a free port, which tests read back through port().
    ksim::TcpEndpoint endpoint_{module_, "127.0.0.1", 0};
};

// A second create to the same address and port returns the existing id and adds a use. The link
// keeps running until the last use is destroyed.
TEST_F(ALinkTcp, SecondCreateSharesTheLinkUntilTheLastDestroy)
{
    aLinkId first = aLink_CreateTCPIP(_loopback(), endpoint_.port());
    ASSERT_NE(first, 0u);
    aLinkId second = aLink_CreateTCPIP(_loopback(), endpoint_.port());
    EXPECT_EQ(second, first);
    // A copy is needed because Destroy clears first.
    const aLinkId kept = first;
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(kept), kLinkRunning);
    EXPECT_EQ(_serialNumberOver(kept), kSerial);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(kept), kLinkNoStream);
}

TEST_F(ALinkTcp, StartAsksForRoutingAndTheModuleAnswers)
{
    aLinkId id = aLink_CreateTCPIP(_loopback(), endpoint_.port());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(_serialNumberOver(id), kSerial);
    // Starting the link makes it ask the module for routing, which the virtual module records.
    EXPECT_TRUE(module_.routed());
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST_F(ALinkTcp, ReconnectsAfterTheModuleResetsTheConnection)
{
    aLinkId id = aLink_CreateTCPIP(_loopback(), endpoint_.port());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(_serialNumberOver(id), kSerial);
    endpoint_.resetConnections();
    // The reset is noticed at the next read or write, which connects again.
    uint32_t serial = 0;
    // The first request after the reset may fail while the link reconnects, so a few attempts are
    // allowed; each waits up to 2 s.
    for (int attempt = 0; attempt < 5 && serial == 0; attempt++) {
        serial = _serialNumberOver(id);
    }
    EXPECT_EQ(serial, kSerial);
    // Two connections mean exactly one reconnect.
    EXPECT_EQ(endpoint_.connectionsAccepted(), 2u);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A user filter that claims every packet, so none is left for aLink_AwaitFirst.
int _takeEverything(const aPacket*, void*)
{
    return 1;
}

TEST_F(ALinkTcp, ResetReconnectsUnderTheSameIdWithoutTheFilter)
{
    aLinkId id = aLink_CreateTCPIP(_loopback(), endpoint_.port());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, _takeEverything, nullptr), aErrNone);
    // The filter takes the answer, so the wait times out and yields 0.
    EXPECT_EQ(_serialNumberOver(id), 0u);
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    // After the reset the filter is gone, and the answer reaches the waiter again over a new
    // connection.
    EXPECT_EQ(_serialNumberOver(id), kSerial);
    EXPECT_EQ(endpoint_.connectionsAccepted(), 2u);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(ALinkTcpFailure, ClosedPortLeavesNothingBehind)
{
    uint16_t port = 0;
    {
        ksim::VirtualModule module(_config());
        ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
        port = endpoint.port();
    }
    // The endpoint was destroyed, so its port is closed and the create fails.
    EXPECT_EQ(aLink_CreateTCPIP(_loopback(), port), 0u);
    // A failed create leaves no entry that a later create could hand out.
    ksim::VirtualModule module(_config());
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    aLinkId id = aLink_CreateTCPIP(_loopback(), endpoint.port());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(_serialNumberOver(id), kSerial);
    aLink_Destroy(&id);
}

class ALinkSerial : public ::testing::Test {
protected:
    ksim::VirtualModule module_{_config()};
    ksim::PtyEndpoint endpoint_{module_};
};

// Each case destroys its link before the next case. Because links are shared by serial number, the
// next create would otherwise return the open link whatever baud rate it asked for. 14400 and 0
// are rejected; 2400, 115200 and 230400 open.
TEST_F(ALinkSerial, OnlyTheListedBaudRatesOpen)
{
    const struct {
        uint32_t baud;
        bool opens;
    } cases[] = {{14400, false}, {0, false}, {2400, true}, {115200, true}, {230400, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        aLinkId id = aLink_CreateSerial(kSerial, endpoint_.path().c_str(), c.baud);
        EXPECT_EQ(id != 0, c.opens);
        if (id != 0) {
            EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
            EXPECT_EQ(_serialNumberOver(id), kSerial);
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        }
    }
    EXPECT_EQ(aLink_CreateSerial(kSerial, "/dev/kestrelon-no-such-line", 115200), 0u);
    EXPECT_EQ(aLink_CreateSerial(kSerial, nullptr, 115200), 0u);
}

TEST_F(ALinkSerial, SameSerialNumberSharesTheLink)
{
    aLinkId first = aLink_CreateSerial(kSerial, endpoint_.path().c_str(), 115200);
    ASSERT_NE(first, 0u);
    // The path and baud rate are ignored when a link with this serial number exists; the same id
    // comes back.
    aLinkId second = aLink_CreateSerial(kSerial, "/dev/ignored-when-shared", 9600);
    EXPECT_EQ(second, first);
    aLink_Destroy(&first);
    EXPECT_EQ(aLink_GetStatus(second), kLinkRunning);
    aLink_Destroy(&second);
}

TEST_F(ALinkSerial, ResetOpensTheLineAgain)
{
    aLinkId id = aLink_CreateSerial(kSerial, endpoint_.path().c_str(), 115200);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(_serialNumberOver(id), kSerial);
    aLink_Destroy(&id);
}

// TCP links are matched by address and serial links by serial number. Two keys with equal values
// still give two links, each reaching its own module.
TEST(ALinkTransports, SerialNumberEqualToAnAddressGetsItsOwnLink)
{
    // 127.0.0.1 in network order, read as a serial number.
    const uint32_t collides = _loopback();
    ksim::VirtualModule networked(_config());
    ksim::TcpEndpoint tcp(networked, "127.0.0.1", 0);
    ksim::ModuleConfig config = _config();
    config.serialNumber = collides;
    ksim::VirtualModule wired(config);
    ksim::PtyEndpoint pty(wired);

    aLinkId overTcp = aLink_CreateTCPIP(_loopback(), tcp.port());
    ASSERT_NE(overTcp, 0u);
    aLinkId overSerial = aLink_CreateSerial(collides, pty.path().c_str(), 115200);
    ASSERT_NE(overSerial, 0u);
    EXPECT_NE(overSerial, overTcp);
    EXPECT_EQ(_serialNumberOver(overSerial), collides);
    EXPECT_EQ(_serialNumberOver(overTcp), kSerial);
    aLink_Destroy(&overSerial);
    aLink_Destroy(&overTcp);
}

// One USB module on the virtual bus for the suite (a second bus in one process is not safe).
// Served links run a server whose discovery answers on loopback multicast: only inside the test
// network namespace.
class ALinkServed : public ::testing::Test {
protected:
    static constexpr uint32_t kServed = 0x5EED0E01;

    // The bus and module are created once for the whole suite and kept in static pointers. At
    // teardown the library's USB state is shut down before the bus and module are deleted.
    static void SetUpTestSuite()
    {
        ksim::ModuleConfig config = _config();
        config.serialNumber = kServed;
        bus_ = new ksim::UsbBus;
        module_ = new ksim::VirtualModule(config);
        bus_->plug(*module_);
    }
    static void TearDownTestSuite()
    {
        Kestrelon_libusb_exit();
        delete bus_;
        bus_ = nullptr;
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override
    {
        // Without the kv0 interface, the suite does not run in that namespace and is skipped.
        if (if_nametoindex("kv0") == 0) {
            GTEST_SKIP() << "the server's discovery uses multicast: run inside scripts/netns";
        }
    }

    static inline ksim::UsbBus* bus_ = nullptr;
    static inline ksim::VirtualModule* module_ = nullptr;
};

// Matches an echo answer: 0x17 followed by the byte that ref points at.
int _echoAnswer(const aPacket* packet, void* ref)
{
    return packet->dataSize == 2 && packet->data[0] == 0x17 && packet->data[1] == *static_cast<uint8_t*>(ref);
}

TEST_F(ALinkServed, EveryUserGoesThroughTheServerUntilItsCreatorLetsGo)
{
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    // Starts a server for the USB module and returns the creator's own client link, along with the
    // port and interface address that clients use.
    aLinkId own = aLink_CreateServer(kServed, &port, &interfaceAddress, true);
    ASSERT_NE(own, 0u);
    EXPECT_NE(port, 0u);
    EXPECT_EQ(interfaceAddress, _loopback());
    EXPECT_EQ(aLink_GetStatus(own), kLinkRunning);
    EXPECT_EQ(_serialNumberOver(own), kServed);

    // The device is held by the server: no direct link, no second server.
    EXPECT_EQ(aLink_CreateUSB(kServed), 0u);
    uint16_t secondPort = 0;
    uint32_t secondInterface = 0;
    EXPECT_EQ(aLink_CreateServer(kServed, &secondPort, &secondInterface, true), 0u);

    // Every client create without an id makes a link of its own; with an id it shares that one.
    aLinkId other = aLink_CreateClient(interfaceAddress, port, 0);
    ASSERT_NE(other, 0u);
    EXPECT_NE(other, own);
    EXPECT_EQ(_serialNumberOver(other), kServed);
    // An existing id makes the create share that link and add a use; an unknown id yields 0.
    aLinkId shared = aLink_CreateClient(interfaceAddress, port, own);
    EXPECT_EQ(shared, own);
    EXPECT_EQ(aLink_CreateClient(interfaceAddress, port, 0x7FFFFFF0), 0u);
    // shared equals own, so this drops one of own's uses, and own still answers.
    aLink_Destroy(&shared);
    EXPECT_EQ(_serialNumberOver(own), kServed);

    // A client link is reset onto a new connection to the same server.
    ASSERT_EQ(aLink_Reset(other), aErrNone);
    EXPECT_EQ(aLink_GetStatus(other), kLinkRunning);
    EXPECT_EQ(_serialNumberOver(other), kServed);

    // The creator's client link owns the served link: its last use takes the server and frees
    // the device.
    aLink_Destroy(&own);
    // Destroying the creator's link stopped the server, so the other client gets no answer and the
    // device can be opened directly.
    EXPECT_EQ(_serialNumberOver(other), 0u);
    aLinkId direct = aLink_CreateUSB(kServed);
    EXPECT_NE(direct, 0u);
    aLink_Destroy(&direct);
    aLink_Destroy(&other);
}

TEST_F(ALinkServed, PooledWritesOfAClientLinkReachTheModulePacketByPacket)
{
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    aLinkId id = aLink_CreateServer(kServed, &port, &interfaceAddress, true);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    constexpr uint8_t kRequests = 40;
    for (uint8_t i = 0; i < kRequests; i++) {
        const uint8_t echo[] = {0x17, i};
        aPacket* packet = aPacket_CreateWithData(0x02, sizeof(echo), echo);
        EXPECT_EQ(aLink_PutPacket(id, packet), aErrNone);
        aPacket_Destroy(&packet);
    }
    // A write of several packets in one frame would be dropped by the server whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (uint8_t i = 0; i < kRequests; i++) {
        SCOPED_TRACE(static_cast<int>(i));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // &i is the loop counter, so answers are matched in request order, one echo byte each. The
        // time left is held at 1 ms or more so the cast to uint32_t never sees zero or a negative
        // count.
        aPacket* answer = aLink_AwaitFirst(id, _echoAnswer, &i, static_cast<uint32_t>(std::max<int64_t>(left, 1)));
        ASSERT_NE(answer, nullptr);
        aPacket_Destroy(&answer);
    }
    aLink_Destroy(&id);
}

TEST_F(ALinkServed, ADeviceHeldDirectlyIsNotServed)
{
    aLinkId direct = aLink_CreateUSB(kServed);
    ASSERT_NE(direct, 0u);
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    // While a direct link holds the device, no server can be made, with or without a port pointer.
    EXPECT_EQ(aLink_CreateServer(kServed, &port, &interfaceAddress, true), 0u);
    EXPECT_EQ(aLink_CreateServer(kServed, nullptr, &interfaceAddress, true), 0u);
    // The direct link keeps its answers.
    EXPECT_EQ(_serialNumberOver(direct), kServed);
    aLink_Destroy(&direct);
}

} // namespace
