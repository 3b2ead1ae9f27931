// Tests of TcpEndpoint against a plain client socket: bytes both ways, heartbeats, injected bytes, replaced and reset connections, prompt stop, and the module's reboot.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/module/FlashImage.h"
#include "sim/module/TcpEndpoint.h"
#include "tests/support/WireBytes.h"

namespace {

using ksim::Bytes;
using namespace std::chrono_literals;

// A plain blocking client socket, closed on destruction.
class Client {
public:
    explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    }
    ~Client() { close(fd_); }

    bool connected() const { return connected_; }

    bool Send(const Bytes& bytes) const { return WriteBytes(fd_, bytes); }

    // Exactly `count` bytes, or fewer when the limit runs out or the connection ends; `error`
    // gets the errno of a failed read (0 for none or end of stream).
    Bytes Read(size_t count, std::chrono::milliseconds limit = 2000ms, int* error = nullptr) const
    {
        return ReadBytes(fd_, count, limit, error);
    }

private:
    int fd_;
    bool connected_ = false;
};

ksim::ModuleConfig Config(uint32_t heartbeatMs = 0)
{
    ksim::ModuleConfig config;
    config.heartbeatMs = heartbeatMs;
    return config;
}

TEST(TcpEndpoint, AnswersTheHostOverTheConnection)
{
    ksim::VirtualModule module(Config());
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    ASSERT_NE(endpoint.port(), 0);
    Client client(endpoint.port());
    ASSERT_TRUE(client.connected());
    // Two requests in one segment, the second split across two.
    ASSERT_TRUE(client.Send({0xAD, 0x00, 0x02, 0x03, 0x03}));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send({0x49, 0x20}));
    EXPECT_EQ(client.Read(11), (Bytes{0x02, 0x00, 0x02, 0x07, 0x03, 0x09, 0x00, 0x5E, 0xED, 0x00, 0x01}));
    EXPECT_TRUE(module.awaitReceived([](const Bytes& wire) { return wire == Bytes{0x02, 0x03, 0x03, 0x49, 0x20}; }, 0ms));
    EXPECT_EQ(endpoint.connectionsAccepted(), 1u);

    endpoint.inject({0x03});
    EXPECT_EQ(client.Read(1), (Bytes{0x03}));
}

TEST(TcpEndpoint, CarriesABusModulesAnswersAndSamplesOverTheRoutersConnection)
{
    std::string directory = (std::filesystem::temp_directory_path() / "tcpendpoint-XXXXXX").string();
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string path = directory + "/wire.log";
    ksim::ModuleConfig router = Config();
    ksim::ModuleConfig bus;
    bus.serialNumber = 0x5EED0004;
    bus.moduleAddress = 4;
    router.busModules.push_back(bus);
    {
        ksim::VirtualModule module(router, std::make_shared<ksim::WireLog>(path));
        ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
        Client client(endpoint.port());
        // Route to me; the bus module's serial number; a stream of its LED (option 4).
        ASSERT_TRUE(client.Send({0x02, 0x04, 0x03, 0x94, 0x20, 0x01, 0x04, 0x03, 0x03, 0x49, 0x20, 0x04, 0x07, 0x5D,
                                 0x81, 0x20, 0x04, 0x03, 0x04, 0x00}));
        EXPECT_EQ(client.Read(24), (Bytes{0x02, 0x04, 0x03, 0xD4, 0x00, 0x01, 0x04, 0x07, 0x03, 0x09, 0x00, 0x5E,
                                          0xED, 0x00, 0x04, 0x04, 0x07, 0x5D, 0xC1, 0x00, 0x04, 0x03, 0x04, 0x00}));
        ASSERT_EQ(module.busModule(4)->setValue(3, 0, 4, 1), aErrNone);
        const Bytes sample = client.Read(16);
        ASSERT_EQ(sample.size(), 16u);
        EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 6), (Bytes{0x04, 0x0E, 0x03, 0x04, 0x40, 0x01}));
        EXPECT_EQ(Bytes(sample.end() - 2, sample.end()), (Bytes{0x01, 0x00}));
    }
    // The router logs the whole exchange, the sample as sent; the bus module what reached it.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    std::filesystem::remove_all(directory);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[2], "5EED0001 rx 04 03 03 49 20");
    EXPECT_EQ(lines[3], "5EED0004 rx 04 03 03 49 20");
    EXPECT_EQ(lines[4], "5EED0001 tx 04 07 03 09 00 5E ED 00 04");
    EXPECT_EQ(lines[8].substr(0, 27), "5EED0001 tx 04 0E 03 04 40 ");
}

