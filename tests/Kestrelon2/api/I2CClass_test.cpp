// Tests of I2CClass against the virtual module's I2C buses over TCP: reads and writes with their status codes, pull-ups, the speed code, and answers too short to carry a status.
#include "Kestrelon2/api/I2CClass.h"

#include <gtest/gtest.h>

#include "Kestrelon2/api/Module.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::I2CClass;
using Tessmark::Kestrelon::Module;

// Bus 1 holds a device at 0xA0 with two bytes.
class I2COverTcp : public ::testing::Test {
protected:
    // Bus 1 holds one device at 0xA0 whose contents are 0x5A 0x5B.
    static ksim::ModuleConfig config()
    {
        ksim::ModuleConfig config;
        config.contents.i2c.push_back(ksim::ModuleContents::I2CDevice{1, 0xA0, {0x5A, 0x5B}});
        return config;
    }

    void SetUp() override
    {
        ASSERT_EQ(module_.connectFromSpec(device_.spec()), aErrNone);
        bus_.init(&module_, 1);
    }

    SimulatedModule device_{config()};
    Module module_{2};
    I2CClass bus_;
};

TEST_F(I2COverTcp, ReadsAndWritesADevice)
{
    uint8_t data[23] = {};
    EXPECT_EQ(bus_.read(0xA0, 2, data), aErrNone);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[1], 0x5B);
    // A read goes out with 0xA1 for 0xA0, then the count 2, then the speed code, which is 0 until
    // set.
    EXPECT_TRUE(device_.received({0x08, 0x01, 0xA1, 0x02, 0x00}));

    const uint8_t written[] = {1, 2, 3};
    ASSERT_EQ(bus_.setSpeed(2), aErrNone);
    EXPECT_EQ(bus_.write(0xA0, 3, written), aErrNone);
    // A write keeps 0xA0, then count 3, then speed code 2 from setSpeed(2), then the bytes. The
    // device's contents become exactly those three bytes.
    EXPECT_TRUE(device_.received({0x08, 0x01, 0xA0, 0x03, 0x02, 1, 2, 3}));
    EXPECT_EQ(device_.module.i2cContents(1, 0xA0), (ksim::Bytes{1, 2, 3}));

    // The device has three bytes: a read of 23 copies those and leaves the rest alone.
    data[3] = 0xEE;
    // Only the three bytes the device holds are copied, so data[3] keeps 0xEE.
    EXPECT_EQ(bus_.read(0xA0, 23, data), aErrNone);
    EXPECT_EQ(ksim::Bytes(data, data + 4), (ksim::Bytes{1, 2, 3, 0xEE}));

    EXPECT_EQ(bus_.setPullup(true), aErrNone);
    EXPECT_TRUE(device_.module.pullup(1));
    EXPECT_EQ(bus_.setPullup(false), aErrNone);
    EXPECT_FALSE(device_.module.pullup(1));
}

TEST_F(I2COverTcp, FailureStatusGivesItsCode)
{
    uint8_t data[4] = {};
    // No device at 0xB0 gives aErrNotFound for both read and write. The bus index 7, which the
    // module does not have, gives aErrInvalidEntity. A fault set on the device makes its answer
    // carry aErrInitialization.
    EXPECT_EQ(bus_.read(0xB0, 2, data), aErrNotFound);
    EXPECT_EQ(bus_.write(0xB0, 1, data), aErrNotFound);
    I2CClass missing;
    missing.init(&module_, 7);
    EXPECT_EQ(missing.read(0xA0, 1, data), aErrInvalidEntity);
    device_.module.setFault(ksim::ModuleContents::Fault{8, 1, 0, ksim::ModuleContents::FaultKind::Error,
                                                        aErrInitialization});
    EXPECT_EQ(bus_.write(0xA0, 1, data), aErrInitialization);
}

TEST_F(I2COverTcp, RefusesTransfersPastOnePacket)
{
    uint8_t data[24] = {};
    // Clearing first makes the empty check below cover only these two calls.
    device_.module.clearReceived();
    // 23 bytes were accepted above; 24 is refused with aErrSize in both directions and no 0x08
    // packet is sent.
    EXPECT_EQ(bus_.read(0xA0, 24, data), aErrSize);
    EXPECT_EQ(bus_.write(0xA0, 24, data), aErrSize);
    EXPECT_TRUE(device_.payloadsStartingWith({0x08}).empty());
}

TEST_F(I2COverTcp, SpeedCodeStaysWithinItsRange)
{
    uint8_t speed = 9;
    EXPECT_EQ(bus_.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(bus_.setSpeed(3), aErrNone);
    // Codes 0 to 3 are taken; 4 gives aErrParam and leaves 3 in place.
    EXPECT_EQ(bus_.setSpeed(4), aErrParam);
    EXPECT_EQ(bus_.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);
    // Calling init again puts the speed code back to 0.
    bus_.init(&module_, 1);
    EXPECT_EQ(bus_.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
}

TEST(I2CAnswers, ShortOrLyingAnswers)
{
    ScriptedDevice script;
    ASSERT_TRUE(script.connect());
    I2CClass bus;
    bus.init(&script.module, 1);
    uint8_t data[8] = {};
    // Answers that end before a status byte give aErrPacket, for a write and for a read.
    script.play({0x08, 0x01, 0xA0, 0x00});
    EXPECT_EQ(bus.write(0xA0, 1, data), aErrPacket);
    script.play({0x08, 0x01, 0xA1, 0x02});
    EXPECT_EQ(bus.read(0xA0, 2, data), aErrPacket);
    // A count past the data that came is believed only as far as the data goes.
    data[1] = 0xEE;
    // The answer gives count 9 but only one data byte, so only 0x5A is copied and data[1] keeps
    // 0xEE.
    script.play({0x08, 0x01, 0xA1, 0x09, 0x00, 0x5A});
    EXPECT_EQ(bus.read(0xA0, 8, data), aErrNone);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[1], 0xEE);
    script.play({0x08, 0x01, 0xA1, 0x02, 0x00, 0x5A, 0x5B});
    EXPECT_EQ(bus.read(0xA0, 2, data), aErrNone);
    EXPECT_EQ(data[1], 0x5B);
    // A nonzero status byte after the header becomes the write's error.
    script.play({0x08, 0x01, 0xA0, 0x00, 0x93});
    EXPECT_EQ(bus.write(0xA0, 1, data), aErrInitialization);
}

} // namespace
