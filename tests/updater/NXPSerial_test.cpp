// Tests of NXPSerialClass against the virtual LPC17xx ISP boot ROM on a pseudo-terminal: rates, sectors, copy rules, RAM transfers with their checksums and RESENDs, replies, identity and a whole flashing.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "sim/bootrom/LpcIspRom.h"
#include "sim/bootrom/RomLine.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/PtyPeer.h"
#include "updater/NXPSerial.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A chip in ISP mode on a pty, and a client connected and synchronised to it.
class NXPSerialTest : public testing::Test {
protected:
    // Bytes the client writes on the pty go into the ROM model. Whatever the model answers is sent
    // back on the line. The line is stopped in the destructor.
    explicit NXPSerialTest(ksim::LpcRomConfig config = {}) : rom(config)
    {
        line.start([this](const uint8_t* bytes, size_t count) {
            rom.receive(bytes, count, [this](const std::string& out) { line.send(out); });
        });
    }
    ~NXPSerialTest() override { line.stop(); }

    void Connect()
    {
        ASSERT_EQ(client.Connect(line.path(), 115200), aErrNone);
        ASSERT_EQ(client.Sync(), aErrNone);
    }

    size_t CommandsStartingWith(char letter) const
    {
        size_t count = 0;
        // Each entry recorded by the ROM is one received command line, and its first letter names
        // the ISP command.
        for (const std::string& command : rom.commands()) {
            count += !command.empty() && command[0] == letter ? 1 : 0;
        }
        return count;
    }

    ksim::LpcIspRom rom;
    ksim::RomLine line;
    NXPSerialClass client;
};

TEST_F(NXPSerialTest, ConnectChoosesTheFirstSupportedRateNotBelowTheRequest)
{
    const struct {
        uint32_t requested;
        uint32_t chosen;
    } cases[] = {{0, 2400}, {9600, 9600}, {100000, 115200}, {230400, 230400}, {230401, 9600}, {1000000, 9600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(client.Connect(line.path(), c.requested), aErrNone);
        EXPECT_EQ(client.GetBaudRate(), c.chosen);
        EXPECT_STREQ(client.GetPortName(), line.path().c_str());
    }
    EXPECT_EQ(client.Connect("/dev/no-such-serial-port", 115200), aErrNotFound);
}

TEST(NXPSerialStatic, SectorTableAndCopyLengths)
{
    // Sectors are 4 KiB up to 0xFFFF (0 to 15), then 32 KiB from 0x10000. For example, 0x7FFFF
    // gives 16 + 0x6FFFF / 0x8000 = 16 + 13 = 29. Addresses from 0x80000 on all give 30.
    const std::pair<uint32_t, uint32_t> sectors[] = {{0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},     {0x10000, 16},
                                                     {0x17FFF, 16}, {0x7FFFF, 29}, {0x80000, 30},    {0xFFFFFFFF, 30}};
    for (const auto& [address, sector] : sectors) {
        SCOPED_TRACE(address);
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector);
    }
    // Counts round up to the next copy size of 256, 512, 1024 or 4096. So 1808 needs 4096, and a
    // count above 4096 comes back unchanged.
    const std::pair<uint32_t, uint32_t> lengths[] = {{1, 256},     {256, 256},   {257, 512},  {513, 1024},
                                                     {1808, 4096}, {4096, 4096}, {4097, 4097}};
    for (const auto& [count, length] : lengths) {
        SCOPED_TRACE(count);
        EXPECT_EQ(NXPSerialClass::CopyLength(count), length);
    }
    // For 14 bytes at 115200 this is (126000 + 18000) / 115200 + 1 = 1 + 1 = 2 ms in integer
    // arithmetic.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), (14u * 9000 + 18000) / 115200 + 1);
}

