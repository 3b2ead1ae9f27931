// Tests of BirdFile: writer-made files through load and query, patches checked byte by byte, and malformed files that must do no harm.
#include "updater/BirdFile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/Log.h"
#include "sim/birdtool/BirdWriter.h"
#include "tests/support/NoiseImage.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Build, version, serial and model, in the order the identity text of kStandard holds them, each
// padded there to 16 characters; the tests read back 1234, "1.2.3", 0x0001A2B3 and "KS-HUB".
const BirdIdentity kIdentity{"1234", "1.2.3 beta", "0001A2B3", "KS-HUB"};
// Handed to Scramble and to DecodeFirmwareBlocks; the tests only check that the two undo each
// other.
const std::array<uint32_t, 4> kKey{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};

// Most significant byte first, so 0x4000 gives 00 00 40 00. Addresses, lengths, counts and
// checksums stand this way in a payload.
Bytes Be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A block record as it stands in a payload, with whatever length it claims.
Bytes Record(uint8_t typeAndFlags, uint32_t length, const Bytes& data)
{
    // Record(1, 20, d), with 20 bytes in d, is 25 bytes: one type byte, four length bytes and the
    // data.
    return Join({{typeAndFlags}, Be32(length), data});
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The expected fields of one parsed block, one entry per block of kStandard.
struct WrittenBlock {
    uint8_t type;
    uint8_t flags;
    uint32_t address;
    Bytes data; // the whole block data, address bytes included
};

// A loader, two firmware images, the identity and the recovery loader's start.
const std::vector<WrittenBlock> kStandard = {
    {BirdFile::BLOCK_LOADER, 3, 0x20000000, Join({Be32(0x20000000), NoiseImage(100, 1)})},
    {BirdFile::BLOCK_FIRMWARE, 2, 0x4000, Join({Be32(0x4000), NoiseImage(300, 2)})},
    {BirdFile::BLOCK_FIRMWARE, 0, 0x8000, Join({Be32(0x8000), NoiseImage(200, 3)})},
    {BirdFile::BLOCK_IDENTITY, 0, 0, Text("1234            1.2.3 beta      0001A2B3        KS-HUB          ")},
    {BirdFile::BLOCK_LOADER_START, 0, 0, Be32(0x20000400)},
};

// Builds the same five blocks as kStandard in the same order, so parsed blocks can be compared
// with kStandard by index.
BirdWriter Standard()
{
    BirdWriter writer;
    writer.AddLoader(0x20000000, NoiseImage(100, 1), 3);
    writer.AddFirmware(0x4000, NoiseImage(300, 2), 2);
    writer.AddFirmware(0x8000, NoiseImage(200, 3));
    writer.AddIdentity(kIdentity);
    writer.AddLoaderStart(0x20000400);
    return writer;
}

// A zlib stream of `size` zero bytes, made a piece at a time so that no buffer of that size is needed.
Bytes Deflated(size_t size)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_SPEED), Z_OK);
    const Bytes zeros(1u << 16, 0);
    Bytes out(1u << 16);
    Bytes compressed;
    // Feeds zeros 64 KiB at a time; only the last piece asks deflate to finish.
    for (size_t left = size;;) {
        const size_t piece = std::min(left, zeros.size());
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(piece);
        left -= piece;
        int result = Z_OK;
        // Drains output while deflate fills the whole buffer, since a full buffer means more
        // output may be waiting.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), out.data(), out.data() + (out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
        // If finishing needs another round, the outer loop repeats with an empty piece and
        // Z_FINISH again.
        if (left == 0 && result == Z_STREAM_END) {
            break;
        }
    }
    deflateEnd(&stream);
    return compressed;
}

// Every block must lie inside the payload, and no reader may be handed a block too short for it.
void ExpectBlocksInsidePayload(const BirdFile& bird)
{
    // blockCount must equal the number of blocks kept.
    ASSERT_EQ(bird.blocks.size(), static_cast<size_t>(bird.blockCount));
    const uint8_t* begin = bird.payload.get();
    for (const BirdBlock& block : bird.blocks) {
        ASSERT_NE(block.data, nullptr);
        EXPECT_GE(block.data, begin);
        EXPECT_LE(block.data + block.length, begin + bird.payloadSize);
        // The least length each type may have: 4 address bytes for loader (0) and firmware (1), 8
        // for serial offsets (2), 64 for identity (4), and none for other types.
        const uint32_t least = block.type <= 1 ? 4 : block.type == 2 ? 8 : block.type == 4 ? 64 : 0;
        EXPECT_GE(block.length, least) << "type " << int(block.type);
    }
}

class BirdFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp makes a fresh directory for each test, so the files of one test never meet
        // another's.
        std::string pattern = (fs::temp_directory_path() / "birdfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        log = tmpfile();
        ASSERT_NE(log, nullptr);
        // BirdFile's log goes to a temporary file that Logged reads; the bitmask turns on its
        // debug lines.
        Log::SetOutput(log);
        Log::package_bitmask = DEBUG_BirdFile;
    }
    void TearDown() override
    {
        // Undone after each test, so no later test logs into a closed file or keeps the debug
        // lines.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(log);
        fs::remove_all(directory);
    }

    std::string Write(const Bytes& bytes, const std::string& name = "file.bird")
    {
        const std::string path = (directory / name).string();
        // A failed WriteBird marks the test failed, but the path is still returned, so the test
        // runs on to its later checks.
        EXPECT_TRUE(WriteBird(path, bytes));
        return path;
    }

    // Everything logged since the last call.
    std::string Logged()
    {
        // Flushing first makes buffered lines readable; the truncation afterwards makes the next
        // call start empty.
        fflush(log);
        rewind(log);
        std::string text;
        for (int c; (c = fgetc(log)) != EOF;) {
            text += static_cast<char>(c);
        }
        rewind(log);
        EXPECT_EQ(ftruncate(fileno(log), 0), 0);
        return text;
    }

    // What the call printed on standard output.
    template <typename Call> std::string Printed(Call call)
    {
        // Flushes first, so output printed before the call does not land in the capture, and again
        // after the call, so its buffered output does.
        fflush(stdout);
        FILE* capture = tmpfile();
        const int saved = dup(STDOUT_FILENO);
        // File descriptor 1 itself is redirected, so output written through stdout or straight to
        // the descriptor is caught alike.
        dup2(fileno(capture), STDOUT_FILENO);
        call();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        rewind(capture);
        std::string text;
        for (int c; (c = fgetc(capture)) != EOF;) {
            text += static_cast<char>(c);
        }
        fclose(capture);
        return text;
    }

    BirdFile Load(const BirdWriter& writer)
    {
        // The temporary path string lives until the constructor has returned.
        return BirdFile(Write(writer.File()).c_str());
    }

    // The payload offset of a byte of a block's image.
    static size_t ImageOffset(const BirdFile& bird, size_t block, size_t at)
    {
        // block.data points at the block's 4 address bytes, hence the +4: a block at payload
        // offset 100 with at = 0x10 gives 120.
        return static_cast<size_t>(bird.blocks[block].data - bird.payload.get()) + 4 + at;
    }

    static Bytes PayloadOf(const BirdFile& bird)
    {
        return Bytes(bird.payload.get(), bird.payload.get() + bird.payloadSize);
    }

    fs::path directory;
    FILE* log = nullptr;
};

TEST_F(BirdFileTest, LoadsTheBlocksAndIdentityItWasWrittenWith)
{
    BirdWriter writer = Standard();
    // Adds a sixth block after kStandard's five.
    writer.AddSerialOffsets(0x4010, 0x4020);
    const Bytes payload = writer.Payload();
    const BirdFile bird = Load(writer);

    EXPECT_EQ(bird.signature, 0x62697264u);
    EXPECT_EQ(bird.formatVersion, 0x0101u);
    EXPECT_EQ(PayloadOf(bird), payload);
    // The file checksum is the last four payload bytes, read most significant first.
    EXPECT_EQ(bird.fileChecksum, uint32_t(payload[payload.size() - 4]) << 24 | uint32_t(payload[payload.size() - 3]) << 16 |
                                     uint32_t(payload[payload.size() - 2]) << 8 | payload[payload.size() - 1]);
    ASSERT_EQ(bird.blockCount, 6);
    ExpectBlocksInsidePayload(bird);
    for (size_t i = 0; i < kStandard.size(); i++) {
        SCOPED_TRACE(i);
        const BirdBlock& block = bird.blocks[i];
        EXPECT_EQ(block.type, kStandard[i].type);
        EXPECT_EQ(block.flags, kStandard[i].flags);
        EXPECT_EQ(block.address, kStandard[i].address);
        // block.data and block.length span the whole block data, address bytes included.
        EXPECT_EQ(Bytes(block.data, block.data + block.length), kStandard[i].data);
    }
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 2u);
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[1].address, 0x8000u);
    EXPECT_TRUE(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());
    EXPECT_TRUE(bird.serialOffsetsPresent);
    EXPECT_EQ(bird.serialNumberAddress, 0x4010u);
    EXPECT_EQ(bird.descriptorAddress, 0x4020u);

    const std::string logged = Logged();
    EXPECT_NE(logged.find("BIRDFILE:\t\t File reports 6 blocks\n"), std::string::npos);
    // Type 00, flags 03 and length 104 of the loader: 4 address bytes plus its 100-byte image.
    EXPECT_NE(logged.find("BIRDFILE:\t\t 00   03   104\n"), std::string::npos);
    EXPECT_NE(logged.find("BIRDFILE:\t\t \t[1.2.3 beta      ]\n"), std::string::npos);
    // 0x4010 and 0x4020 are logged in decimal, as 16400 and 16416.
    EXPECT_NE(logged.find("BIRDFILE: Offsets: Serial number: 16400, Descriptor: 16416\n"), std::string::npos);
    EXPECT_EQ(logged.find("mismatch"), std::string::npos);
}