TEST(TcpEndpoint, SendsHeartbeatsAtTheIntervalUntilTheHostTurnsThemOff)
{
    ksim::VirtualModule module(Config(50));
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    Client client(endpoint.port());
    ASSERT_TRUE(client.connected());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Read(4), (Bytes{0x02, 0x02, 0x00, 0x00}));
    const auto first = std::chrono::steady_clock::now() - start;
    EXPECT_GE(first, 40ms);
    EXPECT_LE(first, 500ms);
    // Ten more, about 500 ms; the replies the host sends are taken silently.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(client.Read(4), (Bytes{0x02, 0x02, 0x00, 0x00}));
        ASSERT_TRUE(client.Send({0x02, 0x02, 0x00, 0x02}));
    }
    const auto eleven = std::chrono::steady_clock::now() - start;
    EXPECT_GE(eleven, 500ms);
    EXPECT_LE(eleven, 1500ms);
    EXPECT_TRUE(module.awaitReceived([](const Bytes& wire) { return wire == Bytes{0x02, 0x02, 0x00, 0x02}; }, 2s));

    // Heartbeat interval 0 over the system entity; what still comes is at most one beat
    // already on its way, then the set's answer, then nothing.
    ASSERT_TRUE(client.Send({0x02, 0x04, 0x03, 0x83, 0x20, 0x00}));
    const Bytes beat{0x02, 0x02, 0x00, 0x00};
    Bytes answer;
    for (int i = 0; i < 3 && (answer.empty() || answer == beat); ++i) {
        answer = client.Read(4);
    }
    const Bytes rest = client.Read(2);
    answer.insert(answer.end(), rest.begin(), rest.end());
    EXPECT_EQ(answer, (Bytes{0x02, 0x04, 0x03, 0xC3, 0x00, 0x00}));
    EXPECT_EQ(client.Read(1, 300ms), Bytes{});
}

