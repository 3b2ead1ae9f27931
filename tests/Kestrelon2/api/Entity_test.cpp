// Tests of EntityClass: the bytes of get, set and call exchanges, error answers, byte arrays in sequenced packets, unsolicited values, against a device played over TCP and against the virtual module's system entity.
#include "Kestrelon2/api/Entity.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "Kestrelon2/api/SystemClass.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::EntityClass;
using Tessmark::Kestrelon::Module;

// Entity 0x0C, index 2 of a device the test plays.
class EntityExchange : public ::testing::Test {
protected:
    // ASSERT stops the test in SetUp if the scripted device cannot be reached, before init binds
    // entity_ to its module.
    void SetUp() override
    {
        ASSERT_TRUE(script_.connect());
        // Every request below therefore starts with 0x0C and carries the index as 0x22. The
        // scripted answers carry it as 0x02, or as 0x82 in error answers.
        entity_.init(&script_.module, 0x0C, 2);
    }

    // Returns all payloads the device got that begin with prefix. The chunk test indexes the
    // result in the order the packets went out.
    std::vector<ksim::Bytes> sent(const ksim::Bytes& prefix) const
    {
        return script_.device.payloadsStartingWith(prefix);
    }

    ScriptedDevice script_;
    EntityClass entity_;
};

TEST_F(EntityExchange, SetSendsItsValueAndTakesTheSetAnswer)
{
    // Answers are played before the call that takes them. The set waits for the 0xC3 form of
    // option 3, and the extra bytes 0x55 0x66 after the index do not make it fail.
    script_.play({0x0C, 0xC3, 0x02, 0x55, 0x66});
    EXPECT_EQ(entity_.setUEI8(3, 0x7F), aErrNone);
    EXPECT_TRUE(script_.device.received({0x0C, 0x83, 0x22, 0x7F}));

    script_.play({0x0C, 0xC4, 0x02});
    EXPECT_EQ(entity_.setUEI16(4, 0x1234), aErrNone);
    EXPECT_TRUE(script_.device.received({0x0C, 0x84, 0x22, 0x12, 0x34}));

    script_.play({0x0C, 0xC5, 0x02});
    // The subindex 7 goes out ahead of the value, and the 32-bit value goes out high byte first.
    EXPECT_EQ(entity_.setUEI32(5, 7, 0xA1B2C3D4), aErrNone);
    EXPECT_TRUE(script_.device.received({0x0C, 0x85, 0x22, 0x07, 0xA1, 0xB2, 0xC3, 0xD4}));

    script_.play({0x0C, 0xCA, 0x02});
    // A call carries no value: the request stops after the index byte.
    EXPECT_EQ(entity_.callUEI(10), aErrNone);
    EXPECT_TRUE(script_.device.received({0x0C, 0x8A, 0x22}));
}

TEST_F(EntityExchange, GetTakesTheValueOfTheAnswer)
{
    // A get's answer uses the plain option byte 0x03 and its value arrives high byte first, so 12
    // 34 56 78 reads as 0x12345678. The request itself is 0x43 with no value after the index.
    script_.play({0x0C, 0x03, 0x02, 0x12, 0x34, 0x56, 0x78});
    uint32_t word = 0;
    EXPECT_EQ(entity_.getUEI32(3, &word), aErrNone);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_TRUE(script_.device.received({0x0C, 0x43, 0x22}));

    script_.play({0x0C, 0x06, 0x02, 0xBE, 0xEF});
    uint16_t half = 0;
    EXPECT_EQ(entity_.getUEI16(6, &half), aErrNone);
    EXPECT_EQ(half, 0xBEEF);

    // A subindexed get carries the subindex as the request's value.
    script_.play({0x0C, 0x07, 0x02, 0x9A});
    uint8_t byte = 0;
    EXPECT_EQ(entity_.getUEI8(7, 4, &byte), aErrNone);
    EXPECT_EQ(byte, 0x9A);
    EXPECT_TRUE(script_.device.received({0x0C, 0x47, 0x22, 0x04}));

    // A null destination is refused with aErrParam.
    EXPECT_EQ(entity_.getUEI8(7, nullptr), aErrParam);
}