TEST_F(BirdFileTest, LoadsOnlyWholeFilesAndSaysWhatIsWrongWithTheOthers)
{
    const Bytes payload = Standard().Payload();
    Bytes trailing = payload;
    // Three bytes slipped in just before the 4-byte checksum.
    trailing.insert(trailing.end() - 4, {0xEE, 0xEE, 0xEE});
    Bytes miscounted = payload;
    // The block count is the first four payload bytes, most significant first, so byte 3 is its
    // lowest: the count becomes 7 while 5 blocks remain.
    miscounted[3] = 7;
    BirdWriter anonymous;
    anonymous.AddFirmware(0x4000, NoiseImage(300, 2));
    const Bytes whole = Standard().File();
    // Dropping the last 10 bytes cuts the zlib stream short.
    const Bytes truncated(whole.begin(), whole.end() - 10);
    Bytes appended = Standard().File();
    // A file is the 6-byte header ("bird" and two version bytes) followed by the zlib stream;
    // these two bytes come after the stream.
    appended.insert(appended.end(), {'\n', 'x'});

    // The signature and version rows load without a problem, yet VerifyFile refuses a wrong
    // signature or a zero version byte. Loading ignores both; VerifyFile checks them.
    const struct {
        const char* name;
        std::optional<Bytes> file; // none: no file at all
        const char* problem;       // empty: the file loads
        bool verified;
        const char* logged;
        bool identity = true;
    } cases[] = {
        {"well-formed", Standard().File(), "", true, "File checksum"},
        {"no file", std::nullopt, "there is no such file", false, "BIRDFILE: BIRD file not found ["},
        {"empty file", Bytes{}, "it is 0 bytes long, too short for a header and a payload", false,
         "BIRDFILE: Loading File ["},
        {"shorter than the header", Bytes{'b', 'i', 'r', 'd', 1}, "it is 5 bytes long", false, "Loading File"},
        {"exactly the header", Bytes{'b', 'i', 'r', 'd', 1, 1}, "it is 6 bytes long", true, "Loading File"},
        {"header and one byte", Bytes{'b', 'i', 'r', 'd', 1, 1, 0x78}, "its compressed payload is cut short", true,
         "decompressing bird file"},
        {"not a zlib stream", Join({{'b', 'i', 'r', 'd', 1, 1}, NoiseImage(64, 9)}),
         "its compressed payload is damaged (zlib error -3)", true, "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"cut-off stream", truncated, "its compressed payload is cut short", true, "decompressing bird file"},
        {"bytes after the stream", appended, "2 bytes follow its compressed payload", true,
         "2 bytes follow the compressed payload"},
        {"wrong signature", Standard().File(BirdHeader{{'B', 'I', 'R', 'D'}, {1, 1}}), "", false, "File checksum"},
        {"zero high version byte", Standard().File(BirdHeader{{'b', 'i', 'r', 'd'}, {0, 1}}), "", false,
         "File checksum"},
        {"zero low version byte", Standard().File(BirdHeader{{'b', 'i', 'r', 'd'}, {1, 0}}), "", false,
         "File checksum"},
        {"another version", Standard().File(BirdHeader{{'b', 'i', 'r', 'd'}, {2, 7}}), "", true, "File checksum"},
        {"bytes between the blocks and the checksum", PackBird(trailing),
         "the last 3 bytes before its checksum hold no whole block", true, "File reports 5 blocks"},
        {"count mismatch", PackBird(miscounted), "it declares 7 blocks but holds 5", true,
         "BIRDFILE: Block parsing mismatch in number of blocks. (5 != 7)\n"},
        {"no identity block", anonymous.File(), "", true, "File checksum", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.file ? Write(*c.file) : (directory / "missing.bird").string();
        // Clears the log, so each case checks only its own lines.
        Logged();
        std::optional<BirdFile> bird;
        try {
            bird.emplace(path.c_str());
        } catch (const BirdFileError& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data");
            // The cause starts with the path, then ": " and the case's problem text.
            EXPECT_EQ(e.cause().rfind(path + ": " + c.problem, 0), 0u) << e.cause();
        }
        // The file loads exactly when the case names no problem.
        EXPECT_EQ(bird.has_value(), c.problem[0] == '\0');
        EXPECT_NE(Logged().find(c.logged), std::string::npos);
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verified);
        if (!c.file) {
            EXPECT_NE(Logged().find("BIRDFILE: Error - cannot open bird file: '" + path + "'\n"), std::string::npos);
        }
        if (!bird) {
            continue;
        }
        EXPECT_EQ(bird->path, path);
        EXPECT_EQ(bird->problem, "");
        // The file without identity holds a single firmware block. Without identity the getters
        // give 0 or an empty string, and no model matches.
        EXPECT_EQ(bird->blockCount, c.identity ? 5 : 1);
        ExpectBlocksInsidePayload(*bird);
        EXPECT_EQ(bird->GetBuild(), c.identity ? 1234u : 0u);
        EXPECT_EQ(bird->GetVersion(), c.identity ? "1.2.3" : "");
        EXPECT_EQ(bird->GetSerialNumber(), c.identity ? 0x0001A2B3u : 0u);
        EXPECT_EQ(bird->ValidateModel("KS-HUB"), c.identity);
        // An empty model is a prefix of any file model.
        EXPECT_EQ(bird->ValidateModel(""), c.identity);
        EXPECT_FALSE(bird->serialOffsetsPresent);
    }
}

// Opening never waits on what is not a file (a FIFO without a writer would block for ever), and
// a link is followed only where the caller allows it.
TEST_F(BirdFileTest, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = (directory / "fifo.bird").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = Write(Standard().File());
    const fs::path link = directory / "link.bird";
    fs::create_symlink(real, link);

    const struct {
        const char* name;
        std::string path;
        bool followLinks;
        const char* problem;
    } cases[] = {
        {"directory", directory.string(), true, "it is not a regular file"},
        {"FIFO", fifo, true, "it is not a regular file"},
        {"link where links are refused", link.string(), false, "it is not a regular file"},
        {"link where links are followed", link.string(), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A default BirdFile with only its path set goes through Load, whose argument decides
        // whether a link is followed.
        BirdFile bird;
        bird.path = c.path;
        EXPECT_EQ(bird.Load(c.followLinks), c.problem[0] == '\0');
        EXPECT_EQ(bird.problem, c.problem);
        EXPECT_EQ(BirdFile::VerifyFile(c.path.c_str(), c.followLinks), c.problem[0] == '\0');
    }
    EXPECT_NE(Logged().find("BIRDFILE: Error - cannot open bird file: '" + fifo + "'\n"), std::string::npos);
    // A null path fails VerifyFile, and the constructor throws on it.
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
    EXPECT_THROW(BirdFile(nullptr), BirdFileError);
}

// Compressed size bounds nothing: firmware padded with erased bytes compresses a thousand-fold
// and must load. Only a payload beyond the ceiling is refused, with its own message.
TEST_F(BirdFileTest, InflatesAnyPayloadUpToItsCeiling)
{
    BirdWriter padded = Standard();
    // 8 MiB of 0xFF, the value of erased bytes.
    padded.AddFirmware(0x10000, Bytes(8u << 20, 0xFF));
    const Bytes file = padded.File();
    // The compressed stream is the file minus its 6-byte header; the payload must be over 500
    // times its size.
    ASSERT_GT(padded.Payload().size(), 500 * (file.size() - 6));
    BirdFile bird(Write(file).c_str());
    EXPECT_EQ(PayloadOf(bird), padded.Payload());
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 3u);

    // A payload of exactly the ceiling loads; one byte more is refused.
    for (const size_t size : {size_t(BirdFile::MAX_PAYLOAD_SIZE), size_t(BirdFile::MAX_PAYLOAD_SIZE) + 1}) {
        SCOPED_TRACE(size);
        const Bytes stream = Deflated(size);
        BirdFile inflated;
        const bool fits = size <= BirdFile::MAX_PAYLOAD_SIZE;
        // DecompressData takes the bare zlib stream, with no file header.
        EXPECT_EQ(inflated.DecompressData(stream.data(), static_cast<uint32_t>(stream.size())), fits);
        // A refused payload leaves payloadSize at 0.
        EXPECT_EQ(inflated.payloadSize, fits ? size : 0u);
        EXPECT_EQ(inflated.problem, fits ? "" : "its payload inflates to more than 64 MiB");
    }
    // The ceiling of 64 MiB is logged as 67108864 bytes.
    EXPECT_NE(Logged().find("BIRDFILE: The payload inflates to more than 67108864 bytes.\n"), std::string::npos);
}

TEST_F(BirdFileTest, ReadsTheIdentityFieldsAsTheirTextAllows)
{
    // The build is the leading decimal digits after any blanks, up to 4294967295: "  42abc" gives
    // 42 and "x12" gives 0. The version is the text up to the first blank, so " 1.0" gives "" and
    // a full 16-character field is kept whole. The serial is the first eight hex digits, in either
    // case.
    const struct {
        BirdIdentity identity;
        uint32_t build;
        std::string version;
        uint32_t serial;
    } cases[] = {
        {kIdentity, 1234, "1.2.3", 0x0001A2B3},
        {{"  42abc", "2.11.5", "DEADDEAD", "M"}, 42, "2.11.5", 0xDEADDEAD},
        {{"", "", "", ""}, 0, "", 0},
        {{"x12", " 1.0", "0001a2b3", "M"}, 0, "", 0x0001A2B3},
        {{"4294967295", "0123456789abcdef", "0001A2B3FFFFFFFF", "M"}, 4294967295u, "0123456789abcdef", 0x0001A2B3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity.build + "/" + c.identity.version + "/" + c.identity.serial);
        BirdWriter writer;
        writer.AddIdentity(c.identity);
        // Only the first identity block counts.
        writer.AddIdentity({"99", "9.9.9", "99999999", "OTHER"});
        BirdFile bird = Load(writer);
        EXPECT_EQ(bird.GetBuild(), c.build);
        EXPECT_EQ(bird.GetVersion(), c.version);
        EXPECT_EQ(bird.GetSerialNumber(), c.serial);
        // 0x0001A2B3 matches its own serial, while 0x0001A2B4 does not.
        EXPECT_TRUE(bird.ValidateSerialNumber(c.serial));
        EXPECT_FALSE(bird.ValidateSerialNumber(c.serial + 1));
    }
}

TEST_F(BirdFileTest, MatchesTheModelAsAPrefixOfTheFileModel)
{
    // A model matches when it is a prefix of the file's model without its padding. A trailing
    // blank, other letter case or a 17th character fails, and null never matches.
    const struct {
        const char* fileModel;
        const char* model;
        bool matches;
    } cases[] = {
        {"KS-HUB", "KS-HUB", true},
        {"KS-HUB", "", true},
        {"KS-HUB", "KS", true},
        {"KS-HUB", "KS-HUB2", false},
        {"KS-HUB", "ks-hub", false},
        {"KS-HUB", "KS-HUB ", false},
        {"KS HUB", "KS HUB", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
        {"KS-HUB", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileModel) + " against " + (c.model != nullptr ? c.model : "null"));
        BirdWriter writer;
        writer.AddIdentity({"1", "1", "1", c.fileModel});
        BirdFile bird = Load(writer);
        // Clears the log after loading, so only ValidateModel's output is compared.
        Logged();
        EXPECT_EQ(bird.ValidateModel(c.model), c.matches);
        const std::string line = std::string("Model matches model number ([") + c.fileModel + "] == [" +
                                 (c.model != nullptr ? c.model : "") + "])\n";
        // A match logs exactly this one line; a mismatch does not log it.
        EXPECT_EQ(Logged() == line, c.matches);
    }
}

TEST_F(BirdFileTest, WritesTheSerialNumberOnlyWhereItFitsInAnImage)
{
    // Images: firmware 0x1000..0x1040, 0x2000..0x2020 and 0xFFFFFFC0 up to the top of the address
    // space; a loader at 0x1000 that is never patched.
    const uint32_t top = 0xFFFFFFC0;
    // The word needs all 4 bytes, and the descriptor all 16, inside one firmware image, with no
    // wrap past 0xFFFFFFFF. 0x103C + 4 ends at 0x1040 and fits, while 0x103D does not; 0xFFFFFFC0
    // + 64 reaches 2^32 exactly. Given a serial address, the result is true whether the word was
    // placed or not. Given only a descriptor address, it tells whether the descriptor was written;
    // given neither, it is false.
    const struct {
        const char* name;
        uint32_t serialAt;
        uint32_t descriptorAt;
        bool result;
        std::vector<std::pair<size_t, size_t>> words;       // (block, image offset) of the serial word
        std::vector<std::pair<size_t, size_t>> descriptors; // (block, image offset) of the descriptor
    } cases[] = {
        {"word and descriptor in the first image", 0x1010, 0x1020, true, {{1, 0x10}}, {{1, 0x20}}},
        {"word in the second image", 0x2004, 0, true, {{2, 4}}, {}},
        {"word in the last four bytes", 0x103C, 0, true, {{1, 0x3C}}, {}},
        {"word overhanging the end", 0x103D, 0, true, {}, {}},
        {"word in no image", 0x5000, 0, true, {}, {}},
        {"word just before an image", 0x0FFF, 0, true, {}, {}},
        {"word at the top of the address space", 0xFFFFFFFC, 0, true, {{3, 0x3C}}, {}},
        {"word whose span wraps around", 0xFFFFFFFE, 0, true, {}, {}},
        {"descriptor in the last sixteen bytes", 0, 0x1030, true, {}, {{1, 0x30}}},
        {"descriptor closer than sixteen bytes to the end", 0, 0x1031, false, {}, {}},
        {"descriptor in no image", 0, 0x9000, false, {}, {}},
        {"descriptor whose span wraps around", 0, 0xFFFFFFF8, false, {}, {}},
        {"descriptor at the top of the address space", 0, 0xFFFFFFF0, true, {}, {{3, 0x30}}},
        {"both absent", 0, 0, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdWriter writer;
        // The loader overlaps the first firmware image but is never patched; no case expects bytes
        // in block 0.
        writer.AddLoader(0x1000, NoiseImage(64, 5));
        writer.AddFirmware(0x1000, NoiseImage(64, 6));
        writer.AddFirmware(0x2000, NoiseImage(32, 7));
        writer.AddFirmware(top, NoiseImage(64, 8));
        writer.AddSerialOffsets(c.serialAt, c.descriptorAt);
        BirdFile bird = Load(writer);
        ASSERT_TRUE(bird.serialOffsetsPresent);
        Bytes expected = PayloadOf(bird);
        for (const auto& [block, at] : c.words) {
            // 0x0001A2B3 with its least significant byte first.
            const Bytes little = {0xB3, 0xA2, 0x01, 0x00};
            std::copy(little.begin(), little.end(), expected.begin() + ImageOffset(bird, block, at));
        }
        for (const auto& [block, at] : c.descriptors) {
            const std::string digits = "0001A2B3";
            // Each of the eight digits goes into every second byte, sixteen bytes in all; the
            // bytes between them keep their values.
            for (size_t i = 0; i < digits.size(); i++) {
                expected[ImageOffset(bird, block, at + 2 * i)] = static_cast<uint8_t>(digits[i]);
            }
        }
        Logged();
        EXPECT_EQ(bird.ReplaceSerialNumber(0x0001A2B3), c.result);
        EXPECT_EQ(PayloadOf(bird), expected);
        // Only a word actually written logs the new serial.
        EXPECT_EQ(Logged().find("==> 0001A2B3\n") != std::string::npos, !c.words.empty());
    }
}

TEST_F(BirdFileTest, ReplacesNoSerialNumberWithoutFirmwareOrOffsets)
{
    BirdWriter loaderOnly;
    loaderOnly.AddLoader(0x1000, NoiseImage(64, 5));
    loaderOnly.AddSerialOffsets(0x1010, 0x1020);
    BirdFile generic = Load(loaderOnly);
    const Bytes before = PayloadOf(generic);
    // A loader alone gives the serial nowhere to go, so the payload stays as it was.
    EXPECT_FALSE(generic.ReplaceSerialNumber(0x0001A2B3));
    EXPECT_EQ(PayloadOf(generic), before);

    BirdFile specific = Load(Standard());
    // Standard() has no serial-offsets block.
    EXPECT_FALSE(specific.serialOffsetsPresent);
    EXPECT_FALSE(specific.FindSerialNumberOffsets());
    EXPECT_FALSE(specific.ReplaceSerialNumber(0x0001A2B3));
}

TEST_F(BirdFileTest, StoresTheVectorChecksumInImagesLoadedAtZero)
{
    Bytes vectors;
    // Eight 32-bit words, each least significant byte first, then 8 filler bytes: 40 bytes in all.
    for (uint32_t word : {0x20008000u, 0x00000101u, 0x00000201u, 0x00000301u, 0x00000401u, 0xFFFFFFFFu, 0x00000601u,
                          0x12345678u}) {
        vectors.insert(vectors.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)});
    }
    vectors.insert(vectors.end(), 8, 0xCC);
    BirdWriter writer;
    writer.AddLoader(0, vectors);
    writer.AddFirmware(0, vectors);
    writer.AddFirmware(0x1000, vectors);
    writer.AddFirmware(0, NoiseImage(31, 9)); // too short for a vector table
    BirdFile bird = Load(writer);
    Bytes expected = PayloadOf(bird);
    // 0x20008000 + 0x101 + 0x201 + 0x301 + 0x401 + 0x601 = 0x20009005, w5 left out.
    const Bytes checksum = {0xFB, 0x6F, 0xFF, 0xDF};
    // The stored word is that sum negated, 0x100000000 - 0x20009005 = 0xDFFF6FFB, least
    // significant byte first at word 7 (offset 28). It goes only into the firmware image at
    // address 0; the loader and the image at 0x1000 are left alone.
    std::copy(checksum.begin(), checksum.end(), expected.begin() + ImageOffset(bird, 1, 28));
    Logged();
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    EXPECT_EQ(PayloadOf(bird), expected);
    const std::string logged = Logged();
    // The log gives the old word 7 and the new one.
    EXPECT_NE(logged.find("BIRDFILE: updating vector checksum from 12345678 ==> DFFF6FFB\n"), std::string::npos);
    // The 31-byte image is shorter than the 32 bytes of eight words.
    EXPECT_NE(logged.find("holds no vector table"), std::string::npos);
}