TEST(TcpEndpoint, ResetAbortsTheConnectionAndTheNextOneIsServed)
{
    ksim::VirtualModule module(Config());
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    {
        Client client(endpoint.port());
        ASSERT_TRUE(client.Send({0xAD, 0x00}));
        ASSERT_EQ(client.Read(2), (Bytes{0x02, 0x00}));
        endpoint.resetConnections();
        int error = 0;
        EXPECT_EQ(client.Read(1, 2000ms, &error), Bytes{});
        EXPECT_EQ(error, ECONNRESET);
    }
    Client again(endpoint.port());
    ASSERT_TRUE(again.Send({0xAD, 0x00}));
    EXPECT_EQ(again.Read(2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(endpoint.connectionsAccepted(), 2u);
    endpoint.resetConnections();
    endpoint.resetConnections(); // nothing left to reset: returns at once
}

TEST(TcpEndpoint, ANewConnectionReplacesTheOldOne)
{
    ksim::VirtualModule module(Config());
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    Client first(endpoint.port());
    ASSERT_TRUE(first.Send({0xAD, 0x00}));
    ASSERT_EQ(first.Read(2), (Bytes{0x02, 0x00}));
    ASSERT_TRUE(first.Send({0x02, 0x03})); // half a packet, which the new connection must not inherit
    Client second(endpoint.port());
    // The old connection ends: in order, or reset when its last bytes were still unread.
    int error = -1;
    EXPECT_EQ(first.Read(1, 2000ms, &error), Bytes{});
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << error;
    ASSERT_TRUE(second.Send({0xAD, 0x00}));
    EXPECT_EQ(second.Read(2), (Bytes{0x02, 0x00}));
    EXPECT_EQ(endpoint.connectionsAccepted(), 2u);
}

TEST(TcpEndpoint, StopsPromptlyWithAHostConnected)
{
    ksim::VirtualModule module(Config(2000));
    auto endpoint = std::make_unique<ksim::TcpEndpoint>(module, "127.0.0.1", 0);
    Client client(endpoint->port());
    ASSERT_TRUE(client.Send({0xAD, 0x00}));
    ASSERT_EQ(client.Read(2), (Bytes{0x02, 0x00}));
    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(client.Read(1, 1000ms), Bytes{});
}

TEST(TcpEndpoint, RefusesWhatItCannotListenOn)
{
    ksim::VirtualModule module(Config());
    ksim::TcpEndpoint taken(module, "127.0.0.1", 0);
    const struct {
        std::string address;
        uint16_t port;
        const char* message;
    } cases[] = {
        {"localhost", 0, "cannot listen on localhost: not an IPv4 address"},
        {"::1", 0, "cannot listen on ::1: not an IPv4 address"},
        {"127.0.0.1", taken.port(), "cannot listen on 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        try {
            ksim::TcpEndpoint endpoint(module, c.address, c.port);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// Flashes an image carrying an identity record at 0x100, as the loader takes it.
void FlashIdentity(ksim::VirtualModule& module, uint32_t build, const std::string& version)
{
    const Bytes record = ksim::FlashImage::identityRecord(build, version);
    module.handle(ksim::Packet{2, {0x5F, 3, 0, 0, 0, 0x01, 0x00}});
    for (size_t at = 0; at < record.size(); at += 26) {
        Bytes data{0x5F, 1};
        data.insert(data.end(), record.begin() + static_cast<long>(at), record.begin() + static_cast<long>(std::min(record.size(), at + 26)));
        module.handle(ksim::Packet{2, data});
    }
    module.handle(ksim::Packet{2, {0x5F, 5, 0, static_cast<uint8_t>(record.size())}});
}

// Connects again every 20 ms until the port takes a connection or the limit runs out; how long
// that took, or nothing.
std::optional<std::chrono::milliseconds> AwaitListening(uint16_t port, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (Client(port).connected()) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(TcpEndpoint, LoadKeepsTheConnectionAndRebootComesBackOnThePortAsTheNewFirmware)
{
    ksim::ModuleConfig config = Config();
    config.loader.rebootDelayMs = 500;
    ksim::VirtualModule module(config);
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    FlashIdentity(module, 777, "2.17.1");
    Client client(endpoint.port());
    ASSERT_TRUE(client.Send({0x02, 0x02, 0x5F, 0x02}));
    ASSERT_EQ(client.Read(4), (Bytes{0x02, 0x02, 0x5F, 0x02}));
    ASSERT_TRUE(client.Send({0xAD, 0x00}));
    EXPECT_EQ(client.Read(2), (Bytes{0x02, 0x00})) << "the restart into the loader keeps the connection";

    ASSERT_TRUE(client.Send({0x02, 0x02, 0x5F, 0x06}));
    const auto rebooted = std::chrono::steady_clock::now();
    int error = 0;
    EXPECT_EQ(client.Read(1, 2000ms, &error), Bytes{});
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_FALSE(endpoint.listening());
    EXPECT_FALSE(Client(endpoint.port()).connected()) << "refused while away";
    ASSERT_TRUE(AwaitListening(endpoint.port(), 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - rebooted, 450ms);
    EXPECT_TRUE(endpoint.listening());

    Client again(endpoint.port());
    ASSERT_TRUE(again.Send({0x02, 0x03, 0x03, 0x47, 0x20, 0x02, 0x03, 0x03, 0x6B, 0x20}));
    EXPECT_EQ(again.Read(18), (Bytes{0x02, 0x07, 0x03, 0x07, 0x00, 0x2F, 0x02, 0x11, 0x01,
                                     0x02, 0x07, 0x03, 0x2B, 0x00, 0x00, 0x00, 0x03, 0x09}));
}

TEST(TcpEndpoint, DropsOrKeepsItsLinkAsTheLoaderFaultSays)
{
    const struct {
        const char* what;
        const char* fault;
        Bytes request;
        bool drops;
        bool comesBack;
    } cases[] = {
        {"vanishing in the middle of a block", "95:1 vanish", {0x02, 0x03, 0x5F, 0x01, 0xAA}, true, true},
        {"never dropping the link after REBOOT", "95:6 ignored", {0x02, 0x02, 0x5F, 0x06}, false, true},
        {"staying away after REBOOT", "95:6 stay-away", {0x02, 0x02, 0x5F, 0x06}, true, false},
        {"staying away after LOAD", "95:2 stay-away", {0x02, 0x02, 0x5F, 0x02}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ksim::ModuleConfig config = Config();
        config.loader.rebootDelayMs = 300;
        config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(c.fault));
        ksim::VirtualModule module(config);
        ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
        Client client(endpoint.port());
        // A sync behind the request, in the same write: answered only by a module still there.
        // Sent apart, the sync could meet the connection the vanishing module already reset.
        Bytes request = c.request;
        request.insert(request.end(), {0xAD, 0x00});
        ASSERT_TRUE(client.Send(request));
        const Bytes tail = client.Read(c.request[2] == 0x5F && c.request[3] == 0x02 ? 6 : 2, 500ms);
        if (!c.drops) {
            EXPECT_EQ(tail, (Bytes{0x02, 0x00}));
            continue;
        }
        EXPECT_TRUE(tail.empty() || tail == (Bytes{0x02, 0x02, 0x5F, 0x02})) << "nothing after the request";
        EXPECT_FALSE(endpoint.listening());
        // Whether it listens again; outside a test namespace another program may take the
        // port meanwhile, so the endpoint's own word is taken here.
        const auto start = std::chrono::steady_clock::now();
        while (!endpoint.listening() && std::chrono::steady_clock::now() - start < 1200ms) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(endpoint.listening(), c.comesBack);
    }
}

} // namespace
