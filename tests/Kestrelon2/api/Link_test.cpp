// Tests of Link's raw packets and UEI exchanges over TCP: argument limits, the answer waits (1000 ms, 4000 ms for large byte arrays), queued answers and the module-address query.
#include "Kestrelon2/api/Link.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::uei;

// Each test starts with a ScriptedDevice already connected. link_ is the link of the scripted
// module, taken from script_ and never deleted by the fixture, so it is used only while script_
// lives.
class LinkExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test runs with link_ still null.
        ASSERT_TRUE(script_.connect());
        link_ = script_.module.getLink();
    }

    ScriptedDevice script_;
    Link* link_ = nullptr;
};

TEST_F(LinkExchange, RawPacketLimits)
{
    uint8_t data[28] = {1, 2, 3};
    // The limits: 28 data bytes are refused with aErrParam while 27 pass below, so 27 is the
    // largest payload. Addresses 3 and 0 are refused with aErrPacket, and null data with a nonzero
    // length with aErrParam.
    EXPECT_EQ(link_->sendPacket(8, 0x30, 28, data), aErrParam);
    EXPECT_EQ(link_->sendPacket(3, 0x30, 1, data), aErrPacket);
    EXPECT_EQ(link_->sendPacket(0, 0x30, 1, data), aErrPacket);
    EXPECT_EQ(link_->sendPacket(8, 0x30, 1, nullptr), aErrParam);
    EXPECT_EQ(link_->sendPacket(8, 0x30, 27, data), aErrNone);
    EXPECT_EQ(link_->sendPacket(8, 0x30, 3, data), aErrNone);
    // The module sees the command byte followed by the data bytes, with no address or length in
    // the payload.
    EXPECT_TRUE(script_.device.received({0x30, 1, 2, 3}));

    // The first queued packet that starts with the match bytes, whatever its address.
    script_.device.endpoint.inject(ksim::Packet{2, {0x31, 0x01}}.wire());
    script_.play({0x30, 0x02, 0x09});
    script_.play({0x30, 0x01, 0x07, 0x08});
    const uint8_t match[] = {0x30, 0x01};
    uint8_t buffer[28];
    // length goes in as the number of match bytes to compare and comes back as the length of the
    // packet taken.
    uint8_t length = sizeof(match);
    // The injected 0x31 packet and the 0x30 0x02 packet both fail the two-byte match, so the later
    // 0x30 0x01 packet is returned and the others stay queued.
    EXPECT_EQ(link_->receivePacket(8, match, &length, buffer), aErrNone);
    EXPECT_EQ(ksim::Bytes(buffer, buffer + length), (ksim::Bytes{0x30, 0x01, 0x07, 0x08}));
    // With one match byte only 0x30 is compared, so the waiting 0x30 0x02 0x09 packet is taken and
    // its length 3 comes back.
    length = 1;
    EXPECT_EQ(link_->receivePacket(8, match, &length, buffer), aErrNone);
    EXPECT_EQ(length, 3);
    length = 1;
    // Only the 0x31 packet is left, and it does not start with 0x30, so the wait ends in
    // aErrTimeout.
    EXPECT_EQ(link_->receivePacket(8, match, &length, buffer), aErrTimeout);
    length = 29;
    // A length of 29 is more than the 28-byte buffer limit and is refused with aErrParam.
    EXPECT_EQ(link_->receivePacket(8, match, &length, buffer), aErrParam);
}

// Modules that share a link ask alike: each takes only its own answer, whichever came first.
TEST_F(LinkExchange, ReceiveFromTakesOnlyTheModulesOwnAnswer)
{
    // Module 6's answer is queued ahead of module 8's, with the same first two bytes.
    script_.device.endpoint.inject(ksim::Packet{6, {0x49, 0xFF, 0, 0, 0, 98}}.wire());
    script_.play({0x49, 0xFF, 0, 0, 0, 99});
    const uint8_t match[] = {0x49, 0xFF};
    uint8_t buffer[28];
    uint8_t length = sizeof(match);
    ASSERT_EQ(link_->receiveFrom(8, match, &length, buffer), aErrNone);
    EXPECT_EQ(ksim::Bytes(buffer, buffer + length), (ksim::Bytes{0x49, 0xFF, 0, 0, 0, 99}));
    length = sizeof(match);
    EXPECT_EQ(link_->receiveFrom(8, match, &length, buffer), aErrTimeout) << "module 6's answer is not module 8's";
    length = sizeof(match);
    ASSERT_EQ(link_->receiveFrom(6, match, &length, buffer), aErrNone);
    EXPECT_EQ(buffer[5], 98);
    length = 29;
    EXPECT_EQ(link_->receiveFrom(6, match, &length, buffer), aErrParam);
    // length is still 29 here, yet address 3 yields aErrPacket, so the address check takes
    // precedence over the length check.
    EXPECT_EQ(link_->receiveFrom(3, match, &length, buffer), aErrPacket);
}

