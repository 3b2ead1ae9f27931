// Tests of the link-sharing server over a virtual USB module: clients as raw ZeroMQ sockets, answers routed to the client that asked, unanswered requests, byte-array runs both ways, refused frames, stream batches, the flush, and discovery by loopback slot and by beacon.
#include "Kestrelon2/common/aServer_ZeroMQ.h"

#include <czmq.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "tests/support/UsbTestBus.h"

namespace {

using namespace std::chrono_literals;
using ksim::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x5EED0D01;
constexpr uint8_t kModel = 19;
constexpr uint8_t kAddress = 2;
// The test network's veth pair (scripts/netns): the server on one end, the searching host on the other.
constexpr uint32_t kServerEnd = aDiscovery_IPv4(198, 18, 0, 2);
constexpr uint32_t kHostEnd = aDiscovery_IPv4(198, 18, 0, 1);

// A server's discovery worker answers on loopback multicast, its beacon on the veth pair: only
// inside the test network namespace, never on a real network.
bool InsideTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

Bytes Wire(uint8_t address, const Bytes& payload)
{
    return ksim::Packet{address, payload}.wire();
}

// A client of the server as any process would be: one DEALER socket, one packet per frame.
class Client {
public:
    explicit Client(uint16_t port, const char* address = "127.0.0.1") : socket_(zsock_new(ZMQ_DEALER))
    {
        zsock_connect(socket_, "tcp://%s:%u", address, static_cast<unsigned>(port));
    }
    ~Client() { zsock_destroy(&socket_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }

    std::optional<Bytes> receive(std::chrono::milliseconds limit)
    {
        zsock_set_rcvtimeo(socket_, static_cast<int>(limit.count()));
        zframe_t* frame = zframe_recv(socket_);
        if (frame == nullptr) {
            return std::nullopt;
        }
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

    // Sends the request and returns the first frame that comes back.
    std::optional<Bytes> ask(const Bytes& frame, std::chrono::milliseconds limit = 1000ms)
    {
        send(frame);
        return receive(limit);
    }

private:
    zsock_t* socket_;
};

// The packets of a stream batch, each in wire form; empty when the bytes do not split into whole packets.
std::vector<Bytes> SplitBatch(const Bytes& batch)
{
    std::vector<Bytes> packets;
    for (size_t at = 0; at < batch.size();) {
        if (batch.size() - at < 2 || batch.size() - at < size_t{batch[at + 1]} + 2) {
            return {};
        }
        packets.emplace_back(batch.begin() + static_cast<std::ptrdiff_t>(at),
                             batch.begin() + static_cast<std::ptrdiff_t>(at + batch[at + 1] + 2));
        at += batch[at + 1] + 2;
    }
    return packets;
}

// The value a stream sample of option 3 carries: cc oo ii+40 type, 8-byte timestamp, 4 bytes, sequence.
std::optional<uint32_t> SampleValue(const Bytes& wire)
{
    if (wire.size() != 19 || wire[2] != 0x0C || wire[3] != 0x03 || wire[4] != 0x40 || wire[5] != 3) {
        return std::nullopt;
    }
    return uint32_t{wire[14]} << 24 | uint32_t{wire[15]} << 16 | uint32_t{wire[16]} << 8 | wire[17];
}

// The byte-array run of a 50-byte value of entity 0C:0:6, as the module answers a get (option 06)
// or the host sends a set (option 86, specifier 20).
std::vector<Bytes> ByteRun(uint8_t option, uint8_t specifier, const Bytes& value)
{
    std::vector<Bytes> packets;
    for (size_t at = 0, sequence = 0; at < value.size() || sequence == 0; at += 24, sequence++) {
        const size_t count = std::min<size_t>(24, value.size() - at);
        Bytes payload{0x0C, option, specifier};
        payload.insert(payload.end(), value.begin() + static_cast<std::ptrdiff_t>(at),
                       value.begin() + static_cast<std::ptrdiff_t>(at + count));
        const bool more = at + count < value.size();
        payload.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
        packets.push_back(Wire(kAddress, payload));
        if (!more) {
            break;
        }
    }
    return packets;
}

Bytes Fifty(uint8_t first)
{
    Bytes value(50);
    for (size_t i = 0; i < value.size(); i++) {
        value[i] = static_cast<uint8_t>(first + i);
    }
    return value;
}

// One virtual USB module and its USB link for the whole suite (a second bus in one process is not
// safe), with a fresh local server on the link for each test.
class ServerOverUsb : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ksim::ModuleConfig config;
        config.serialNumber = kSerial;
        config.model = kModel;
        config.moduleAddress = kAddress;
        for (const char* entity : {"0x0C:0:3 32 get,set 7", "0x0C:0:4 32 get,set 9", "0x0C:0:6 bytes:64 get,set"}) {
            config.contents.entities.push_back(ksim::ModuleContents::Entity::parse(entity));
        }
        bus_ = new ksim::UsbBus;
        module_ = new ksim::VirtualModule(config);
        bus_->plug(*module_);
    }
    static void TearDownTestSuite()
    {
        aLink_Destroy(&usb_);
        Kestrelon_libusb_exit();
        delete bus_;
        bus_ = nullptr;
        delete module_;
        module_ = nullptr;
    }