TEST_F(EntityExchange, AnswersOfOtherEntitiesAreLeftAlone)
{
    // Another index, another option, the set form and another address do not answer a get.
    script_.play({0x0C, 0x03, 0x03, 0x11});
    script_.play({0x0C, 0x04, 0x02, 0x22});
    script_.play({0x0C, 0xC3, 0x02, 0x33});
    // The same bytes as a matching answer, but as a packet from address 6 put on the wire
    // directly, so only the address tells it apart.
    script_.device.endpoint.inject(ksim::Packet{6, {0x0C, 0x03, 0x02, 0x44}}.wire());
    script_.play({0x0C, 0x03, 0x02, 0x55});
    uint8_t byte = 0;
    // The get passes over the four packets queued before it and takes the fifth. That is the only
    // one with index 0x02, option 3, the get form and the right address.
    EXPECT_EQ(entity_.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x55);
    // The others stay queued until a matching wait or a drain takes them.
    EXPECT_EQ(entity_.drainUEI(4), aErrNone);
    // With option 4's answer drained, neither get finds an answer. The packets still queued match
    // neither option 4 nor a get of option 3 at this index and address.
    EXPECT_EQ(entity_.getUEI8(4, &byte), aErrTimeout);
    EXPECT_EQ(entity_.getUEI8(3, &byte), aErrTimeout);
}

TEST_F(EntityExchange, ErrorAnswerGivesItsCode)
{
    // 0x82 in place of the index byte makes an error answer, and the call returns the code carried
    // by the byte after it instead of aErrNone.
    script_.play({0x0C, 0xC3, 0x82, 0x1D});
    EXPECT_EQ(entity_.setUEI8(3, 0x7F), aErrInvalidOption);
    script_.play({0x0C, 0x03, 0x82, 0x0C});
    uint32_t word = 0xFEEDFEED;
    EXPECT_EQ(entity_.getUEI32(3, &word), aErrPermission);
    // An error answer leaves the caller's value as it was.
    EXPECT_EQ(word, 0xFEEDFEEDu);
    // Nothing was played, so the set waits out its time and fails with aErrTimeout.
    EXPECT_EQ(entity_.setUEI8(3, 1), aErrTimeout);
}

TEST_F(EntityExchange, SetBytesGoesOutInSequencedChunks)
{
    std::vector<uint8_t> data(50);
    std::iota(data.begin(), data.end(), uint8_t{1});
    script_.play({0x0C, 0xC9, 0x02});
    EXPECT_EQ(entity_.setUEIBytes(9, data.data(), 50), aErrNone);
    // Since the data runs 1..50, the last packet holds bytes 49 and 50 and sequence byte 0x02.
    ASSERT_TRUE(script_.device.received({0x0C, 0x89, 0x22, 49, 50, 0x02}));
    const std::vector<ksim::Bytes> packets = sent({0x0C, 0x89, 0x22});
    ASSERT_EQ(packets.size(), 3u);
    // 50 bytes go out as 24 + 24 + 2, and each packet ends with its own sequence byte: 0x80, 0x81
    // and 0x02 in turn.
    const size_t chunks[] = {24, 24, 2};
    const uint8_t sequence[] = {0x80, 0x81, 0x02};
    size_t offset = 0;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ksim::Bytes expected = {0x0C, 0x89, 0x22};
        expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + chunks[i]);
        expected.push_back(sequence[i]);
        EXPECT_EQ(packets[i], expected);
        offset += chunks[i];
    }

    script_.play({0x0C, 0xC9, 0x02});
    // An empty array still sends one packet, holding only the sequence byte 0x00.
    EXPECT_EQ(entity_.setUEIBytes(9, nullptr, 0), aErrNone);
    EXPECT_TRUE(script_.device.received({0x0C, 0x89, 0x22, 0x00}));
}

