// Tests of SDPLoader: the command packets it builds, and its transport rules, over the virtual i.MX ROM on a pty.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/bootrom/BootRoms.h"
#include "sim/bootrom/ImxSdpRom.h"
#include "sim/bootrom/RomLine.h"
#include "tests/support/NoiseImage.h"
#include "updater/SDPLoader.h"
#include "updater/Serial_SDPLoader_unix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each packet is seventeen bytes: 0x01, the command type twice, a big-endian address in bytes 3 to
// 6, then the type's own fields and zero padding.
TEST(SDPLoaderCommands, PacketsAreReportOneWithTheTypeTwiceAndBigEndianFields)
{
    // 0x20000000 goes out as 20 00 00 00 and the count 0x1234 as 00 00 12 34, high byte first.
    EXPECT_EQ(SDPLoader::writeFileCommand(0x20000000, 0x1234),
              (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::errorStatusCommand(), (Bytes{0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::jumpCommand(0x20000400),
              (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::readRegisterCommand(0x401F4410),
              (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST(SDPLoaderTransport, OneTransportTakenOnceAndInitReportsWhatOpened)
{
    SDPLoader loader;
    // Without a transport init returns 1; once a transport is set but its port will not open, it
    // returns 6 instead.
    EXPECT_EQ(loader.init(), 1);
    std::unique_ptr<SDPLoader_Interface> none;
    // An empty pointer is refused and does not use up the single slot, so the next transport is
    // still taken.
    EXPECT_FALSE(loader.setLoader(std::move(none)));
    std::unique_ptr<SDPLoader_Interface> first = std::make_unique<Serial_SDPLoader>("/dev/no-such-serial-port");
    // Taking the transport does not open it: the missing port only shows at init.
    EXPECT_TRUE(loader.setLoader(std::move(first)));
    std::unique_ptr<SDPLoader_Interface> second = std::make_unique<Serial_SDPLoader>("/dev/null");
    EXPECT_FALSE(loader.setLoader(std::move(second)));
    // Refused, so still the caller's.
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(loader.init(), 6);
    // Nothing to talk to: the status query fails, and so does everything after it.
    EXPECT_EQ(loader.writeLoader(Bytes(16), 0x20000000), 2);
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), 2);
}

// The chip on a serial line: a loader written, read back from its RAM, and started.
TEST(SDPLoaderSerial, WritesTheImageWithOneWriteFileCommandAndJumps)
{
    // The ROM hears every chunk the pty delivers, and each answer is turned into UART bytes and
    // written back to the pty, so the loader talks to it as to a real chip.
    ksim::ImxSdpRom rom({});
    ksim::RomLine line;
    line.start([&](const uint8_t* bytes, size_t count) {
        rom.receiveUart(bytes, count, [&](const ksim::ImxSdpRom::Answer& answer) {
            const Bytes out = ksim::BootRoms::uartBytes(answer);
            line.send(out.data(), out.size());
        });
    });
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(line.path())));
    ASSERT_EQ(loader.init(), 0);
    Bytes image = NoiseImage(0x1234, 5);
    const Bytes ivt{0xD1, 0x00, 0x20, 0x40};
    // These four bytes at offset 0x400 land at 0x20000400 once the image is written at 0x20000000.
    std::copy(ivt.begin(), ivt.end(), image.begin() + 0x400);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
    EXPECT_EQ(rom.memory(0x20000000, 0x1234), image);
    const auto commands = rom.commands();
    // The status query, then one write-file command for all 0x1234 bytes; the ROM records each
    // command without the leading 0x01.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(Bytes(commands[1].begin(), commands[1].end()),
              (Bytes{0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0}));
    EXPECT_EQ(loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
    EXPECT_EQ(rom.jumpAddress(), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    line.stop();
}

} // namespace