TEST_F(LinkExchange, SendsEveryValueType)
{
    // The header bytes 0x0C, 0x81, 0x22 lead every payload below. The value follows most
    // significant byte first, so 0x12345678 goes out as 12 34 56 78, a short 0x5678 as 56 78 and a
    // byte as 78.
    uei value{};
    value.module = 8;
    value.command = 0x0C;
    value.option = 0x81;
    value.specifier = 0x22;
    const struct {
        Tessmark::Kestrelon::ueiType type;
        ksim::Bytes plain;
        ksim::Bytes subindexed;
    } cases[] = {
        {Tessmark::Kestrelon::kUEIVoid, {0x0C, 0x81, 0x22}, {0x0C, 0x81, 0x22, 0x05}},
        {Tessmark::Kestrelon::kUEIByte, {0x0C, 0x81, 0x22, 0x78}, {0x0C, 0x81, 0x22, 0x05, 0x78}},
        {Tessmark::Kestrelon::kUEIShort, {0x0C, 0x81, 0x22, 0x56, 0x78}, {0x0C, 0x81, 0x22, 0x05, 0x56, 0x78}},
        {Tessmark::Kestrelon::kUEIInt,
         {0x0C, 0x81, 0x22, 0x12, 0x34, 0x56, 0x78},
         {0x0C, 0x81, 0x22, 0x05, 0x12, 0x34, 0x56, 0x78}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        value.type = c.type;
        value.v.intVal = 0x12345678;
        if (c.type == Tessmark::Kestrelon::kUEIShort) {
            value.v.shortVal = 0x5678;
        } else if (c.type == Tessmark::Kestrelon::kUEIByte) {
            value.v.byteVal = 0x78;
        }
        // Clearing on each pass leaves exactly this pass's two sends for payloadsStartingWith to
        // list, in send order.
        script_.device.module.clearReceived();
        EXPECT_EQ(link_->sendUEI(value), aErrNone);
        // A subindex of 5 goes out as its own byte between the specifier and the value.
        EXPECT_EQ(link_->sendUEI(value, 5), aErrNone);
        EXPECT_TRUE(script_.device.received(c.subindexed));
        EXPECT_EQ(script_.device.payloadsStartingWith({0x0C}), (std::vector<ksim::Bytes>{c.plain, c.subindexed}));
    }
    // A type value outside the four kinds sent above is refused.
    value.type = static_cast<Tessmark::Kestrelon::ueiType>(3);
    EXPECT_EQ(link_->sendUEI(value), aErrParam);
    value.type = Tessmark::Kestrelon::kUEIBytes;
    // A byte array with a subindex is refused.
    EXPECT_EQ(link_->sendUEI(value, 5), aErrParam);
    value.v.bytes = nullptr;
    value.length = 3;
    // Null bytes with a length of 3 are refused.
    EXPECT_EQ(link_->sendUEI(value), aErrParam);
}

// How long a receive waits when nothing comes, in milliseconds.
long _waited(Link& link, uei& record)
{
    // Nothing is queued for this header, so the call runs until its timeout. The type and length
    // in record are what pick that timeout.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.receiveUEI(8, 0x0C, 0x09, 0x02, &record), aErrTimeout);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(LinkExchange, LargeByteArraysWaitLonger)
{
    uei record{};
    record.module = 8;
    record.command = 0x0C;
    record.option = 0x09;
    record.specifier = 0x02;
    record.type = Tessmark::Kestrelon::kUEIBytes;
    record.length = 1000;
    const long normal = _waited(*link_, record);
    // A 1000-byte array still gets the ordinary 1000 ms wait, and 1001 bytes gets 4000 ms. The
    // upper bounds leave 1.5 s for scheduling delay.
    EXPECT_GE(normal, 1000);
    EXPECT_LT(normal, 2500);
    record.length = 1001;
    const long large = _waited(*link_, record);
    EXPECT_GE(large, 4000);
    EXPECT_LT(large, 5500);
}

TEST_F(LinkExchange, DropsQueuedAnswersOfOneHeader)
{
    // Three answers are queued for one command and option: specifier 0x02, then 0x82, then 0x03
    // carrying the value 0x02.
    script_.play({0x0C, 0x09, 0x02, 0x01});
    script_.play({0x0C, 0x09, 0x82, 0x1D});
    script_.play({0x0C, 0x09, 0x03, 0x02});
    uei record{};
    record.module = 8;
    record.command = 0x0C;
    record.option = 0x09;
    record.specifier = 0x03;
    // receiveUEI passes over the two earlier answers to take the one whose specifier is 0x03.
    ASSERT_EQ(link_->receiveUEI(8, 0x0C, 0x09, 0x03, &record), aErrNone);
    EXPECT_EQ(record.v.byteVal, 0x02);
    // A second 0x03 answer is taken with receivePacket, so it does not stay in the queue.
    script_.play({0x0C, 0x09, 0x03, 0x04});
    const uint8_t match[] = {0x0C, 0x09, 0x03};
    uint8_t buffer[28];
    uint8_t length = sizeof(match);
    ASSERT_EQ(link_->receivePacket(8, match, &length, buffer), aErrNone);
    // Dropping the 0x02 header clears the queued answer with that header, so the receive below
    // finds nothing and times out.
    EXPECT_EQ(link_->dropMatchingUEIPackets(8, 0x0C, 0x09, 0x02), aErrNone);
    record.specifier = 0x02;
    EXPECT_EQ(link_->receiveUEI(8, 0x0C, 0x09, 0x02, &record), aErrTimeout);
}

TEST_F(LinkExchange, AsksTheModuleForItsAddress)
{
    // 0xEE is a sentinel that shows each call writes the address.
    uint8_t address = 0xEE;
    EXPECT_EQ(link_->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
    // The address query goes out as the payload 0xAD 0x00, and awaitReceived waits up to one
    // second for it.
    EXPECT_TRUE(script_.device.module.awaitReceived(
        [](const ksim::Bytes& wire) { return wire == ksim::Bytes{0xAD, 0x00}; }, std::chrono::seconds(1)));
    link_->disconnect();
    address = 0xEE;
    EXPECT_EQ(link_->getModuleAddress(&address), aErrNotReady);
    // A failed query still writes the address, as 0.
    EXPECT_EQ(address, 0);
    // Once the link is disconnected, a zero-length packet with null data reports aErrConnection.
    EXPECT_EQ(link_->sendPacket(8, 0x30, 0, nullptr), aErrConnection);
    uei record{};
    record.module = 8;
    EXPECT_EQ(link_->sendUEI(record), aErrConnection);
}

TEST(LinkSettings, ConfigurationAndSpecifierWithoutAConnection)
{
    // A link made from a name alone has no specifier, so connect has nothing to reach.
    Link link("settings");
    linkSpec spec{};
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.connect(), aErrConfiguration);
    Tessmark::Kestrelon::aNexusConfig config;
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_EQ(config, Tessmark::Kestrelon::aNexusConfig{});
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.serverPort, 0);
    const uint8_t* loopback = reinterpret_cast<const uint8_t*>(&config.networkInterface);
    // The first four bytes of the interface in memory are 127, 0, 0, 1, so the address is held in
    // network byte order.
    EXPECT_EQ(ksim::Bytes(loopback, loopback + 4), (ksim::Bytes{127, 0, 0, 1}));
    config.localOnly = false;
    EXPECT_EQ(link.setConfig(config), aErrNone);
    Tessmark::Kestrelon::aNexusConfig back;
    link.getConfig(&back);
    // setConfig on an unconnected link stores the whole record, which reads back unchanged.
    EXPECT_EQ(back, config);

    spec.type = kLinkTypeSerial;
    spec.serialNumber = 7;
    Link withSpec(spec, "spec");
    linkSpec stored{};
    ASSERT_EQ(withSpec.getLinkSpecifier(&stored), aErrNone);
    EXPECT_EQ(stored.serialNumber, 7u);
    // Constructing with a specifier only stores it. The link stays unconnected with status
    // kLinkFault, and disconnecting it still returns aErrNone.
    EXPECT_EQ(withSpec.getStatus(), kLinkFault);
    EXPECT_FALSE(withSpec.isConnected());
    EXPECT_EQ(withSpec.disconnect(), aErrNone);
}

} // namespace