TEST_F(BirdFileTest, DescramblesWhatTheWriterScrambled)
{
    Bytes plain(18, 0);
    plain[0] = 0xAA;
    plain[1] = 0x55;
    BirdWriter writer;
    writer.AddLoader(0x20000000, plain);
    // Flag 1 on this image makes no difference: blocks 1 and 2 come out scrambled alike.
    writer.AddFirmware(0x4000, plain, 1);
    writer.AddFirmware(0x8000, plain);
    writer.AddFirmware(0xC000, NoiseImage(5000, 10));
    writer.Scramble(kKey);
    BirdFile bird = Load(writer);

    // Each image starts the key stream and the chaining afresh; addresses and loaders stay plain.
    const Bytes scrambled = {0xAB, 0xFD, 0x56, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                             0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x01, 0x02};
    // The loader's image stays plain.
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + 22), plain);
    for (size_t block : {1, 2}) {
        EXPECT_EQ(Bytes(bird.blocks[block].data, bird.blocks[block].data + 4), Be32(block == 1 ? 0x4000 : 0x8000));
        EXPECT_EQ(Bytes(bird.blocks[block].data + 4, bird.blocks[block].data + 22), scrambled);
    }

    // Decoding restores both small images and the 5000-byte one and leaves addresses as they were.
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(kKey.data()));
    for (size_t block : {0, 1, 2}) {
        EXPECT_EQ(Bytes(bird.blocks[block].data + 4, bird.blocks[block].data + 22), plain);
    }
    EXPECT_EQ(Bytes(bird.blocks[3].data, bird.blocks[3].data + bird.blocks[3].length),
              Join({Be32(0xC000), NoiseImage(5000, 10)}));
    EXPECT_EQ(bird.blocks[1].address, 0x4000u);

    // A second pass scrambles anew instead of restoring.
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(kKey.data()));
    EXPECT_NE(Bytes(bird.blocks[1].data + 4, bird.blocks[1].data + 22), plain);
    const Bytes before = PayloadOf(bird);
    // A null key fails and leaves the payload as it was.
    EXPECT_FALSE(bird.DecodeFirmwareBlocks(nullptr));
    EXPECT_EQ(PayloadOf(bird), before);
}