    void SetUp() override
    {
        if (!InsideTestNamespace()) {
            GTEST_SKIP() << "the server's discovery uses multicast: run inside scripts/netns";
        }
        module_->clearFaults();
        // The USB link outlives the servers: each test serves it anew.
        if (usb_ == 0) {
            usb_ = aLink_CreateUSB(kSerial);
        }
        ASSERT_NE(usb_, 0u);
        ASSERT_TRUE(start(aDISCOVERY_LOOPBACK, 1, kModel));
        module_->clearReceived();
    }
    void TearDown() override { aServer_Destroy(&server_); }

    bool start(uint32_t interfaceAddress, uint8_t localOnly, uint8_t model)
    {
        aServer_Destroy(&server_);
        server_ = aServer_Create(usb_, interfaceAddress, localOnly);
        if (server_ == nullptr || aServer_Start(server_) != aErrNone || aServer_GetPort(server_, &port_) != aErrNone) {
            return false;
        }
        aServer_SetModuleAddress(server_, kAddress);
        aServer_SetModel(server_, model);
        return port_ != 0;
    }

    // Packets the module was sent whose payload starts with the prefix, oldest first, in wire form.
    static std::vector<Bytes> ReceivedStartingWith(const Bytes& prefix)
    {
        std::vector<Bytes> found;
        for (const Bytes& wire : module_->received()) {
            if (wire.size() >= prefix.size() + 2 && std::equal(prefix.begin(), prefix.end(), wire.begin() + 2)) {
                found.push_back(wire);
            }
        }
        return found;
    }

