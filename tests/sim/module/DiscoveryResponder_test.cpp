// Tests of DiscoveryResponder against a plain querier on the loopback interface: the reply's bytes, what is no query, the configured faults, where it listens, and the simulator's modules answering.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sim/module/DiscoveryResponder.h"
#include "sim/module/Simulator.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"

namespace {

using ksim::Bytes;
using ksim::DiscoveryAnswer;
using ksim::DiscoveryResponder;
using namespace std::chrono_literals;

// The responder joins a multicast group: only inside the test network namespace (scripts/netns).
bool InsideTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

struct Reply {
    Bytes bytes;
    std::string source;
};

// The host's side of the query on loopback. Replies go to the querier's address, port 9889, so
// each test queries from a loopback address of its own (127.0.0.N) and tests running side by
// side never take each other's replies.
class Querier {
public:
    // Binds to the reply port on the given loopback address, with SO_REUSEADDR so that queriers of
    // tests running side by side can share the port on different addresses, and sends its
    // multicast out through loopback. ready_ is true only if all three calls succeed, and the &&
    // chain stops at the first one that fails.
    explicit Querier(const std::string& address)
    {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(DiscoveryResponder::REPLY_PORT);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        in_addr outgoing{};
        outgoing.s_addr = htonl(INADDR_LOOPBACK);
        ready_ = setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0;
    }
    ~Querier() { close(socket_); }

    bool ready() const { return ready_; }

    // The datagram goes to the responder's multicast group and query port. The result is true only
    // when the whole datagram was sent in one call.
    bool Send(const Bytes& datagram) const
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(DiscoveryResponder::QUERY_PORT);
        inet_pton(AF_INET, DiscoveryResponder::QUERY_GROUP, &group.sin_addr);
        return sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(datagram.size());
    }

    // A zero-filled datagram of QUERY_SIZE bytes with first byte 0x01. The AnswersOnlyWholeQueries
    // test shows that one byte more or less, or another first byte, gets no answer.
    bool Query() const
    {
        Bytes query(DiscoveryResponder::QUERY_SIZE, 0);
        query[0] = 0x01;
        return Send(query);
    }

    // The replies that name this serial number, collected until `enough` have come and a short
    // while after, so that a surplus shows; or until the limit. Replies of other modules (of
    // this test, or other virtual modules of the namespace) are kept for their own turn.
    std::vector<Reply> Collect(uint32_t serialNumber, size_t enough, std::chrono::milliseconds limit = 2000ms)
    {
        std::vector<Reply> replies;
        // Moves each pending reply with the wanted serial into the result, keeping their order.
        // erase returns the next element, so the loop advances only when nothing was erased.
        const auto take = [&] {
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (SerialOf(it->bytes) == serialNumber) {
                    replies.push_back(*it);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        };
        // Replies held back by an earlier Collect count first. If they already make `enough`, only
        // the 200 ms surplus window is waited, not the whole limit.
        take();
        auto end = std::chrono::steady_clock::now() + (replies.size() >= enough ? 200ms : limit);
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            pollfd entry = {socket_, POLLIN, 0};
            // duration_cast truncates, so less than 1 ms left gives 0. The +1 keeps poll from
            // returning at once and the loop from spinning. A timeout or error just rechecks the
            // clock.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (poll(&entry, 1, static_cast<int>(wait.count()) + 1) <= 0) {
                continue;
            }
            // Larger than the 16-byte replies the tests expect. A longer datagram is cut to 64
            // bytes.
            uint8_t buffer[64];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // A datagram under 8 bytes has no bytes 4 to 7 for SerialOf to read, so it is dropped.
            if (got < 8) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            pending_.push_back({Bytes(buffer, buffer + got), text});
            const size_t before = replies.size();
            take();
            // The deadline is shortened only at the moment the count first reaches `enough`, so
            // later surplus replies do not push it out again. std::min makes sure it never grows.
            if (before < enough && replies.size() >= enough) {
                end = std::min(end, std::chrono::steady_clock::now() + 200ms);
            }
        }
        return replies;
    }