TEST_F(EntityExchange, GetBytesStopsWhereTheBufferEnds)
{
    std::vector<uint8_t> data(24, 0x5A);
    ksim::Bytes first = {0x0C, 0x09, 0x02};
    first.insert(first.end(), data.begin(), data.end());
    first.push_back(0x80);
    ksim::Bytes second = first;
    second.back() = 0x81;
    script_.play(first);
    script_.play(second);
    // The played answer holds 24 + 24 + 2 = 50 bytes, more than the 30-byte buffer.
    script_.play({0x0C, 0x09, 0x02, 0x01, 0x02});
    uint8_t buffer[30] = {};
    uint32_t count = 99;
    // After the first 24 bytes, the second packet's 24 would pass 30. So the get stops with
    // aErrMemory and count 24, and buffer[24] stays 0 because none of that packet is copied.
    EXPECT_EQ(entity_.getUEIBytes(9, buffer, sizeof(buffer), &count), aErrMemory);
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(buffer[23], 0x5A);
    EXPECT_EQ(buffer[24], 0x00);
    EXPECT_TRUE(script_.device.received({0x0C, 0x49, 0x22}));

    // A null buffer or a size of 0 gives aErrParam.
    EXPECT_EQ(entity_.getUEIBytes(9, nullptr, 30, &count), aErrParam);
    EXPECT_EQ(entity_.getUEIBytes(9, buffer, 0, &count), aErrParam);
}

TEST_F(EntityExchange, GetBytesLeavesAPacketOutOfSequenceQueued)
{
    ksim::Bytes first = {0x0C, 0x09, 0x02};
    first.insert(first.end(), 24, 0x11);
    first.push_back(0x80);
    const ksim::Bytes third = {0x0C, 0x09, 0x02, 0x33, 0x33, 0x02};
    script_.play(first);
    // The 0x81 packet never comes: the next one played has sequence 0x02.
    script_.play(third);
    uint8_t buffer[100] = {};
    uint32_t count = 0;
    // The get takes the first 24 bytes, does not take the out-of-sequence packet, and times out
    // waiting for 0x81.
    EXPECT_EQ(entity_.getUEIBytes(9, buffer, sizeof(buffer), &count), aErrTimeout);
    EXPECT_EQ(count, 24u);
    const uint8_t match[] = {0x0C, 0x09, 0x02};
    // length goes in as the number of match bytes to compare and comes back as the length of the
    // packet taken.
    uint8_t length = sizeof(match);
    uint8_t answer[28] = {};
    ASSERT_EQ(entity_.receivePacket(match, &length, answer), aErrNone);
    // The skipped packet is still queued, unchanged.
    EXPECT_EQ(ksim::Bytes(answer, answer + length), third);
}

