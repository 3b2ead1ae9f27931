// Tests of the virtual LPC17xx ISP boot ROM: its exchanges byte for byte, its flash rules and state file, and lpc21isp flashing through it on a pty.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bootrom/LpcIspRom.h"
#include "sim/bootrom/RomLine.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Feeds the ROM text and gives back what it said.
std::string Say(ksim::LpcIspRom& rom, const std::string& text)
{
    std::string said;
    rom.receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                [&said](const std::string& out) { said += out; });
    return said;
}

void Synchronise(ksim::LpcIspRom& rom)
{
    ASSERT_EQ(Say(rom, "?"), "Synchronized\r\n");
    ASSERT_EQ(Say(rom, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    ASSERT_EQ(Say(rom, "14746\r\n"), "14746\r\nOK\r\n");
}

TEST(LpcIspRom, SynchronisesOnQuestionMarkIgnoringNoiseAndFlowControl)
{
    ksim::LpcIspRom rom({});
    EXPECT_EQ(Say(rom, "\x11\x13xyz\r\n"), "");
    Synchronise(rom);
    // XON and XOFF are flow control, never echoed nor part of a command.
    EXPECT_EQ(Say(rom, "J\x13\r\n\x11"), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(Say(rom, "A 0\r\n"), "A 0\r\n0\r\n");
    EXPECT_EQ(Say(rom, "K\r\n"), "0\r\n4\r\n1\r\n");
    EXPECT_EQ(Say(rom, "X 1\r\n"), "1\r\n");
    EXPECT_EQ(Say(rom, "P one\r\n"), "12\r\n");
}

TEST(LpcIspRom, ReturnCodesOfTheFlashCommands)
{
    ksim::LpcIspRom rom({});
    Synchronise(rom);
    Say(rom, "A 0\r\n");
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"E 0 1\r\n", "15\r\n"},           // locked
        {"U 1234\r\n", "16\r\n"},          // wrong code
        {"U 23130\r\n", "0\r\n"},          //
        {"E 0 1\r\n", "9\r\n"},            // not prepared
        {"P 2 1\r\n", "7\r\n"},            // backwards
        {"P 0 30\r\n", "7\r\n"},           // no sector 30
        {"W 268439553 4\r\n", "13\r\n"},   // not on a word
        {"W 268439552 6\r\n", "6\r\n"},    // not whole words
        {"W 4096 4\r\n", "14\r\n"},        // flash is not RAM
        {"C 4224 268439552 256\r\n", "3\r\n"},  // flash address not on 256 bytes
        {"C 4096 268439554 256\r\n", "2\r\n"},  // RAM address not on a word
        {"C 4096 268439552 2048\r\n", "6\r\n"}, // not a copy length
        {"C 4096 268439552 256\r\n", "9\r\n"},  // not prepared
        {"B 12345 1\r\n", "17\r\n"},       //
        {"B 115200 3\r\n", "18\r\n"},      //
        {"G 0 A\r\n", "12\r\n"},           // Thumb only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Say(rom, c.command), c.reply);
    }
}

TEST(LpcIspRom, ErasingSetsOnesAndCopyingOnlyClearsBitsAndTheImageOutlivesTheRom)
{
    std::string pattern = (fs::temp_directory_path() / "lpc-rom-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    ksim::LpcRomConfig config;
    config.stateDirectory = (directory / "state").string();
    {
        ksim::LpcIspRom rom(config);
        Synchronise(rom);
        Say(rom, "A 0\r\nU 23130\r\n");
        // 8 bytes of 0x0F then 0xF0 written over each other give 0x00: no erase between.
        const std::pair<const char*, const char*> writes[] = {{"(#P\\/#P\\/#P\\`\r\n", "120\r\n"},
                                                              {"(\\/#P\\/#P\\/``\r\n", "1920\r\n"}};
        for (const auto& [data, checksum] : writes) {
            EXPECT_EQ(Say(rom, "W 268439552 8\r\n"), "0\r\n");
            EXPECT_EQ(Say(rom, data), "");
            EXPECT_EQ(Say(rom, checksum), "OK\r\n");
            EXPECT_EQ(Say(rom, "P 0 0\r\n"), "0\r\n");
            EXPECT_EQ(Say(rom, "C 0 268439552 256\r\n"), "0\r\n");
        }
        EXPECT_EQ(rom.flash()[0], 0x00);
        EXPECT_EQ(rom.flash()[8], 0x00);
        EXPECT_EQ(rom.flash()[256], 0xFF);
        // A copy protects the sector again.
        EXPECT_EQ(Say(rom, "C 0 268439552 256\r\n"), "9\r\n");
        EXPECT_EQ(Say(rom, "P 1 1\r\nE 1 1\r\n"), "0\r\n0\r\n");
    }
    ksim::LpcIspRom again(config);
    EXPECT_EQ(again.flash()[0], 0x00);
    EXPECT_EQ(again.flash()[9], 0x00);
    EXPECT_EQ(again.flash()[256], 0xFF);
    EXPECT_EQ(fs::file_size(directory / "state" / ksim::LpcIspRom::STATE_FILE), ksim::LpcIspRom::FLASH_SIZE);
    fs::resize_file(directory / "state" / ksim::LpcIspRom::STATE_FILE, 100);
    EXPECT_THROW(ksim::LpcIspRom broken(config), std::runtime_error);
    fs::remove_all(directory);
}

TEST(LpcIspRom, ABadChecksumOrABadLineIsResentAndTheBlockDropped)
{
    ksim::LpcIspRom rom({});
    Synchronise(rom);
    Say(rom, "A 0\r\n");
    EXPECT_EQ(Say(rom, "W 268439552 4\r\n"), "0\r\n");
    EXPECT_EQ(Say(rom, "$`0``````\r\n5\r\n"), "RESEND\r\n");
    EXPECT_EQ(Say(rom, "$`0``\r\n1\r\n"), "RESEND\r\n");       // one group short of four bytes
    EXPECT_EQ(Say(rom, "$`0```````\r\n1\r\n"), "RESEND\r\n");  // a character too many
    EXPECT_EQ(Say(rom, "$`0``````\r\n1\r\n"), "OK\r\n");
    EXPECT_EQ(rom.checksumPoints(), (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(Say(rom, "R 268439552 4\r\n"), "0\r\n$`0``````\r\n1\r\n");
    EXPECT_EQ(Say(rom, "OK\r\n"), "");
    EXPECT_EQ(Say(rom, "N\r\n"), "0\r\n439041101\r\n1584361601\r\n2460202181\r\n3605526537\r\n");
}

// lpc21isp, an independent client of the ISP boot loader, flashes a 64 KiB image through the ROM
// on its pty. It rewrites word 7 of the vector table (the checksum of words 0 to 6) first.
TEST(LpcIspRomWitness, Lpc21ispFlashesAnImageThroughTheRom)
{
    if (access("/usr/bin/lpc21isp", X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp): the witness of the LPC ROM cannot run";
    }
    std::string pattern = (fs::temp_directory_path() / "lpc21isp-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    Bytes image = NoiseImage(64 * 1024, 21);
    {
        std::ofstream(directory / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ksim::LpcRomConfig config;
    config.stateDirectory = (directory / "state").string();
    ksim::LpcIspRom rom(config);
    ksim::RomLine line;
    line.start([&](const uint8_t* bytes, size_t count) {
        rom.receive(bytes, count, [&line](const std::string& out) { line.send(out); });
    });
    // lpc21isp polls its standard input while it synchronises: the pipe of ChildProcess stays
    // open, unlike /dev/null. No -control: it would work modem lines a pty does not have.
    ChildProcess peer({"/usr/bin/lpc21isp", "-bin", (directory / "image.bin").string(), line.path(), "115200",
                         "14746"});
    ASSERT_TRUE(peer.started());
    std::string output;
    while (std::optional<std::string> text = peer.readLine(std::chrono::seconds(50))) {
        output += *text + "\n";
    }
    const std::optional<int> status = peer.wait(std::chrono::seconds(5));
    line.stop();
    ASSERT_EQ(status, 0) << output;

    uint32_t sum = 0;
    for (size_t word = 0; word < 7; word++) {
        uint32_t value = 0;
        std::memcpy(&value, image.data() + word * 4, 4);
        sum += value;
    }
    const uint32_t checksum = 0u - sum;
    std::memcpy(image.data() + 28, &checksum, 4);
    std::ifstream state(directory / "state" / ksim::LpcIspRom::STATE_FILE, std::ios::binary);
    Bytes flash(image.size());
    state.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    EXPECT_EQ(flash, image);
    EXPECT_EQ(rom.started(), 0u);
    fs::remove_all(directory);
}

} // namespace
