// Tests of the USB stream and USB links through the real libusb on the virtual USB bus: opening by serial string, write chunking, read faults and their tolerance, the shared context's renewal, and a link that survives its module's re-plug.
#include "Kestrelon2/unix/unix_streamusb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kSerial = 0x1234ABCD;

// One bus for the whole program: a second bus in one process is not supported once devices of the
// first were opened.
class UsbStream : public testing::Test {
protected:
    static void SetUpTestSuite() { bus_ = new ksim::UsbBus(); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void TearDown() override
    {
        aStream_Destroy(&stream_);
        for (ksim::UsbDevice* device : plugged_) {
            bus_->unplug(*device);
        }
    }

    ksim::UsbDevice& Plug(uint32_t serial, ksim::UsbOptions options = {})
    {
        ksim::ModuleConfig config;
        config.serialNumber = serial;
        modules_.push_back(std::make_unique<ksim::VirtualModule>(config));
        plugged_.push_back(&bus_->plug(*modules_.back(), options));
        return *plugged_.back();
    }

    static ksim::UsbBus* bus_;
    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
    std::vector<ksim::UsbDevice*> plugged_;
    aStream* stream_ = nullptr;
};

ksim::UsbBus* UsbStream::bus_ = nullptr;

TEST_F(UsbStream, OpensOnlyTheFamilyMemberWhoseStringIsTheSerialNumber)
{
    ksim::UsbOptions lowerCase;
    lowerCase.serialText = "1234abcd";
    Plug(0x7777ABCD, lowerCase);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNotFound) << "1234abcd is not 1234ABCD";
    EXPECT_EQ(stream_, nullptr);

    ksim::UsbOptions notFamily;
    notFamily.productId = 0x8013;
    Plug(kSerial, notFamily);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNotFound) << "product 0x8013 is not a family member";

    EXPECT_EQ(aStream_CreateUSB(0, &stream_), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
}

TEST_F(UsbStream, RefusesAnInterfaceWithoutItsInEndpointOrHeldBySomeoneElse)
{
    ksim::UsbOptions noIn;
    noIn.inEndpoint = false;
    Plug(0x0000AAAA, noIn);
    EXPECT_EQ(aStream_CreateUSB(0x0000AAAA, &stream_), aErrConfiguration);

    ksim::UsbDevice& busy = Plug(0x0000BBBB);
    busy.failClaims(1);
    EXPECT_EQ(aStream_CreateUSB(0x0000BBBB, &stream_), aErrBusy);
    EXPECT_EQ(aStream_CreateUSB(0x0000BBBB, &stream_), aErrNone) << "the next claim goes through";
}

// A transfer moves at most one maximum-size packet, and never exactly 512 bytes.
TEST_F(UsbStream, CutsWritesIntoTransfersOfOneMaximumPacket)
{
    struct Case {
        uint16_t maxPacket;
        std::vector<size_t> transfers;
    };
    std::vector<size_t> small(15, 64);
    small.push_back(40);
    const Case cases[] = {{512, {511, 489}}, {64, small}};
    uint32_t serial = 0x00C0FFEE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxPacket);
        ksim::UsbOptions options;
        options.maxPacket = c.maxPacket;
        ksim::UsbDevice& device = Plug(++serial, options);
        ASSERT_EQ(aStream_CreateUSB(serial, &stream_), aErrNone);
        const Bytes zeros(1000, 0);
        EXPECT_EQ(aStream_Write(stream_, zeros.data(), zeros.size()), aErrNone);
        EXPECT_EQ(device.outTransfers(), c.transfers);
        aStream_Destroy(&stream_);
    }
}

// A search that wants a fresh USB context gets one only while no device is open through the shared
// one, which another thread's stream goes on using meanwhile; an open that found nothing holds
// nothing.
TEST_F(UsbStream, TheContextIsRenewedOnlyWhileNoDeviceIsOpenThroughIt)
{
    Plug(kSerial);
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &stream_), aErrNotFound);
    EXPECT_TRUE(Kestrelon_libusb_renew());

    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    EXPECT_FALSE(Kestrelon_libusb_renew());
    const Bytes bytes(10, 0x5A);
    EXPECT_EQ(aStream_Write(stream_, bytes.data(), bytes.size()), aErrNone) << "the stream's context is still there";
    aStream_Destroy(&stream_);
    EXPECT_TRUE(Kestrelon_libusb_renew());
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone) << "a renewed context finds the module again";
}

