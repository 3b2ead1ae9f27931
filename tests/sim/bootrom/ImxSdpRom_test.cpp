// Tests of the virtual i.MX RT1050 serial download ROM: its answers on the UART, register reads, writes into its RAM, the jump's image check, and imx_uart loading through it on a pty.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bootrom/BootRoms.h"
#include "sim/bootrom/ImxSdpRom.h"
#include "sim/bootrom/RomLine.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NoiseImage.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Command(uint8_t type, uint32_t address, uint32_t count)
{
    return {type, type, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0x20, static_cast<uint8_t>(count >> 24),
            static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0, 0, 0};
}

// What the ROM says on the UART to these bytes.
Bytes Uart(ksim::ImxSdpRom& rom, const Bytes& bytes)
{
    Bytes said;
    rom.receiveUart(bytes.data(), bytes.size(), [&said](const ksim::ImxSdpRom::Answer& answer) {
        const Bytes out = ksim::BootRoms::uartBytes(answer);
        said.insert(said.end(), out.begin(), out.end());
    });
    return said;
}

// An image vector table at 0x400 of an image loaded at 0x20000000, with its boot data.
Bytes LoaderImage(size_t size)
{
    Bytes image = NoiseImage(size, 8);
    const uint32_t words[] = {0x402000D1, 0x20002001, 0, 0, 0x20000420, 0x20000400, 0, 0, 0x20000000,
                              static_cast<uint32_t>(size), 0};
    for (size_t i = 0; i < std::size(words); i++) {
        for (size_t b = 0; b < 4; b++) {
            image[0x400 + i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
        }
    }
    return image;
}

TEST(ImxSdpRom, AnswersStatusAndFuseWordsAfterTheSecurityWord)
{
    ksim::ImxRomConfig config;
    config.cfg0 = 0x11223344;
    config.cfg1 = 0x55667788;
    ksim::ImxSdpRom rom(config);
    EXPECT_EQ(Uart(rom, Command(0x05, 0, 0)), (Bytes{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
    EXPECT_EQ(Uart(rom, Command(0x01, 0x401F4410, 4)), (Bytes{0x56, 0x78, 0x78, 0x56, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Uart(rom, Command(0x01, 0x401F4420, 4)), (Bytes{0x56, 0x78, 0x78, 0x56, 0x88, 0x77, 0x66, 0x55}));
    // A command split over several reads is still one command.
    const Bytes status = Command(0x05, 0, 0);
    EXPECT_EQ(Uart(rom, Bytes(status.begin(), status.begin() + 5)), Bytes{});
    EXPECT_EQ(Uart(rom, Bytes(status.begin() + 5, status.end())).size(), 8u);
}

TEST(ImxSdpRom, WritesIntoRamOnlyAndJumpsOnlyToAnImageVectorTable)
{
    ksim::ImxSdpRom rom({});
    std::vector<uint32_t> jumps;
    rom.onJump([&jumps](uint32_t address) { jumps.push_back(address); });
    const Bytes image = LoaderImage(0x1000);
    EXPECT_EQ(Uart(rom, Command(0x04, 0x20000000, 0x1000)), Bytes{});
    EXPECT_EQ(Uart(rom, image), (Bytes{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88}));
    EXPECT_EQ(rom.memory(0x20000000, 0x1000), image);

    Uart(rom, Command(0x04, 0x60000000, 4));
    EXPECT_EQ(Uart(rom, Bytes(4, 1)), (Bytes{0x56, 0x78, 0x78, 0x56, 0x33, 0x33, 0x33, 0x33}));
    EXPECT_EQ(Uart(rom, Command(0x05, 0, 0)), (Bytes{0x56, 0x78, 0x78, 0x56, 0x33, 0x33, 0x33, 0x33}));

    EXPECT_EQ(Uart(rom, Command(0x0B, 0x20000000, 0)), (Bytes{0x56, 0x78, 0x78, 0x56, 0x33, 0x33, 0x33, 0x33}));
    EXPECT_FALSE(rom.jumped());
    EXPECT_EQ(Uart(rom, Command(0x0B, 0x20000400, 0)), (Bytes{0x56, 0x78, 0x78, 0x56}));
    EXPECT_EQ(jumps, std::vector<uint32_t>{0x20000400});
    // Gone: the ROM answers nothing more.
    EXPECT_EQ(Uart(rom, Command(0x05, 0, 0)), Bytes{});
}

// imx_uart, an independent client of the serial download protocol, loads an image through the
// ROM on its pty with a configuration written for this chip, and jumps to it. It waits for ever
// after the jump, so a time limit ends it.
TEST(ImxSdpRomWitness, ImxUartLoadsAnImageAndJumpsToIt)
{
    if (access("/usr/bin/imx_uart", X_OK) != 0) {
        GTEST_SKIP() << "imx_uart is not installed (Debian package imx-usb-loader): the witness of the i.MX ROM cannot run";
    }
    std::string pattern = (fs::temp_directory_path() / "imx-uart-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    const Bytes image = LoaderImage(0x3000);
    std::ofstream(directory / "loader.imx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    fs::copy_file(fs::path(KESTRELON_SOURCE_DIR) / "tests/sim/bootrom/imx_uart_rt1050.conf", directory / "rt1050.conf");

    ksim::ImxSdpRom rom({});
    ksim::RomLine line;
    line.start([&](const uint8_t* bytes, size_t count) {
        rom.receiveUart(bytes, count, [&line](const ksim::ImxSdpRom::Answer& answer) {
            const Bytes out = ksim::BootRoms::uartBytes(answer);
            line.send(out.data(), out.size());
        });
    });
    // -n: no RTS/CTS (a pty has none); -N: no association phase, which this ROM does not know.
    const ChildResult result = RunChild({"/usr/bin/imx_uart", "-n", "-N", line.path(), (directory / "rt1050.conf").string(),
                                         (directory / "loader.imx").string()},
                                        std::chrono::seconds(10));
    line.stop();
    EXPECT_EQ(rom.jumpAddress(), 0x20000400u) << result.out << result.err;
    EXPECT_EQ(rom.memory(0x20000000, 0x3000), image);
    fs::remove_all(directory);
}

} // namespace
