// Tests of link specifiers and of a running link's pipes: heartbeats, user filters, sync, waits on the status, pooled writes and the packet log.
#include "Kestrelon2/common/aLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/module/PtyEndpoint.h"
#include "sim/module/VirtualModule.h"
#include "tests/support/PtyPeer.h"

namespace {

// A new serial spec keeps its type and is zero past whatever the test writes. A copy matches it
// byte for byte. Destroy clears the caller's pointer and answers aErrParam for a pointer already
// cleared or absent.
TEST(ALinkSpec, CreateCopyDestroy)
{
    linkSpec* spec = aLinkSpec_Create(kLinkTypeSerial);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, kLinkTypeSerial);
    spec->serialNumber = 0x40F5849A;
    spec->baudRate = 115200;
    std::strcpy(spec->portName, "/dev/ttyUSB0");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
    // portName sits at offset 28, and sizeof counts the terminator: "/dev/ttyUSB0" is 12
    // characters plus 1, so bytes 28 to 40 hold the name and every byte from 41 to the end must
    // still be zero.
    for (size_t i = 28 + sizeof("/dev/ttyUSB0"); i < sizeof(linkSpec); ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }

    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    // The comparison covers the whole struct, padding included, so the copy must match in every
    // byte, not just in its named fields.
    EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);

    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    // The first Destroy left spec null, so this second call has nothing to free and is refused.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
}

TEST(ALinkSpec, PortNameOverlaysThePort)
{
    linkSpec spec{};
    // The network fields and the serial fields share offsets: ipAddress and baudRate both sit at
    // 24, and ipPort and portName both start at 28.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&spec.ipAddress) - reinterpret_cast<uint8_t*>(&spec), 24);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&spec.baudRate) - reinterpret_cast<uint8_t*>(&spec), 24);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&spec.ipPort) - reinterpret_cast<uint8_t*>(&spec), 28);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(spec.portName) - reinterpret_cast<uint8_t*>(&spec), 28);
}

using Bytes = std::vector<uint8_t>;

// Waits up to the limit for the link to report the status.
bool _reaches(aLinkId id, aLinkStatus status, std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The status is tested before the deadline, so a status reached on the last poll still counts
    // as reached.
    while (aLink_GetStatus(id) != status) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Polls every 5 ms, so with the 2-second default a wait that fails takes about 400 polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A serial link at 115200 baud whose far end the test plays byte by byte. The link opens by
// asking for routing (AF 01 01); that is read off before each test begins.
class ALinkPipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Serial number 0x5EED0101 and the peer's pseudo-terminal path; an id of 0 means the link
        // could not be made, and the fatal assert then skips the test body.
        id_ = aLink_CreateSerial(0x5EED0101, peer_.path().c_str(), 115200);
        ASSERT_NE(id_, 0u);
        ASSERT_EQ(peer_.receive(3), (Bytes{0xAF, 0x01, 0x01}));
    }
    void TearDown() override { aLink_Destroy(&id_); }

    void put(const Bytes& wire)
    {
        // The wire form is address, length, then data: {0x02, 0x03, 0x05, 0x40, 0x20} becomes a
        // packet to address 2 carrying the 3 bytes 05 40 20.
        aPacket* packet = aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
        ASSERT_EQ(aLink_PutPacket(id_, packet), aErrNone);
        aPacket_Destroy(&packet);
    }

    static Bytes wireOf(const aPacket* packet)
    {
        // Rebuilds the wire form from the packet's fields, the reverse of put's split, so received
        // packets can be compared with the bytes the peer sent.
        Bytes wire = {packet->address, packet->dataSize};
        wire.insert(wire.end(), packet->data, packet->data + packet->dataSize);
        return wire;
    }

    bool reaches(aLinkStatus status) { return _reaches(id_, status); }

    PtyPeer peer_;
    aLinkId id_ = 0;
};

