// Tests of recovery and chip fingerprints through the Updater program against kestrelon-sim's virtual LPC and i.MX boot ROMs (on pseudo-terminals and the virtual HID bus) and a local update server: the fingerprint line, the LPC flash after descrambling, the i.MX recovery loader and the firmware phase through it, the default recovery image, and the refusals.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim/birdtool/BirdWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/NoiseImage.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::array<uint32_t, 4>;
using namespace std::chrono_literals;

// A URL that no run of these tests serves, given where a run has to work from its store alone; the
// stored default recovery image test passes it on the second run.
constexpr const char* DEAD_SERVER = "http://127.0.0.1:1/cgi/u";
// The size flash.bin must have, 512 KiB or 524288 bytes; an LPC chip left alone reads as this many
// 0xFF bytes.
constexpr uint32_t LPC_FLASH_SIZE = 512 * 1024;
// The address the recovery loader is added at, so a start address minus this is an offset into the
// loader image.
constexpr uint32_t LOADER_BASE = 0x20000000;
// When the loader is started here, RecoveryImage adds no loader-start block, and the boot ROM is
// expected to report "imx jumped 0x20000400".
constexpr uint32_t DEFAULT_LOADER_START = 0x20000400;
// The build of the default recovery image, used both for its identity and for its file name, so
// the store is expected to keep it as 7.bird.
constexpr uint32_t RECOVERY_BUILD = 7;

// Eight zero-padded upper-case hex digits: 1 gives "00000001" and 0x0BADC0DE gives "0BADC0DE".
std::string Hex(uint32_t value)
{
    // Eight digits and the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Joins the four words as Hex text; with " " the result is a fix-table fingerprint, and with ","
// it is the simulator's --lpc-serial argument, so both describe the same chip.
std::string WordList(const Words& words, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        // The separator goes only between words: {0x0A0B0C0D, 0x01020304, 0, 0} with " " gives
        // "0A0B0C0D 01020304 00000000 00000000".
        text += (i == 0 ? "" : separator) + Hex(words[i]);
    }
    return text;
}

std::string FingerprintLine(const Words& words)
{
    // For example "[ 1A2B3C4D 5E6F7081 92A3B4C5 D6E7F809 ]", the exact line the Updater must
    // print.
    return "[ " + WordList(words, " ") + " ]";
}

