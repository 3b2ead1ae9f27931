// Tests of the library's files: modes, reading to the end, seeking, lines and error mapping.
#include "Kestrelon2/unix/unix_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture that gives each test its own new directory under /tmp. SetUp makes the directory, every
// helper builds its paths inside it, and TearDown deletes it with everything the test left there.
class AFile : public ::testing::Test {
protected:
    // mkdtemp rewrites the trailing X's of the array in place, so after the call pattern holds the
    // real directory name. If creation fails, the ASSERT ends the test before its body runs.
    void SetUp() override
    {
        char pattern[] = "/tmp/unix_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }

    void TearDown() override
    {
        // Owner permissions are put back before deleting because PermissionDenied leaves the
        // directory at 0555, and remove_all could not unlink the files inside it otherwise.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(directory);
    }

    std::string path(const std::string& name) const { return directory + "/" + name; }

    // The content is written in binary mode so that NUL bytes and newlines land unchanged. The
    // temporary ofstream is flushed and closed at the end of the full expression, so the file is
    // complete by the time its path is returned.
    std::string make(const std::string& name, const std::string& content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    // Reads the file byte for byte through istreambuf_iterator, with no newline translation. An
    // empty file gives "".
    static std::string contents(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string directory;
};

// Exists is true for a regular file and for a device node. It is false for a directory, a null
// path and a path over the length limit.
TEST_F(AFile, ExistsOnlyForFiles)
{
    const std::string file = make("present", "x");
    // This is one character past the limit. DeleteMapsItsFailures shows that exactly
    // aFILE_MAX_PATH characters are still accepted as a path.
    const std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    const struct {
        const char* path;
        bool expected;
    } cases[] = {
        {file.c_str(), true},
        {directory.c_str(), false},
        {"/dev/null", true},
        {nullptr, false},
        {tooLong.c_str(), false},
    };
    const std::string missing = path("missing");
    EXPECT_FALSE(aFile_Exists(missing.c_str()));
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so the over-long path does not flood the output. Null
        // is handled separately because constructing std::string from a null pointer is undefined.
        SCOPED_TRACE(c.path != nullptr ? std::string(c.path).substr(0, 40) : "null");
        EXPECT_EQ(aFile_Exists(c.path), c.expected);
    }
}

// Every case must fail for its own reason: a null path, an empty path, a path over the limit, the
// mode values 3 and -1 that no selector uses, and reading a file that does not exist.
TEST_F(AFile, OpenRefusesBadPathsModesAndMissingFiles)
{
    const std::string file = make("present", "x");
    const std::string missing = path("missing");
    const std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    const struct {
        const char* path;
        int mode;
    } cases[] = {
        {nullptr, aFILE_MODE_READ}, {"", aFILE_MODE_WRITE},     {tooLong.c_str(), aFILE_MODE_APPEND},
        {file.c_str(), 3},          {file.c_str(), -1},         {missing.c_str(), aFILE_MODE_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.path != nullptr ? c.path : "null") << " mode " << c.mode);
        aFile* opened = aFile_Open(c.path, c.mode);
        EXPECT_EQ(opened, nullptr);
        // Close is called even on the null result. Its return is ignored because, as
        // NullRecordsAreRefused shows, closing a null record yields aErrParam.
        aFile_Close(&opened);
    }
    EXPECT_FALSE(aFile_Exists(missing.c_str())) << "a refused read must not create the file";
}

// Read mode may only read, write mode may only write, and append mode may do both. The expected
// contents follow from that: read mode leaves "line\n" untouched, write mode truncates and then
// holds "abcd" plus "5", and append mode keeps "line\n" in front.
TEST_F(AFile, EachModeAllowsOnlyItsOperations)
{
    const struct {
        int mode;
        bool reads;
        bool writes;
    } cases[] = {
        {aFILE_MODE_READ, true, false},
        {aFILE_MODE_WRITE, false, true},
        {aFILE_MODE_APPEND, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        // The file is recreated on each pass so that one mode's truncation or appended bytes do
        // not carry over to the next case.
        const std::string file = make("modes", "line\n");
        aFile* opened = aFile_Open(file.c_str(), c.mode);
        ASSERT_NE(opened, nullptr);
        // A mode that may read is positioned at the end, so both read calls report aErrEOF rather
        // than data. A mode that may not read reports aErrMode instead.
        const aErr whenReading = c.reads ? aErrEOF : aErrMode;
        const aErr whenWriting = c.writes ? aErrNone : aErrMode;
        uint8_t bytes[4] = {'a', 'b', 'c', 'd'};
        char line[16];
        size_t count = 99;
        // At the end, so that every mode that may read finds nothing more.
        if (c.mode == aFILE_MODE_READ) {
            ASSERT_EQ(aFile_Seek(opened, 0, aFILE_SEEK_END), aErrNone);
        }
        EXPECT_EQ(aFile_Read(opened, bytes, sizeof bytes, &count), whenReading);
        EXPECT_EQ(aFile_ReadLine(opened, line, sizeof line, &count), whenReading);
        EXPECT_EQ(aFile_Write(opened, bytes, sizeof bytes, &count), whenWriting);
        EXPECT_EQ(aFile_Printf(opened, "%d", 5), whenWriting);
        // SetUnbuffered is grouped with the writing operations: it succeeds where writing is
        // allowed and gives aErrMode in read mode.
        EXPECT_EQ(aFile_SetUnbuffered(opened), whenWriting);
        // Close takes the record's address and sets the caller's pointer to null.
        EXPECT_EQ(aFile_Close(&opened), aErrNone);
        EXPECT_EQ(opened, nullptr);
        // Worked example for append: "line\n" + "abcd" from Write + "5" from Printf gives
        // "line\nabcd5".
        const std::string expected = c.mode == aFILE_MODE_READ ? "line\n" : c.mode == aFILE_MODE_WRITE ? "abcd5" : "line\nabcd5";
        EXPECT_EQ(contents(file), expected);
    }
}

// Write mode creates a missing file empty. It also truncates an existing file, so "old contents"
// becomes exactly "new" with no trace of the old tail.
TEST_F(AFile, WriteModeCreatesAndTruncates)
{
    const std::string created = path("created");
    aFile* file = aFile_Open(created.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    aFile_Close(&file);
    EXPECT_TRUE(aFile_Exists(created.c_str()));
    EXPECT_EQ(contents(created), "");

    const std::string existing = make("existing", "old contents");
    file = aFile_Open(existing.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    const uint8_t data[] = {'n', 'e', 'w'};
    size_t count = 0;
    EXPECT_EQ(aFile_Write(file, data, sizeof data, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(contents(existing), "new");
}

// Append mode opens at the end, so the position is 3 for "abc". Reads may move back into the file,
// but every write still lands at the end: after reading 'a', writing "de" gives "abcde", not
// "adeabc"-style overwriting.
TEST_F(AFile, AppendModeStartsAtTheEndAndInterleavesReadsAndWrites)
{
    const std::string name = make("log", "abc");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_APPEND);
    ASSERT_NE(file, nullptr);
    size_t position = 99;
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 3u);

    ASSERT_EQ(aFile_Seek(file, 0, aFILE_SEEK_START), aErrNone);
    uint8_t first[1] = {0};
    size_t count = 0;
    ASSERT_EQ(aFile_Read(file, first, 1, &count), aErrNone);
    EXPECT_EQ(first[0], 'a');
    // Writing straight after reading: appended at the end, nothing in the middle overwritten.
    const uint8_t tail[] = {'d', 'e'};
    EXPECT_EQ(aFile_Write(file, tail, sizeof tail, &count), aErrNone);
    ASSERT_EQ(aFile_Seek(file, 0, aFILE_SEEK_START), aErrNone);
    uint8_t all[16] = {0};
    EXPECT_EQ(aFile_Read(file, all, sizeof all, &count), aErrNone);
    // count comes from the last read, which returned all 5 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(all), count), "abcde");
    EXPECT_EQ(aFile_Close(&file), aErrNone);

    // Append mode creates a missing file, and Printf formats "%s=%d\n" with "x" and 42 into
    // "x=42\n".
    const std::string missing = path("new-log");
    file = aFile_Open(missing.c_str(), aFILE_MODE_APPEND);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(aFile_Printf(file, "%s=%d\n", "x", 42), aErrNone);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(contents(missing), "x=42\n");
}

// The file holds 14 bytes read in steps of 10. The first read gives 10 bytes, the second a short 4
// with aErrNone, and the third aErrEOF with count 0. A zero-length read succeeds with 0 even at
// the end, and the next real read reports EOF again.
TEST_F(AFile, ReadIsShortAtTheEndThenReportsEOF)
{
    const std::string name = make("data", "0123456789abcd");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    const struct {
        size_t length;
        aErr expected;
        size_t count;
    } steps[] = {
        {10, aErrNone, 10}, {10, aErrNone, 4}, {10, aErrEOF, 0}, {0, aErrNone, 0}, {10, aErrEOF, 0},
    };
    uint8_t buffer[10];
    for (const auto& step : steps) {
        size_t count = 99;
        EXPECT_EQ(aFile_Read(file, buffer, step.length, &count), step.expected);
        EXPECT_EQ(count, step.count);
    }
    // A null buffer with a nonzero length, or a null count, is refused before anything is read.
    EXPECT_EQ(aFile_Read(file, nullptr, 1, nullptr), aErrParam);
    aFile_Close(&file);
}

// If the platform lets a directory be opened as a file, a read on it fails. The test requires that
// failure to be reported as aErrIO with count reset to 0, and never as aErrEOF, for both Read and
// ReadLine.
TEST_F(AFile, ReadThatFailsIsAnIOErrorNotTheEnd)
{
    aFile* file = aFile_Open(directory.c_str(), aFILE_MODE_READ);
    if (file == nullptr) {
        GTEST_SKIP() << "directories cannot be opened as files here";
    }
    uint8_t buffer[4];
    size_t count = 99;
    EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrIO);
    EXPECT_EQ(count, 0u);
    char line[8];
    EXPECT_EQ(aFile_ReadLine(file, line, sizeof line, &count), aErrIO);
    aFile_Close(&file);
}

// Seek only accepts targets in [0, size] of the 10-byte file. A rejected seek returns aErrRange
// and leaves the position where it was. Examples from 4: CURRENT -5 would give -1, so it is
// refused and stays at 4; END -3 gives 7. With the unlisted origins 7 and -1, offset 5 lands at 5,
// as it would from the start.
TEST_F(AFile, SeekStaysWithinTheFile)
{
    const std::string name = make("ten", "0123456789");
    const struct {
        size_t from;
        int32_t offset;
        int origin;
        aErr expected;
        size_t position;
    } cases[] = {
        {4, 0, aFILE_SEEK_START, aErrNone, 0},    {4, 10, aFILE_SEEK_START, aErrNone, 10},
        {4, 11, aFILE_SEEK_START, aErrRange, 4},  {4, -1, aFILE_SEEK_START, aErrRange, 4},
        {4, 0, aFILE_SEEK_END, aErrNone, 10},     {4, -3, aFILE_SEEK_END, aErrNone, 7},
        {4, 1, aFILE_SEEK_END, aErrRange, 4},     {4, -11, aFILE_SEEK_END, aErrRange, 4},
        {4, 2, aFILE_SEEK_CURRENT, aErrNone, 6},  {4, -4, aFILE_SEEK_CURRENT, aErrNone, 0},
        {4, -5, aFILE_SEEK_CURRENT, aErrRange, 4}, {4, 7, aFILE_SEEK_CURRENT, aErrRange, 4},
        {4, 5, 7, aErrNone, 5},                   {4, 5, -1, aErrNone, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " offset " << c.offset << " origin " << c.origin);
        aFile* file = aFile_Open(name.c_str(), aFILE_MODE_READ);
        ASSERT_NE(file, nullptr);
        // Each case opens the file afresh and first moves to position 4, so the field from is the
        // base for the seek under test.
        ASSERT_EQ(aFile_Seek(file, static_cast<int32_t>(c.from), aFILE_SEEK_START), aErrNone);
        EXPECT_EQ(aFile_Seek(file, c.offset, c.origin), c.expected);
        size_t position = 99;
        EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
        EXPECT_EQ(position, c.position);
        uint8_t next = 0;
        size_t count = 0;
        // Reading one byte confirms the real position. The file is "0123456789", so the byte at
        // position p is '0' + p, and at position 10 the read reports EOF.
        const aErr read = aFile_Read(file, &next, 1, &count);
        if (c.position < 10) {
            EXPECT_EQ(read, aErrNone);
            EXPECT_EQ(next, static_cast<uint8_t>('0' + c.position));
        } else {
            EXPECT_EQ(read, aErrEOF);
        }
        aFile_Close(&file);
    }
}

// GetSize counts the 5 bytes still sitting in the write buffer, and the position of 2 set by the
// seek survives the size query. A null size pointer gives aErrParam, while GetPosition with a null
// pointer returns aErrNone.
TEST_F(AFile, SizeCountsBufferedOutputAndKeepsThePosition)
{
    const std::string name = path("growing");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    size_t count = 0;
    ASSERT_EQ(aFile_Write(file, data, sizeof data, &count), aErrNone);
    ASSERT_EQ(aFile_Seek(file, 2, aFILE_SEEK_START), aErrNone);
    size_t size = 0;
    EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
    EXPECT_EQ(size, 5u);
    size_t position = 0;
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(aFile_GetSize(file, nullptr), aErrParam);
    EXPECT_EQ(aFile_GetPosition(file, nullptr), aErrNone);
    aFile_Close(&file);
}

// Opening the read end of a pipe through /proc/self/fd gives a stream that cannot seek. Size,
// position and seek all report aErrIO. On failure the size is set to 0, but the position is left
// at 99. Reading still works.
TEST_F(AFile, UnseekableStreamReportsIOErrors)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The bytes go in before the open so that the later read returns at once instead of blocking
    // on an empty pipe.
    ASSERT_EQ(write(ends[1], "hi", 2), 2);
    const std::string name = "/proc/self/fd/" + std::to_string(ends[0]);
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    size_t size = 99;
    EXPECT_EQ(aFile_GetSize(file, &size), aErrIO);
    EXPECT_EQ(size, 0u);
    size_t position = 99;
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrIO);
    EXPECT_EQ(position, 99u);
    EXPECT_EQ(aFile_Seek(file, 0, aFILE_SEEK_START), aErrIO);
    uint8_t buffer[8];
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buffer, 2, &count), aErrNone);
    EXPECT_EQ(count, 2u);
    aFile_Close(&file);
    close(ends[0]);
    close(ends[1]);
}

