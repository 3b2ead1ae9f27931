// Tests of discovery: TCP/IP against virtual modules answering the query, the loopback slot search against small slot servers, the beacon search against zbeacon actors on the test network's veth pair, and the conversions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/common/zBeaconInterface.h"
#include "sim/module/DiscoveryResponder.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"

#if defined(__SANITIZE_THREAD__)
#define DISCOVER_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DISCOVER_TEST_TSAN 1
#endif
#endif

#ifdef DISCOVER_TEST_TSAN
// libzmq and CZMQ are not built for the thread sanitizer: a CZMQ actor's commands, settings and
// received frames reach the other thread through libzmq's own lock-free pipes, which the
// sanitizer cannot see, so every hand-over would read as a race.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}
#endif

namespace {

using namespace std::chrono_literals;

// The two ends of the test network's veth pair (scripts/netns).
constexpr uint32_t HOST_END = aDiscovery_IPv4(198, 18, 0, 1);
constexpr uint32_t MODULE_END = aDiscovery_IPv4(198, 18, 0, 2);
constexpr const char* MODULE_END_TEXT = "198.18.0.2";

// Discovery sends multicast and beacons: only inside the test network namespace, never on a real
// network.
bool InsideTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

// Every specifier the search offered, accepted and kept; the search stops after `stopAfter`.
struct Recorder {
    std::vector<linkSpec> specs;
    size_t stopAfter = SIZE_MAX;

    static bool Callback(const linkSpec* spec, bool* found, void* ref)
    {
        auto* self = static_cast<Recorder*>(ref);
        EXPECT_FALSE(*found) << "the found flag starts false";
        self->specs.push_back(*spec);
        *found = true;
        return self->specs.size() < self->stopAfter;
    }

    std::vector<linkSpec> With(uint32_t serialNumber) const
    {
        std::vector<linkSpec> matching;
        for (const linkSpec& spec : specs) {
            if (spec.serialNumber == serialNumber) {
                matching.push_back(spec);
            }
        }
        return matching;
    }
};

bool NeverCalled(const linkSpec*, bool*, void*)
{
    ADD_FAILURE() << "the callback was called";
    return true;
}

TEST(ADiscovery, OtherTransportsReturnNothingWithoutCallingBack)
{
    for (const uint32_t type : {uint32_t{kLinkTypeInvalid}, uint32_t{kLinkTypeSerial}, uint32_t{7}}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), NeverCalled, nullptr, 0), 0);
        EXPECT_EQ(aDiscovery_FindModule(static_cast<linkType>(type), 0x12345678, 0), nullptr);
        EXPECT_EQ(aDiscovery_FindFirstModule(static_cast<linkType>(type), 0), nullptr);
    }
}

TEST(ADiscovery, ConvertsAnInterfaceOnlyIntoSixteenBytesOrMore)
{
    char small[15];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(aDiscovery_IPv4(192, 168, 1, 20), small, sizeof small), 0u);
    EXPECT_EQ(small[0], 'x') << "a refused buffer is left untouched";
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(aDiscovery_IPv4(192, 168, 1, 20), nullptr, 16), 0u);

    char text[16];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(aDiscovery_IPv4(192, 168, 1, 20), text, sizeof text), 12u);
    EXPECT_STREQ(text, "192.168.1.20");
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(aDiscovery_IPv4(255, 255, 255, 255), text, sizeof text), 15u);
    EXPECT_STREQ(text, "255.255.255.255");
}

// Virtual modules listening on the module end of the veth pair, each answering the query as its
// configuration says.
class DiscoveryTCPIP : public ::testing::Test {
protected:
    static constexpr uint32_t NORMAL = 0x7C0000A1;
    static constexpr uint32_t TWICE = 0x7C0000A2;
    static constexpr uint32_t SHORT = 0x7C0000A3;

    void SetUp() override
    {
        if (!InsideTestNamespace()) {
            GTEST_SKIP() << "sends multicast: run inside scripts/netns";
        }
        Add(NORMAL, 4, 19, ksim::DiscoveryAnswer::Normal);
        Add(TWICE, 6, 20, ksim::DiscoveryAnswer::Twice);
        Add(SHORT, 8, 21, ksim::DiscoveryAnswer::Short);
    }