TEST_F(BirdFileTest, FindsADataPatternInFirmwareBlocks)
{
    const Bytes pattern = {'K', 'S', 'I', 'G'};
    Bytes image = NoiseImage(60, 11);
    std::copy(pattern.begin(), pattern.end(), image.begin() + 10);
    std::copy(pattern.begin(), pattern.end(), image.begin() + 40);
    Bytes atEnd = NoiseImage(20, 12);
    std::copy(pattern.begin(), pattern.end(), atEnd.end() - 4);
    BirdWriter writer;
    // The pattern in the loader is never reported, since only firmware images are searched.
    writer.AddLoader(0, pattern);
    writer.AddFirmware(0x1000, image);
    writer.AddFirmware(0x2000, atEnd);
    // An empty firmware image, holding only its address, is searched without effect.
    writer.AddFirmware(0x3000, {});
    BirdFile bird = Load(writer);
    Logged();
    // The matches at image offsets 10 and 40 are logged as 14 and 44.
    EXPECT_TRUE(bird.ValidateData(pattern.data(), 4));
    // Offsets count from the address bytes; a match in the very last place is not looked for.
    EXPECT_EQ(Logged(), "BIRDFILE: looking for data pattern in [" + bird.path + "]\nFound data at 14\nFound data at 44\n\n");
    const Bytes absent = {'N', 'O', 'N', 'E'};
    EXPECT_FALSE(bird.ValidateData(absent.data(), 4));
    const Bytes huge(5000, 'K');
    // A pattern longer than every block is not found.
    EXPECT_FALSE(bird.ValidateData(huge.data(), static_cast<uint32_t>(huge.size())));
    EXPECT_FALSE(bird.ValidateData(nullptr, 4));
}

