// Tests of the serial stream over a pseudo-terminal pair: raw bytes both ways, line settings, restoring the line, open errors with the system's reasons, and waiting.
#include "Kestrelon2/unix/unix_streamserial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/NoAccessOverride.h"
#include "tests/support/PtyPeer.h"
#include "tests/support/StreamBytes.h"

namespace {
// Holds the settings from the last tcsetattr call made anywhere in the process, including the
// test's own calls.
termios gLastRequested{};
}

// Pseudo-terminals keep eight data bits without parity whatever they are asked for, so the
// character format is checked where the line is asked for it; the call goes on to the OS as usual.
extern "C" int tcsetattr(int fd, int action, const termios* settings) noexcept
{
    using Real = int (*)(int, int, const termios*);
    // RTLD_NEXT finds the next tcsetattr in lookup order, the C library's one. The static makes
    // this lookup happen only once, on the first call.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    gLastRequested = *settings;
    return real(fd, action, settings);
}

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed on the steady clock since start.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// CPU time used by the calling thread alone. A waiting call that sleeps adds almost none, while
// one that spins adds roughly its whole wait.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Counts the entries in /proc/self/fd. The iterator's own directory descriptor is included in
// every count, so two counts taken this way can be compared directly.
size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The far end of the line: the master side of a pseudo-terminal, left as the system makes it
// (the stream sets the line up itself), plus a slave descriptor of the test's own through which
// the line's settings are looked at.
class ASerialStream : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (stream != nullptr) {
            aStream_Destroy(&stream);
        }
    }

    termios lineSettings() const
    {
        termios settings{};
        EXPECT_EQ(tcgetattr(line.slave(), &settings), 0);
        return settings;
    }

    std::vector<uint8_t> readStream(size_t count) { return ReadStream(stream, count); }

    std::vector<uint8_t> readMaster(size_t count) { return line.receive(count, std::chrono::seconds(2)); }

    void writeMaster(const std::vector<uint8_t>& bytes) { line.send(bytes); }

    PtyPeer line{{.raw = false, .holdSlave = true}};
    // Members are initialized in declaration order, so line already exists when its path is read
    // here.
    const std::string slavePath = line.path();
    aStream* stream = nullptr;
};

// Selector 6 with zero parity, data and stop selectors. Before anything arrives, get returns
// aErrNotReady at once. Every control byte then travels master to stream and stream to master
// unchanged, and a lone byte written by itself is not expanded.
TEST_F(ASerialStream, CarriesEveryByteValueBothWaysUnchanged)
{
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    ASSERT_NE(stream, nullptr);

    // Bytes a cooked line would translate, swallow or turn into signals.
    const std::vector<uint8_t> control = {0x00, 0x0D, 0x0A, 0x03, 0x04, 0x11, 0x13, 0x1A, 0x7F, 0xFF};
    uint8_t none = 0;
    EXPECT_EQ(stream->getProc(&none, stream->procRef), aErrNotReady);

    writeMaster(control);
    EXPECT_EQ(readStream(control.size()), control);

    ASSERT_EQ(aStream_Write(stream, control.data(), control.size()), aErrNone);
    const uint8_t single = 0x0A;
    ASSERT_EQ(aStream_Write(stream, &single, 1), aErrNone);
    std::vector<uint8_t> expected = control;
    expected.push_back(single);
    EXPECT_EQ(readMaster(expected.size()), expected);
}