// Every write to /dev/full fails, but buffered bytes only reach the device when flushed. A
// buffered Write or Printf therefore succeeds, and the loss surfaces at Close as aErrIO (the
// pointer is still nulled) or at SetUnbuffered, which must flush first. Once unbuffered, Write
// fails at once with count 0, Printf fails too, and Close has nothing pending, so it returns
// aErrNone.
TEST_F(AFile, LostOutputIsReportedAtWriteOrClose)
{
    if (!aFile_Exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const uint8_t data[] = {'x', 'y', 'z'};
    size_t count = 99;

    aFile* buffered = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(aFile_Write(buffered, data, sizeof data, &count), aErrNone);
    EXPECT_EQ(aFile_Close(&buffered), aErrIO);
    EXPECT_EQ(buffered, nullptr);

    buffered = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(aFile_Write(buffered, data, sizeof data, &count), aErrNone);
    EXPECT_EQ(aFile_SetUnbuffered(buffered), aErrIO) << "the buffered bytes cannot be written out";
    aFile_Close(&buffered);

    buffered = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(aFile_Printf(buffered, "%s", "abc"), aErrNone);
    EXPECT_EQ(aFile_Close(&buffered), aErrIO);

    aFile* unbuffered = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(unbuffered, nullptr);
    ASSERT_EQ(aFile_SetUnbuffered(unbuffered), aErrNone);
    EXPECT_EQ(aFile_Write(unbuffered, data, sizeof data, &count), aErrIO);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Printf(unbuffered, "%s", "abc"), aErrIO);
    EXPECT_EQ(aFile_Close(&unbuffered), aErrNone);
}

