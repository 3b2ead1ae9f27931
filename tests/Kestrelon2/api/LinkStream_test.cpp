// Tests of stream subscriptions: keys and sample decoding, and end to end against the virtual module: wildcard delivery, fresh and stale values, byte-array stream packets, refusals, status listings, the callback worker's drop rule, callbacks that end their own subscription, Link or Module, and Links sharing one link.
#include "Kestrelon2/api/Link.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Kestrelon2/api/Entity.h"
#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "tests/Kestrelon2/api/SimulatedModule.h"

namespace {

using Tessmark::Kestrelon::EntityClass;
using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;

// A sample payload of the type: header with the stream flag, type, subindex for types 5 to 7,
// timestamp, value of the type's width, sequence byte.
ksim::Bytes _sample(uint8_t type, uint8_t subindex, uint64_t timestamp, uint32_t value)
{
    // 0x41 is the header byte with the stream flag; the tests put 0x01 there to make a packet no
    // sample.
    ksim::Bytes payload = {0x0C, 0x03, 0x41, type};
    // Only types 5, 6 and 7 carry a subindex byte.
    if (type >= 5) {
        payload.push_back(subindex);
    }
    // The timestamp is eight bytes, high byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
        payload.push_back(static_cast<uint8_t>(timestamp >> shift));
    }
    // Types 1 and 5 carry one value byte, 2 and 6 two, and the rest four, high byte first. For
    // example, type 2 with value 0xABCD gives 0C 03 41 02, then eight timestamp bytes, then AB CD,
    // then 00.
    const int width = (type == 1 || type == 5) ? 1 : (type == 2 || type == 6) ? 2 : 4;
    for (int i = width - 1; i >= 0; i--) {
        payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    // Sequence byte 0x00 means a sample fits in one packet.
    payload.push_back(0x00);
    return payload;
}

aPacket* _packet(const ksim::Bytes& payload, uint8_t address = 4)
{
    // The caller owns the packet and frees it with aPacket_Destroy. The default address 4 is the
    // module the stream tests use.
    return aPacket_CreateWithData(address, static_cast<uint8_t>(payload.size()), payload.data());
}

TEST(StreamKey, ElementsAndMasks)
{
    const uint64_t key = Link::createStreamKey(4, 0x0C, 3, 1, 0xFF);
    // The key's bytes do not follow argument order: from the low end they are 1, 3, 0x0C, 4, then
    // 0xFF.
    EXPECT_EQ(key, 0xFF040C0301u);
    // getStreamKeyElement numbers elements in argument order, and element 5 is past the five and
    // reads 0.
    const uint8_t elements[] = {4, 0x0C, 3, 1, 0xFF, 0};
    for (uint8_t e = 0; e < 6; e++) {
        SCOPED_TRACE(e);
        EXPECT_EQ(Link::getStreamKeyElement(key, e), elements[e]);
    }
    uint32_t high = 0;
    uint32_t low = 0;
    // 5 in the high 32 bits and 7 in the low split back into 5 and 7.
    Link::getTimestampParts(uint64_t{5} << 32 | 7, &high, &low);
    EXPECT_EQ(high, 5u);
    EXPECT_EQ(low, 7u);
    // Null outputs are accepted.
    Link::getTimestampParts(1, nullptr, nullptr);
}

TEST(StreamSample, DecodesEveryType)
{
    const struct {
        uint8_t type;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {{1, 0xAB, 0}, {2, 0xABCD, 0}, {3, 0xABCDEF01, 0}, {5, 0x12, 9}, {6, 0x1234, 9}, {7, 0x12345678, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        aPacket* packet = _packet(_sample(c.type, c.subindex, 0x0102030405060708, c.value));
        Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
        EXPECT_TRUE(Link::getStreamPacketType(packet, &type));
        EXPECT_EQ(type, c.type);
        EXPECT_TRUE(Link::isStreamSample(packet));
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // Types 1 to 3 have no subindex, so the 0xEE is overwritten with 0.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), aErrNone);
        EXPECT_EQ(timestamp, 0x0102030405060708u);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        aPacket_Destroy(&packet);
    }
}

TEST(StreamSample, RefusesWhatIsNoSample)
{
    // One byte too many for type 3, inserted before the sequence byte: it still reads as type U32
    // but is no sample.
    ksim::Bytes longType3 = _sample(3, 0, 1, 2);
    longType3.insert(longType3.end() - 1, 0x00);
    ksim::Bytes bytesRun = _sample(1, 0, 1, 2);
    // Sequence byte 0x81 makes the packet part of a byte array. It is typed BYTES and refused as a
    // sample with aErrSize.
    bytesRun.back() = 0x81;
    ksim::Bytes unknownType = _sample(1, 0, 1, 2);
    // Type 8 is unknown.
    unknownType[3] = 8;
    ksim::Bytes noStreamFlag = _sample(1, 0, 1, 2);
    // 0x01 replaces 0x41 in the header byte.
    noStreamFlag[2] = 0x01;
    const struct {
        const char* what;
        ksim::Bytes payload;
        aErr result;
        Link::STREAM_PACKET type;
    } cases[] = {
        {"type 3 of 16 bytes", longType3, aErrPacket, Link::STREAM_PACKET_U32},
        {"byte array", bytesRun, aErrSize, Link::STREAM_PACKET_BYTES},
        {"unknown type", unknownType, aErrPacket, Link::STREAM_PACKET_NONE},
        {"no stream flag", noStreamFlag, aErrPacket, Link::STREAM_PACKET_NONE},
        {"too short", {0x0C, 0x03, 0x41, 0x01}, aErrPacket, Link::STREAM_PACKET_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket* packet = _packet(c.payload);
        // Starting at U8 shows that a failed type lookup writes NONE.
        Link::STREAM_PACKET type = Link::STREAM_PACKET_U8;
        EXPECT_EQ(Link::getStreamPacketType(packet, &type), c.type != Link::STREAM_PACKET_NONE);
        EXPECT_EQ(type, c.type);
        EXPECT_FALSE(Link::isStreamSample(packet));
        uint32_t value = 77;
        EXPECT_EQ(Link::getStreamSample(packet, nullptr, &value, nullptr), c.result);
        // A refused sample leaves the caller's value alone.
        EXPECT_EQ(value, 77u);
        aPacket_Destroy(&packet);
    }
    EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

size_t _threadCount()
{
    size_t count = 0;
    // /proc/self/task exists on Linux and lists one entry per thread plus . and .. entries. The
    // tests therefore compare counts before and after, and never read them as a number of threads.
    DIR* tasks = opendir("/proc/self/task");
    while (tasks != nullptr && readdir(tasks) != nullptr) {
        count++;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

// Callback calls as the worker makes them.
struct Calls {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::thread::id> threads;
    void* reference = nullptr;

    Link::streamCallback callback()
    {
        // The callback copies the payload and records the calling thread and reference under lock,
        // then wakes await. It reads packet->data, so packet must not be null.
        return [this](const aPacket* packet, void* ref) -> uint8_t {
            std::lock_guard<std::mutex> guard(lock);
            payloads.emplace_back(packet->data, packet->data + packet->dataSize);
            threads.push_back(std::this_thread::get_id());
            reference = ref;
            changed.notify_all();
            return 0;
        };
    }

    bool await(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits at most 3 seconds for count calls in all, and returns false if they have not come.
        return changed.wait_for(guard, std::chrono::seconds(3), [&] { return payloads.size() >= count; });
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return payloads.size();
    }
};

// Builds an 8-bit entity 0x0C index 1 at the given option, readable and writable, holding value.
ksim::ModuleContents::Entity _entity(uint8_t option, uint8_t value)
{
    ksim::ModuleContents::Entity entity;
    entity.command = 0x0C;
    entity.index = 1;
    entity.option = option;
    entity.width = ksim::ModuleContents::Width::U8;
    entity.get = true;
    entity.set = true;
    entity.value = {value};
    entity.capacity = 1;
    return entity;
}

// A module at the address with entity 0x0C index 1 (options 3 and 4, 8 bits) that tests change.
ksim::ModuleConfig _streamingConfig(uint8_t address)
{
    ksim::ModuleConfig config;
    config.moduleAddress = address;
    config.contents.entities.push_back(_entity(3, 0x11));
    config.contents.entities.push_back(_entity(4, 0x22));
    return config;
}

// Module 4 with the streaming entity.
class StreamOverTcp : public ::testing::Test {
protected:
    static ksim::ModuleConfig config() { return _streamingConfig(4); }

    void SetUp() override
    {
        ASSERT_EQ(module_.connectFromSpec(device_.spec()), aErrNone);
        // The virtual module reports address 4, matching Module{4} and the default address of
        // _packet.
        ASSERT_EQ(module_.getModuleAddress(), 4);
        link_ = module_.getLink();
    }

    SimulatedModule device_{config()};
    Module module_{4};
    Link* link_ = nullptr;
};

TEST_F(StreamOverTcp, WildcardSubscriptionDeliversAndKeepsTheValue)
{
    Calls calls;
    int reference = 0;
    const size_t threadsBefore = _threadCount();
    uint8_t streaming = 9;
    // Before any subscription, the link reports no streaming.
    EXPECT_EQ(link_->isLinkStreaming(4, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);

    ASSERT_EQ(link_->registerStreamCallback(4, 0x0C, 0xFF, 1, true, calls.callback(), &reference), aErrNone);
    // The wildcard 0xFF goes to the device as it is in a 0x5D 0x81 request, and the first
    // subscription starts one worker thread.
    EXPECT_TRUE(device_.received({0x5D, 0x81, 0x20, 0x04, 0x0C, 0xFF, 0x01}));
    EXPECT_EQ(_threadCount(), threadsBefore + 1);
    EXPECT_EQ(link_->isLinkStreaming(4, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);

    // Changing the device's value makes it send a sample.
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 42), aErrNone);
    ASSERT_TRUE(calls.await(1));
    EXPECT_EQ(calls.payloads[0][0], 0x0C);
    EXPECT_EQ(calls.payloads[0][1], 0x03);
    // Byte 3 is the type: 1 for this 8-bit value.
    EXPECT_EQ(calls.payloads[0][3], 1);
    EXPECT_EQ(calls.reference, &reference);
    // Callbacks run on the worker thread, not the test's thread.
    EXPECT_NE(calls.threads[0], std::this_thread::get_id());

    uint32_t value = 0;
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 42u);
    // A value reads fresh once. Read again without a new sample, it gives aErrStreamStale with the
    // same value.
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 42u);
    // The wildcard covers option 4, but no sample of it came, so there is no value to return.
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 4, 1, 0, &value), aErrNotFound);

    // A get of a streamed value answers from the sample without asking the device.
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 43), aErrNone);
    ASSERT_TRUE(calls.await(2));
    EntityClass entity;
    entity.init(&module_, 0x0C, 1);
    device_.module.clearReceived();
    uint8_t byte = 0;
    EXPECT_EQ(entity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 43);
    // The get is served from the stored sample: fresh once, stale after. No 0x0C request reaches
    // the device.
    EXPECT_EQ(entity.getUEI8(3, &byte), aErrStreamStale);
    EXPECT_EQ(byte, 43);
    EXPECT_TRUE(device_.payloadsStartingWith({0x0C}).empty());

    // The last unsubscription removes the filter, stops the worker and forgets the samples.
    ASSERT_EQ(link_->registerStreamCallback(4, 0x0C, 0xFF, 1, false, nullptr, nullptr), aErrNone);
    // Unsubscribing sends the same key in a 0x5D 0x82 request, and the thread count drops back.
    EXPECT_TRUE(device_.received({0x5D, 0x82, 0x20, 0x04, 0x0C, 0xFF, 0x01}));
    EXPECT_EQ(_threadCount(), threadsBefore);
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value), aErrNotFound);
    // With the samples forgotten, the get asks the device again and gets a fresh answer.
    EXPECT_EQ(entity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 43);
}