    static inline ksim::UsbBus* bus_ = nullptr;
    static inline ksim::VirtualModule* module_ = nullptr;
    static inline aLinkId usb_ = 0;
    aServer* server_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(ServerOverUsb, ClientsGetExactlyTheirOwnAnswersInOrder)
{
    // Echo requests answered with their whole payload; the shortest, the command byte alone, is
    // an answer of three bytes of wire form, no different on the way back from any other.
    Client first(port_);
    Client second(port_);
    std::vector<Bytes> asked[2];
    for (uint8_t i = 0; i < 40; i++) {
        for (uint8_t who = 0; who < 2; who++) {
            Bytes payload{0x17};
            for (uint8_t extra = 0; extra < i % 6; extra++) {
                payload.push_back(static_cast<uint8_t>(who << 7 | i));
            }
            asked[who].push_back(Wire(kAddress, payload));
            (who == 0 ? first : second).send(asked[who].back());
        }
    }
    for (uint8_t who = 0; who < 2; who++) {
        SCOPED_TRACE(who);
        Client& client = who == 0 ? first : second;
        for (const Bytes& request : asked[who]) {
            EXPECT_EQ(client.receive(3000ms), request);
        }
        EXPECT_EQ(client.receive(200ms), std::nullopt);
    }
}

TEST_F(ServerOverUsb, AnUnansweredRequestCostsTwoSecondsAndTheNextIsServed)
{
    module_->setFault(ksim::ModuleContents::Fault::parse("0x0C:0:4 silent"));
    Client silent(port_);
    Client next(port_);
    const auto start = Clock::now();
    silent.send(Wire(kAddress, {0x0C, 0x44, 0x20}));
    // The next request goes once the module has the silent one: two clients' sends reach the
    // server in no set order.
    ASSERT_TRUE(module_->awaitReceived([](const Bytes& wire) { return wire == Wire(kAddress, {0x0C, 0x44, 0x20}); },
                                       2000ms));
    next.send(Wire(kAddress, {0x0C, 0x43, 0x20}));
    EXPECT_EQ(next.receive(4000ms), Wire(kAddress, {0x0C, 0x03, 0x00, 0, 0, 0, 7}));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_EQ(silent.receive(100ms), std::nullopt);

    const auto again = Clock::now();
    EXPECT_EQ(silent.ask(Wire(kAddress, {0x0C, 0x43, 0x20})), Wire(kAddress, {0x0C, 0x03, 0x00, 0, 0, 0, 7}));
    EXPECT_LT(Clock::now() - again, 1000ms);
}

TEST_F(ServerOverUsb, AByteArrayAnswerArrivesAsItsPacketsInOrder)
{
    const Bytes value = Fifty(0x30);
    ASSERT_EQ(module_->setBytes(0x0C, 0, 6, value), aErrNone);
    Client client(port_);
    client.send(Wire(kAddress, {0x0C, 0x46, 0x20}));
    const std::vector<Bytes> expected = ByteRun(0x06, 0x00, value);
    ASSERT_EQ(expected.size(), 3u);
    for (const Bytes& packet : expected) {
        EXPECT_EQ(client.receive(2000ms), packet);
    }
    EXPECT_EQ(client.receive(200ms), std::nullopt);
}

TEST_F(ServerOverUsb, AByteArrayWriteReachesTheModuleOnlyWithItsLastPacket)
{
    const Bytes value = Fifty(0x80);
    const std::vector<Bytes> run = ByteRun(0x86, 0x20, value);
    ASSERT_EQ(run.size(), 3u);
    Client writer(port_);
    Client other(port_);
    writer.send(run[0]);
    writer.send(run[1]);
    // Another client is served meanwhile, and its request does not land inside the run.
    EXPECT_EQ(other.ask(Wire(kAddress, {0x0C, 0x43, 0x20})), Wire(kAddress, {0x0C, 0x03, 0x00, 0, 0, 0, 7}));
    EXPECT_TRUE(ReceivedStartingWith({0x0C, 0x86}).empty());

    writer.send(run[2]);
    EXPECT_EQ(writer.receive(2000ms), Wire(kAddress, {0x0C, 0xC6, 0x00}));
    EXPECT_EQ(writer.receive(200ms), std::nullopt);
    const std::vector<Bytes> received = module_->received();
    const auto first = std::find(received.begin(), received.end(), run[0]);
    ASSERT_NE(first, received.end());
    ASSERT_GE(received.end() - first, 3);
    EXPECT_EQ(first[1], run[1]);
    EXPECT_EQ(first[2], run[2]);
    EXPECT_EQ(module_->bytes(0x0C, 0, 6), value);
}

TEST_F(ServerOverUsb, RefusedFramesNeverReachTheModule)
{
    Bytes longest = Wire(kAddress, Bytes(28, 0x17));
    longest.push_back(0x17);
    const struct {
        const char* what;
        Bytes frame;
    } refused[] = {
        {"31 bytes", longest},
        {"one byte", {kAddress}},
        {"a length byte asking for more than follows", {kAddress, 5, 0x0C, 0x43, 0x20}},
        {"force route on", Wire(0xAF, {1})},
        {"force route off", Wire(0xAF, {0})},
        {"sync with data", Wire(0xAD, {0})},
        {"an odd address", Wire(3, {0x17, 1})},
        {"address 0", Wire(0, {0x17, 1})},
        {"a byte-array packet outside its run", ByteRun(0x86, 0x20, Fifty(0))[1]},
    };
    const Bytes sentinel = Wire(kAddress, {0x17, 0x5E});
    Client client(port_);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        module_->clearReceived();
        client.send(c.frame);
        // Requests are handled in order: once the next one is answered, the refused one is gone.
        EXPECT_EQ(client.ask(sentinel), sentinel);
        EXPECT_EQ(module_->received(), std::vector<Bytes>{sentinel});
    }
}

TEST_F(ServerOverUsb, StreamBatchesGoOnlyToClientsThatEnabledStreaming)
{
    const Bytes enable = Wire(kAddress, {0x5D, 0x81, 0x20, kAddress, 0x0C, 0x03, 0x00});
    const Bytes disable = Wire(kAddress, {0x5D, 0x82, 0x20, kAddress, 0x0C, 0x03, 0x00});
    Client streaming(port_);
    Client other(port_);
    Client quiet(port_);
    EXPECT_EQ(streaming.ask(enable), Wire(kAddress, {0x5D, 0xC1, 0x00, kAddress, 0x0C, 0x03, 0x00}));
    // Turning the module's subscription off does not take the client off the server's list.
    EXPECT_EQ(streaming.ask(disable), Wire(kAddress, {0x5D, 0xC2, 0x00, kAddress, 0x0C, 0x03, 0x00}));
    EXPECT_EQ(other.ask(enable), Wire(kAddress, {0x5D, 0xC1, 0x00, kAddress, 0x0C, 0x03, 0x00}));
    EXPECT_EQ(quiet.ask(Wire(kAddress, {0x17, 1})), Wire(kAddress, {0x17, 1}));

    constexpr uint32_t kSamples = 300;
    for (uint32_t i = 1; i <= kSamples; i++) {
        ASSERT_EQ(module_->setValue(0x0C, 0, 3, 1000 + i), aErrNone);
    }
    for (Client* client : {&streaming, &other}) {
        std::vector<uint32_t> values;
        while (values.size() < kSamples) {
            const std::optional<Bytes> batch = client->receive(2000ms);
            if (!batch) {
                break;
            }
            EXPECT_LE(batch->size(), aSERVER_BATCH_MAX);
            const std::vector<Bytes> packets = SplitBatch(*batch);
            EXPECT_FALSE(packets.empty());
            for (const Bytes& packet : packets) {
                const std::optional<uint32_t> value = SampleValue(packet);
                ASSERT_TRUE(value.has_value());
                values.push_back(*value);
            }
        }
        ASSERT_EQ(values.size(), kSamples);
        for (uint32_t i = 0; i < kSamples; i++) {
            ASSERT_EQ(values[i], 1001 + i);
        }
    }
    EXPECT_EQ(quiet.receive(300ms), std::nullopt);
}

TEST_F(ServerOverUsb, AFlushForgetsTheClientsWaiting)
{
    // Every client is connected and known to the server before the test starts, so that its
    // request reaches the waiting list in moments, however busy the machine.
    Client blocker(port_);
    std::vector<std::unique_ptr<Client>> waiting;
    for (uint8_t i = 0; i < 3; i++) {
        waiting.push_back(std::make_unique<Client>(port_));
        ASSERT_EQ(waiting.back()->ask(Wire(kAddress, {0x17, 0x40})), Wire(kAddress, {0x17, 0x40}));
    }
    module_->setFault(ksim::ModuleContents::Fault::parse("0x0C:0:4 silent"));
    blocker.send(Wire(kAddress, {0x0C, 0x44, 0x20}));
    ASSERT_TRUE(module_->awaitReceived([](const Bytes& wire) { return wire == Wire(kAddress, {0x0C, 0x44, 0x20}); },
                                       2000ms));
    for (uint8_t i = 0; i < 3; i++) {
        waiting[i]->send(Wire(kAddress, {0x17, i}));
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(aServer_FlushFIFO(server_), aErrNone);
    // The module still answers the three requests once the first has timed out; nobody waits
    // for those answers any more, and a later client gets its own answer, not one of theirs.
    ASSERT_TRUE(module_->awaitReceived([](const Bytes& wire) { return wire == Wire(kAddress, {0x17, 2}); }, 4000ms));
    Client later(port_);
    EXPECT_EQ(later.ask(Wire(kAddress, {0x17, 9})), Wire(kAddress, {0x17, 9}));
    for (const auto& client : waiting) {
        EXPECT_EQ(client->receive(100ms), std::nullopt);
    }
    EXPECT_EQ(blocker.receive(100ms), std::nullopt);
}

// Every server of a loopback slot search, by serial number.
struct Found {
    std::vector<linkSpec> specs;

    static bool Callback(const linkSpec* spec, bool* found, void* ref)
    {
        static_cast<Found*>(ref)->specs.push_back(*spec);
        *found = true;
        return true;
    }
    std::optional<linkSpec> with(uint32_t serialNumber) const
    {
        for (const linkSpec& spec : specs) {
            if (spec.serialNumber == serialNumber) {
                return spec;
            }
        }
        return std::nullopt;
    }
};

TEST_F(ServerOverUsb, DiscoveryFindsTheServerOnlyOnceItsModelIsKnown)
{
    const struct {
        const char* how;
        uint32_t interfaceAddress;
        uint8_t localOnly;
        uint32_t searchFrom;
        uint32_t announced;
    } ways[] = {
        {"loopback slot", aDISCOVERY_LOOPBACK, 1, aDISCOVERY_LOOPBACK, aDISCOVERY_LOOPBACK},
        {"beacon", kServerEnd, 0, kHostEnd, kServerEnd},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        ASSERT_TRUE(start(way.interfaceAddress, way.localOnly, 0));
        Found none;
        aDiscovery_Enumerate_aNexusModules(Found::Callback, &none, way.searchFrom);
        EXPECT_FALSE(none.with(kSerial).has_value());

        ASSERT_EQ(aServer_SetModel(server_, 5), aErrNone);
        Found found;
        aDiscovery_Enumerate_aNexusModules(Found::Callback, &found, way.searchFrom);
        const std::optional<linkSpec> spec = found.with(kSerial);
        ASSERT_TRUE(spec.has_value());
        EXPECT_EQ(spec->type, kLinkTypeNexus);
        EXPECT_EQ(spec->model, 5u);
        EXPECT_EQ(spec->ipAddress, way.announced);
        EXPECT_EQ(spec->ipPort, port_);
        uint32_t interfaceAddress = 0;
        EXPECT_EQ(aServer_GetInterface(server_, &interfaceAddress), aErrNone);
        EXPECT_EQ(interfaceAddress, way.announced);

        // What was announced is where the server answers.
        char address[16];
        aDiscovery_ConvertIPv4Interface(spec->ipAddress, address, sizeof(address));
        Client client(static_cast<uint16_t>(spec->ipPort), address);
        EXPECT_EQ(client.ask(Wire(kAddress, {0x17, 4})), Wire(kAddress, {0x17, 4}));
    }
}

TEST(AServer, RefusesWhatItCannotServe)
{
    EXPECT_EQ(aServer_Create(0x7FFFFFFF, 0, 1), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    uint16_t port = 0;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

} // namespace