// Switching to unbuffered flushes the "12" already held in the buffer, and later writes go
// straight out. A separate reader therefore sees "123" while the file is still open. "%04x" of
// 0xbeef needs no padding, giving "123beef".
TEST_F(AFile, UnbufferedWritesReachTheFileAtOnce)
{
    const std::string name = path("unbuffered");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    const uint8_t before[] = {'1', '2'};
    const uint8_t after[] = {'3'};
    size_t count = 0;
    ASSERT_EQ(aFile_Write(file, before, sizeof before, &count), aErrNone);
    ASSERT_EQ(aFile_SetUnbuffered(file), aErrNone);
    ASSERT_EQ(aFile_Write(file, after, sizeof after, &count), aErrNone);
    EXPECT_EQ(contents(name), "123");
    ASSERT_EQ(aFile_Printf(file, "%04x", 0xbeefu), aErrNone);
    EXPECT_EQ(contents(name), "123beef");
    aFile_Close(&file);
}

// ReadLine stores at most size-1 characters plus a terminating NUL. A line that fits is returned
// with its '\n' and aErrNone. A line that does not fit returns size-1 characters with aErrOverrun
// and leaves the rest for the next call. Example: "abcdefg\n" with size 8 gives "abcdefg"
// (overrun), then "\n", then EOF. A last line without a newline is returned with aErrNone. The
// length counts an embedded NUL as an ordinary character.
TEST_F(AFile, ReadLineSplitsLinesAndReportsOverrun)
{
    struct Line {
        aErr result;
        std::string text;
    };
    const struct {
        std::string content;
        size_t size;
        std::vector<Line> lines;
    } cases[] = {
        {"abcdef\n", 8, {{aErrNone, "abcdef\n"}, {aErrEOF, ""}}},
        {"abcdefg\n", 8, {{aErrOverrun, "abcdefg"}, {aErrNone, "\n"}, {aErrEOF, ""}}},
        {"abcdefghijklmn\nz", 8, {{aErrOverrun, "abcdefg"}, {aErrOverrun, "hijklmn"}, {aErrNone, "\n"}, {aErrNone, "z"}, {aErrEOF, ""}}},
        {"one\n\ntwo", 8, {{aErrNone, "one\n"}, {aErrNone, "\n"}, {aErrNone, "two"}, {aErrEOF, ""}}},
        {std::string("a\0b\n", 4), 8, {{aErrNone, std::string("a\0b\n", 4)}, {aErrEOF, ""}}},
        {"ab", 2, {{aErrOverrun, "a"}, {aErrOverrun, "b"}, {aErrEOF, ""}}},
        {"", 8, {{aErrEOF, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "content [" << c.content << "] size " << c.size);
        const std::string name = make("lines", c.content);
        aFile* file = aFile_Open(name.c_str(), aFILE_MODE_READ);
        ASSERT_NE(file, nullptr);
        for (const Line& expected : c.lines) {
            // The buffer is pre-filled with 'Z' so that finding '\0' at buffer[length] proves
            // ReadLine wrote its terminator.
            std::vector<char> buffer(c.size, 'Z');
            size_t length = 99;
            EXPECT_EQ(aFile_ReadLine(file, buffer.data(), c.size, &length), expected.result);
            ASSERT_EQ(length, expected.text.size());
            EXPECT_EQ(std::string(buffer.data(), length), expected.text);
            EXPECT_EQ(buffer[length], '\0');
        }
        aFile_Close(&file);
    }
}

// Size 1 has room only for the terminator, so the call is refused with aErrParam, yet buffer[0] is
// still set to NUL, buffer[1] is untouched and length is zeroed. Size 0 and a null buffer are also
// refused. A null length pointer is allowed: with size 2 the call reads "a" and reports overrun,
// because "abc\n" does not fit.
TEST_F(AFile, ReadLineRefusesBuffersThatHoldNoCharacter)
{
    const std::string name = make("lines", "abc\n");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    char buffer[2] = {'Z', 'Z'};
    size_t length = 99;
    EXPECT_EQ(aFile_ReadLine(file, buffer, 1, &length), aErrParam);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'Z');
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(aFile_ReadLine(file, buffer, 0, &length), aErrParam);
    EXPECT_EQ(aFile_ReadLine(file, nullptr, 8, &length), aErrParam);
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, nullptr), aErrOverrun);
    EXPECT_EQ(buffer[0], 'a');
    aFile_Close(&file);
}