TEST_F(BirdFileTest, DumpsTheBlocksOfOneTypeInHexAndText)
{
    Bytes text;
    // 26 upper-case and 25 lower-case letters, then one 0x01: 52 bytes.
    for (char c = 'A'; c <= 'Z'; c++) {
        text.push_back(static_cast<uint8_t>(c));
    }
    for (char c = 'a'; c <= 'y'; c++) {
        text.push_back(static_cast<uint8_t>(c));
    }
    text.push_back(0x01);
    BirdWriter writer;
    writer.AddBlock(3, 0, text);
    writer.AddLoaderStart(0x20000400);
    BirdFile bird = Load(writer);

    std::string hex;
    for (size_t i = 0; i < 50; i++) {
        char pair[4];
        snprintf(pair, sizeof pair, "%02X ", text[i]);
        hex += pair;
    }
    // Rows hold 50 bytes. Each starts with \r\n and a decimal offset (000050 after 50 bytes), then
    // the bytes in upper-case hex, then the same bytes as text, where 0x01 shows as a blank.
    const std::string expected = "BIRDFILE: BLOCK DUMP [" + bird.path + "]\n" + " \r\n000000: " + hex + " " +
                                 std::string(text.begin(), text.begin() + 50) + "\r\n000050: 79 01  y \n\n";
    // The loader-start block is of another type and is not dumped. A type with no blocks prints
    // only the header and a blank line.
    EXPECT_EQ(Printed([&] { EXPECT_TRUE(bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3))); }), expected);
    EXPECT_EQ(Printed([&] { bird.DumpBlocks(BirdFile::BLOCK_FIRMWARE); }), "BIRDFILE: BLOCK DUMP [" + bird.path + "]\n\n");
}