TEST_F(StreamOverTcp, StreamPacketsAreTakenWhetherOrNotAnyoneListens)
{
    Calls calls;
    ASSERT_EQ(link_->registerStreamCallback(4, 0x0C, 3, 1, true, calls.callback(), nullptr), aErrNone);
    // A byte-array stream packet reaches the callback but stores nothing; a sample of another
    // entity is taken off the link and stored nowhere.
    ksim::Bytes run = _sample(1, 0, 1, 0x66);
    run.back() = 0x81;
    // device_.answer sends the payload unasked, as if the device had streamed it.
    device_.answer(run);
    ASSERT_TRUE(calls.await(1));
    EXPECT_EQ(calls.payloads[0], run);
    uint32_t value = 0;
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value), aErrNotFound);

    ksim::Bytes other = _sample(1, 0, 1, 0x77);
    // 0x42 replaces 0x41, so the sample is not of the subscribed option 3, index 1. It reaches no
    // callback and stores no value, as the index-2 lookup below shows.
    other[2] = 0x42;
    device_.answer(other);
    device_.answer(_sample(1, 0, 2, 0x55));
    ASSERT_TRUE(calls.await(2));
    // The second call is the 0x55 sample, so the 0x42 packet reached no callback.
    EXPECT_EQ(calls.payloads[1], _sample(1, 0, 2, 0x55));
    // Only a single-packet sample stores a value: 0x55 is there, and the byte-array packet left
    // nothing.
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x55u);
    EXPECT_EQ(link_->getStreamValue(4, 0x0C, 3, 2, 0, &value), aErrNotFound);
    const uint8_t match[] = {0x0C};
    uint8_t length = sizeof(match);
    uint8_t payload[28];
    // Stream packets, whether a callback took them or not, are not left queued for receivePacket.
    EXPECT_EQ(link_->receivePacket(4, match, &length, payload), aErrTimeout);
    EXPECT_EQ(calls.count(), 2u);
}