// Every operation given a null record returns aErrParam, including Close on a null pointer and
// Close on a pointer that holds null.
TEST_F(AFile, NullRecordsAreRefused)
{
    uint8_t bytes[4] = {0};
    char line[8];
    size_t value = 0;
    const std::vector<std::function<aErr()>> operations = {
        [&] { return aFile_Read(nullptr, bytes, sizeof bytes, &value); },
        [&] { return aFile_Write(nullptr, bytes, sizeof bytes, &value); },
        [&] { return aFile_Seek(nullptr, 0, aFILE_SEEK_START); },
        [&] { return aFile_GetSize(nullptr, &value); },
        [&] { return aFile_GetPosition(nullptr, &value); },
        [&] { return aFile_ReadLine(nullptr, line, sizeof line, &value); },
        [&] { return aFile_SetUnbuffered(nullptr); },
        [&] { return aFile_Printf(nullptr, "%d", 1); },
        [&] { return aFile_Close(nullptr); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "operation " << i);
        EXPECT_EQ(operations[i](), aErrParam);
    }
    aFile* none = nullptr;
    EXPECT_EQ(aFile_Close(&none), aErrParam);
    EXPECT_FALSE(aVALIDFILE(nullptr));

    const std::string name = make("data", "x");
    aFile* file = aFile_Open(name.c_str(), aFILE_MODE_APPEND);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(aVALIDFILE(file));
    // A null data pointer with a nonzero length is refused even on a record that may write.
    EXPECT_EQ(aFile_Write(file, nullptr, 1, &value), aErrParam);
    aFile_Close(&file);
}

