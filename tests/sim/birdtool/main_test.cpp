// End-to-end tests of birdtool: what it writes loads in BirdFile as written and prints back, and bad command lines are refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/birdtool/BirdWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NoiseImage.h"
#include "updater/BirdFile.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh scratch directory with three raw images filled by NoiseImage under
// distinct seeds, so a test can compare a block's bytes with NoiseImage called again on the same
// size and seed.
class Birdtool : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer;
        // an ASSERT failing in SetUp stops the test before its body runs.
        std::string pattern = (fs::temp_directory_path() / "birdtool-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        loader = Path("loader.bin");
        // The colon in this name gives the ADDRESS:IMAGE:FLAGS arguments built from it one colon
        // more than they have fields, so the first write test also checks that birdtool still
        // finds the image path and the flags.
        firmware = Path("firmware:1.bin");
        second = Path("second.bin");
        ASSERT_TRUE(WriteBird(loader, NoiseImage(100, 1)));
        ASSERT_TRUE(WriteBird(firmware, NoiseImage(3000, 2)));
        ASSERT_TRUE(WriteBird(second, NoiseImage(200, 3)));
    }
    void TearDown() override
    {
        fs::remove_all(directory);
    }

    // Names need not exist: the failure cases below pass paths such as none.bin and
    // no/such/dir.bird.
    std::string Path(const std::string& name) const
    {
        return (directory / name).string();
    }

    // The arguments come by value, so putting the birdtool binary in front as argv[0] leaves the
    // caller's vector unchanged.
    static ChildResult Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), KESTRELON_BIRDTOOL_BIN);
        return RunChild(args);
    }

    fs::path directory;
    std::string loader;
    std::string firmware;
    std::string second;
};

TEST_F(Birdtool, WritesAFileThatLoadsAsWrittenAndShowsItBack)
{
    const std::string out = Path("1234.bird");
    // Blocks come in command-line order: the identity block sits where --build first appears, and
    // the later --version, --serial and --model fill that same block. The second firmware gives
    // its address in decimal, 32768, which is 0x8000, and omits flags, which then read 0.
    const ChildResult written =
        Run({"write", "-o", out, "--loader", "0x20000000:" + loader + ":3", "--firmware", "0x4000:" + firmware + ":2",
             "--build", "1234", "--firmware", "32768:" + second, "--version", "1.2.3", "--serial", "1a2b3", "--model",
             "KS-HUB", "--serial-offsets", "0x4010:0x4020", "--loader-start", "0x20000400"});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");

    ASSERT_TRUE(BirdFile::VerifyFile(out.c_str()));
    BirdFile bird(out.c_str());
    const struct {
        uint8_t type;
        uint8_t flags;
        uint32_t address;
        Bytes image;
    } expected[] = {
        {BirdFile::BLOCK_LOADER, 3, 0x20000000, NoiseImage(100, 1)},
        {BirdFile::BLOCK_FIRMWARE, 2, 0x4000, NoiseImage(3000, 2)},
        {BirdFile::BLOCK_IDENTITY, 0, 0, {}},
        {BirdFile::BLOCK_FIRMWARE, 0, 0x8000, NoiseImage(200, 3)},
        {BirdFile::BLOCK_SERIAL_OFFSETS, 0, 0, {}},
        {BirdFile::BLOCK_LOADER_START, 0, 0, {}},
    };
    // Six blocks from the options above: two loaders or firmwares, one identity, serial offsets,
    // loader start, and the second firmware.
    ASSERT_EQ(bird.blockCount, 6);
    for (size_t i = 0; i < bird.blocks.size(); i++) {
        SCOPED_TRACE(i);
        const BirdBlock& block = bird.blocks[i];
        EXPECT_EQ(block.type, expected[i].type);
        EXPECT_EQ(block.flags, expected[i].flags);
        EXPECT_EQ(block.address, expected[i].address);
        // A block's data holds four bytes before the image, so image bytes start at data + 4 and a
        // 100-byte image has length 104; blocks with an empty expected image are checked through
        // BirdFile's getters instead.
        if (!expected[i].image.empty()) {
            EXPECT_EQ(Bytes(block.data + 4, block.data + block.length), expected[i].image);
        }
    }
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "1.2.3");
    // The serial is taken as hexadecimal: "1a2b3" is 0x1A2B3, shown zero-padded as 0001A2B3.
    EXPECT_EQ(bird.GetSerialNumber(), 0x0001A2B3u);
    EXPECT_TRUE(bird.ValidateModel("KS-HUB"));
    // A model that merely begins with the stored one does not match.
    EXPECT_FALSE(bird.ValidateModel("KS-HUB2"));
    EXPECT_TRUE(bird.serialOffsetsPresent);
    EXPECT_EQ(bird.serialNumberAddress, 0x4010u);
    EXPECT_EQ(bird.descriptorAddress, 0x4020u);
    // The loader start block stores its address most significant byte first: 0x20000400 becomes 20
    // 00 04 00.
    EXPECT_EQ(Bytes(bird.blocks[5].data, bird.blocks[5].data + 4), (Bytes{0x20, 0x00, 0x04, 0x00}));

    const ChildResult shown = Run({"show", out});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Eight uppercase hex digits plus the terminator, matching how show prints the checksum.
    char checksum[9];
    snprintf(checksum, sizeof checksum, "%08X", bird.fileChecksum);
    // The lengths shown are the image sizes plus four (100, 3000 and 200 become 104, 3004 and
    // 204); identity takes 64 bytes, the two serial offsets 8 and the loader start 4.
    EXPECT_EQ(shown.out, "File: " + out + "\n" +
                             "Header: signature \"bird\", format version 0x0101, accepted\n"
                             "Payload: " + std::to_string(bird.payloadSize) + " bytes, 6 blocks (6 declared), checksum " +
                             checksum + "\n" +
                             "Blocks:\n"
                             "   #  type               flags     length  address\n"
                             "   0   0 loader              3        104  0x20000000\n"
                             "   1   1 firmware            2       3004  0x00004000\n"
                             "   2   4 identity            0         64\n"
                             "   3   1 firmware            0        204  0x00008000\n"
                             "   4   2 serial offsets      0          8\n"
                             "   5   5 loader start        0          4\n"
                             "Identity: build 1234, version \"1.2.3\", serial 0001A2B3, model \"KS-HUB\"\n"
                             "Serial offsets: serial number 0x00004010, descriptor 0x00004020 (generic file)\n"
                             "Loader start: 0x20000400\n");
    EXPECT_EQ(shown.err, "");
}