TEST(NXPSerialStatic, UuencodingAndReplyCodes)
{
    const uint8_t zeros[3] = {0, 0, 0};
    // The length character for 3 bytes is '#', that is 32 + 3. Zero sextets are written as '`',
    // not as a space.
    EXPECT_EQ(NXPSerialClass::uuencode(zeros, 3), std::string("#````"));
    const Bytes data = NoiseImage(45, 7);
    const std::string line = NXPSerialClass::uuencode(data.data(), data.size());
    // A full line of 45 bytes is one length character and 60 data characters.
    EXPECT_EQ(line.size(), 61u);
    Bytes back(45);
    EXPECT_EQ(NXPSerialClass::uudecode(line.c_str(), back.data(), back.size()), 45u);
    EXPECT_EQ(back, data);
    // A line announcing more bytes than there is room for stores nothing.
    EXPECT_EQ(NXPSerialClass::uudecode(line.c_str(), back.data(), 44), 0u);

    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("10\r\n"), "COMPARE_ERROR");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    // Return codes run from 0 to 19. Both 20 and a number too large for any integer map to
    // "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("20\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("99999999999999999999\r\n"), "Unknown error");
    // An echoed command is not a return code, though it holds digits.
    EXPECT_EQ(NXPSerialClass::GetErrorIndex("P 0 29\r\n"), -1);
    EXPECT_STREQ(NXPSerialClass::GetErrorText(""), "Unknown error");
}

TEST_F(NXPSerialTest, SyncReadsTheChipsIdentity)
{
    Connect();
    ASSERT_EQ(client.GetDeviceID(), aErrNone);
    const ksim::LpcRomConfig defaults;
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(client.deviceID[i], defaults.serial[i]) << i;
    }
    uint64_t part = 0;
    ASSERT_EQ(client.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, defaults.partId);
    uint32_t major = 0, minor = 0;
    ASSERT_EQ(client.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, defaults.bootMajor);
    EXPECT_EQ(minor, defaults.bootMinor);
    EXPECT_EQ(client.SetBaudRate(57600), aErrNone);
    // 12345 is not a supported rate, so it is refused.
    EXPECT_EQ(client.SetBaudRate(12345), aErrParam);
}

TEST_F(NXPSerialTest, AFailedIdentityReplyIsAFailureAndKeepsTheOldWords)
{
    Connect();
    rom.addReplyFault('N', 1, 1);
    EXPECT_EQ(client.GetDeviceID(), aErrParam);
    // deviceID keeps the value it had before the failed read.
    EXPECT_EQ(client.deviceID[0], 0u);
}

TEST_F(NXPSerialTest, CopyRefusesMisalignedAddressesAndOddCountsWithoutSending)
{
    Connect();
    ASSERT_EQ(client.Unlock(), aErrNone);
    // 0x1080 is not a multiple of 256, and 2048 is not one of the copy sizes. Both are refused by
    // the client, so no C command reaches the chip.
    EXPECT_EQ(client.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(CommandsStartingWith('C'), 0u);
    // The same rules hold for the chip: an unprepared sector is refused there.
    EXPECT_EQ(client.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(CommandsStartingWith('C'), 1u);
    // An end sector below the start sector is refused without sending P.
    EXPECT_EQ(client.Prepare(3, 2), aErrParam);
    EXPECT_EQ(CommandsStartingWith('P'), 0u);
}

// Data lines of 45 bytes, a checksum after every 20 lines and after the last. Counts are
// multiples of 4, as the chip's W takes them: 88 bytes are two lines like 90 would be, and 90
// itself is refused before anything is sent.
TEST_F(NXPSerialTest, WriteSendsChecksumsAfterTwentyLinesAndAtTheEndWithEchoOnOrOff)
{
    Connect();
    const struct {
        uint32_t count;
        std::vector<uint32_t> points;
    } cases[] = {{88, {2}}, {904, {20, 1}}, {4096, {20, 20, 20, 20, 12}}};
    for (const bool echo : {true, false}) {
        ASSERT_EQ(client.SetEcho(echo), aErrNone);
        EXPECT_EQ(client.IsEchoOn(), echo);
        EXPECT_EQ(rom.echo(), echo);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "echo " << echo << ", " << c.count << " bytes");
            const size_t before = rom.checksumPoints().size();
            // The seed differs by count and by echo, so a read of data left by an earlier case
            // cannot pass.
            const Bytes data = NoiseImage(c.count, static_cast<uint8_t>(c.count + echo));
            ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), aErrNone);
            const std::vector<uint32_t> points = rom.checksumPoints();
            EXPECT_EQ(std::vector<uint32_t>(points.begin() + static_cast<std::ptrdiff_t>(before), points.end()), c.points);
            Bytes back(c.count);
            ASSERT_EQ(client.Read(NXPSerialClass::WRITE_ADDRESS, c.count, back.data()), aErrNone);
            EXPECT_EQ(back, data);
        }
    }
    const size_t sent = CommandsStartingWith('W');
    // 90 is not a multiple of 4, and 0 bytes is nothing to send. The count of W commands stays the
    // same, showing both were refused before sending.
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 90, NoiseImage(90, 0).data()), aErrParam);
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 0, nullptr), aErrParam);
    EXPECT_EQ(CommandsStartingWith('W'), sent);
}

