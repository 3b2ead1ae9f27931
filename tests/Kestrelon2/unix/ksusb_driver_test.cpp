// Tests of the USB device record: the states before an open, the access-mode checks, and the kernel driver's device file reached in a private mount namespace.
#include "Kestrelon2/unix/ksusb_driver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/unix/unix_streamusb.h"
#include "sim/module/PtyEndpoint.h"
#include "sim/module/VirtualModule.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first argument that makes this program the part of a kernel-driver test that runs in the
// private mount namespace, where /dev/kestrelon.1234ABCD leads to the virtual module's line; the
// second names the part.
constexpr const char* kInsideFlag = "--inside-private-dev";
constexpr const char* kDriverFile = "/dev/kestrelon.1234ABCD";
constexpr uint32_t kDriverSerial = 0x1234ABCD;

TEST(KsusbDevice, RecordsRefuseTransfersUntilOpened)
{
    ksusb_device* device = ksusb_create_usb(true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->deviceState.load(), kUSBCreated);
    uint8_t byte = 0;
    const uint8_t data[2] = {0xAD, 0x00};
    EXPECT_EQ(ksusb_get_from_device(device, &byte), aErrNotReady);
    EXPECT_EQ(ksusb_write_to_device(device, data, sizeof(data)), aErrNotReady);
    EXPECT_EQ(ksusb_close_kestrelon_device(device), aErrMode) << "nothing open to close";
    device->deviceState = kUSBClosed;
    EXPECT_EQ(ksusb_get_from_device(device, &byte), aErrConnection);
    EXPECT_EQ(ksusb_write_to_device(device, data, sizeof(data)), aErrConnection);
    EXPECT_EQ(ksusb_destroy(&device), aErrNone);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(ksusb_destroy(&device), aErrParam);
}

TEST(KsusbDevice, KernelRecordWithoutItsFileRefusesEverything)
{
    ksusb_device* device = ksusb_create_usb(false);
    ASSERT_NE(device, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(ksusb_get_from_device(device, &byte), aErrMode);
    EXPECT_EQ(ksusb_write_to_device(device, &byte, 1), aErrMode);
    EXPECT_EQ(ksusb_wait_for_device(device, 10), aErrMode);
    EXPECT_EQ(ksusb_close_kestrelon_device(device), aErrNone) << "nothing to do without a file";
    // No driver file here: the open reports an I/O failure, not a missing module.
    EXPECT_EQ(ksusb_open_kestrelon_device(device, "0BADF00D"), aErrIO);
    EXPECT_FALSE(ksusb_is_kernel_driver_installed(0x0BADF00D));
    ksusb_destroy(&device);
}

TEST(KsusbDevice, SharedContextIsMadeAnewAfterExit)
{
    libusb_context* first = Kestrelon_libusb_context();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Kestrelon_libusb_init(), first);
    Kestrelon_libusb_exit();
    libusb_context* second = Kestrelon_libusb_context();
    EXPECT_NE(second, nullptr);
    Kestrelon_libusb_exit();
}

// Runs inside the private mount namespace: the link must take the driver's file, not libusb
// (this process has no USB bus at all), sync over it and reach the module. Prints what failed.
int LinkThroughDriverFile()
{
    if (!ksusb_is_kernel_driver_installed(kDriverSerial)) {
        std::fprintf(stderr, "driver file not seen\n");
        return 1;
    }
    aLinkId id = aLink_CreateUSB(kDriverSerial);
    if (id == 0 || aLink_GetStatus(id) != kLinkRunning) {
        std::fprintf(stderr, "link id %u, status %d\n", id, aLink_GetStatus(id));
        return 1;
    }
    const uint8_t request[3] = {0x03, 0x49, 0x20};
    aPacket* packet = aPacket_CreateWithData(0x02, sizeof(request), request);
    aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    packet = aLink_AwaitPacket(id, 2000);
    const Bytes want = {0x02, 0x07, 0x03, 0x09, 0x00, 0x12, 0x34, 0xAB, 0xCD};
    const bool answered = packet != nullptr && packet->address == want[0] && packet->dataSize == want[1]
                          && std::memcmp(packet->data, want.data() + 2, want.size() - 2) == 0;
    aPacket_Destroy(&packet);
    aLink_Destroy(&id);
    if (!answered) {
        std::fprintf(stderr, "no serial-number answer\n");
        return 1;
    }
    return 0;
}