// The four --scramble words are hex and become the fingerprint in the same order: ffffffff is
// 0xFFFFFFFF.
TEST_F(Birdtool, ScramblesFirmwareSoThatTheFingerprintDecodesIt)
{
    const std::string out = Path("scrambled.bird");
    const ChildResult written = Run({"write", "--output", out, "--loader", "0x20000000:" + loader, "--firmware",
                                     "0x60000000:" + second, "--scramble", "DEADBEEF:0:12345678:ffffffff"});
    ASSERT_EQ(written.status, 0) << written.err;
    BirdFile bird(out.c_str());
    ASSERT_EQ(bird.blockCount, 2);
    // The copy keeps the data pointer into bird's buffer, so the check after DecodeFirmwareBlocks
    // sees the bytes it decodes in place.
    const BirdBlock image = bird.blocks[1];
    // Only firmware is scrambled: the loader block still matches its image.
    EXPECT_NE(Bytes(image.data + 4, image.data + image.length), NoiseImage(200, 3));
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + bird.blocks[0].length), NoiseImage(100, 1));
    const uint32_t fingerprint[4] = {0xDEADBEEF, 0, 0x12345678, 0xFFFFFFFF};
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(fingerprint));
    EXPECT_EQ(Bytes(image.data + 4, image.data + image.length), NoiseImage(200, 3));
    EXPECT_EQ(image.address, 0x60000000u);
}

TEST_F(Birdtool, WritesTheBarePayloadOnRequest)
{
    const std::string out = Path("payload.bin");
    // With --payload-only the output must equal what BirdWriter builds in-process from the same
    // firmware and a build of 7 with empty version, serial and model.
    ASSERT_EQ(Run({"write", "-o", out, "--firmware", "0x100:" + second, "--build", "7", "--payload-only"}).status, 0);
    std::ifstream in(out, std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    BirdWriter writer;
    writer.AddFirmware(0x100, NoiseImage(200, 3));
    writer.AddIdentity({"7", "", "", ""});
    EXPECT_EQ(written, writer.Payload());
}

TEST_F(Birdtool, ShowsHeadersTheCheckRejectsAndFilesWithoutIdentity)
{
    const std::string out = Path("odd.bird");
    // Write accepts a signature and format version that the reader's header check rejects, and
    // show still prints such a file rather than failing.
    ASSERT_EQ(Run({"write", "-o", out, "--signature", "BIRD", "--format-version", "0x0100"}).status, 0);
    const ChildResult shown = Run({"show", "-v", out});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Header: signature \"BIRD\", format version 0x0100, rejected by the header check\n"),
              std::string::npos);
    // A file with no blocks still has an eight-byte payload.
    EXPECT_NE(shown.out.find("Payload: 8 bytes, 0 blocks (0 declared)"), std::string::npos);
    // With no identity, serial offsets or loader start blocks, show says "none" for each.
    EXPECT_NE(shown.out.find("Identity: none\nSerial offsets: none\nLoader start: none\n"), std::string::npos);
    // -v shows the reader's diagnostics.
    EXPECT_NE(shown.err.find("BIRDFILE: Loading File [" + out + "]\n"), std::string::npos);
}

