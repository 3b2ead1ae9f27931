// Tests of SystemClass: every operation's request bytes and how it reads its answer, against a device played over TCP.
#include "Kestrelon2/api/SystemClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::SystemClass;

class SystemOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scripted device only sees answers played after its endpoint has taken the
        // connection, so the connection must be confirmed before any case plays bytes; ASSERT_TRUE
        // ends the test here if it is not.
        ASSERT_TRUE(script_.connect());
        // Points system_ at the scripted Module with index 0; every request in these tests then
        // carries 0x20 as its third byte.
        system_.init(&script_.module, 0);
    }

    ScriptedDevice script_;
    SystemClass system_;
};

// In every row the request is 3, an op byte and 0x20, with any argument after it. A get's answer
// carries the op less 0x40 (getModule 0x41 is answered with 1), and a set's answer carries the op
// plus 0x40 (setRouter 0x82 is answered with 0xC2). Multi-byte values are big-endian: 0x2F 02 0F
// 03 reads as 0x2F020F03, 00 4C 4B 40 as 5000000, FF FF FF F6 as -10, and
// setPowerLimitMax(0x01020304) sends 1 2 3 4. setLED(5) sends 1.
TEST_F(SystemOptions, EachOperationAsksForItsOption)
{
    // These outputs are shared by every case and never reset. The checks for consecutive cases
    // expect different values, so a call that leaves its output untouched fails its check.
    uint8_t byte = 0;
    uint32_t word = 0;
    int32_t signedWord = 0;
    // Gets answer with the value, sets and calls with the set form; the check reads the output.
    const struct {
        const char* name;
        std::function<aErr()> call;
        ksim::Bytes request;
        ksim::Bytes answer;
        // Null for operations with no output; the loop then skips the check.
        std::function<bool()> check;
    } cases[] = {
        {"getModule", [&] { return system_.getModule(&byte); }, {3, 0x41, 0x20}, {3, 1, 0, 6}, [&] { return byte == 6; }},
        {"setRouter", [&] { return system_.setRouter(4); }, {3, 0x82, 0x20, 4}, {3, 0xC2, 0}, nullptr},
        {"getHBInterval", [&] { return system_.getHBInterval(&byte); }, {3, 0x43, 0x20}, {3, 3, 0, 50},
         [&] { return byte == 50; }},
        {"setLED", [&] { return system_.setLED(5); }, {3, 0x84, 0x20, 1}, {3, 0xC4, 0}, nullptr},
        {"setLED off", [&] { return system_.setLED(0); }, {3, 0x84, 0x20, 0}, {3, 0xC4, 0}, nullptr},
        {"setBootSlot", [&] { return system_.setBootSlot(2); }, {3, 0x86, 0x20, 2}, {3, 0xC6, 0}, nullptr},
        {"getVersion", [&] { return system_.getVersion(&word); }, {3, 0x47, 0x20}, {3, 7, 0, 0x2F, 2, 15, 3},
         [&] { return word == 0x2F020F03; }},
        {"getModel", [&] { return system_.getModel(&byte); }, {3, 0x48, 0x20}, {3, 8, 0, 19}, [&] { return byte == 19; }},
        {"getSerialNumber", [&] { return system_.getSerialNumber(&word); }, {3, 0x49, 0x20}, {3, 9, 0, 0xDE, 0xAD, 0xDE, 0xAD},
         [&] { return word == 0xDEADDEAD; }},
        {"save", [&] { return system_.save(); }, {3, 0x8A, 0x20}, {3, 0xCA, 0}, nullptr},
        {"reset", [&] { return system_.reset(); }, {3, 0x8B, 0x20}, {3, 0xCB, 0}, nullptr},
        {"getInputVoltage", [&] { return system_.getInputVoltage(&word); }, {3, 0x4C, 0x20}, {3, 12, 0, 0, 0x4C, 0x4B, 0x40},
         [&] { return word == 5000000; }},
        {"setModuleSoftwareOffset", [&] { return system_.setModuleSoftwareOffset(2); }, {3, 0x8F, 0x20, 2},
         {3, 0xCF, 0}, nullptr},
        {"getRouterAddressSetting", [&] { return system_.getRouterAddressSetting(&byte); }, {3, 0x50, 0x20},
         {3, 16, 0, 8}, [&] { return byte == 8; }},
        {"routeToMe", [&] { return system_.routeToMe(1); }, {3, 0x94, 0x20, 1}, {3, 0xD4, 0}, nullptr},
        {"getMaximumTemperature", [&] { return system_.getMaximumTemperature(&signedWord); }, {3, 0x57, 0x20},
         {3, 23, 0, 0xFF, 0xFF, 0xFF, 0xF6}, [&] { return signedWord == -10; }},
        {"logEvents", [&] { return system_.logEvents(); }, {3, 0x98, 0x20}, {3, 0xD8, 0}, nullptr},
        {"getTemperature", [&] { return system_.getTemperature(&signedWord); }, {3, 0x5B, 0x20},
         {3, 27, 0, 0, 0, 0x61, 0xA8}, [&] { return signedWord == 25000; }},
        {"setPowerLimitMax", [&] { return system_.setPowerLimitMax(0x01020304); }, {3, 0xA2, 0x20, 1, 2, 3, 4},
         {3, 0xE2, 0}, nullptr},
        {"resetDeviceToFactoryDefaults", [&] { return system_.resetDeviceToFactoryDefaults(); }, {3, 0xA5, 0x20},
         {3, 0xE5, 0}, nullptr},
        {"setLinkInterface", [&] { return system_.setLinkInterface(1); }, {3, 0xA6, 0x20, 1}, {3, 0xE6, 0}, nullptr},
        {"getHardwareVersion", [&] { return system_.getHardwareVersion(&word); }, {3, 0x68, 0x20}, {3, 40, 0, 0, 0, 0, 3},
         [&] { return word == 3; }},
        {"setLEDMaxBrightness", [&] { return system_.setLEDMaxBrightness(200); }, {3, 0xAA, 0x20, 200}, {3, 0xEA, 0},
         nullptr},
        {"getBuild", [&] { return system_.getBuild(&word); }, {3, 0x6B, 0x20}, {3, 43, 0, 0, 0, 0x12, 0x67},
         [&] { return word == 4711; }},
        {"getProtocolFeatures", [&] { return system_.getProtocolFeatures(&word); }, {3, 0x6D, 0x20},
         {3, 45, 0, 0x80, 0, 0, 0}, [&] { return word == 0x80000000; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log so the next check sees only this case's packets.
        script_.device.module.clearReceived();
        // The answer is queued before the call so that it is already waiting when the call reads
        // its reply.
        script_.play(c.answer);
        EXPECT_EQ(c.call(), aErrNone);
        EXPECT_TRUE(script_.device.received(c.request));
        // Exactly one packet starting with 3 must have been sent, so a call that repeats or adds a
        // request fails here.
        EXPECT_EQ(script_.device.payloadsStartingWith({3}), std::vector<ksim::Bytes>{c.request});
        if (c.check) {
            EXPECT_TRUE(c.check());
        }
    }
}

// Words go out byte for byte in host memory order, followed by a trailing 0x00. On the way back,
// the answer's eight data bytes are copied into back and counted as 2 words.
TEST_F(SystemOptions, WordArraysTravelAsTheyLieInMemory)
{
    const uint32_t words[2] = {0x04030201, 0x08070605};
    script_.play({3, 0xDF, 0});
    EXPECT_EQ(system_.setInputPowerBehaviorConfig(words, 2), aErrNone);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(words);
    const ksim::Bytes expected = {3, 0x9F, 0x20, raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], 0x00};
    EXPECT_TRUE(script_.device.received(expected));

    uint32_t back[4] = {};
    uint32_t count = 0;
    script_.play({3, 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x00});
    EXPECT_EQ(system_.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(back[0], words[0]);
    EXPECT_EQ(back[1], words[1]);
    // Ten bytes are no whole number of words: the count stays in bytes.
    script_.play({3, 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x00});
    EXPECT_EQ(system_.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
    // Ten data bytes leave a remainder of 2 when divided into 4-byte words, so the count reports
    // bytes rather than words.
    EXPECT_EQ(count, 10u);
}

TEST_F(SystemOptions, SignedReadingsKeepTheOutputOnFailure)
{
    int32_t temperature = 1234;
    // The third byte is 0x80 where successful answers carry 0, so the get fails with
    // aErrInvalidOption and leaves the output at 1234.
    script_.play({3, 28, 0x80, 29});
    EXPECT_EQ(system_.getMinimumTemperature(&temperature), aErrInvalidOption);
    EXPECT_EQ(temperature, 1234);
    // A null output pointer is rejected with aErrParam.
    EXPECT_EQ(system_.getUnregulatedVoltage(nullptr), aErrParam);
}

} // namespace