// Runs inside the private mount namespace: a USB stream over the driver's file whose descriptor
// is closed behind its back, so that its own close fails. Prints what went otherwise.
int CloseFailureThroughDriverFile()
{
    aStream* stream = nullptr;
    struct stat file {};
    if (aStream_CreateUSB(kDriverSerial, &stream) != aErrNone || stat(kDriverFile, &file) != 0) {
        std::fprintf(stderr, "no stream over the driver file\n");
        return 1;
    }
    bool closed = false;
    DIR* descriptors = opendir("/proc/self/fd");
    for (dirent* entry = readdir(descriptors); entry != nullptr && !closed; entry = readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        struct stat held {};
        if (fd > 2 && fd != dirfd(descriptors) && fstat(fd, &held) == 0 && S_ISCHR(held.st_mode)
            && held.st_rdev == file.st_rdev) {
            closed = close(fd) == 0;
        }
    }
    closedir(descriptors);
    const aErr deleted = aStream_Destroy(&stream);
    if (!closed || deleted != aErrCancel || stream != nullptr) {
        std::fprintf(stderr, "descriptor closed %d, delete %d, stream %p\n", closed ? 1 : 0, deleted,
                     static_cast<void*>(stream));
        return 1;
    }
    return 0;
}

// Runs this program's part `part` in a private mount namespace where the driver's file leads to
// the module's line. The driver's file must never be made in the real /dev: the namespace gets a
// tmpfs over /dev holding only a link to the line (the old /dev stays reachable beneath a
// temporary directory, bound there only inside the namespace). Skips where there is no such
// namespace.
void RunWithDriverFile(const ksim::PtyEndpoint& line, const char* part, ChildResult& inside)
{
    const std::string script = "set -e\n"
                               "old=$3\n"
                               "mount --rbind /dev \"$old\"\n"
                               "mount -t tmpfs -o mode=755 tmpfs /dev\n"
                               "ln -s \"$old${2#/dev}\" " + std::string(kDriverFile) + "\n"
                               "exec \"$1\" " + std::string(kInsideFlag) + " \"$4\"\n";
    const ChildResult probe = RunChild({"/usr/bin/unshare", "-m", "--propagation", "private", "true"});
    if (probe.status != 0) {
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    std::string old = (std::filesystem::temp_directory_path() / "kestrelon-dev-XXXXXX").string();
    ASSERT_NE(mkdtemp(old.data()), nullptr);
    inside = RunChild({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                       std::filesystem::read_symlink("/proc/self/exe").string(), line.path(), old, part});
    std::filesystem::remove(old);
}

TEST(KsusbKernelDriver, LinkUsesTheDriverFileWhenItExists)
{
    ksim::ModuleConfig config;
    config.serialNumber = kDriverSerial;
    ksim::VirtualModule module(config);
    ksim::PtyEndpoint line(module);
    ChildResult inside;
    RunWithDriverFile(line, "link", inside);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(inside.status, 0) << inside.err << inside.out;

    const std::vector<Bytes> got = module.received();
    EXPECT_NE(std::find(got.begin(), got.end(), Bytes{0xAD, 0x00}), got.end()) << "the USB link syncs";
    EXPECT_NE(std::find(got.begin(), got.end(), Bytes{0x02, 0x03, 0x03, 0x49, 0x20}), got.end());
}

// A stream delete whose close fails reports the close's error and keeps its records: they are
// never freed, by design, so the part runs without a leak check.
TEST(KsusbKernelDriver, AStreamDeleteWhoseCloseFailsReportsIt)
{
    ksim::ModuleConfig config;
    config.serialNumber = kDriverSerial;
    ksim::VirtualModule module(config);
    ksim::PtyEndpoint line(module);
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string earlier = options != nullptr && *options != 0 ? std::string(options) + ":" : "";
    ScopedEnvironment noLeakCheck({{"ASAN_OPTIONS", earlier + "detect_leaks=0"}});
    ChildResult inside;
    RunWithDriverFile(line, "close", inside);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(inside.status, 0) << inside.err << inside.out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kInsideFlag) == 0) {
        return std::strcmp(argv[2], "close") == 0 ? CloseFailureThroughDriverFile() : LinkThroughDriverFile();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