TEST_F(ALinkPipes, CarriesPacketsBothWays)
{
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    put({0x02, 0x03, 0x05, 0x40, 0x20});
    EXPECT_EQ(peer_.receive(5), (Bytes{0x02, 0x03, 0x05, 0x40, 0x20}));

    // Two packets go out in one write: address 2 with the 4 bytes 03 08 00 1B, then address 2 with
    // no data. The link must split them by their length bytes.
    peer_.send({0x02, 0x04, 0x03, 0x08, 0x00, 0x1B, 0x02, 0x00});
    aPacket* packet = aLink_AwaitPacket(id_, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wireOf(packet), (Bytes{0x02, 0x04, 0x03, 0x08, 0x00, 0x1B}));
    aPacket_Destroy(&packet);
    // The empty packet that followed is a packet like any other.
    packet = aLink_AwaitPacket(id_, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wireOf(packet), (Bytes{0x02, 0x00}));
    aPacket_Destroy(&packet);
    // Starting a link that is already running succeeds and leaves it running.
    EXPECT_EQ(aLink_Start(id_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
}

TEST_F(ALinkPipes, AnswersHeartbeatsItself)
{
    const struct {
        uint8_t beat;
        uint8_t answer;
    } cases[] = {{0x00, 0x02}, {0x01, 0x03}, {0xFF, 0x01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.beat);
        peer_.send({0x02, 0x02, 0x00, c.beat});
        EXPECT_EQ(peer_.receive(4), (Bytes{0x02, 0x02, 0x00, c.answer}));
    }
    // The link answers the heartbeats itself, and none of them is queued for the user.
    EXPECT_EQ(aLink_GetPacket(id_), nullptr);
}

struct FilterCalls {
    // calls is atomic because the test reads it while the link may be calling the filter.
    std::atomic<int> calls{0};
    int answer = 0;
};

int _recordingFilter(const aPacket*, void* ref)
{
    auto* filter = static_cast<FilterCalls*>(ref);
    // Counts each call, then returns the preset answer, so one struct both scripts the filter's
    // decision and shows how often it ran.
    filter->calls++;
    return filter->answer;
}

TEST_F(ALinkPipes, UserFilterConsumesOnlyWhenItAnswersOne)
{
    const struct {
        int answer;
        bool queued;
    } cases[] = {{0, true}, {1, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FilterCalls filter;
        filter.answer = c.answer;
        ASSERT_EQ(aLink_InstallUserPacketFilter(id_, _recordingFilter, &filter), aErrNone);
        peer_.send({0x02, 0x03, 0x05, 0x40, 0x20});
        // When no packet is expected the wait is cut to 300 ms, so that case does not spend the
        // full 2 seconds.
        aPacket* packet = aLink_AwaitPacket(id_, c.queued ? 2000 : 300);
        EXPECT_EQ(packet != nullptr, c.queued);
        aPacket_Destroy(&packet);
        // The filter is a loop-local whose address the link holds, so it is removed before it goes
        // out of scope at the end of the iteration.
        ASSERT_EQ(aLink_InstallUserPacketFilter(id_, nullptr, nullptr), aErrNone);
        // Exactly one call shows the filter ran once for the one packet, whether it took it or
        // not.
        EXPECT_EQ(filter.calls.load(), 1);
    }
}

int _otherFilter(const aPacket* packet, void* ref)
{
    // A different function with the same behaviour, so installing it under an existing reference
    // can show that a filter is replaced rather than added.
    return _recordingFilter(packet, ref);
}

// Waits up to two seconds for the filter to have seen that many packets.
bool _awaitCalls(const FilterCalls& filter, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (filter.calls.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count is tested again after the loop, so a count reached right at the deadline still
    // passes.
    return filter.calls.load() >= count;
}

// Users of a shared link each install a filter of their own: every filter sees every packet, any
// one of them can take it, and each goes only by its own reference.
TEST_F(ALinkPipes, EveryUserFilterSeesEveryPacket)
{
    FilterCalls taking;
    taking.answer = 1;
    FilterCalls passing;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, _recordingFilter, &taking), aErrNone);
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, _recordingFilter, &passing), aErrNone);
    // Installing again under the same reference replaces, it does not add.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, _otherFilter, &passing), aErrNone);
    peer_.send({0x02, 0x03, 0x05, 0x40, 0x20});
    ASSERT_TRUE(_awaitCalls(taking, 1));
    ASSERT_TRUE(_awaitCalls(passing, 1));
    // The 'taking' filter answered 1, so the packet must not be queued; 100 ms is long enough to
    // show nothing arrives.
    aPacket* packet = aLink_AwaitPacket(id_, 100);
    EXPECT_EQ(packet, nullptr);
    aPacket_Destroy(&packet);

    // Removing one leaves the other.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, nullptr, &taking), aErrNone);
    peer_.send({0x02, 0x03, 0x05, 0x40, 0x21});
    packet = aLink_AwaitPacket(id_, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wireOf(packet), (Bytes{0x02, 0x03, 0x05, 0x40, 0x21}));
    aPacket_Destroy(&packet);
    // 'taking' was removed before the second packet, so its count stays at 1.
    EXPECT_EQ(taking.calls.load(), 1);
    // 'passing' reached 2 through the replacement _otherFilter, which still counts through the
    // same reference.
    EXPECT_EQ(passing.calls.load(), 2);

    // Without a reference, every filter goes.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, _recordingFilter, &taking), aErrNone);
    // Clears both filters; the unchanged counts below show that neither ran for the third packet.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, nullptr, nullptr), aErrNone);
    peer_.send({0x02, 0x03, 0x05, 0x40, 0x22});
    packet = aLink_AwaitPacket(id_, 2000);
    EXPECT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
    EXPECT_EQ(taking.calls.load(), 1);
    EXPECT_EQ(passing.calls.load(), 2);
}