TEST_F(NXPSerialTest, WriteResendsABlockTwiceAndGivesUpAtTheThirdResend)
{
    Connect();
    const Bytes data = NoiseImage(904, 3);
    rom.addResends(2);
    ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 904, data.data()), aErrNone);
    // The ROM asks for the first 20-line block twice more, so it arrives three times before the
    // last 1-line block.
    EXPECT_EQ(rom.checksumPoints(), (std::vector<uint32_t>{20, 20, 20, 1}));
    Bytes back(904);
    ASSERT_EQ(client.Read(NXPSerialClass::WRITE_ADDRESS, 904, back.data()), aErrNone);
    EXPECT_EQ(back, data);

    rom.addResends(3);
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 904, data.data()), aErrTimeout);
}

TEST_F(NXPSerialTest, AnyNonZeroReturnCodeFailsWhateverTheEchoSetting)
{
    Connect();
    for (const bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        ASSERT_EQ(client.SetEcho(echo), aErrNone);
        // Only the next P gets return code 10. The Prepare after it succeeding shows the client
        // read the whole failed reply and stayed in step.
        rom.addReplyFault('P', 10, 1);
        EXPECT_EQ(client.Prepare(0, 1), aErrParam);
        // The exchange after the failure is in step again.
        EXPECT_EQ(client.Prepare(0, 1), aErrNone);
    }
    // Locked: erasing needs the unlock code first.
    EXPECT_EQ(client.Erase(0, 1), aErrParam);
    ASSERT_EQ(client.Unlock(), aErrNone);
    EXPECT_EQ(client.Erase(0, 1), aErrNone);
}

// The sequence the recovery of an LPC module runs, with its chunks of 4096 bytes.
TEST_F(NXPSerialTest, FlashingAnImageLeavesItInFlashAndStartsIt)
{
    Connect();
    const Bytes image = NoiseImage(10000, 11);
    ASSERT_EQ(client.Unlock(), aErrNone);
    ASSERT_EQ(client.Prepare(0, 29), aErrNone);
    ASSERT_EQ(client.Erase(0, 29), aErrNone);
    ASSERT_EQ(client.SetEcho(false), aErrNone);
    for (uint32_t at = 0; at < image.size();) {
        // 10000 bytes go in chunks of 4096, 4096 and 1808. A short chunk is padded with 0xFF to a
        // multiple of 4. Prepare covers the sectors from the chunk's first byte to its last. The
        // copy length comes from CopyLength, so 1808 copies 4096 bytes.
        const uint32_t length = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - at);
        Bytes chunk(image.begin() + at, image.begin() + at + length);
        chunk.resize((length + 3) / 4 * 4, 0xFF);
        ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(chunk.size()), chunk.data()), aErrNone);
        ASSERT_EQ(client.Prepare(NXPSerialClass::SectorFromAddress(at), NXPSerialClass::SectorFromAddress(at + length - 1)),
                  aErrNone);
        ASSERT_EQ(client.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(length)), aErrNone);
        at += length;
    }
    ASSERT_EQ(client.SetEcho(true), aErrNone);
    ASSERT_EQ(client.ExecuteFrom(0), aErrNone);
    const Bytes flash = rom.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    ASSERT_TRUE(rom.started().has_value());
    EXPECT_EQ(*rom.started(), 0u);
}

// Every wait on the chip ends: a line on which nobody answers fails in bounded time.
TEST(NXPSerialSilent, ASilentLineFailsSyncAndCommandsQuickly)
{
    // Nothing answers on this pty. Each call must give up on its own timeout, and all three
    // together must finish in under three seconds.
    PtyPeer peer;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(peer.path(), 115200), aErrNone);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(client.Sync(), aErrNone);
    EXPECT_NE(client.Unlock(), aErrNone);
    EXPECT_NE(client.GetDeviceID(), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

} // namespace