TEST_F(EntityExchange, GetBytesTakesAnErrorAnswerAndAnEmptyArray)
{
    script_.play({0x0C, 0x09, 0x82, 0x1C});
    uint8_t buffer[8];
    uint32_t count = 5;
    // An error answer gives its code and sets count to 0.
    EXPECT_EQ(entity_.getUEIBytes(9, buffer, sizeof(buffer), &count), aErrInvalidEntity);
    EXPECT_EQ(count, 0u);
    // A header without a sequence byte belongs to no array.
    script_.play({0x0C, 0x09, 0x02});
    // Sequence byte 0x00 with no data is an empty array, giving aErrNone and count 0.
    script_.play({0x0C, 0x09, 0x02, 0x00});
    EXPECT_EQ(entity_.getUEIBytes(9, buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(count, 0u);
}

TEST_F(EntityExchange, AwaitsAValueSentUnasked)
{
    // A value the device sends without a request. Read high byte first, 00 00 01 00 is 256.
    script_.play({0x0C, 0x0B, 0x02, 0x00, 0x00, 0x01, 0x00});
    uint32_t word = 0;
    EXPECT_EQ(entity_.awaitUEI32Val(11, &word, 12345), aErrNone);
    EXPECT_EQ(word, 256u);
    EXPECT_EQ(entity_.awaitUEI32Val(11, nullptr, 0), aErrParam);
    // An error-form packet for option 11 is not taken as the value, so the await ends in
    // aErrTimeout.
    script_.play({0x0C, 0x0B, 0x82, 0x12});
    EXPECT_EQ(entity_.awaitUEI32Val(11, &word, 0), aErrTimeout);
}

TEST(EntityClass, UnboundGivesResource)
{
    // Never given init, the entity has no module. Every call answers aErrResource, even sendPacket
    // with no data.
    EntityClass entity;
    uint8_t byte = 0;
    uint32_t count = 0;
    uint8_t buffer[4];
    EXPECT_EQ(entity.getUEI8(1, &byte), aErrResource);
    EXPECT_EQ(entity.setUEI8(1, 1), aErrResource);
    EXPECT_EQ(entity.callUEI(1), aErrResource);
    EXPECT_EQ(entity.getUEIBytes(1, buffer, 4, &count), aErrResource);
    EXPECT_EQ(entity.sendPacket(3, 0, nullptr), aErrResource);
    EXPECT_EQ(entity.drainUEI(1), aErrResource);
    EXPECT_EQ(entity.setStreamEnabled(true), aErrResource);
}

TEST(EntityClass, BytesCheckTurnsBytesIntoElements)
{
    const struct {
        uint32_t count;
        uint32_t size;
        aErr result;
        uint32_t after;
    } cases[] = {
        {10, 4, aErrMemory, 10}, {10, 2, aErrNone, 5}, {0, 4, aErrNone, 0}, {10, 0, aErrParam, 10},
    };
    // Bytes become elements of the given size. 10 bytes of size 2 give 5, and 0 bytes stay 0. 10
    // bytes of size 4 do not divide evenly and give aErrMemory, while size 0 gives aErrParam; in
    // both failures count keeps its value.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.size);
        uint32_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.size), c.result);
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

// The virtual module's system entity answers with its own errors and keeps a name of up to
// 64 bytes that travels as a byte array of several packets.
TEST(EntityOverTcp, VirtualModuleAnswersAndRefuses)
{
    ksim::ModuleConfig config;
    SimulatedModule device(config);
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(device.spec()), aErrNone);
    Tessmark::Kestrelon::SystemClass system;
    system.init(&module, 0);

    const std::string name = "a name long enough to need three packets of the byte array";
    // More than 48 bytes, so the name needs three packets of at most 24.
    ASSERT_GT(name.size(), 48u);
    EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())),
              aErrNone);
    // The device side holds the whole name after the multi-packet set.
    EXPECT_EQ(device.module.name(), name);
    uint8_t buffer[64];
    uint32_t count = 0;
    EXPECT_EQ(system.getName(buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), name);
    // A 30-byte buffer ends the get after the first packet's 24 bytes with aErrMemory, as in the
    // scripted test above.
    EXPECT_EQ(system.getName(buffer, 30, &count), aErrMemory);
    EXPECT_EQ(count, 24u);

    // The virtual module refuses router 3 with aErrRange and takes 4, which reads back.
    EXPECT_EQ(system.setRouter(3), aErrRange);
    EXPECT_EQ(system.setRouter(4), aErrNone);
    uint8_t router = 0;
    EXPECT_EQ(system.getRouter(&router), aErrNone);
    EXPECT_EQ(router, 4);

    EntityClass readOnly;
    readOnly.init(&module, 3, 0);
    // Entity 3 of the virtual module answers with its own errors. Option 9 refuses a set, option 3
    // refuses a 16-bit set, option 63 does not exist, and index 1 is not an entity.
    EXPECT_EQ(readOnly.setUEI32(9, 1), aErrPermission);
    EXPECT_EQ(readOnly.setUEI16(3, 1), aErrSize);
    uint8_t byte = 0;
    EXPECT_EQ(readOnly.getUEI8(63, &byte), aErrInvalidOption);
    readOnly.init(&module, 3, 1);
    uint32_t word = 0;
    EXPECT_EQ(readOnly.getUEI32(9, &word), aErrInvalidEntity);
}

} // namespace