TEST_F(ALinkPipes, FramingErrorResynchronises)
{
    // Six two-byte packets to address 0xAD with no data, 12 bytes in all.
    const Bytes burst = {0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00};
    // A first byte that no packet can start with: the link sends a burst of sync packets and
    // waits for a module address, 0, the same address, 0.
    peer_.send({0x03});
    EXPECT_EQ(peer_.receive(burst.size()), burst);
    EXPECT_TRUE(reaches(kLinkSyncing));
    // An address, 0, then a different address: no sync.
    peer_.send({0x04, 0x00, 0x06, 0x00});
    // Gives the link time to act on those bytes before the status is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(aLink_GetStatus(id_), kLinkSyncing);
    // Address 4 twice, each followed by 0, completes the pattern the link waits for.
    peer_.send({0x04, 0x00, 0x04, 0x00});
    EXPECT_TRUE(reaches(kLinkRunning));

    // In step again, packets flow.
    peer_.send({0x04, 0x01, 0x17});
    aPacket* packet = nullptr;
    // Up to 20 waits of 200 ms, about 4 s in all. The loop ends at the first packet that carries
    // data; empty packets are thrown away.
    for (int i = 0; i < 20 && packet == nullptr; i++) {
        packet = aLink_AwaitPacket(id_, 200);
        if (packet != nullptr && packet->dataSize == 0) {
            aPacket_Destroy(&packet); // a late answer to the burst
        }
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wireOf(packet), (Bytes{0x04, 0x01, 0x17}));
    aPacket_Destroy(&packet);
}