TEST_F(BirdFileTest, MovesItsPayloadAndLeavesTheSourceEmpty)
{
    // A BirdFile can only be moved, and moving cannot throw.
    static_assert(!std::is_copy_constructible_v<BirdFile> && !std::is_copy_assignable_v<BirdFile>);
    static_assert(std::is_nothrow_move_constructible_v<BirdFile> && std::is_nothrow_move_assignable_v<BirdFile>);
    BirdWriter writer = Standard();
    writer.AddSerialOffsets(0x4010, 0);
    BirdFile first = Load(writer);
    // Block pointers point into the payload buffer, which moves along instead of being copied, so
    // they stay valid in third.
    const uint8_t* data = first.blocks[1].data;
    const Bytes payload = PayloadOf(first);

    BirdFile second(std::move(first));
    BirdFile third;
    third = std::move(second);
    // Both moved-from objects are left empty and answer like a file without identity.
    for (BirdFile* empty : {&first, &second}) {
        EXPECT_EQ(empty->blockCount, 0);
        EXPECT_TRUE(empty->blocks.empty());
        EXPECT_EQ(empty->payload, nullptr);
        EXPECT_EQ(empty->payloadSize, 0u);
        EXPECT_FALSE(empty->serialOffsetsPresent);
        EXPECT_EQ(empty->GetBuild(), 0u);
    }
    EXPECT_EQ(third.blocks[1].data, data);
    EXPECT_EQ(PayloadOf(third), payload);
    EXPECT_TRUE(third.serialOffsetsPresent);
    EXPECT_EQ(third.GetBuild(), 1234u);
    EXPECT_TRUE(third.ReplaceSerialNumber(0x0001A2B3));
    // The serial goes to 0x4010, offset 0x10 of the firmware image at 0x4000, with its least
    // significant byte 0xB3 first.
    EXPECT_EQ(third.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data[4 + 0x10], 0xB3);
}

TEST_F(BirdFileTest, ScanKeepsItsOwnCopyOfOutsideBytes)
{
    std::optional<Bytes> outside = Standard().Payload();
    BirdFile bird;
    // ScanBlocks copies the bytes, so the source can be freed afterwards.
    EXPECT_TRUE(bird.ScanBlocks(outside->data(), static_cast<uint32_t>(outside->size())));
    const Bytes copy = *outside;
    outside.reset();
    ASSERT_EQ(bird.blockCount, 5);
    ExpectBlocksInsidePayload(bird);
    EXPECT_EQ(PayloadOf(bird), copy);
    EXPECT_EQ(bird.GetBuild(), 1234u);

    // A scan of part of its own payload drops the blocks of the earlier scan.
    EXPECT_FALSE(bird.ScanBlocks(bird.payload.get(), 4));
    EXPECT_EQ(bird.blockCount, 0);
    EXPECT_TRUE(bird.blocks.empty());
}