    void Add(uint32_t serialNumber, uint8_t address, uint8_t model, ksim::DiscoveryAnswer answer)
    {
        ksim::ModuleConfig config;
        config.serialNumber = serialNumber;
        config.moduleAddress = address;
        config.model = model;
        config.discovery = answer;
        modules_.push_back(std::make_unique<ksim::VirtualModule>(config));
        endpoints_.push_back(std::make_unique<ksim::TcpEndpoint>(*modules_.back(), MODULE_END_TEXT, 0));
        responders_.push_back(std::make_unique<ksim::DiscoveryResponder>(*endpoints_.back()));
    }

    uint16_t Port(size_t index) const { return endpoints_.at(index)->port(); }

    std::vector<std::unique_ptr<ksim::VirtualModule>> modules_;
    std::vector<std::unique_ptr<ksim::TcpEndpoint>> endpoints_;
    std::vector<std::unique_ptr<ksim::DiscoveryResponder>> responders_;
};

// One test for the whole of TCP/IP discovery: the reply port is fixed, so searches of tests run
// side by side would take each other's replies.
TEST_F(DiscoveryTCPIP, ReportsEveryReplyWithTheModulesFields)
{
    Recorder all;
    const uint8_t count = aDiscovery_EnumerateModules(kLinkTypeTCPIP, Recorder::Callback, &all, 0);
    const std::vector<linkSpec> normal = all.With(NORMAL);
    ASSERT_FALSE(normal.empty());
    for (const linkSpec& spec : normal) {
        EXPECT_EQ(spec.type, kLinkTypeTCPIP);
        EXPECT_EQ(spec.module, 4u);
        EXPECT_EQ(spec.router, 4u);
        EXPECT_EQ(spec.routerSerialNumber, NORMAL);
        EXPECT_EQ(spec.model, 19u);
        EXPECT_EQ(spec.ipAddress, MODULE_END) << "the reply's source";
        EXPECT_EQ(spec.ipPort, Port(0));
    }
    // The module hears the query once per host interface that reaches it, and every answer
    // counts: the module that answers twice is reported twice as often.
    EXPECT_EQ(all.With(TWICE).size(), 2 * normal.size());
    const std::vector<linkSpec> cut = all.With(SHORT);
    ASSERT_EQ(cut.size(), normal.size());
    for (const linkSpec& spec : cut) {
        EXPECT_EQ(spec.model, 0xFFu) << "a reply that stops before the model";
        EXPECT_EQ(spec.ipPort, Port(2));
        EXPECT_EQ(spec.module, 8u);
    }
    EXPECT_EQ(count, all.specs.size());

    Recorder first;
    first.stopAfter = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, Recorder::Callback, &first, 0), 1);
    EXPECT_EQ(first.specs.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "a stop ends the search at once";

    linkSpec* found = aDiscovery_FindModule(kLinkTypeTCPIP, TWICE, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serialNumber, TWICE);
    EXPECT_EQ(found->ipPort, Port(1));
    EXPECT_EQ(found->model, 20u);
    aLinkSpec_Destroy(&found);

    EXPECT_EQ(aDiscovery_FindModule(kLinkTypeTCPIP, 0x7C0000FF, 0), nullptr);

    // Threads looking for different modules at once (updates of several modules in one run) each
    // find their own: the searches of a process take turns on the one reply port.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::thread> searches;
        std::array<bool, 3> seen{};
        for (size_t i = 0; i < seen.size(); ++i) {
            searches.emplace_back([&seen, i] {
                linkSpec* spec = aDiscovery_FindModule(kLinkTypeTCPIP, std::array{NORMAL, TWICE, SHORT}[i], 0);
                seen[i] = spec != nullptr;
                aLinkSpec_Destroy(&spec);
            });
        }
        for (std::thread& search : searches) {
            search.join();
        }
        EXPECT_EQ(seen, (std::array<bool, 3>{true, true, true}));
    }
}