// The cases run in order: the first deletes the file, so the second, on the same path, finds it
// gone and gets aErrNotFound. Deleting a directory gives aErrIO, and the directory remains.
TEST_F(AFile, DeleteMapsItsFailures)
{
    const std::string file = make("doomed", "x");
    const std::string missing = path("missing");
    const std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    const std::string longest(aFILE_MAX_PATH, 'a');
    const struct {
        const char* path;
        aErr expected;
    } cases[] = {
        {file.c_str(), aErrNone},
        {file.c_str(), aErrNotFound},
        {missing.c_str(), aErrNotFound},
        {nullptr, aErrParam},
        {tooLong.c_str(), aErrFileNameLength},
        {directory.c_str(), aErrIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? std::string(c.path).substr(0, 60) : "null");
        EXPECT_EQ(aFile_Delete(c.path), c.expected);
    }
    EXPECT_FALSE(aFile_Exists(file.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(directory)) << "a directory is never removed as a file";
    // A path of exactly aFILE_MAX_PATH characters passes the length check, so it fails for some
    // other reason.
    EXPECT_NE(aFile_Delete(longest.c_str()), aErrFileNameLength) << "4096 characters are still a path";
}

// Root ignores permission bits, so this test is skipped when running as root. A file at mode 0
// cannot be opened for reading or appending. With the directory at 0555, its entries cannot be
// unlinked, so Delete gives aErrPermission and the file stays. TearDown restores the permissions.
TEST_F(AFile, PermissionDenied)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    const std::string locked = make("locked", "secret");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(aFile_Open(locked.c_str(), aFILE_MODE_READ), nullptr);
    EXPECT_EQ(aFile_Open(locked.c_str(), aFILE_MODE_APPEND), nullptr);
    ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
    EXPECT_EQ(aFile_Delete(locked.c_str()), aErrPermission);
    EXPECT_TRUE(aFile_Exists(locked.c_str()));
}

