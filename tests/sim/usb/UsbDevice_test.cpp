// Tests of a virtual USB device's usbfs ioctls issued directly, as programs other than libusb issue them: synchronous control, a blocking reap, driver queries and bad requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using Bytes = std::vector<uint8_t>;

class UsbDeviceIoctls : public testing::Test {
protected:
    void SetUp() override
    {
        ksim::ModuleConfig config;
        config.serialNumber = 0x0040F584;
        module_ = std::make_unique<ksim::VirtualModule>(config);
        bus_ = std::make_unique<ksim::UsbBus>();
        device_ = &bus_->plug(*module_);
        // The preload library takes the path to the bus's node.
        fd_ = open(device_->devnode().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << device_->devnode();
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        bus_.reset();
    }

    // The ioctl's result, or -errno.
    int Call(unsigned long request, void* arg) const
    {
        const int result = ioctl(fd_, request, arg);
        return result < 0 ? -errno : result;
    }

    std::unique_ptr<ksim::VirtualModule> module_;
    std::unique_ptr<ksim::UsbBus> bus_;
    ksim::UsbDevice* device_ = nullptr;
    int fd_ = -1;
};

TEST_F(UsbDeviceIoctls, AnswerSynchronousControlAndQueriesAsTheKernel)
{
    uint8_t text[64] = {};
    usbdevfs_ctrltransfer serial{0x80, 6, 0x0303, 0x0409, sizeof text, 1000, text};
    ASSERT_EQ(Call(USBDEVFS_CONTROL, &serial), 18);
    const Bytes expected = {18, 3, '0', 0, '0', 0, '4', 0, '0', 0, 'F', 0, '5', 0, '8', 0, '4', 0};
    EXPECT_EQ(Bytes(text, text + 18), expected);
    usbdevfs_ctrltransfer vendor{0xC0, 1, 0, 0, 0, 1000, nullptr};
    EXPECT_EQ(Call(USBDEVFS_CONTROL, &vendor), -EPIPE);

    usbdevfs_connectinfo info{};
    ASSERT_EQ(Call(USBDEVFS_CONNECTINFO, &info), 0);
    EXPECT_EQ(info.devnum, device_->deviceNumber());
    usbdevfs_getdriver driver{};
    EXPECT_EQ(Call(USBDEVFS_GETDRIVER, &driver), -ENODATA);
    unsigned interfaceNumber = 1;
    EXPECT_EQ(Call(USBDEVFS_CLAIMINTERFACE, &interfaceNumber), -ENOENT);
    EXPECT_EQ(Call(USBDEVFS_RELEASEINTERFACE, &interfaceNumber), -EINVAL);
    unsigned endpoint = 0x83;
    EXPECT_EQ(Call(USBDEVFS_CLEAR_HALT, &endpoint), -ENOENT);
    EXPECT_EQ(Call(USBDEVFS_RESET, nullptr), 0);
    usbdevfs_urb wrongEndpoint{};
    wrongEndpoint.type = USBDEVFS_URB_TYPE_BULK;
    wrongEndpoint.endpoint = 0x83;
    EXPECT_EQ(Call(USBDEVFS_SUBMITURB, &wrongEndpoint), -ENOENT);
    void* reaped = nullptr;
    EXPECT_EQ(Call(USBDEVFS_REAPURBNDELAY, &reaped), -EAGAIN);
}

TEST_F(UsbDeviceIoctls, BlockingReapWaitsForTheTransferToEnd)
{
    unsigned interfaceNumber = 0;
    ASSERT_EQ(Call(USBDEVFS_CLAIMINTERFACE, &interfaceNumber), 0);
    uint8_t buffer[64] = {};
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x81;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    ASSERT_EQ(Call(USBDEVFS_SUBMITURB, &urb), 0);

    void* reaped = nullptr;
    int result = 1;
    std::thread reaper([&] { result = Call(USBDEVFS_REAPURB, &reaped); });
    // The module's bytes end the waiting transfer. The pause lets the reap wait first; had it
    // not, the outcome is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    device_->inject({0x02, 0x00});
    reaper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reaped, &urb);
    EXPECT_EQ(urb.status, 0);
    ASSERT_EQ(urb.actual_length, 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x02, 0x00}));

    // A reap waiting when the device goes ends with ENODEV.
    std::thread waiting([&] { result = Call(USBDEVFS_REAPURB, &reaped); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bus_->unplug(*device_);
    waiting.join();
    EXPECT_EQ(result, -ENODEV);
    EXPECT_EQ(Call(USBDEVFS_CLAIMINTERFACE, &interfaceNumber), -ENODEV);
}

} // namespace