// However far the firmware compresses, the file loads; a damaged one is named with what is wrong.
TEST_F(Birdtool, ShowsAFileOfAnyCompressionAndSaysWhatIsWrongWithADamagedOne)
{
    const std::string zeros = Path("zeros.bin");
    // A hundred thousand zeros compress to far fewer bytes, testing the reader on a very high
    // compression ratio.
    ASSERT_TRUE(WriteBird(zeros, Bytes(100000, 0)));
    const std::string out = Path("zeros.bird");
    const ChildResult written = Run({"write", "-o", out, "--firmware", "0:" + zeros});
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.err, "");
    const ChildResult shown = Run({"show", out});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Payload: 100017 bytes, 1 blocks (1 declared)"), std::string::npos) << shown.out;

    // Cutting three bytes off the end truncates the compressed payload, so show exits with status
    // 1 and names that reason.
    fs::resize_file(out, fs::file_size(out) - 3);
    const ChildResult damaged = Run({"show", out});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, "birdtool: " + out + " does not load as a BIRD file: its compressed payload is cut short\n");
}

// Usage errors exit with 2 and failures to read or write a file with 1; each message need only
// appear somewhere in stderr, and nothing may reach stdout.
TEST_F(Birdtool, RefusesBadCommandLines)
{
    const std::string out = Path("bad.bird");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 2, "Usage: birdtool write"},
        {{"convert"}, 2, "birdtool: unknown command convert\n"},
        {{"write"}, 2, "write needs -o FILE"},
        {{"write", "-o"}, 2, "-o needs a value"},
        {{"write", "-o", out, "--bogus", "1"}, 2, "unknown option --bogus"},
        {{"write", "-o", out, "--loader", "0x100"}, 2, "--loader needs ADDRESS:IMAGE[:FLAGS]"},
        {{"write", "-o", out, "--firmware", "0x100:" + loader + ":8"}, 2, "bad flags '8'"},
        {{"write", "-o", out, "--firmware", "0x1G:" + loader}, 2, "bad address '0x1G'"},
        {{"write", "-o", out, "--firmware", "0x100000000:" + loader}, 2, "bad address '0x100000000'"},
        {{"write", "-o", out, "--firmware", "-1:" + loader}, 2, "bad address '-1'"},
        {{"write", "-o", out, "--firmware", "0:" + Path("none.bin")}, 1, "cannot read "},
        {{"write", "-o", out, "--build", "12a"}, 2, "bad build number '12a'"},
        {{"write", "-o", out, "--serial", "xyz"}, 2, "bad serial number 'xyz'"},
        {{"write", "-o", out, "--model", "ABCDEFGHIJKLMNOPQ"}, 2, "longer than 16 characters"},
        {{"write", "-o", out, "--serial-offsets", "16"}, 2, "--serial-offsets needs SERIAL:DESCRIPTOR"},
        {{"write", "-o", out, "--scramble", "1:2:3"}, 2, "--scramble needs four words"},
        {{"write", "-o", out, "--signature", "bir"}, 2, "4 characters"},
        {{"write", "-o", out, "--format-version", "0x10000"}, 2, "bad format version"},
        {{"write", "-o", Path("no/such/dir.bird")}, 1, "cannot write "},
        {{"show"}, 2, "show needs a FILE"},
        {{"show", "-x", out}, 2, "show takes [-v] FILE"},
        {{"show", Path("none.bird")}, 1, "does not load as a BIRD file"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        const ChildResult result = Run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // No failing case may leave the output file behind, even those that name it before the bad
    // option.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Birdtool, PrintsItsHelp)
{
    for (const char* option : {"--help", "-h"}) {
        const ChildResult result = Run({option});
        EXPECT_EQ(result.status, 0);
        // rfind with a start of 0 tests that the help begins with the usage line, and help goes to
        // stdout.
        EXPECT_EQ(result.out.rfind("Usage: birdtool write -o FILE [BLOCK OPTION]...\n", 0), 0u);
        EXPECT_NE(result.out.find("--scramble K0:K1:K2:K3"), std::string::npos);
        EXPECT_EQ(result.err, "");
    }
}

} // namespace