// Four I/O errors in a row read as "nothing yet"; the fifth fails the device for good: every
// call after it reports aErrIO, also past the 256 calls after which a byte-wide count of them
// would come round to hiding errors again.
TEST_F(UsbStream, HidesFourReadErrorsAndReportsTheFifth)
{
    ksim::UsbDevice& device = Plug(kSerial);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    device.injectFault(ksim::UsbDirection::In, ksim::UsbFault::IoError, 5);
    uint8_t byte = 0;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stream_->getProc(&byte, stream_->procRef), aErrNotReady);
    }
    EXPECT_EQ(stream_->getProc(&byte, stream_->procRef), aErrIO);
    // The device is failed: answers from the module no longer matter.
    const Bytes sync = {0xAD, 0x00};
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(aStream_Write(stream_, sync.data(), sync.size()), aErrIO);
        ASSERT_EQ(stream_->getProc(&byte, stream_->procRef), aErrIO);
        ASSERT_EQ(aStream_Wait(stream_, 10), aErrIO);
    }
}

// A wake from another thread ends a wait that has nothing to wait for (it reports aErrNone: look
// again, which finds nothing); a wake while nobody waits ends the next wait. The module stays
// silent, so only the wake can end these waits before their ten seconds.
TEST_F(UsbStream, AWakeEndsTheWaitInProgressOrTheNextOne)
{
    Plug(kSerial);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    aErr waited = aErrUnknown;
    std::thread reader([&] { waited = aStream_Wait(stream_, 10000); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(aStream_Wake(stream_), aErrNone);
    reader.join();
    EXPECT_EQ(waited, aErrNone);
    EXPECT_EQ(aStream_Wake(stream_), aErrNone);
    EXPECT_EQ(aStream_Wait(stream_, 10000), aErrNone);

    // Nothing was lost to the cancelled reads: the answer to a sync still comes whole.
    const Bytes sync = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(stream_, sync.data(), sync.size()), aErrNone);
    ASSERT_EQ(aStream_Wait(stream_, 2000), aErrNone);
    Bytes answer(2, 0);
    EXPECT_EQ(aStream_Read(stream_, answer.data(), answer.size()), aErrNone);
    EXPECT_EQ(answer, (Bytes{0x02, 0x00}));
}

TEST_F(UsbStream, AStallIsClearedAndTheTransferGoesOn)
{
    ksim::UsbDevice& device = Plug(kSerial);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    device.injectFault(ksim::UsbDirection::Out, ksim::UsbFault::Stall, 1);
    device.injectFault(ksim::UsbDirection::In, ksim::UsbFault::Stall, 1);
    uint8_t byte = 0;
    EXPECT_EQ(stream_->getProc(&byte, stream_->procRef), aErrNotReady) << "a stalled read is no byte yet";
    const Bytes sync = {0xAD, 0x00};
    EXPECT_EQ(aStream_Write(stream_, sync.data(), sync.size()), aErrNone) << "sent again after the halt is cleared";
    ASSERT_EQ(aStream_Wait(stream_, 2000), aErrNone);
    Bytes answer(2, 0);
    EXPECT_EQ(aStream_Read(stream_, answer.data(), answer.size()), aErrNone);
    EXPECT_EQ(answer, (Bytes{0x02, 0x00}));
}

Bytes SerialNumberAnswer(aLinkId id)
{
    const uint8_t request[3] = {0x03, 0x49, 0x20};
    aPacket* packet = aPacket_CreateWithData(0x02, sizeof(request), request);
    const aErr put = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    packet = put == aErrNone ? aLink_AwaitPacket(id, 2000) : nullptr;
    if (packet == nullptr) {
        return {};
    }
    const Bytes payload(packet->data, packet->data + packet->dataSize);
    aPacket_Destroy(&packet);
    return payload;
}

bool Reaches(aLinkId id, aLinkStatus status, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (aLink_GetStatus(id) != status) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(UsbStream, LinkIsSyncedSharedByUseCountAndResetAfterARePlug)
{
    ksim::UsbDevice& device = Plug(kSerial);
    aLinkId first = aLink_CreateUSB(kSerial);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(aLink_GetStatus(first), kLinkRunning);
    // The sync took every answer to its burst before it handed the link over: none comes later.
    aPacket* late = aLink_AwaitPacket(first, 300);
    EXPECT_EQ(late, nullptr);
    aPacket_Destroy(&late);
    aLinkId second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, first) << "the open link is shared";
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(SerialNumberAnswer(first), (Bytes{0x03, 0x09, 0x00, 0x12, 0x34, 0xAB, 0xCD})) << "one use left";

    // The module restarts: its reads fail until the link gives up on the device.
    bus_->unplug(device);
    plugged_.pop_back();
    EXPECT_TRUE(Reaches(first, kLinkIOError, 10s));
    Plug(kSerial);
    EXPECT_EQ(aLink_Reset(first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(first), kLinkRunning);
    EXPECT_EQ(SerialNumberAnswer(first), (Bytes{0x03, 0x09, 0x00, 0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_CreateUSB(kSerial + 1), 0u) << "no such module";
}

} // namespace