TEST_F(ALinkPipes, SyncFindsTheModuleAndEmptiesTheQueues)
{
    std::atomic<bool> answering{true};
    std::thread module([&] {
        // Answers every AD 00 with an empty packet from address 6.
        while (answering) {
            // The 50 ms limit lets the loop see answering go false, so the join below does not
            // hang.
            const Bytes got = peer_.receive(2, std::chrono::milliseconds(50));
            if (got == Bytes{0xAD, 0x00}) {
                // Sends address 6 with no data, twice over across two sync packets, which gives
                // the pattern the link waits for.
                peer_.send({0x06, 0x00});
            }
        }
    });
    // A stray packet from address 6 with the one byte 55 reaches the link before the sync starts.
    peer_.send({0x06, 0x01, 0x55});
    EXPECT_EQ(aLink_Sync(id_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    answering = false;
    module.join();
    // After the sync, neither the stray packet nor the module's empty answers are left in the
    // queue.
    EXPECT_EQ(aLink_GetPacket(id_), nullptr);
}

TEST_F(ALinkPipes, SyncWithoutAnswerGivesUp)
{
    const auto start = std::chrono::steady_clock::now();
    // Nothing answers the sync packets, so the sync gives up with aErrNotReady in under 4 seconds
    // and leaves the link syncing.
    EXPECT_EQ(aLink_Sync(id_), aErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(aLink_GetStatus(id_), kLinkSyncing);
}

int _moduleFour(const aPacket* packet, void*)
{
    // Matches only packets from address 4.
    return packet->address == 0x04;
}

TEST_F(ALinkPipes, AwaitFirstLeavesOtherPacketsQueued)
{
    // Nothing has arrived and the wait is 0, so no packet is returned.
    EXPECT_EQ(aLink_AwaitFirst(id_, _moduleFour, nullptr, 0), nullptr);
    // Three packets in one write: 02 00, then 04 01 11, then 06 00. Only the middle one matches.
    peer_.send({0x02, 0x00, 0x04, 0x01, 0x11, 0x06, 0x00});
    aPacket* packet = aLink_AwaitFirst(id_, _moduleFour, nullptr, 2000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(wireOf(packet), (Bytes{0x04, 0x01, 0x11}));
    aPacket_Destroy(&packet);
    // The two packets AwaitFirst skipped are still queued, in the order they arrived.
    for (const uint8_t address : {0x02, 0x06}) {
        packet = aLink_AwaitPacket(id_, 2000);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->address, address);
        aPacket_Destroy(&packet);
    }
}

TEST_F(ALinkPipes, PacketLogRecordsBothDirections)
{
    // Disabling a log that was never enabled is refused with aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Disable(id_), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id_, aLINK_PACKETLOG_MAX + 1), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id_, 4096), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id_), aErrNone);
    // The size can be set only while the log is off; once enabled, a resize is refused with
    // aErrBusy.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id_, 8192), aErrBusy);

    put({0x02, 0x03, 0x05, 0x40, 0x20});
    EXPECT_EQ(peer_.receive(5).size(), 5u);
    peer_.send({0x02, 0x01, 0x17});
    aPacket* packet = aLink_AwaitPacket(id_, 2000);
    ASSERT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
    // Six bytes: "START" and its terminator.
    const uint8_t mark[] = "START";
    EXPECT_EQ(aLink_PacketDebug_Write(id_, 3, sizeof(mark), mark), aErrNone);

    std::vector<std::pair<uint8_t, Bytes>> entries;
    uint8_t buffer[64];
    uint8_t type = 0;
    size_t length = sizeof(buffer);
    // length is both the buffer's capacity going in and the entry's size coming out, so it is
    // reset before each read.
    while (aLink_PacketDebug_Read(id_, &type, &length, buffer) == aErrNone) {
        entries.emplace_back(type, Bytes(buffer, buffer + length));
        length = sizeof(buffer);
    }
    // Type 1 is the packet sent, type 2 the packet received, type 3 the entry written here. The
    // routing request went out before the log was enabled, so it is not in the log.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<uint8_t, Bytes>{1, {0x02, 0x03, 0x05, 0x40, 0x20}}));
    EXPECT_EQ(entries[1], (std::pair<uint8_t, Bytes>{2, {0x02, 0x01, 0x17}}));
    EXPECT_EQ(entries[2].first, 3);
    EXPECT_EQ(aLink_PacketDebug_Disable(id_), aErrNone);
}

long long _msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A status wait ends when the status changes, either way, and at its bound otherwise.
TEST_F(ALinkPipes, AwaitStatusEndsWhenTheStatusChanges)
{
    const auto idle = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitStatus(id_, false, 200), kLinkRunning);
    // 190 rather than 200 ms allows for timer coarseness: the wait must have run out its bound,
    // not ended on a change.
    EXPECT_GE(_msSince(idle), 190);

    // A byte that cannot start a packet sends the link syncing; the module's answers end it.
    std::thread garble([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The delay lets the status wait begin before the stray byte arrives.
        peer_.send({0x03});
    });
    EXPECT_EQ(aLink_AwaitStatus(id_, false, 10000), kLinkSyncing);
    garble.join();
    // Address 2, 0, address 2, 0: the pattern that ends syncing.
    peer_.send({0x02, 0x00, 0x02, 0x00});
    const auto syncing = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitStatus(id_, true, 10000), kLinkRunning);
    EXPECT_LT(_msSince(syncing), 5000);
}

// The packet log's reader sleeps until an entry is put, or a disable wakes it.
TEST_F(ALinkPipes, PacketLogReaderSleepsUntilAnEntryComesOrTheLogIsDisabled)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(id_), aErrNone);
    // The log is empty, so the wait runs to its 100 ms bound.
    EXPECT_EQ(aLink_PacketDebug_Await(id_, 100), aErrTimeout);
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The packet put after 100 ms is logged as it is sent, which wakes the waiting reader.
        put({0x02, 0x01, 0x17});
    });
    const auto waiting = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_PacketDebug_Await(id_, 10000), aErrNone);
    EXPECT_LT(_msSince(waiting), 5000);
    writer.join();
    uint8_t buffer[64];
    uint8_t type = 0;
    size_t length = sizeof(buffer);
    // Empties the log, so the next wait has nothing to return and can end only when the log is
    // disabled.
    while (aLink_PacketDebug_Read(id_, &type, &length, buffer) == aErrNone) {
        length = sizeof(buffer);
    }

    std::thread disabler([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        aLink_PacketDebug_Disable(id_);
    });
    const auto disabled = std::chrono::steady_clock::now();
    // The disable ends the wait long before its 10-second bound, but the wait still reports
    // aErrTimeout.
    EXPECT_EQ(aLink_PacketDebug_Await(id_, 10000), aErrTimeout);
    EXPECT_LT(_msSince(disabled), 5000);
    disabler.join();
}

