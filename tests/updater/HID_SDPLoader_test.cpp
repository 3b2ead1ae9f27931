// Tests of HID_SDPLoader through the real hidapi calls on the virtual HID bus: data reports, answer shapes, a chip that talks mid-transfer, the fuse words, and the ROM leaving the bus after a jump.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "sim/bootrom/HidBus.h"
#include "sim/bootrom/ImxSdpRom.h"
#include "sim/hid/HidWire.h"
#include "tests/support/HidTestBus.h"
#include "tests/support/NoiseImage.h"
#include "updater/HID_SDPLoader.h"
#include "updater/SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The chip's ROM on the HID bus, and a loader that opened it by its vendor and product IDs.
class HIDSDPLoaderTest : public testing::Test {
protected:
    // Points the hidapi calls made by HID_SDPLoader at this fixture's virtual bus; setenv
    // overwrites any earlier value, and it has to run before Open calls init.
    void SetUp() override { setenv(hidwire::SOCKET_VARIABLE, bus.socketPath().c_str(), 1); }

    // The ROM takes its config before the loader opens the device, so what the loader meets at
    // init already follows the case's settings.
    void Open(const ksim::ImxRomConfig& config = {})
    {
        rom.setConfig(config);
        ASSERT_TRUE(loader.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID)));
        ASSERT_EQ(loader.init(), 0);
    }

    // The ROM is declared before the bus, and members are built in declaration order, so the bus
    // gets a ROM that already exists.
    ksim::ImxSdpRom rom{{}};
    ksim::HidBus bus{rom};
    SDPLoader loader;
};

TEST_F(HIDSDPLoaderTest, AnImageGoesOutIn1024ByteReportsAfterOneWriteFileCommand)
{
    Open();
    const struct {
        size_t size;
        std::vector<size_t> reports;
    } cases[] = {{2500, {1024, 1024, 452}}, {1024, {1024}}};
    // dataReports keeps growing across cases, so seen marks where the previous image's reports
    // end; 2500 bytes gives 1024, 1024 and a 452-byte tail.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes image = NoiseImage(c.size, static_cast<uint32_t>(c.size));
        ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
        const std::vector<size_t> reports = rom.dataReports();
        EXPECT_EQ(std::vector<size_t>(reports.begin() + static_cast<std::ptrdiff_t>(seen), reports.end()), c.reports);
        seen = reports.size();
        EXPECT_EQ(rom.memory(0x20000000, static_cast<uint32_t>(c.size)), image);
        const auto command = rom.commands().back();
        // The size's low two bytes end these 11 bytes, high byte first: for 2500 that is 0x09 then
        // 0xC4.
        EXPECT_EQ(Bytes(command.begin(), command.begin() + 11),
                  (Bytes{0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, static_cast<uint8_t>(c.size >> 8),
                         static_cast<uint8_t>(c.size)}));
    }
}

// An answer is report 3 as its ID and word, then one whole report 4: 70 bytes.
TEST_F(HIDSDPLoaderTest, AnswersOfSixtyNineOrSeventyOneBytesAreNoAnswer)
{
    const struct {
        uint32_t bytes;
        int result;
    } cases[] = {{69, 2}, {71, 2}, {70, 0}};
    Open();
    // setConfig is applied to the ROM that is already open, so one loader faces each answer length
    // in turn; only exactly 70 bytes gives 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ksim::ImxRomConfig config;
        config.answerBytes = c.bytes;
        rom.setConfig(config);
        EXPECT_EQ(loader.writeLoader(NoiseImage(64, 1), 0x20000000), c.result);
    }
}

TEST_F(HIDSDPLoaderTest, AChipThatTalksDuringTheTransferStopsIt)
{
    ksim::ImxRomConfig config;
    config.talkDuringWrite = true;
    Open(config);
    // The single data report shows the transfer stopped after the first report once the chip
    // spoke, returning 3.
    EXPECT_EQ(loader.writeLoader(NoiseImage(2500, 2), 0x20000000), 3);
    EXPECT_EQ(rom.dataReports().size(), 1u);
}

TEST_F(HIDSDPLoaderTest, ReadsTheFuseWordsAndTheRomLeavesTheBusAfterTheJump)
{
    ksim::ImxRomConfig config;
    config.cfg0 = 0xCAFEF00D;
    config.cfg1 = 0x0BADBEEF;
    Open(config);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), 0);
    // cfg1 supplies the high 32 bits of the fingerprint and cfg0 the low 32.
    EXPECT_EQ(fingerprint, 0x0BADBEEFCAFEF00Dull);

    Bytes image = NoiseImage(0x800, 4);
    const Bytes ivt{0xD1, 0x00, 0x20, 0x41};
    std::copy(ivt.begin(), ivt.end(), image.begin() + 0x400);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
    bool vanished = false;
    // Registered after the write, so the bus vanishes only when the jump reaches the ROM.
    rom.onJump([&](uint32_t) {
        bus.vanish();
        vanished = true;
    });
    EXPECT_EQ(loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
    EXPECT_TRUE(vanished);
    EXPECT_EQ(rom.jumpAddress(), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    SDPLoader after;
    ASSERT_TRUE(after.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID)));
    // With the bus gone, a fresh loader's init returns 6 instead of 0.
    EXPECT_EQ(after.init(), 6);
}

TEST_F(HIDSDPLoaderTest, AJumpToSomethingThatIsNoImageIsRefusedAndTheRomStays)
{
    Open();
    // startLoader still returns 0 here; the refusal shows only on the ROM side, and the next write
    // proves the link still works.
    EXPECT_EQ(loader.startLoader(0x20000000), 0);
    EXPECT_FALSE(rom.jumped());
    EXPECT_TRUE(bus.present());
    EXPECT_EQ(loader.writeLoader(NoiseImage(64, 9), 0x20000000), 0);
}

TEST_F(HIDSDPLoaderTest, OnlyTheChipsIdentifiersOpenIt)
{
    // Same vendor ID but another product ID, so init reports failure.
    HID_SDPLoader other(IMX1050::VID, 0x0135);
    EXPECT_FALSE(other.init());
}

} // namespace
