// Tests of Serial_SDPLoader against the virtual i.MX ROM on a pty: answer shapes, the fuse words, a chip that talks mid-transfer, a failed final status, a port that is no terminal.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bootrom/BootRoms.h"
#include "sim/bootrom/ImxSdpRom.h"
#include "sim/bootrom/RomLine.h"
#include "tests/support/NoiseImage.h"
#include "updater/SDPLoader.h"
#include "updater/Serial_SDPLoader_unix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An i.MX chip in serial download mode on a pty, and a loader connected to it.
class SerialSDPLoaderTest : public testing::Test {
protected:
    void Start(const ksim::ImxRomConfig& config)
    {
        rom.setConfig(config);
        line.start([this](const uint8_t* bytes, size_t count) {
            rom.receiveUart(bytes, count, [this](const ksim::ImxSdpRom::Answer& answer) {
                const Bytes out = ksim::BootRoms::uartBytes(answer);
                line.send(out.data(), out.size());
            });
        });
        ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(line.path())));
        ASSERT_EQ(loader.init(), 0);
    }
    ~SerialSDPLoaderTest() override { line.stop(); }

    ksim::ImxSdpRom rom{{}};
    ksim::RomLine line;
    SDPLoader loader;
};

TEST_F(SerialSDPLoaderTest, ReadsTheTwoFuseWordsLowFirst)
{
    ksim::ImxRomConfig config;
    config.cfg0 = 0x89ABCDEF;
    config.cfg1 = 0x01234567;
    Start(config);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, 0x0123456789ABCDEFull);
}

// Seven bytes are short of the two words; eight are an answer.
TEST_F(SerialSDPLoaderTest, AnAnswerOfSevenBytesIsNoAnswer)
{
    ksim::ImxRomConfig config;
    config.answerBytes = 7;
    Start(config);
    EXPECT_EQ(loader.writeLoader(NoiseImage(64, 1), 0x20000000), 2);
    config.answerBytes = 8;
    rom.setConfig(config);
    EXPECT_EQ(loader.writeLoader(NoiseImage(64, 1), 0x20000000), 0);
}

TEST(SerialSDPLoaderAnswers, AtLeastEightBytesWithTheWordAfterTheSecurityWord)
{
    Serial_SDPLoader transport("/dev/null");
    uint32_t value = 0;
    EXPECT_FALSE(transport.getDataFromBuffer(Bytes{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}, 0, value));
    EXPECT_TRUE(transport.getDataFromBuffer(Bytes{0x56, 0x78, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04}, 0, value));
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_FALSE(transport.getDataFromBuffer(Bytes{0x56, 0x78, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04}, 1, value));
    EXPECT_FALSE(transport.init());
}

// The image is large enough that the line fills and the ROM has spoken before the last data.
TEST_F(SerialSDPLoaderTest, AChipThatTalksDuringTheTransferStopsIt)
{
    ksim::ImxRomConfig config;
    config.talkDuringWrite = true;
    Start(config);
    EXPECT_EQ(loader.writeLoader(NoiseImage(256 * 1024, 2), 0x20200000), 3);
}

TEST_F(SerialSDPLoaderTest, AFinalStatusOtherThanCompleteFails)
{
    ksim::ImxRomConfig config;
    config.writeStatus = 0x12345678;
    Start(config);
    EXPECT_EQ(loader.writeLoader(NoiseImage(2500, 3), 0x20000000), 4);
    // Outside the chip's RAM: the chip takes the bytes and reports the failure.
    config.writeStatus.reset();
    rom.setConfig(config);
    EXPECT_EQ(loader.writeLoader(NoiseImage(2500, 3), 0x30000000), 4);
}

} // namespace