// The same over a serial line to the virtual module, which keeps its own record of what came.
class ALinkToVirtualModule : public ::testing::Test {
protected:
    static ksim::ModuleConfig config()
    {
        ksim::ModuleConfig config;
        // The same serial number the link is created with below, so the link opens this module.
        config.serialNumber = 0x5EED0102;
        config.moduleAddress = 4;
        // The module beats every 50 ms, so a heartbeat answer is due soon after the link opens.
        config.heartbeatMs = 50;
        return config;
    }

    void SetUp() override
    {
        id_ = aLink_CreateSerial(0x5EED0102, endpoint_.path().c_str(), 115200);
        ASSERT_NE(id_, 0u);
    }
    void TearDown() override { aLink_Destroy(&id_); }

    bool moduleReceives(const Bytes& wire)
    {
        // True once any packet the module has received matches the wire form; waits up to 3
        // seconds.
        return module_.awaitReceived([&](const Bytes& got) { return got == wire; }, std::chrono::seconds(3));
    }

    // module_ is declared before endpoint_ because endpoint_ is built from it and members are
    // built in declaration order; at teardown the endpoint is destroyed first.
    ksim::VirtualModule module_{config()};
    ksim::PtyEndpoint endpoint_{module_};
    aLinkId id_ = 0;
};

TEST_F(ALinkToVirtualModule, AnswersTheModulesHeartbeats)
{
    // Address 4 with 00 02, the same reply as the 0x00 beat in the pipe test.
    EXPECT_TRUE(moduleReceives({0x04, 0x02, 0x00, 0x02}));
    EXPECT_EQ(aLink_GetPacket(id_), nullptr);
}

TEST_F(ALinkToVirtualModule, FramingErrorIsMendedByASyncWithTheModule)
{
    // The clear waits until the routing request has arrived, so it cannot land afterwards and be
    // counted.
    ASSERT_TRUE(moduleReceives({0xAF, 0x01, 0x01}));
    module_.clearReceived();
    endpoint_.inject({0x03});
    // The link answers a burst of six sync packets; the module's answers bring it back in step.
    EXPECT_TRUE(module_.awaitReceived([](const Bytes& got) { return got == Bytes{0xAD, 0x00}; },
                                      std::chrono::seconds(3)));
    EXPECT_TRUE(_reaches(id_, kLinkRunning));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Bytes> got = module_.received();
    // The count is at least six; the 100 ms pause lets late packets arrive before the record is
    // read.
    EXPECT_GE(std::count(got.begin(), got.end(), Bytes{0xAD, 0x00}), 6);
}

