// Tests of the client stream against a ZeroMQ ROUTER standing in for the server: one frame per packet written, the bytes of the server's frames read back in order, the waits, and Ctrl-C left to the program.
#include "Kestrelon2/common/aStream_ZeroMQClient.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Kestrelon2/common/discover.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The server's frontend as the client meets it: a ROUTER on a loopback port.
class FakeServer {
public:
    FakeServer() : socket_(zsock_new(ZMQ_ROUTER)) { port_ = zsock_bind(socket_, "tcp://127.0.0.1:*"); }
    ~FakeServer()
    {
        zframe_destroy(&client_);
        zsock_destroy(&socket_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint32_t port() const { return static_cast<uint32_t>(port_); }

    // The next frame a client sent, remembering who sent it; nothing within the limit.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = 1000ms)
    {
        zsock_set_rcvtimeo(socket_, static_cast<int>(limit.count()));
        zmsg_t* message = zmsg_recv(socket_);
        if (message == nullptr) {
            return std::nullopt;
        }
        zframe_destroy(&client_);
        client_ = zmsg_pop(message);
        zframe_t* content = zmsg_pop(message);
        EXPECT_EQ(zmsg_size(message), 0u) << "one frame per message";
        Bytes bytes;
        if (content != nullptr) {
            bytes.assign(zframe_data(content), zframe_data(content) + zframe_size(content));
        }
        zframe_destroy(&content);
        zmsg_destroy(&message);
        return bytes;
    }

    // Sends a frame to the client last heard from.
    void send(const Bytes& frame)
    {
        zframe_send(&client_, socket_, ZFRAME_MORE | ZFRAME_REUSE);
        zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
    }

private:
    zsock_t* socket_;
    int port_ = 0;
    zframe_t* client_ = nullptr;
};

class ClientStream : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(aStream_CreateClient(aDISCOVERY_LOOPBACK, server.port(), &stream), aErrNone); }
    void TearDown() override { aStream_Destroy(&stream); }

    FakeServer server;
    aStream* stream = nullptr;
};

TEST_F(ClientStream, WritesEveryWholePacketAsAFrameOfItsOwn)
{
    const struct {
        const char* what;
        Bytes written;
        std::vector<Bytes> frames;
    } cases[] = {
        {"one packet", {0x02, 0x03, 0x0C, 0x43, 0x20}, {{0x02, 0x03, 0x0C, 0x43, 0x20}}},
        {"a pooled write of three packets",
         {0x02, 0x01, 0x17, 0x04, 0x00, 0xAD, 0x00},
         {{0x02, 0x01, 0x17}, {0x04, 0x00}, {0xAD, 0x00}}},
        {"a packet and bytes that make none", {0x02, 0x01, 0x17, 0x02, 0x05, 0x01}, {{0x02, 0x01, 0x17}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(aStream_Write(stream, c.written.data(), c.written.size()), aErrNone);
        for (const Bytes& frame : c.frames) {
            EXPECT_EQ(server.receive(), frame);
        }
        EXPECT_EQ(server.receive(100ms), std::nullopt);
    }
}

TEST_F(ClientStream, ReadsTheServersFramesByteByByte)
{
    const Bytes hello{0x02, 0x00};
    ASSERT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
    ASSERT_TRUE(server.receive().has_value());

    Bytes batch(40);
    for (uint8_t i = 0; i < batch.size(); i++) {
        batch[i] = static_cast<uint8_t>(0xC0 + i);
    }
    server.send(batch);
    server.send({});
    server.send({0x02, 0x01, 0x17});
    Bytes read;
    const auto deadline = Clock::now() + 2s;
    while (read.size() < batch.size() + 3 && Clock::now() < deadline) {
        uint8_t byte = 0;
        const aErr got = aStream_Read(stream, &byte, 1);
        if (got == aErrNotReady) {
            aStream_Wait(stream, 100);
            continue;
        }
        ASSERT_EQ(got, aErrNone);
        read.push_back(byte);
    }
    Bytes expected = batch;
    expected.insert(expected.end(), {0x02, 0x01, 0x17});
    EXPECT_EQ(read, expected) << "an empty frame brings nothing";

    // Nothing more: a get waits its second for a frame, a wait its own time.
    uint8_t byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_GE(Clock::now() - start, 900ms);
    start = Clock::now();
    EXPECT_EQ(aStream_Wait(stream, 300), aErrNotReady);
    EXPECT_GE(Clock::now() - start, 250ms);
    server.send({0x04, 0x00});
    EXPECT_EQ(aStream_Wait(stream, 2000), aErrNone);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x04);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x00);
    // A frame that comes while a get waits is what the get returns.
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        server.send({0x06, 0x00});
    });
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0x06);
    late.join();
}

TEST(ClientStreamWithoutServer, IsMadeAndWaitsInVain)
{
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateClient(aDISCOVERY_LOOPBACK, 0, nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateClient(aDISCOVERY_LOOPBACK, 0, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);

    // ZeroMQ connects in the background: nothing needs to listen yet.
    ASSERT_EQ(aStream_CreateClient(aDISCOVERY_LOOPBACK, 1, &stream), aErrNone);
    const Bytes packet{0x02, 0x01, 0x17};
    EXPECT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    const uint8_t byte = 0x02;
    EXPECT_EQ(stream->putProc(&byte, stream->procRef), aErrUnimplemented);
    EXPECT_EQ(aStream_Wait(stream, 100), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// Ctrl-C while a client stream exists does what the program makes it do, not what CZMQ would.
void _exitOnInterrupt(int)
{
    _exit(42);
}

TEST(ClientStreamDeathTest, CtrlCStillReachesTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGINT, _exitOnInterrupt);
            aStream* stream = nullptr;
            if (aStream_CreateClient(aDISCOVERY_LOOPBACK, 1, &stream) == aErrNone) {
                std::raise(SIGINT);
                // A handler taken over by CZMQ would only have noted the signal.
                sleep(2);
            }
            _exit(1);
        },
        testing::ExitedWithCode(42), "");
}

} // namespace