// Each row gives the expected termios for its selectors. For example, code 6 gives B115200, code 9
// gives B0 and code 0 gives B2400. A nonzero parity selector sets PARENB without PARODD, and adds
// IGNPAR to the input flags. Data selector 1 gives CS7, and stop selector 1 gives CSTOPB.
// Character size and parity are read from gLastRequested, while the rest is read back from the
// line. VMIN and VTIME are both 0, so reads never block.
TEST_F(ASerialStream, ConfiguresARawLineFromTheSelectors)
{
    const struct {
        uint32_t speedCode;
        uint8_t parity;
        uint8_t dataBits;
        uint8_t stopBits;
        speed_t speed;
        tcflag_t size;
    } cases[] = {
        {6, 0, 0, 0, B115200, CS8}, {9, 0, 0, 0, B0, CS8},      {0, 0, 0, 0, B2400, CS8},
        {7, 0, 0, 0, B230400, CS8}, {2, 1, 0, 0, B9600, CS8},   {3, 0, 1, 0, B19200, CS7},
        {4, 0, 0, 1, B38400, CS8},  {5, 1, 1, 1, B57600, CS7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.speedCode << " parity " << int(c.parity)
                                        << " dataBits " << int(c.dataBits) << " stopBits "
                                        << int(c.stopBits));
        ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), c.speedCode, c.parity, c.dataBits,
                                       c.stopBits, &stream),
                  aErrNone);
        // This local line hides the fixture's member line for the rest of the loop body.
        const termios line = lineSettings();
        EXPECT_EQ(cfgetispeed(&line), c.speed);
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.stopBits != 0);
        EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(gLastRequested.c_cflag & CSIZE, c.size);
        EXPECT_EQ((gLastRequested.c_cflag & PARENB) != 0, c.parity != 0);
        EXPECT_EQ(gLastRequested.c_cflag & PARODD, 0u);
        EXPECT_EQ(line.c_iflag, tcflag_t(IGNBRK | (c.parity != 0 ? IGNPAR : 0)));
        EXPECT_EQ(line.c_oflag, 0u);
        EXPECT_EQ(line.c_lflag, 0u);
        EXPECT_EQ(line.c_cc[VMIN], 0);
        EXPECT_EQ(line.c_cc[VTIME], 0);
        // The stream is destroyed on each pass so the next create starts from a closed line.
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

// Puts distinctive cooked settings on the line, reads them back as the baseline, and checks that
// creating the stream changes them. Destroying the stream must then restore every flag, both
// speeds, VMIN and VTIME.
TEST_F(ASerialStream, DeleteRestoresTheSettingsFoundAtOpen)
{
    termios found = lineSettings();
    found.c_iflag = ICRNL | IXON;
    found.c_oflag = OPOST | ONLCR;
    found.c_lflag = ICANON | ECHO | ISIG;
    found.c_cflag = CREAD | CS8 | HUPCL;
    cfsetispeed(&found, B4800);
    cfsetospeed(&found, B4800);
    found.c_cc[VMIN] = 1;
    found.c_cc[VTIME] = 5;
    ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &found), 0);
    const termios before = lineSettings();

    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 7, 1, 1, 1, &stream), aErrNone);
    ASSERT_NE(lineSettings().c_lflag, before.c_lflag);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);

    const termios after = lineSettings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// Invalid arguments are refused with aErrResource and an empty reason: a null path, data selector
// 2, stop selector 2, and a 5000-character path. A missing path gives aErrNotFound with the
// system's message. A plain file gives aErrIO with the library's own text. The descriptor count
// taken before the loop and again after it must match, so no failed open leaves a descriptor open.
TEST_F(ASerialStream, RefusesBadArgumentsAndLinesThatCannotBeOpenedWithoutLeaking)
{
    char directory[] = "/tmp/unix_streamserial_test.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string plainFile = std::string(directory) + "/not-a-terminal";
    std::ofstream(plainFile) << "x";
    const std::string missing = std::string(directory) + "/missing";
    const std::string tooLong(5000, 'a');

    // The reason is the system's, for the line that could not be had; none for a bad argument.
    const struct {
        const char* path;
        uint8_t dataBits;
        uint8_t stopBits;
        aErr expected;
        const char* reason;
    } cases[] = {
        {nullptr, 0, 0, aErrResource, ""},
        {slavePath.c_str(), 2, 0, aErrResource, ""},
        {slavePath.c_str(), 0, 2, aErrResource, ""},
        {tooLong.c_str(), 0, 0, aErrResource, ""},
        {missing.c_str(), 0, 0, aErrNotFound, "No such file or directory"},
        {plainFile.c_str(), 0, 0, aErrIO, "not a serial port"},
    };
    const size_t descriptors = openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "null path" : std::string(c.path).substr(0, 80));
        // out starts as its own address, a non-null value never dereferenced, to show that a
        // failing create resets it to nullptr.
        aStream* out = reinterpret_cast<aStream*>(&out);
        char reason[64] = "left over";
        EXPECT_EQ(aStream_CreateSerialWithReason(c.path, 6, 0, c.dataBits, c.stopBits, &out, reason, sizeof reason),
                  c.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(reason, c.reason);
    }
    char cut[8];
    // An 8-byte reason buffer holds 7 characters plus the NUL, so the message is cut to "No such".
    EXPECT_EQ(aStream_CreateSerialWithReason(missing.c_str(), 6, 0, 0, 0, &stream, cut, sizeof cut), aErrNotFound);
    EXPECT_STREQ(cut, "No such");
    // A null output pointer is refused with aErrResource.
    EXPECT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, nullptr), aErrResource);
    EXPECT_EQ(openDescriptors(), descriptors);
    std::filesystem::remove_all(directory);
}