private:
    // Reads the serial little-endian from bytes 4 to 7: 4D 3C 2B 1A gives 0x1A2B3C4D. Without the
    // uint32_t the top byte would be shifted as an int, and a byte of 0x80 or more would overflow
    // into the sign bit.
    static uint32_t SerialOf(const Bytes& reply)
    {
        return reply[4] | reply[5] << 8 | reply[6] << 16 | uint32_t{reply[7]} << 24;
    }

    int socket_ = -1;
    bool ready_ = false;
    std::vector<Reply> pending_;
};

// Module address 6 and model 42 come back in reply bytes 1 and 12, where the tests check them.
ksim::ModuleConfig Config(uint32_t serialNumber, DiscoveryAnswer answer = DiscoveryAnswer::Normal)
{
    ksim::ModuleConfig config;
    config.serialNumber = serialNumber;
    config.moduleAddress = 6;
    config.model = 42;
    config.discovery = answer;
    return config;
}

// One module listening on TCP with its responder.
struct AnsweringModule {
    // Members are built in declaration order. The endpoint uses the module and the responder uses
    // the endpoint, so this order must stay. Port 0 lets the system pick the port, which tests
    // read back with endpoint.port().
    AnsweringModule(const ksim::ModuleConfig& config, const std::string& address)
        : module(config), endpoint(module, address, 0), responder(endpoint)
    {
    }
    ksim::VirtualModule module;
    ksim::TcpEndpoint endpoint;
    DiscoveryResponder responder;
};

class DiscoveryResponderTest : public ::testing::Test {
protected:
    // GTEST_SKIP here skips the test body, so no test fails outside the namespace.
    void SetUp() override
    {
        if (!InsideTestNamespace()) {
            GTEST_SKIP() << "joins a multicast group: run inside scripts/netns";
        }
    }
};

TEST_F(DiscoveryResponderTest, AnswersAQueryWithTheModulesAddressPortSerialAndModel)
{
    AnsweringModule answering(Config(0x1A2B3C4D), "127.0.0.1");
    Querier querier("127.0.0.11");
    ASSERT_TRUE(querier.ready());
    ASSERT_TRUE(querier.Query());
    const std::vector<Reply> replies = querier.Collect(0x1A2B3C4D, 1);
    ASSERT_EQ(replies.size(), 1u);
    const uint16_t port = answering.endpoint.port();
    // Layout traced: byte 0 is 0, byte 1 is the module address 6, bytes 2 and 3 are the TCP port
    // low byte first, bytes 4 to 7 are the serial low byte first, bytes 8 to 11 are zero, byte 12
    // is the model 42, and the rest are zero.
    const Bytes expected = {0x00, 0x06, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x4D, 0x3C, 0x2B,
                            0x1A, 0x00, 0x00, 0x00, 0x00, 42, 0x00, 0x00, 0x00};
    EXPECT_EQ(replies[0].bytes, expected);
    EXPECT_EQ(replies[0].source, "127.0.0.1") << "answered from where the module listens";
}

TEST_F(DiscoveryResponderTest, AnswersOnlyWholeQueries)
{
    AnsweringModule answering(Config(0x1A2B3C4E), "127.0.0.1");
    Querier querier("127.0.0.12");
    ASSERT_TRUE(querier.ready());
    // One byte short, one byte long, and the right length with another first byte. Each gets 300
    // ms to draw no reply. The closing real query shows the responder was listening all along, so
    // the silence came from rejecting those datagrams.
    Bytes shortQuery(15, 0);
    shortQuery[0] = 0x01;
    Bytes longQuery(17, 0);
    longQuery[0] = 0x01;
    const Bytes otherKind(16, 0x02);
    for (const Bytes& datagram : {shortQuery, longQuery, otherKind}) {
        SCOPED_TRACE(datagram.size());
        ASSERT_TRUE(querier.Send(datagram));
        EXPECT_TRUE(querier.Collect(0x1A2B3C4E, 1, 300ms).empty());
    }
    ASSERT_TRUE(querier.Query());
    EXPECT_EQ(querier.Collect(0x1A2B3C4E, 1).size(), 1u);
}