// Matches whole lines only, so a line that merely contains the text does not count.
bool Has(const std::string& text, const std::string& line)
{
    const std::vector<std::string> lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The recovery image the chip's boot ROM is given: a loader whose image vector table sits where
// it is started, with a loader-start block when that is not the default place.
Bytes RecoveryImage(uint32_t start)
{
    // The loader image is 0x2000 bytes, so start must lie between LOADER_BASE and LOADER_BASE +
    // 0x1FFC for the table to fit.
    Bytes loader = NoiseImage(0x2000, 3);
    const uint8_t vectorTable[] = {0xD1, 0x00, 0x20, 0x40};
    // Places the table at the start offset: 0x20000400 gives offset 0x400 and 0x20001000 gives
    // 0x1000.
    std::memcpy(loader.data() + (start - LOADER_BASE), vectorTable, sizeof vectorTable);
    BirdWriter writer;
    writer.AddLoader(LOADER_BASE, loader);
    // Only a start that differs from the default is written into the file; the ImxRecovery case at
    // 0x20001000 expects the ROM to jump there.
    if (start != DEFAULT_LOADER_START) {
        writer.AddLoaderStart(start);
    }
    // The identity's serial DEADDEAD is the device the store files this image under, as the
    // fingerprint test checks under updater/DEADDEAD.
    writer.AddIdentity({std::to_string(RECOVERY_BUILD), "1.0.0", "DEADDEAD", "Recovery"});
    return writer.File();
}

// An LPC device's build: two images and an 8-byte last block (an image of 4 bytes) that ends what
// is written, stored scrambled with the chip's fingerprint.
struct LpcBuild {
    // Its identity names the build and the device the store keeps it under.
    Bytes File(const Words& key, bool generic = false, bool imagesToo = true, const std::string& build = "1300",
               const std::string& serial = "5EED0042") const
    {
        // The whole file, identity included, is scrambled with the key last, so only a chip with
        // that fingerprint matches it.
        BirdWriter writer;
        // Without images, only the 4-byte marker is left, which the NothingToWrite refusal expects
        // to fail with aErrNotFound.
        if (imagesToo) {
            writer.AddFirmware(0x0, first);
            writer.AddFirmware(0x10000, second);
        }
        writer.AddFirmware(0x20000, marker);
        // A generic build drops the serial from its identity and adds serial offsets; the
        // GenericFile refusal expects such a file to be refused for offline recovery.
        if (generic) {
            writer.AddSerialOffsets(0x100, 0);
        }
        writer.AddIdentity({build, "2.12.0", generic ? "" : serial, "USBHub2x4"});
        writer.Scramble(key);
        return writer.File();
    }

    // 10000 bytes, which the Updater is expected to send as 4096, 4096 and 1808 bytes at 0x0,
    // 0x1000 and 0x2000.
    Bytes first = NoiseImage(10000, 1);
    Bytes second = NoiseImage(512, 2);
    // The image of the 8-byte last block, the 4-byte address plus these 4 bytes; it is expected to
    // stay unwritten.
    Bytes marker = {1, 2, 3, 4};
};

// An i.MX device's build; its first image carries the identity record by which the module
// comes back as the device once it runs the firmware.
struct ImxBuild {
    // Stamps an identity record into the first image so that the firmware, once it runs, comes
    // back as 5EED0043 with the same fields as the file's identity.
    ImxBuild()
    {
        // The 18-character tag, four fields of 16 and a NUL that snprintf needs but memcpy leaves
        // out.
        char record[18 + 64 + 1];
        // "%-16.16s" pads or cuts each field to exactly 16 characters, so the record always spans
        // 82 bytes.
        std::snprintf(record, sizeof record, "KESTRELON-IDENTITY%-16.16s%-16.16s%-16.16s%-16.16s", "1400", "2.12.0",
                      "5EED0043", "USBHub2x4");
        // At offset 100, well inside the 3000-byte image.
        std::memcpy(first.data() + 100, record, 18 + 64);
    }

    Bytes File() const
    {
        BirdWriter writer;
        writer.AddFirmware(0x4000, first);
        writer.AddFirmware(0x20000, second);
        writer.AddIdentity({"1400", "2.12.0", "5EED0043", "USBHub2x4"});
        return writer.File();
    }

    // 3000 + 700 = 3708, the total the recovery is expected to report for the two blocks.
    Bytes first = NoiseImage(3000, 4);
    Bytes second = NoiseImage(700, 5);
};

class Recovery : public testing::Test {
protected:
    void SetUp() override
    {
        // An empty URL means the local server did not come up, and every test depends on it.
        ASSERT_FALSE(server.url().empty());
        std::string pattern = (fs::temp_directory_path() / "updater-recovery-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's
        // path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // Every test starts with the default recovery image on the server; ImxRecovery writes over
        // it with its own start.
        ASSERT_TRUE(WriteBird(ServerFile("recovery", RECOVERY_BUILD), RecoveryImage(DEFAULT_LOADER_START)));
    }
    void TearDown() override { fs::remove_all(base); }

    std::string ServerFile(const std::string& where, uint32_t build) const
    {
        // Creates the directory as a side effect, so a caller can write the returned path straight
        // away.
        fs::create_directories(server.root() + "/" + where);
        return server.root() + "/" + where + "/" + std::to_string(build) + ".bird";
    }

    // Replaces the server's fix table, one line per entry: the fingerprint words, then serial and
    // build; an empty entry leaves a table with no chip in it.
    void Fix(const std::vector<std::string>& lines) const
    {
        std::string table;
        for (const std::string& line : lines) {
            table += line + "\n";
        }
        write(server.root() + "/fix.txt", table);
    }

    // The Updater with a scratch store and the local server, and the buses in its environment.
    ChildResult Updater(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& environment = {},
                        const std::string& url = "") const
    {
        // The store and server come before the caller's arguments; an empty url selects the local
        // server.
        const std::vector<std::string> common{KESTRELON_UPDATER_BIN, "-i", base, "-u", url.empty() ? server.url() : url};
        args.insert(args.begin(), common.begin(), common.end());
        // The variables stay set until RunChild returns, so the child inherits the simulator's
        // buses.
        const ScopedEnvironment scoped(environment);
        return RunChild(args, 90s);
    }

    // kestrelon-sim with the command on its USB and HID buses; its own lines and the Updater's
    // share standard output.
    ChildResult OnBuses(const std::vector<std::string>& simFlags, std::vector<std::string> args,
                        const std::string& url = "") const
    {
        // The simulator starts the Updater itself, from everything after "--", so the two programs
        // share one output.
        std::vector<std::string> argv{KESTRELON_SIM_BIN};
        argv.insert(argv.end(), simFlags.begin(), simFlags.end());
        const std::vector<std::string> updater{"--", KESTRELON_UPDATER_BIN, "-i", base, "-u", url.empty() ? server.url() : url};
        argv.insert(argv.end(), updater.begin(), updater.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunChild(argv, 90s);
    }

    std::string Stored(const std::string& device, const std::string& file) const
    {
        return contents(base + "/updater/" + device + "/" + file);
    }

    LocalUpdateServer server;
    std::string base;
};

struct FingerprintCase {
    const char* label;
    std::vector<std::string> simFlags;
    const char* port; // "lpc", "imx": the ROM's pty; "USB": the HID bus, the Updater run on the buses
    Words expected;
};

class ChipFingerprint : public Recovery, public testing::WithParamInterface<FingerprintCase> {};

// The i.MX chips are identified through the recovery loader the default recovery image starts;
// that image is downloaded once, without a word of it on the display.
TEST_P(ChipFingerprint, IsPrintedAsItsFourWords)
{
    const FingerprintCase& c = GetParam();
    const std::string line = FingerprintLine(c.expected);
    // True for both "imx" and "USB"; only the LPC chip is fingerprinted without a recovery loader.
    const bool imx = std::string(c.port) != "lpc";
    ChildResult run;
    if (std::string(c.port) == "USB") {
        run = OnBuses(c.simFlags, {"-N", "-s", "USB"});
        EXPECT_TRUE(Has(run.out, "imx jumped 0x20000400")) << run.out;
        EXPECT_NE(run.out.find("\nmodule DEADDEAD usb 001/"), std::string::npos) << run.out;
        EXPECT_TRUE(Has(run.out, line)) << run.out;
    } else {
        SimulatorProcess simulator(KESTRELON_SIM_BIN, c.simFlags);
        ASSERT_TRUE(simulator.ready);
        run = Updater({"-N", "-s", imx ? simulator.imxPort : simulator.lpcPort}, simulator.environment);
        const std::vector<std::string> shown = Lines(run.out);
        // Just two lines, so nothing else reaches the display, and the second is the fingerprint.
        ASSERT_EQ(shown.size(), 2u) << run.out;
        EXPECT_EQ(shown[1], line);
        // For the LPC chip the jump is looked for only 300 ms and must not show.
        EXPECT_EQ(simulator.Saw("imx jumped 0x20000400", imx ? 10s : 300ms), imx);
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("Retrieving build"), std::string::npos) << "the download is muted";
    // Only the i.MX runs download the recovery image, so only they create the store directory.
    EXPECT_EQ(fs::exists(base + "/updater/DEADDEAD"), imx);
    if (imx) {
        EXPECT_EQ(Stored("DEADDEAD", "7.bird"), contents(ServerFile("recovery", RECOVERY_BUILD)));
        // The settings name the download, as LATEST_DOWNLOAD=7.bird.
        EXPECT_NE(Stored("DEADDEAD", ".settings").find("LATEST_DOWNLOAD=7.bird\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipFingerprint,
    testing::Values(
        FingerprintCase{"LpcOnItsSerialLine",
                        {"--lpc-rom", "--lpc-serial", "1A2B3C4D,5E6F7081,92A3B4C5,D6E7F809"},
                        "lpc",
                        {0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809}},
        FingerprintCase{"ImxOnItsSerialLine",
                        {"--imx-rom", "pty", "--imx-ocotp", "0A0B0C0D,01020304"},
                        "imx",
                        {0x0A0B0C0D, 0x01020304, 0, 0}},
        FingerprintCase{"ImxOverUsb", {"--imx-rom", "hid", "--imx-ocotp", "11223344,55667788"}, "USB",
                        {0x11223344, 0x55667788, 0, 0}}),
    [](const testing::TestParamInfo<FingerprintCase>& info) { return std::string(info.param.label); });

// The first run downloads the recovery image; the second, given a server that answers nothing,
// must fingerprint from the stored copy.
TEST_F(Recovery, TheStoredDefaultRecoveryImageServesLaterFingerprintsWithoutTheServer)
{
    const std::vector<std::string> sim{"--imx-rom", "hid", "--imx-ocotp", "0A0B0C0D,01020304"};
    ASSERT_EQ(OnBuses(sim, {"-N", "-s", "USB"}).status, 0);
    const std::vector<std::string> first = server.requests();
    // Exactly one request for DEADDEAD's build shows the image was downloaded once.
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string& r) { return r.find("op=bird&sn=DEADDEAD&") != std::string::npos; }),
              1)
        << testing::PrintToString(first);

    const ChildResult again = OnBuses(sim, {"-N", "-s", "USB"}, DEAD_SERVER);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Has(again.out, FingerprintLine({0x0A0B0C0D, 0x01020304, 0, 0}))) << again.out;
}

TEST_F(Recovery, AFingerprintedLpcChipGetsItsDescrambledFirmwareInChunksAndStartsFromAddressZero)
{
    const Words key{0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
    const LpcBuild build;
    ASSERT_TRUE(WriteBird(ServerFile("devices/5EED0042", 1300), build.File(key)));
    // Maps this fingerprint to serial 5EED0042 and build 1300, the file written just above.
    Fix({WordList(key, " ") + " 5EED0042 1300"});
    const std::string state = base + "/lpc";
    SimulatorProcess simulator(KESTRELON_SIM_BIN, {"--lpc-rom", "--lpc-state", state, "--lpc-serial", WordList(key, ",")});
    ASSERT_TRUE(simulator.ready);

    // The fingerprint first leaves the chip synchronised: the recovery still finds it.
    const ChildResult run = Updater({"-X", "1", "-N", "-U", "-t", "RECOVER", "-s", simulator.lpcPort});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, FingerprintLine(key))) << run.out;
    for (const char* line : {"Recovering firmware with build: 1300", "Transferring firmware block 1 of 2, 10000 bytes",
                             "Transferring firmware block 2 of 2, 512 bytes", "Transferred 2 blocks, 10512 total bytes",
                             "Rebooting Device"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nUpdate time: \\d+\\.\\d{4} sec\n$"))) << run.out;
    // The chunks must appear in this order; the third is 10000 − 8192 = 1808 bytes.
    EXPECT_TRUE(std::regex_search(run.err, std::regex("Transferring firmware 4096 bytes to address 0x00000000\n"
                                                      "[\\s\\S]*Transferring firmware 4096 bytes to address 0x00001000\n"
                                                      "[\\s\\S]*Transferring firmware 1808 bytes to address 0x00002000\n"
                                                      "[\\s\\S]*Transferring firmware 512 bytes to address 0x00010000\n")))
        << run.err;
    EXPECT_TRUE(simulator.Saw("lpc go 0x00000000", 10s));

    const std::string flash = contents(state + "/flash.bin");
    ASSERT_EQ(flash.size(), LPC_FLASH_SIZE);
    // Copies length bytes of flash.bin from address; the size check above keeps these reads inside
    // it.
    const auto at = [&flash](uint32_t address, size_t length) { return Bytes(flash.begin() + address, flash.begin() + address + length); };
    EXPECT_EQ(at(0x0, build.first.size()), build.first);
    EXPECT_EQ(at(0x10000, build.second.size()), build.second);
    // The last copy of an image reaches past it: flash there stays erased.
    EXPECT_EQ(at(10000, 0x3000 - 10000), Bytes(0x3000 - 10000, 0xFF));
    EXPECT_EQ(at(0x20000, 4), Bytes(4, 0xFF)) << "the 8-byte last block is not written";
}

struct ImxCase {
    const char* label;
    const char* transport;
    uint32_t loaderStart;
};

class ImxRecovery : public Recovery, public testing::WithParamInterface<ImxCase> {};

TEST_P(ImxRecovery, TheRecoveryLoaderTakesTheFirmwareAndRebootsAsTheDevice)
{
    const ImxCase& c = GetParam();
    // Replaces the default recovery image so that the case's loader start is used.
    ASSERT_TRUE(WriteBird(ServerFile("recovery", RECOVERY_BUILD), RecoveryImage(c.loaderStart)));
    const ImxBuild build;
    ASSERT_TRUE(WriteBird(ServerFile("devices/5EED0043", 1400), build.File()));
    // The i.MX fingerprint is two fuse words padded with two zero words.
    Fix({"0A0B0C0D 01020304 00000000 00000000 5EED0043 1400"});
    const std::string state = base + "/imx";
    SimulatorProcess simulator(KESTRELON_SIM_BIN, {"--imx-rom", c.transport, "--imx-ocotp", "0A0B0C0D,01020304", "--imx-loader-state", state});
    ASSERT_TRUE(simulator.ready);
    // The HID transport is selected with the port name USB rather than a pty.
    const std::string port = std::string(c.transport) == "hid" ? "USB" : simulator.imxPort;

    const ChildResult run = Updater({"-U", "-t", "RECOVER", "-s", port}, simulator.environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Has(run.out, "Recovering firmware with build: 1400")) << run.out;
    EXPECT_TRUE(Has(run.out, "Transferred 2 blocks, 3708 total bytes")) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nUpdate time: \\d+\\.\\d{4} sec\n$"))) << run.out;
    EXPECT_TRUE(simulator.Saw("imx jumped " + ("0x" + Hex(c.loaderStart)), 10s));
    // First the recovery loader is expected to enumerate as DEADDEAD, then the firmware as
    // 5EED0043 through the record ImxBuild stamped.
    EXPECT_TRUE(simulator.Saw("module DEADDEAD usb 001/", 10s));
    EXPECT_TRUE(simulator.Saw("module 5EED0043 usb 001/", 20s)) << testing::PrintToString(simulator.events);

    const std::string flash = contents(state + "/DEADDEAD.flash");
    // Ensures both slices below stay inside the flash file.
    ASSERT_GE(flash.size(), 0x20000u + build.second.size());
    EXPECT_EQ(Bytes(flash.begin() + 0x4000, flash.begin() + 0x4000 + build.first.size()), build.first);
    EXPECT_EQ(Bytes(flash.begin() + 0x20000, flash.begin() + 0x20000 + build.second.size()), build.second);
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxRecovery,
                         testing::Values(ImxCase{"OverUsb", "hid", DEFAULT_LOADER_START},
                                         ImxCase{"OnItsSerialLineStartedWhereTheFileSays", "pty", 0x20001000}),
                         [](const testing::TestParamInfo<ImxCase>& info) { return std::string(info.param.label); });

struct RefusalCase {
    const char* label;
    const char* rom; // "lpc" or "imx"
    const char* fix; // the server's recovery table line for the chip; empty: none
    std::vector<std::string> args;
    std::string err;
    bool timed; // it got as far as flashing, so the time is shown
};

class RecoveryRefusal : public Recovery, public testing::WithParamInterface<RefusalCase> {};

// Nothing reaches the chip's flash, and an LPC chip is not started.
TEST_P(RecoveryRefusal, FailsWithItsMessageAndLeavesTheChipAlone)
{
    const RefusalCase& c = GetParam();
    // Both LPC builds and the simulator's --lpc-serial use this key, so only the fix table decides
    // which build the chip gets.
    const Words key{0x0BADC0DE, 1, 2, 3};
    const LpcBuild build;
    ASSERT_TRUE(WriteBird(ServerFile("devices/5EED0044", 1500), build.File(key, true, true, "1500")));
    ASSERT_TRUE(WriteBird(ServerFile("devices/5EED0045", 1600), build.File(key, false, false, "1600", "5EED0045")));
    // An i.MX file for the -f case, kept in the scratch directory rather than on the server.
    ASSERT_TRUE(WriteBird(base + "/device.bird", ImxBuild().File()));
    Fix({c.fix});
    const bool lpc = std::string(c.rom) == "lpc";
    const std::string state = base + "/lpc";
    SimulatorProcess simulator(KESTRELON_SIM_BIN, lpc ? std::vector<std::string>{"--lpc-rom", "--lpc-state", state, "--lpc-serial", WordList(key, ",")}
                            : std::vector<std::string>{"--imx-rom", "pty"});
    ASSERT_TRUE(simulator.ready);
    std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", lpc ? simulator.lpcPort : simulator.imxPort};
    for (const std::string& arg : c.args) {
        // Replaces {base} with the scratch directory, since the case table cannot know that path.
        args.push_back(std::regex_replace(arg, std::regex("\\{base\\}"), base));
    }

    const ChildResult run = Updater(args, simulator.environment);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(std::regex_search(run.out, std::regex("\nUpdate time: \\d+\\.\\d{4} sec\n$")), c.timed) << run.out;
    // Neither chip may be started: the LPC chip gets no "go" and the i.MX ROM does not jump.
    EXPECT_FALSE(simulator.Saw(lpc ? "lpc go" : "imx jumped", 300ms));
    if (lpc) {
        // A flash that is fully erased shows that not a single byte was written.
        EXPECT_EQ(contents(state + "/flash.bin"), std::string(LPC_FLASH_SIZE, '\xFF'));
    }
}

// Only NothingToWrite gets as far as transferring, which is why only it shows an update time.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryRefusal,
    testing::Values(
        RefusalCase{"GenericFile", "lpc", "0BADC0DE 00000001 00000002 00000003 5EED0044 1500", {},
                    "Updater does not support offline recovery\n", false},
        RefusalCase{"UnknownChip", "lpc", "", {},
                    "Failed to retrieve recovery information from Tessmark server\n"
                    "The server refused the request: error: unknown fingerprint\n",
                    false},
        RefusalCase{"NothingToWrite", "lpc", "0BADC0DE 00000001 00000002 00000003 5EED0045 1600", {},
                    "Recovery Error transfering data to device ==> [3, aErrNotFound]\n", true},
        RefusalCase{"FileWithoutSerialNumberOnImx", "imx", "", {"-f", "{base}/device.bird"},
                    "Add serial number or remove the bird filename to use a default recovery image.\n"
                    "Could not get Device Identifier\n",
                    false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

} // namespace