TEST_F(ASerialStream, ReportsAnUnreadableDeviceAsAPermissionError)
{
    // ASSERT_TRUE on held must pass before the permission check can mean anything. The denied open
    // must report aErrPermission with the system's message. After access is restored, a successful
    // create clears the reason to "".
    ASSERT_EQ(chmod(slavePath.c_str(), 0), 0);
    const NoAccessOverride unprivileged;
    ASSERT_TRUE(unprivileged.held);
    char reason[64] = "";
    EXPECT_EQ(aStream_CreateSerialWithReason(slavePath.c_str(), 6, 0, 0, 0, &stream, reason, sizeof reason),
              aErrPermission);
    EXPECT_EQ(stream, nullptr);
    EXPECT_STREQ(reason, "Permission denied");

    // A line that opens leaves no reason behind.
    ASSERT_EQ(chmod(slavePath.c_str(), 0600), 0);
    std::strcpy(reason, "left over");
    ASSERT_EQ(aStream_CreateSerialWithReason(slavePath.c_str(), 6, 0, 0, 0, &stream, reason, sizeof reason), aErrNone);
    EXPECT_STREQ(reason, "");
}

// On an idle line, a 300 ms wait returns aErrNotReady after at least about 295 ms. It must use
// under 30 ms of this thread's CPU, which shows it sleeps rather than polls in a loop.
TEST_F(ASerialStream, WaitSleepsWhileTheLineIsIdle)
{
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    const double cpuBefore = threadCpuMs();
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Wait(stream, 300), aErrNotReady);
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 295);
    EXPECT_LT(elapsed, 1500);
    EXPECT_LT(threadCpuMs() - cpuBefore, 30.0);
}

TEST_F(ASerialStream, WaitReturnsWhenAByteArrivesAndWhileOneWaits)
{
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    // The byte is sent after 100 ms from another thread, so Wait must wake on its arrival well
    // before the 5 s limit.
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeMaster({0x5A});
    });
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Wait(stream, 5000), aErrNone);
    EXPECT_LT(msSince(start), 2000);
    sender.join();

    const auto again = Clock::now();
    // The byte has not been taken yet, so a second wait returns at once, and get then hands it
    // out.
    EXPECT_EQ(stream->waitProc(5000, stream->procRef), aErrNone);
    EXPECT_LT(msSince(again), 100);
    uint8_t byte = 0;
    EXPECT_EQ(stream->getProc(&byte, stream->procRef), aErrNone);
    EXPECT_EQ(byte, 0x5A);
}

// A get reads every byte that has arrived at once: those it has not handed out yet must count as
// waiting, or a reader would sleep with bytes in hand.
TEST_F(ASerialStream, WaitReturnsAtOnceWhileReadBytesAreHeld)
{
    // All three bytes arrive together. The first get returns 0x31 and keeps the other two. Each
    // later wait must return within 500 ms because bytes are held, and once they are drained, get
    // reports aErrNotReady.
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    writeMaster({0x31, 0x32, 0x33});
    ASSERT_EQ(aStream_Wait(stream, 2000), aErrNone);
    uint8_t byte = 0;
    ASSERT_EQ(stream->getProc(&byte, stream->procRef), aErrNone);
    EXPECT_EQ(byte, 0x31);
    for (uint8_t expected : {0x32, 0x33}) {
        const auto start = Clock::now();
        EXPECT_EQ(stream->waitProc(1000, stream->procRef), aErrNone);
        EXPECT_LT(msSince(start), 500);
        ASSERT_EQ(stream->getProc(&byte, stream->procRef), aErrNone);
        EXPECT_EQ(byte, expected);
    }
    EXPECT_EQ(stream->getProc(&byte, stream->procRef), aErrNotReady);
}

TEST_F(ASerialStream, WaitReturnsOnHangUpSoThatGetReportsIt)
{
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    // After hangUp, the wait must end well before its 5 s limit with aErrNone, so that the
    // following get can report the lost line as aErrIO.
    line.hangUp();
    const auto start = Clock::now();
    EXPECT_EQ(stream->waitProc(5000, stream->procRef), aErrNone);
    EXPECT_LT(msSince(start), 1000);
    uint8_t byte = 0;
    EXPECT_EQ(stream->getProc(&byte, stream->procRef), aErrIO);
}

} // namespace