// A payload that does not parse exactly is refused with the place where it goes wrong; one that
// does, however odd its blocks, gives no query or patch a way outside the payload (the sanitizer
// builds catch any that does).
TEST_F(BirdFileTest, ParsesExactlyOrRefusesAndNoPatchLeavesThePayload)
{
    // A record header, address 0x1000 and a 16-byte image: 20 data bytes, as its length says.
    const Bytes firmware = Record(BirdFile::BLOCK_FIRMWARE, 20, Join({Be32(0x1000), NoiseImage(16, 13)}));
    const Bytes identity = Record(BirdFile::BLOCK_IDENTITY, 64, Bytes(64, '7'));
    // The serial word and the descriptor are both set at 0x1000.
    const Bytes offsets = Record(BirdFile::BLOCK_SERIAL_OFFSETS, 8, Join({Be32(0x1000), Be32(0x1000)}));
    const Bytes checksum = Be32(0xC0FFEE00);
    // Kept types come from the low five bits of the type byte, the top three being flags: 0x21
    // gives type 1, 0xFF gives 31 and 0xE3 gives 3. Lengths are checked against the bytes left
    // before the 4-byte checksum. In the first row 10 bytes remain after the count, the firmware
    // record and the second record's 5-byte header. A length such as 0xFFFFFFFB, which would wrap
    // a 32-bit position, is refused in the same way.
    const struct {
        const char* name;
        Bytes payload;
        const char* problem; // empty: it parses, keeping blocks of these types
        std::vector<uint8_t> kept;
    } cases[] = {
        {"length beyond the payload", Join({Be32(2), firmware, Record(1, 0x1000, NoiseImage(10, 1)), checksum}),
         "block 2 (firmware) is 4096 bytes long, more than the 10 left before its checksum", {}},
        {"length that wraps the position", Join({Be32(2), firmware, Record(1, 0xFFFFFFFB, NoiseImage(10, 1)), checksum}),
         "block 2 (firmware) is 4294967291 bytes long", {}},
        {"largest length", Join({Be32(1), Record(0, 0xFFFFFFFF, NoiseImage(3, 1)), checksum}),
         "block 1 (loader) is 4294967295 bytes long, more than the 3 left", {}},
        {"loader shorter than its address", Join({Be32(2), Record(0, 3, {0, 0, 0}), identity, checksum}),
         "block 1 (loader) holds 3 bytes, fewer than the 4 it needs", {}},
        {"firmware without data", Join({Be32(3), Record(1, 0, {}), offsets, firmware, checksum}),
         "block 1 (firmware) holds 0 bytes, fewer than the 4 it needs", {}},
        {"serial offsets of seven bytes", Join({Be32(2), firmware, Record(2, 7, NoiseImage(7, 2)), checksum}),
         "block 2 (serial offsets) holds 7 bytes, fewer than the 8 it needs", {}},
        {"identity of 63 bytes", Join({Be32(2), Record(4, 63, Bytes(63, '7')), firmware, checksum}),
         "block 1 (identity) holds 63 bytes, fewer than the 64 it needs", {}},
        {"block swallowing the checksum", Join({Be32(1), Record(3, 4, checksum)}),
         "block 1 (unknown) is 4 bytes long, more than the 0 left before its checksum", {}},
        {"checksum cut short", Join({Be32(1), firmware, Bytes{1, 2}}), "block 1 (firmware) is 20 bytes long", {}},
        {"count only", Be32(0), "its payload of 4 bytes holds no block count and checksum", {}},
        {"nothing at all", Bytes{}, "its payload of 0 bytes holds no block count and checksum", {}},
        {"huge declared count", Join({Be32(0xFFFFFFFF), firmware, checksum}), "it declares 4294967295 blocks but holds 1",
         {}},
        {"no blocks", Join({Be32(0), checksum}), "", {}},
        {"images too short to patch", Join({Be32(4), offsets, Record(1, 7, Join({Be32(0x1000), {1, 2, 3}})),
                                            Record(1, 4, Be32(0)), Record(0x21, 5, Join({Be32(0xFFFFFFFF), {9}})),
                                            checksum}),
         "", {2, 1, 1, 1}},
        {"unused types and flags", Join({Be32(2), Record(0xFF, 3, {1, 2, 3}), Record(0xE3, 0, {}), checksum}), "",
         {31, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile bird;
        bird.path = Write(PackBird(c.payload));
        // Every refused row keeps no blocks at all.
        EXPECT_EQ(bird.Load(), c.problem[0] == '\0');
        // The problem starts with the row's text; an empty text is a prefix of any problem.
        EXPECT_EQ(bird.problem.rfind(c.problem, 0), 0u) << bird.problem;
        std::vector<uint8_t> kept;
        for (const BirdBlock& block : bird.blocks) {
            kept.push_back(block.type);
        }
        EXPECT_EQ(kept, c.kept);
        ExpectBlocksInsidePayload(bird);

        // Every query and patch runs on every row, loaded or not. Only the vector checksum and the
        // decode must report success, and they do so even with no blocks.
        const uint8_t pattern[] = {0, 0};
        bird.FindSerialNumberOffsets();
        bird.ReplaceSerialNumber(0x0001A2B3);
        EXPECT_TRUE(bird.ReplaceVectorChecksum());
        EXPECT_TRUE(bird.DecodeFirmwareBlocks(kKey.data()));
        bird.ValidateData(pattern, sizeof pattern);
        bird.ValidateModel("7777777777777777");
        bird.GetSerialNumber();
        bird.GetBuild();
        bird.GetVersion();
        Printed([&] {
            for (uint8_t type = 0; type < 32; type++) {
                bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(type));
            }
        });
        // No patch may have moved a block outside the payload.
        ExpectBlocksInsidePayload(bird);
    }
}

} // namespace