TEST(ALinkOperations, UnknownIdsAreRefused)
{
    const aLinkId unknown = 0x7FFFFFF0;
    aPacket* packet = aPacket_Create();
    uint8_t type = 0;
    size_t length = 0;
    // For an unknown id, status queries give kLinkNoStream, packet queries give null or 0, and
    // most calls give aErrParam. ForceRoute alone answers aErrNotFound.
    EXPECT_EQ(aLink_GetStatus(unknown), kLinkNoStream);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(unknown, _moduleFour, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, _moduleFour, nullptr), 0u);
    EXPECT_EQ(aLink_PutPacket(unknown, packet), aErrParam);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(unknown, 0), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Disable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(unknown, &type, &length, nullptr), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Write(unknown, 3, 0, nullptr), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Await(unknown, 10), aErrParam);
    EXPECT_EQ(aLink_AwaitStatus(unknown, true, 10), kLinkNoStream);
    aPacket_Destroy(&packet);
}

// A transport whose writes the test can hold up, recording the size of each.
struct GatedWrites {
    // guard protects every field, and changed is signalled at each change of blocked or sizes.
    std::mutex guard;
    std::condition_variable changed;
    // hold makes each write wait. blocked is true while a write is held. sizes lists the length of
    // each write in order.
    bool hold = false;
    bool blocked = false;
    std::vector<size_t> sizes;
};

aErr _gatedWrite(const uint8_t*, size_t length, void* ref)
{
    auto* gate = static_cast<GatedWrites*>(ref);
    std::unique_lock<std::mutex> lock(gate->guard);
    // A write that starts while hold is false sets blocked to false and goes straight through,
    // because wait_for's predicate is already true.
    gate->blocked = gate->hold;
    gate->changed.notify_all();
    // If hold is never cleared, the write still ends after 5 seconds.
    gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !gate->hold; });
    gate->blocked = false;
    gate->sizes.push_back(length);
    gate->changed.notify_all();
    return aErrNone;
}

aErr _gatedPut(const uint8_t* byte, void* ref)
{
    // A one-byte put goes through the same gate and is recorded as a write of size 1.
    return _gatedWrite(byte, 1, ref);
}

aErr _idleGet(uint8_t*, void*)
{
    // The stream never has a byte to read.
    return aErrNotReady;
}

aErr _idleWait(uint32_t ms, void*)
{
    // Sleeps the whole wait, then reports nothing ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return aErrNotReady;
}

TEST(ALinkPooled, FillsWritesOf4096BytesAtMost)
{
    GatedWrites gate;
    aStream* stream = aStream_Create(_idleGet, _gatedPut, _gatedWrite, nullptr, &gate);
    ASSERT_NE(stream, nullptr);
    aStream_SetWaitProc(stream, _idleWait);
    aLinkId id = aLink_Create(stream);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    // The first byte is 0x50 and the other 27 are zero; on the wire each packet is 2 + 28 = 30
    // bytes.
    uint8_t data[28] = {0x50};
    aPacket* packet = aPacket_CreateWithData(0x02, sizeof(data), data);
    {
        std::unique_lock<std::mutex> lock(gate.guard);
        // Waits for the link's opening write, the 3 bytes first in the expected sizes, before
        // holding writes.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.sizes.size() == 1; }));
        gate.hold = true;
    }
    // The pipe takes the first packet and is held in its write while 200 more are queued.
    ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    {
        std::unique_lock<std::mutex> lock(gate.guard);
        // The link is now held inside the write of the first packet, so the next 200 packets pile
        // up in the queue.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.blocked; }));
    }
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    }
    {
        std::unique_lock<std::mutex> lock(gate.guard);
        gate.hold = false;
        gate.changed.notify_all();
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.sizes.size() == 4; }));
        // The held packet is written alone as 30 bytes. The 200 queued packets make 6000 bytes. A
        // 4096-byte write holds whole packets only: 136 × 30 = 4080, leaving 64 × 30 = 1920.
        EXPECT_EQ(gate.sizes, (std::vector<size_t>{3, 30, 4080, 1920}));
    }
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

} // namespace