// Opening never waits on something that is not a file, and a link is refused where asked.
TEST_F(AFile, OpenRegularOpensOnlyRegularFiles)
{
    const std::string file = make("file", "content");
    // Opening a FIFO for reading would normally block until a writer appears, so this entry checks
    // that the type is refused rather than waited on.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(file, path("link"));
    // With followLinks false, a symlink is refused with aErrMode, as are a FIFO, a directory and a
    // device. A path that treats a regular file as a directory ("file/below") maps to
    // aErrNotFound. Empty and over-long paths give aErrParam here, not aErrFileNameLength as
    // Delete does.
    const struct {
        std::string path;
        bool followLinks;
        aErr result;
    } cases[] = {
        {file, false, aErrNone},
        {path("link"), true, aErrNone},
        {path("link"), false, aErrMode},
        {path("fifo"), true, aErrMode},
        {directory, true, aErrMode},
        {"/dev/null", true, aErrMode},
        {path("missing"), true, aErrNotFound},
        {path("file/below"), true, aErrNotFound},
        {"", true, aErrParam},
        {std::string(aFILE_MAX_PATH + 1, 'a'), true, aErrParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // opened starts as a non-null value that is never dereferenced, so a failing call is shown
        // to write nullptr into it.
        aFile* opened = reinterpret_cast<aFile*>(1);
        EXPECT_EQ(aFile_OpenRegular(c.path.c_str(), c.followLinks, &opened), c.result);
        if (c.result != aErrNone) {
            EXPECT_EQ(opened, nullptr);
            continue;
        }
        uint8_t buffer[16];
        size_t count = 0;
        EXPECT_EQ(aFile_Read(opened, buffer, sizeof buffer, &count), aErrNone);
        EXPECT_EQ(std::string(buffer, buffer + count), "content");
        EXPECT_EQ(aFile_Write(opened, buffer, 1, &count), aErrMode) << "opened for reading only";
        EXPECT_EQ(aFile_Close(&opened), aErrNone);
    }
    // A null output pointer is refused with aErrParam.
    EXPECT_EQ(aFile_OpenRegular(file.c_str(), true, nullptr), aErrParam);
}

} // namespace
