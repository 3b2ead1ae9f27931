// Tests of store slots and factory data against the virtual module over TCP: chunked writes with checksums, reads into short buffers, faults on the way, and factory transfers in 26-byte pieces.
#include "Kestrelon2/api/Link.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;
using Fault = ksim::ModuleContents::Fault;
using FaultKind = ksim::ModuleContents::FaultKind;

// Returns count bytes rising by one from first; as uint8_t they wrap past 0xFF.
ksim::Bytes _bytes(size_t count, uint8_t first)
{
    ksim::Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Slot 2 of store 1 (capacity 200, empty), slot 3 of store 1 holding 100 bytes, and 26 bytes of
// factory data at index 5.
class StoreOverTcp : public ::testing::Test {
protected:
    static ksim::ModuleConfig config()
    {
        ksim::ModuleConfig config;
        config.contents.slots.push_back(ksim::ModuleContents::Slot{1, 2, 200, {}});
        // Slot 3 holds 1, 2, ..., 100; slot 2 starts empty. Both slots have capacity 200.
        config.contents.slots.push_back(ksim::ModuleContents::Slot{1, 3, 200, _bytes(100, 1)});
        config.contents.factory.push_back(ksim::ModuleContents::Factory{5, _bytes(26, 0x40)});
        return config;
    }

    void SetUp() override
    {
        ASSERT_EQ(module_.connectFromSpec(device_.spec()), aErrNone);
        link_ = module_.getLink();
    }

    // Counts the packets sent that start 0x04 0x08, which the tests take as closing a slot.
    size_t closes() const { return device_.payloadsStartingWith({0x04, 0x08}).size(); }

    SimulatedModule device_{config()};
    Module module_{2};
    Link* link_ = nullptr;
};

TEST_F(StoreOverTcp, WritesASlotInChunksOf25)
{
    const ksim::Bytes data = _bytes(60, 10);
    // 60 bytes go in chunks of 25: 25 + 25 + 10.
    EXPECT_EQ(link_->loadStoreSlot(2, 1, 2, data.data(), 60), aErrNone);
    EXPECT_EQ(device_.module.slotContents(1, 2), data);
    const std::vector<ksim::Bytes> writes = device_.payloadsStartingWith({0x04, 0x07});
    ASSERT_EQ(writes.size(), 3u);
    // Each write is three header bytes plus its data: 28, 28 and 3 + 10 = 13.
    EXPECT_EQ(writes[0].size(), 28u);
    EXPECT_EQ(writes[1].size(), 28u);
    EXPECT_EQ(writes[2].size(), 13u);
    // The last write carries bytes 50 to 59 of the data.
    EXPECT_EQ(ksim::Bytes(writes[2].begin() + 3, writes[2].end()), ksim::Bytes(data.begin() + 50, data.end()));
    EXPECT_EQ(closes(), 1u);
    uint32_t size = 0;
    EXPECT_EQ(link_->storeSlotSize(2, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    uint32_t capacity = 0;
    EXPECT_EQ(link_->storeSlotCapacity(2, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 200u);

    // No data still opens and closes the slot.
    EXPECT_EQ(link_->loadStoreSlot(2, 1, 2, nullptr, 0), aErrNone);
    // There is one 0x04 0x04 packet per load, so two after the empty load.
    EXPECT_EQ(device_.payloadsStartingWith({0x04, 0x04}).size(), 2u);
    EXPECT_EQ(closes(), 2u);
}

TEST_F(StoreOverTcp, FailedTransfersStillCloseTheSlot)
{
    const ksim::Bytes data = _bytes(30, 1);
    // A checksum fault turns the load into aErrIO, and the slot is still closed once.
    device_.module.setFault(Fault{4, 0, 7, FaultKind::BadChecksum, aErrNone});
    EXPECT_EQ(link_->loadStoreSlot(2, 1, 2, data.data(), 30), aErrIO);
    EXPECT_EQ(closes(), 1u);

    device_.module.clearFaults();
    // A device that stops answering mid-read gives aErrTimeout with count untouched, and the close
    // still goes out.
    device_.module.setFault(Fault{4, 0, 6, FaultKind::Silent, aErrNone});
    uint8_t buffer[200];
    uint32_t count = 1234;
    EXPECT_EQ(link_->unloadStoreSlot(2, 1, 3, buffer, sizeof(buffer), &count), aErrTimeout);
    EXPECT_EQ(count, 1234u);
    EXPECT_EQ(closes(), 2u);

    device_.module.clearFaults();
    // This fault gives aErrMedia and sends no close: closes() stays at 2.
    device_.module.setFault(Fault{4, 0, 4, FaultKind::Error, aErrPermission});
    EXPECT_EQ(link_->loadStoreSlot(2, 1, 2, data.data(), 30), aErrMedia);
    EXPECT_EQ(closes(), 2u);

    device_.module.clearFaults();
    // Store 9, slot 9 does not exist, giving aErrMedia.
    EXPECT_EQ(link_->loadStoreSlot(2, 9, 9, data.data(), 30), aErrMedia);
    device_.module.setFault(Fault{4, 0, 1, FaultKind::Silent, aErrNone});
    uint32_t capacity = 77;
    EXPECT_EQ(link_->storeSlotCapacity(2, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 77u);
}

TEST_F(StoreOverTcp, ReadsASlotIntoAShortBuffer)
{
    uint8_t buffer[40] = {};
    uint32_t count = 0;
    // Only 40 of the 100 bytes fit. The call gives aErrOverrun with count 40 and those bytes
    // copied, and the slot is still closed.
    EXPECT_EQ(link_->unloadStoreSlot(2, 1, 3, buffer, sizeof(buffer), &count), aErrOverrun);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(ksim::Bytes(buffer, buffer + 40), _bytes(40, 1));
    EXPECT_EQ(closes(), 1u);

    uint8_t whole[128] = {};
    EXPECT_EQ(link_->unloadStoreSlot(2, 1, 3, whole, sizeof(whole), &count), aErrNone);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(ksim::Bytes(whole, whole + 100), _bytes(100, 1));
    // A null buffer gives aErrParam.
    EXPECT_EQ(link_->unloadStoreSlot(2, 1, 3, nullptr, 10, &count), aErrParam);
}

TEST_F(StoreOverTcp, WritesFactoryDataIn26And4)
{
    const ksim::Bytes data = _bytes(30, 0x80);
    // 30 bytes go out as 26 + 4, followed by a request with no data that ends with the total, 30.
    EXPECT_EQ(link_->setFactoryData(2, 6, data.data(), 30), aErrNone);
    const std::vector<ksim::Bytes> requests = device_.payloadsStartingWith({0x5E});
    ASSERT_EQ(requests.size(), 3u);
    ksim::Bytes first = {0x5E, 0x56};
    first.insert(first.end(), data.begin(), data.begin() + 26);
    ksim::Bytes second = {0x5E, 0x16};
    second.insert(second.end(), data.begin() + 26, data.end());
    EXPECT_EQ(requests[0], first);
    EXPECT_EQ(requests[1], second);
    EXPECT_EQ(requests[2], (ksim::Bytes{0x5E, 0x20, 0x00, 30}));
    EXPECT_EQ(device_.module.factoryData(6), data);

    uint8_t buffer[64];
    uint32_t count = 0;
    EXPECT_EQ(link_->getFactoryData(2, 6, buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(ksim::Bytes(buffer, buffer + 30), data);
}

TEST_F(StoreOverTcp, ReadsFactoryDataLeavingOneByteFree)
{
    uint8_t buffer[27] = {};
    uint32_t count = 99;
    // A buffer exactly the size of the 26 bytes is refused with aErrOverrun and count untouched;
    // one byte more is enough.
    EXPECT_EQ(link_->getFactoryData(2, 5, buffer, 26, &count), aErrOverrun);
    EXPECT_EQ(count, 99u);
    device_.module.clearReceived();
    EXPECT_EQ(link_->getFactoryData(2, 5, buffer, 27, &count), aErrNone);
    EXPECT_EQ(count, 26u);
    EXPECT_EQ(ksim::Bytes(buffer, buffer + 26), _bytes(26, 0x40));
    // A full answer asks for more; the short one after it ends the data.
    const std::vector<ksim::Bytes> requests = device_.payloadsStartingWith({0x5E});
    ASSERT_EQ(requests.size(), 3u);
    // 26 bytes fill the first answer, so a second request is made. It comes back short, and a
    // closing request with the total 26 follows.
    EXPECT_EQ(requests[0], (ksim::Bytes{0x5E, 0x45}));
    EXPECT_EQ(requests[1], (ksim::Bytes{0x5E, 0x05}));
    EXPECT_EQ(requests[2], (ksim::Bytes{0x5E, 0x20, 0x00, 26}));

    // An error fault on factory index 5 gives aErrInvalidEntity for both get and set; a silent
    // fault gives aErrTimeout.
    device_.module.setFault(Fault{0x5E, 5, 0, FaultKind::Error, aErrInvalidEntity});
    EXPECT_EQ(link_->getFactoryData(2, 5, buffer, 27, &count), aErrInvalidEntity);
    EXPECT_EQ(link_->setFactoryData(2, 5, buffer, 4), aErrInvalidEntity);
    device_.module.setFault(Fault{0x5E, 5, 0, FaultKind::Silent, aErrNone});
    EXPECT_EQ(link_->getFactoryData(2, 5, buffer, 27, &count), aErrTimeout);
}

TEST_F(StoreOverTcp, RefusesWithoutAConnection)
{
    // After disconnect, every call gives aErrConnection.
    module_.disconnect();
    uint32_t size = 0;
    uint8_t buffer[4];
    EXPECT_EQ(link_->storeSlotSize(2, 1, 3, &size), aErrConnection);
    EXPECT_EQ(link_->loadStoreSlot(2, 1, 3, buffer, 4), aErrConnection);
    EXPECT_EQ(link_->setFactoryData(2, 5, buffer, 4), aErrConnection);
}

} // namespace