// The announcement a link-sharing server sends: its linkSpec as 32 little-endian words.
std::array<uint8_t, 128> Announcement(uint32_t serialNumber, uint32_t ipAddress, uint32_t port, uint32_t model)
{
    std::array<uint8_t, 128> bytes{};
    const auto word = [&](size_t index, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes[4 * index + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    word(0, kLinkTypeNexus);
    word(1, serialNumber);
    word(5, model);
    std::memcpy(&bytes[24], &ipAddress, 4); // network byte order, as it stands in memory
    word(7, port);
    return bytes;
}

// A link-sharing server's side of the loopback slot exchange, on plain sockets: it holds the
// slot's request port without address reuse and answers every request with its announcement.
class SlotServer {
public:
    SlotServer(uint16_t slot, const std::array<uint8_t, 128>& announcement)
        : slot_(slot), announcement_(announcement), wake_(eventfd(0, EFD_CLOEXEC))
    {
        requests_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot));
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = aDISCOVERY_SLOT_GROUP;
        membership.imr_interface.s_addr = aDISCOVERY_LOOPBACK;
        held_ = bind(requests_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                setsockopt(requests_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
        replies_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr outgoing{};
        outgoing.s_addr = aDISCOVERY_LOOPBACK;
        held_ = held_ && setsockopt(replies_, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~SlotServer()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
        thread_.join();
        close(requests_);
        close(replies_);
        close(wake_);
    }

    bool held() const { return held_; }
    size_t requests() const { return asked_; }

private:
    void Serve()
    {
        for (;;) {
            pollfd polls[2] = {{requests_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(polls, 2, 1000) < 0 || (polls[1].revents & POLLIN) != 0) {
                return;
            }
            if ((polls[0].revents & POLLIN) == 0) {
                continue;
            }
            uint8_t request[8];
            const ssize_t got = recv(requests_, request, sizeof request, 0);
            const uint8_t expected[4] = {0xBA, 0xDC, 0xCD, 0xAB};
            if (got != 4 || std::memcmp(request, expected, 4) != 0) {
                continue;
            }
            ++asked_;
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(static_cast<uint16_t>(aDISCOVERY_SLOT_REPLY_PORT + slot_));
            group.sin_addr.s_addr = aDISCOVERY_SLOT_GROUP;
            sendto(replies_, announcement_.data(), announcement_.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group);
        }
    }

    uint16_t slot_;
    std::array<uint8_t, 128> announcement_;
    int requests_ = -1;
    int replies_ = -1;
    int wake_;
    bool held_ = false;
    std::atomic<size_t> asked_{0};
    std::thread thread_;
};

class DiscoveryLoopbackSlots : public ::testing::Test {
protected:
    static constexpr uint32_t FIRST = 0x51000001;
    static constexpr uint32_t THIRD = 0x51000003;
    static constexpr uint32_t REMOTE = 0x51000004;

    void SetUp() override
    {
        if (!InsideTestNamespace()) {
            GTEST_SKIP() << "sends multicast: run inside scripts/netns";
        }
        // Slot 1 stays free; slot 3 claims an address off this host; slot 4 repeats slot 0.
        servers_[0] = std::make_unique<SlotServer>(0, Announcement(FIRST, aDISCOVERY_LOOPBACK, 40001, 17));
        servers_[2] = std::make_unique<SlotServer>(2, Announcement(THIRD, aDISCOVERY_LOOPBACK, 40003, 18));
        servers_[3] = std::make_unique<SlotServer>(3, Announcement(REMOTE, MODULE_END, 40004, 19));
        servers_[4] = std::make_unique<SlotServer>(4, Announcement(FIRST, aDISCOVERY_LOOPBACK, 40005, 17));
        for (const auto& [slot, server] : servers_) {
            ASSERT_TRUE(server->held()) << "slot " << slot;
        }
    }

    std::map<uint16_t, std::unique_ptr<SlotServer>> servers_;
};

// One test for the slot search: the slots are the host's, so tests holding them side by side
// would take each other's slots and requests.
TEST_F(DiscoveryLoopbackSlots, FindsTheServersOfThisHostOnceEachAndStopsWhenAsked)
{
    for (const uint32_t local : {uint32_t{0}, aDISCOVERY_LOOPBACK}) {
        SCOPED_TRACE(local);
        Recorder found;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeNexus, Recorder::Callback, &found, local), 2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "answered and free slots cost no wait";
        ASSERT_EQ(found.specs.size(), 2u);
        EXPECT_EQ(std::memcmp(&found.specs[0], Announcement(FIRST, aDISCOVERY_LOOPBACK, 40001, 17).data(), 128), 0);
        EXPECT_EQ(std::memcmp(&found.specs[1], Announcement(THIRD, aDISCOVERY_LOOPBACK, 40003, 18).data(), 128), 0);
    }
    EXPECT_EQ(servers_[3]->requests(), 2u) << "asked, and its answer refused";
    EXPECT_EQ(servers_[4]->requests(), 2u) << "asked, and its repeated serial number dropped";

    Recorder first;
    first.stopAfter = 1;
    EXPECT_EQ(aDiscovery_Enumerate_aNexusModules(Recorder::Callback, &first, 0), 1);
    ASSERT_EQ(first.specs.size(), 1u);
    EXPECT_EQ(first.specs[0].serialNumber, FIRST);
    EXPECT_EQ(servers_[2]->requests(), 2u) << "no slot after the stop is visited";

    linkSpec* third = aDiscovery_FindModule(kLinkTypeNexus, THIRD, aDISCOVERY_LOOPBACK);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->ipPort, 40003u);
    aLinkSpec_Destroy(&third);
    EXPECT_EQ(aDiscovery_FindModule(kLinkTypeNexus, REMOTE, 0), nullptr);
}

// A link-sharing server's beacon: a zbeacon actor on the module end of the veth pair publishing
// the given bytes every 100 ms.
class BeaconServer {
public:
    explicit BeaconServer(const std::vector<uint8_t>& content) : actor_(zactor_new(zbeacon, nullptr))
    {
        zsock_set_rcvtimeo(actor_, 2000);
        zsock_send(actor_, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
        char* hostname = zstr_recv(actor_);
        hostname_ = hostname != nullptr ? hostname : "";
        zstr_free(&hostname);
        zsock_send(actor_, "sbi", "PUBLISH", content.data(), content.size(), 100);
    }
    ~BeaconServer()
    {
        zstr_sendx(actor_, "SILENCE", nullptr);
        zactor_destroy(&actor_);
    }

    const std::string& hostname() const { return hostname_; }

private:
    zactor_t* actor_;
    std::string hostname_;
};

std::vector<uint8_t> Bytes(const std::array<uint8_t, 128>& announcement, size_t size)
{
    std::vector<uint8_t> bytes(announcement.begin(), announcement.end());
    bytes.resize(size, 0x5A);
    return bytes;
}

TEST(DiscoveryBeacon, ReportsEachServerOnceAndOnlyWholeAnnouncements)
{
    if (!InsideTestNamespace()) {
        GTEST_SKIP() << "sends beacons: run inside scripts/netns";
    }
    constexpr uint32_t ONE = 0xBE000001;
    constexpr uint32_t TWO = 0xBE000002;
    constexpr uint32_t SHORT = 0xBE000003;
    constexpr uint32_t LONG = 0xBE000004;
    const std::array<uint8_t, 128> one = Announcement(ONE, MODULE_END, 50001, 33);
    const std::array<uint8_t, 128> two = Announcement(TWO, MODULE_END, 50002, 34);
    std::vector<std::unique_ptr<BeaconServer>> servers;
    ASSERT_TRUE(zBeaconInterface_setAndLock(MODULE_END_TEXT));
    servers.push_back(std::make_unique<BeaconServer>(Bytes(one, 128)));
    servers.push_back(std::make_unique<BeaconServer>(Bytes(two, 128)));
    servers.push_back(std::make_unique<BeaconServer>(Bytes(Announcement(SHORT, MODULE_END, 50003, 35), 127)));
    servers.push_back(std::make_unique<BeaconServer>(Bytes(Announcement(LONG, MODULE_END, 50004, 36), 129)));
    zBeaconInterface_unlock();
    for (const auto& server : servers) {
        ASSERT_EQ(server->hostname(), MODULE_END_TEXT);
    }

    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();
    Recorder found;
    const auto start = std::chrono::steady_clock::now();
    const uint8_t count = aDiscovery_EnumerateModules(kLinkTypeNexus, Recorder::Callback, &found, HOST_END);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3500ms);
    EXPECT_STREQ(zBeaconInterface_get(), "*") << "the setting before the search is restored";
    EXPECT_EQ(count, found.specs.size());
    ASSERT_EQ(found.With(ONE).size(), 1u);
    ASSERT_EQ(found.With(TWO).size(), 1u);
    EXPECT_EQ(std::memcmp(&found.With(ONE)[0], one.data(), 128), 0);
    EXPECT_EQ(std::memcmp(&found.With(TWO)[0], two.data(), 128), 0);
    EXPECT_TRUE(found.With(SHORT).empty());
    EXPECT_TRUE(found.With(LONG).empty());

    Recorder first;
    first.stopAfter = 1;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_Enumerate_aNexusModules(Recorder::Callback, &first, HOST_END), 1);
    EXPECT_EQ(first.specs.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1500ms) << "a stop ends the search at once";
}

} // namespace