TEST_F(DiscoveryResponderTest, AnswersAsConfigured)
{
    struct Case {
        DiscoveryAnswer answer;
        size_t replies;
        size_t size;
    };
    // Short gives one 12-byte reply, Twice gives two full 16-byte replies, and Off gives none.
    // Byte 1 still holds the module address 6 in the cut reply.
    const Case cases[] = {
        {DiscoveryAnswer::Short, 1, 12},
        {DiscoveryAnswer::Twice, 2, 16},
        {DiscoveryAnswer::Off, 0, 0},
    };
    Querier querier("127.0.0.13");
    ASSERT_TRUE(querier.ready());
    uint32_t serialNumber = 0x1A2B3C50;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // Pre-increment gives each case a new serial, starting at 0x1A2B3C51, so a late reply of
        // one case cannot be counted in the next. The module is destroyed at the end of each
        // iteration.
        AnsweringModule answering(Config(++serialNumber, c.answer), "127.0.0.1");
        ASSERT_TRUE(querier.Query());
        const std::vector<Reply> replies = querier.Collect(serialNumber, c.replies, c.replies == 0 ? 300ms : 2000ms);
        ASSERT_EQ(replies.size(), c.replies);
        for (const Reply& reply : replies) {
            EXPECT_EQ(reply.bytes.size(), c.size);
            EXPECT_EQ(reply.bytes[1], 6);
        }
    }
}

TEST_F(DiscoveryResponderTest, HearsQueriesOnlyWhereTheModuleListens)
{
    // The loopback query reaches the module listening everywhere, not the one on the veth end.
    AnsweringModule everywhere(Config(0x1A2B3C60), "0.0.0.0");
    AnsweringModule elsewhere(Config(0x1A2B3C61), "198.18.0.2");
    Querier querier("127.0.0.14");
    ASSERT_TRUE(querier.ready());
    ASSERT_TRUE(querier.Query());
    EXPECT_EQ(querier.Collect(0x1A2B3C60, 1).size(), 1u);
    EXPECT_TRUE(querier.Collect(0x1A2B3C61, 1, 300ms).empty());
}

TEST_F(DiscoveryResponderTest, EveryTcpModuleOfTheSimulatorAnswersAsItsConfigurationSays)
{
    // Four modules: a default one, one with discovery switched off, one with address 8 and a short
    // answer, and one with a pty only and no tcp line.
    const std::string text = "[module]\nserial = 1A2B3C70\ntcp = 127.0.0.1:0\n"
                             "[module]\nserial = 1A2B3C71\ntcp = 127.0.0.1:0\ndiscovery = no\n"
                             "[module]\nserial = 1A2B3C72\ntcp = 127.0.0.1:0\naddress = 8\ndiscovery = short\n"
                             "[module]\nserial = 1A2B3C73\npty = yes\n";
    ksim::Simulator simulator(ksim::ModuleConfig::parseText(text, "modules.ini"));
    Querier querier("127.0.0.15");
    ASSERT_TRUE(querier.ready());
    ASSERT_TRUE(querier.Query());
    // Collect calls in turn share one querier. The replies of other serials stay pending for their
    // own call, so this order of calls works.
    const std::vector<Reply> normal = querier.Collect(0x1A2B3C70, 1);
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_EQ(normal[0].bytes.size(), 16u);
    const std::vector<Reply> cut = querier.Collect(0x1A2B3C72, 1);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].bytes.size(), 12u);
    EXPECT_EQ(cut[0].bytes[1], 8);
    EXPECT_TRUE(querier.Collect(0x1A2B3C71, 1, 300ms).empty()) << "switched off";
    EXPECT_TRUE(querier.Collect(0x1A2B3C73, 1, 300ms).empty()) << "no TCP endpoint";

    try {
        ksim::ModuleConfig::parseText("[module]\ndiscovery = sometimes\n", "modules.ini");
        ADD_FAILURE() << "an unknown answer is accepted";
    } catch (const ksim::ConfigError& e) {
        EXPECT_STREQ(e.what(), "modules.ini:2: discovery: not yes, no, short or twice: 'sometimes'");
    }
}

} // namespace