TEST_F(StreamOverTcp, RefusedSubscriptionsLeaveNothingBehind)
{
    const size_t threadsBefore = _threadCount();
    for (const uint8_t module : {uint8_t{3}, uint8_t{0xFF}}) {
        SCOPED_TRACE(module);
        // Module addresses 3 and 0xFF are both refused with aErrParam.
        EXPECT_EQ(link_->enableStream(module, 0x0C, 3, 1, true), aErrParam);
    }
    // The device refuses the subscription with aErrBusy. Afterwards there is no status entry, no
    // extra thread and no active key.
    device_.module.setFault(ksim::ModuleContents::Fault{0x5D, 0, 1, ksim::ModuleContents::FaultKind::Error, aErrBusy});
    EXPECT_EQ(link_->enableStream(4, 0x0C, 3, 1, true), aErrBusy);
    size_t count = 9;
    Link::StreamStatusEntry entries[4];
    EXPECT_EQ(link_->getStreamStatus(4, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(_threadCount(), threadsBefore);
    EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_F(StreamOverTcp, StatusListsConcreteValuesInKeyOrder)
{
    EntityClass entity;
    entity.init(&module_, 0x0C, 1);
    // Enabling the entity's stream makes both option 3 and option 4 send samples when their values
    // change.
    ASSERT_EQ(entity.setStreamEnabled(true), aErrNone);
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 4, 7), aErrNone);
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 9), aErrNone);
    uint32_t value = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Option 3 was set last, so polling up to 2 seconds for its value gives both samples time to
    // land.
    while (link_->getStreamValue(4, 0x0C, 3, 1, 0, &value) == aErrNotFound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Link::StreamStatusEntry entries[2] = {};
    size_t count = 0;
    EXPECT_EQ(entity.getStreamStatus(entries, 2, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    // Entries come in key order, option 3 before 4 although 4 was set first, each with subindex 0.
    EXPECT_EQ(entries[0].key, Link::createStreamKey(4, 0x0C, 3, 1, 0));
    EXPECT_EQ(entries[0].value, 9u);
    EXPECT_EQ(entries[1].key, Link::createStreamKey(4, 0x0C, 4, 1, 0));
    EXPECT_EQ(entries[1].value, 7u);
    // With one slot for two entries, the call gives aErrSize and count 1 for the entry that fit.
    EXPECT_EQ(entity.getStreamStatus(entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(entity.getStreamStatus(entries, 0, &count), aErrParam);
    EXPECT_EQ(entity.getStreamStatus(nullptr, 1, &count), aErrParam);
    module_.disconnect();
    EXPECT_EQ(entity.getStreamStatus(entries, 2, &count), aErrConnection);
}

// A callback that holds the worker up: while it waits, the ring fills and later calls are
// dropped instead of holding up the link's input.
TEST_F(StreamOverTcp, SlowCallbackLosesCallsPastTheRing)
{
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    // Holds the worker inside the first call until open is set, at most 10 seconds.
    Link::streamCallback slow = [&](const aPacket*, void*) -> uint8_t {
        std::unique_lock<std::mutex> guard(gate);
        opened.wait_for(guard, std::chrono::seconds(10), [&] { return open; });
        calls++;
        return 0;
    };
    ASSERT_EQ(link_->registerStreamCallback(4, 0x0C, 3, 1, true, slow, nullptr), aErrNone);
    constexpr int kSent = 700;
    // 16-bit values, each sample's its own: an 8-bit one would come round again, and an earlier
    // sample could pass for the last.
    for (int i = 0; i < kSent; i++) {
        // Value and timestamp are both i, so the samples carry 0 to 699 and no two share a value.
        device_.answer(_sample(2, 0, static_cast<uint64_t>(i), static_cast<uint32_t>(i)));
    }
    // The last sample has landed once its value is there (values are stored whatever the ring).
    uint32_t value = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Values are stored whatever the callback is doing, so value 699 shows all 700 samples were
    // taken off the link.
    while (!(link_->getStreamValue(4, 0x0C, 3, 1, 0, &value) == aErrNone && value == kSent - 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(value, static_cast<uint32_t>(kSent - 1));
    {
        std::lock_guard<std::mutex> guard(gate);
        open = true;
    }
    // Opening the gate lets the held call finish and the queued ones run.
    opened.notify_all();
    // One call was under way when the ring filled behind it with 499 more.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls < 499 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Between 499 and 500 calls in all: the rest of the 700 samples were dropped, not kept for
    // later.
    EXPECT_GE(calls.load(), 499);
    EXPECT_LE(calls.load(), 500);
}

// What a callback does to its own subscription, Link or Module on its first call.
enum class Ending { Unsubscribe, Resubscribe, Disconnect, Destroy };

// A callback may end its own subscription, disconnect its Link or destroy its Module: the worker
// ends once the callback returns, without waiting for itself, and runs nothing after it; a
// callback that subscribes again keeps it running.
TEST(StreamCallback, MayEndItsOwnSubscriptionLinkOrModule)
{
    const struct {
        const char* what;
        Ending ending;
    } cases[] = {
        {"unsubscribe", Ending::Unsubscribe},
        {"unsubscribe and subscribe again", Ending::Resubscribe},
        {"disconnect", Ending::Disconnect},
        {"destroy the module", Ending::Destroy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedModule device(_streamingConfig(4));
        // owned frees the Module if the test stops early. In the Destroy case the callback deletes
        // it instead, so ownership is released below.
        auto owned = std::make_unique<Module>(4);
        Module* module = owned.get();
        ASSERT_EQ(module->connectFromSpec(device.spec()), aErrNone);
        const size_t threadsBefore = _threadCount();

        std::mutex lock;
        std::condition_variable changed;
        std::vector<uint32_t> values;
        aErr ended = aErrUnknown;
        bool returned = false;
        // Declared before it is assigned, so the lambda can capture itself by reference and
        // subscribe with itself again.
        Link::streamCallback callback;
        callback = [&](const aPacket* packet, void*) -> uint8_t {
            uint32_t value = 0;
            // The result is ignored; value stays 0 if the packet is no sample.
            Link::getStreamSample(packet, nullptr, &value, nullptr);
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                values.push_back(value);
                // Only the first call acts; later calls just record their value.
                first = values.size() == 1;
            }
            aErr result = aErrNone;
            if (first) {
                Link* link = module->getLink();
                switch (c.ending) {
                case Ending::Unsubscribe:
                    result = link->registerStreamCallback(4, 0x0C, 3, 1, false, nullptr, nullptr);
                    break;
                case Ending::Resubscribe:
                    result = link->registerStreamCallback(4, 0x0C, 3, 1, false, nullptr, nullptr);
                    if (result == aErrNone) {
                        // Resubscribing with the same callback from inside it keeps the key
                        // subscribed, so the worker has to go on running.
                        result = link->registerStreamCallback(4, 0x0C, 3, 1, true, callback, nullptr);
                    }
                    break;
                case Ending::Disconnect:
                    result = module->disconnect();
                    break;
                case Ending::Destroy:
                    // Deletes the Module from inside its own stream callback, on its worker
                    // thread.
                    delete module;
                    break;
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            if (first) {
                ended = result;
                returned = true;
            }
            changed.notify_all();
            return 0;
        };
        ASSERT_EQ(module->getLink()->registerStreamCallback(4, 0x0C, 3, 1, true, callback, nullptr), aErrNone);
        if (c.ending == Ending::Destroy) {
            // Released only after registering succeeds, so a failed ASSERT above still frees the
            // Module; from here the callback owns the deletion.
            owned.release();
        }
        // Two samples back to back: the second is queued, or on its way, while the first call
        // ends the subscription.
        device.answer(_sample(1, 0, 1, 0x51));
        device.answer(_sample(1, 0, 2, 0x52));
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return returned; }));
            // In the Destroy case, result stays at aErrNone.
            EXPECT_EQ(ended, aErrNone);
        }
        if (c.ending == Ending::Resubscribe) {
            // Still subscribed, still served: the queued sample and a new one both arrive.
            ASSERT_EQ(device.module.setValue(0x0C, 1, 3, 0x53), aErrNone);
            std::unique_lock<std::mutex> guard(lock);
            // 0x53 comes from a new device sample, so the callback still runs after resubscribing.
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return values.back() == 0x53; }));
            // Skips the single-call checks below; owned frees the Module at the end of this pass.
            continue;
        }
        // Gives a second call time to show if the worker had gone on to run one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(values, std::vector<uint32_t>{0x51}) << "a call ran after its subscription ended";
        }
        if (c.ending == Ending::Unsubscribe) {
            // The unsubscribe request reached the device, and the Module stays connected.
            EXPECT_TRUE(device.received({0x5D, 0x82, 0x20, 0x04, 0x0C, 0x03, 0x01}));
            EXPECT_TRUE(module->isConnected());
            // The worker has ended; a new subscription starts a new one.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // The worker ends after the callback returns, so the thread count may take a moment to
            // drop.
            while (_threadCount() != threadsBefore && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(_threadCount(), threadsBefore);
            Calls calls;
            ASSERT_EQ(module->getLink()->registerStreamCallback(4, 0x0C, 3, 1, true, calls.callback(), nullptr),
                      aErrNone);
            ASSERT_EQ(device.module.setValue(0x0C, 1, 3, 0x54), aErrNone);
            EXPECT_TRUE(calls.await(1));
        }
        // Disconnecting leaves the Module unconnected. In the Destroy case module has been freed,
        // which is why only the Unsubscribe and Disconnect branches touch it.
        if (c.ending == Ending::Disconnect) {
            EXPECT_FALSE(module->isConnected());
        }
    }
}

// A router (2) and a module on its bus (4) reached over the router's link: two Links on one link.
class SharedLinkStreams : public ::testing::Test {
protected:
    static ksim::ModuleConfig config()
    {
        // A router at address 2 with a bus module at 4 behind it. Each has the streaming entity
        // and its own serial number.
        ksim::ModuleConfig router = _streamingConfig(2);
        router.serialNumber = 0x5EED0C00;
        ksim::ModuleConfig bus = _streamingConfig(4);
        bus.serialNumber = 0x5EED0C01;
        router.busModules.push_back(bus);
        return router;
    }

    void SetUp() override
    {
        Tessmark::Kestrelon::aNexusConfig direct;
        direct.enabled = false;
        direct.fallback = false;
        // hub_ is given an aNexusConfig with enabled and fallback both false before it connects.
        ASSERT_EQ(hub_.setConfig(direct), aErrNone);
        ASSERT_EQ(hub_.connectFromSpec(device_.spec()), aErrNone);
        Tessmark::Kestrelon::SystemClass system;
        system.init(&hub_, 0);
        // hub_'s system entity is told routeToMe(1) before behind_ connects through hub_ and
        // shares its link.
        ASSERT_EQ(system.routeToMe(1), aErrNone);
        ASSERT_EQ(behind_.connectThroughLinkModule(&hub_), aErrNone);
        // bus_ points into device_, which holds the module on the router's bus.
        bus_ = device_.module.busModule(4);
        ASSERT_NE(bus_, nullptr);
    }

    SimulatedModule device_{config()};
    Module hub_{2};
    Module behind_{4};
    ksim::VirtualModule* bus_ = nullptr;
};

// Each Link sees the samples it subscribed to and keeps its own values, whichever subscribed
// last; one leaving the link leaves the other's subscriptions working.
TEST_F(SharedLinkStreams, EachLinkKeepsItsOwnSubscriptions)
{
    Calls hubCalls;
    Calls behindCalls;
    // Each Module's Link subscribes at its own address: 2 for the router, 4 for the module behind.
    ASSERT_EQ(hub_.getLink()->registerStreamCallback(2, 0x0C, 3, 1, true, hubCalls.callback(), nullptr), aErrNone);
    ASSERT_EQ(behind_.getLink()->registerStreamCallback(4, 0x0C, 3, 1, true, behindCalls.callback(), nullptr),
              aErrNone);

    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 0x31), aErrNone);
    // The router and the module behind it each get a new value, so each sends a sample.
    ASSERT_EQ(bus_->setValue(0x0C, 1, 3, 0x41), aErrNone);
    ASSERT_TRUE(hubCalls.await(1));
    ASSERT_TRUE(behindCalls.await(1));
    EntityClass hubEntity;
    hubEntity.init(&hub_, 0x0C, 1);
    EntityClass behindEntity;
    behindEntity.init(&behind_, 0x0C, 1);
    uint8_t byte = 0;
    // Each entity answers from its own Link's sample: 0x31 for the router, 0x41 for the module
    // behind.
    EXPECT_EQ(hubEntity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x31);
    EXPECT_EQ(behindEntity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x41);

    // A new sample makes the value fresh again; a get never reports an old one as fresh.
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 0x32), aErrNone);
    ASSERT_TRUE(hubCalls.await(2));
    EXPECT_EQ(hubEntity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x32);
    // No new sample came for the module behind, so its value is stale.
    EXPECT_EQ(behindEntity.getUEI8(3, &byte), aErrStreamStale);
    EXPECT_EQ(byte, 0x41);
    {
        std::lock_guard<std::mutex> guard(hubCalls.lock);
        for (const auto& payload : hubCalls.payloads) {
            EXPECT_EQ(payload[0], 0x0C);
        }
    }
    // The router's second sample reached only hubCalls.
    EXPECT_EQ(hubCalls.count(), 2u);
    EXPECT_EQ(behindCalls.count(), 1u);

    // The module behind leaves: the router's subscription goes on.
    ASSERT_EQ(behind_.disconnect(), aErrNone);
    ASSERT_EQ(device_.module.setValue(0x0C, 1, 3, 0x33), aErrNone);
    ASSERT_TRUE(hubCalls.await(3));
    EXPECT_EQ(hubEntity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x33);

    // And the other way round: the router leaves, the module behind keeps streaming.
    ASSERT_EQ(behind_.connectThroughLinkModule(&hub_), aErrNone);
    Calls again;
    ASSERT_EQ(behind_.getLink()->registerStreamCallback(4, 0x0C, 3, 1, true, again.callback(), nullptr), aErrNone);
    // Now the hub disconnects while behind_ is subscribed again through it.
    ASSERT_EQ(hub_.disconnect(), aErrNone);
    ASSERT_EQ(bus_->setValue(0x0C, 1, 3, 0x42), aErrNone);
    ASSERT_TRUE(again.await(1));
    // 0x42 arrives fresh at behind_ with hub_ gone.
    EXPECT_EQ(behindEntity.getUEI8(3, &byte), aErrNone);
    EXPECT_EQ(byte, 0x42);
}

} // namespace
