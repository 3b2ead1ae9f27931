// Tests of the socket calls' result codes against a loopback peer: each state of the connection gives the code the stream acts on.
#include "Kestrelon2/unix/unix_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The loopback address in network byte order, the form that sin_addr and the address given to
// aSocket_Connect both use.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class ASocket : public ::testing::Test {
protected:
    // Binding with a zero port lets the kernel pick a free one. getsockname then reads the chosen
    // port back into port, which every connect in these tests uses.
    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t size = sizeof(address);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }

    // The client is closed through the library so its record is released. Raw descriptors are
    // closed only if still open; -1 marks one that is already closed.
    void TearDown() override
    {
        if (client != aSOCKET_NONE) {
            aSocket_Close(&client);
        }
        for (int fd : {peer, listener}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // A connected, readied client socket and the peer's end of it.
    void connectPair()
    {
        // Connect, then set the stream options, then poll the listener for a pending connection
        // before accepting. accept is only called once a connection is known to be waiting, so it
        // cannot hang the test.
        ASSERT_EQ(aSocket_OpenTCP(&client), aErrNone);
        ASSERT_EQ(aSocket_Connect(client, {kLoopback, port}, 1000), aErrNone);
        ASSERT_EQ(aSocket_SetStreamOptions(client), aErrNone);
        pollfd entry = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 2000), 1);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }

    // With SO_LINGER on and a zero timeout, close sends a reset instead of an orderly FIN, which
    // lets one helper produce both peer states.
    void closePeer(bool reset)
    {
        if (reset) {
            const linger abort = {1, 0};
            ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
        }
        close(peer);
        peer = -1;
        // Let the close reach the client before it is looked at.
        ASSERT_EQ(aSocket_WaitReadable(client, 2000), aErrNone);
    }

    int listener = -1;
    int peer = -1;
    int client = aSOCKET_NONE;
    uint16_t port = 0;
};

// Each state of the connection maps to its own code: idle gives aErrNotReady, a waiting byte gives
// aErrNone, an orderly close gives aErrEOF, and a reset gives aErrConnection. Every pass connects
// a fresh pair and tears it down, so the states never mix.
TEST_F(ASocket, PeekAndReceiveTellTheConnectionStatesApart)
{
    const struct {
        const char* state;
        std::function<void()> arrange;
        aErr expected;
    } cases[] = {
        {"idle", [] {}, aErrNotReady},
        {"byte waiting", [this] {
             ASSERT_EQ(send(peer, "k", 1, 0), 1);
             ASSERT_EQ(aSocket_WaitReadable(client, 2000), aErrNone);
         }, aErrNone},
        {"closed in order", [this] { closePeer(false); }, aErrEOF},
        {"reset", [this] { closePeer(true); }, aErrConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        connectPair();
        c.arrange();
        const aErr peeked = aSocket_PeekByte(client);
        EXPECT_EQ(peeked, c.expected);
        uint8_t byte = 0;
        size_t received = 99;
        // A reset is reported once; the socket then reads as closed.
        EXPECT_EQ(aSocket_Receive(client, &byte, 1, &received), peeked == aErrConnection ? aErrEOF : peeked);
        // received is 1 only when a byte actually arrived; every other result sets it to 0.
        EXPECT_EQ(received, peeked == aErrNone ? 1u : 0u);
        if (peeked == aErrNone) {
            EXPECT_EQ(byte, 'k');
        }
        ASSERT_EQ(aSocket_Close(&client), aErrNone);
        EXPECT_EQ(client, aSOCKET_NONE);
        if (peer >= 0) {
            close(peer);
            peer = -1;
        }
    }
}

// One receive takes everything that has arrived, up to the capacity, and leaves the rest.
TEST_F(ASocket, ReceiveTakesWhatHasArrivedUpToTheCapacity)
{
    connectPair();
    ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
    ASSERT_EQ(aSocket_WaitReadable(client, 2000), aErrNone);
    // Loopback delivers the six bytes as one segment.
    uint8_t buffer[4] = {};
    size_t received = 0;
    ASSERT_EQ(aSocket_Receive(client, buffer, sizeof(buffer), &received), aErrNone);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(std::string(buffer, buffer + received), "abcd");
    ASSERT_EQ(aSocket_Receive(client, buffer, sizeof(buffer), &received), aErrNone);
    EXPECT_EQ(std::string(buffer, buffer + received), "ef");
    // Once the two leftover bytes are taken and nothing more has arrived, Receive reports
    // aErrNotReady with a count of 0.
    EXPECT_EQ(aSocket_Receive(client, buffer, sizeof(buffer), &received), aErrNotReady);
    EXPECT_EQ(received, 0u);
}

// With the listener closed, the loopback connect is refused outright, and the library reports the
// refusal as aErrConnection.
TEST_F(ASocket, ConnectRefusedIsAConnectionError)
{
    close(listener);
    listener = -1;
    ASSERT_EQ(aSocket_OpenTCP(&client), aErrNone);
    EXPECT_EQ(aSocket_Connect(client, {kLoopback, port}, 1000), aErrConnection);
}

TEST_F(ASocket, ConnectGivesUpOnAPeerThatNeverAnswers)
{
    // A listener whose queue is full drops further connection requests unanswered, as a host
    // that has gone would.
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;
    aErr result = aErrNone;
    auto start = std::chrono::steady_clock::now();
    // Connections are opened until one fails, at most 8. start is reset before each attempt, so
    // waited measures only the last, failing one, and with a 300 ms timeout it must fall between
    // 250 ms and 2 s. The queued sockets stay open so the queue remains full.
    for (int i = 0; i < 8 && result == aErrNone; i++) {
        int waiting = aSOCKET_NONE;
        ASSERT_EQ(aSocket_OpenTCP(&waiting), aErrNone);
        start = std::chrono::steady_clock::now();
        result = aSocket_Connect(waiting, {kLoopback, port}, 300);
        queued.push_back(waiting);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, aErrConnection);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(2));
    for (int& fd : queued) {
        aSocket_Close(&fd);
    }
}

// After the peer resets the connection, Send fails with aErrConnection and leaves sent untouched
// at 99.
TEST_F(ASocket, SendReportsAGonePeerAsAConnectionError)
{
    connectPair();
    closePeer(true);
    size_t sent = 99;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(aSocket_Send(client, data, sizeof(data), &sent), aErrConnection);
    EXPECT_EQ(sent, 99u);
}

// Null pointers, a zero length and aSOCKET_NONE are refused with aErrParam before any system call,
// so the descriptor 0 used here is never touched.
TEST_F(ASocket, RefusesMissingPointersAndAClosedSocket)
{
    EXPECT_EQ(aSocket_OpenTCP(nullptr), aErrParam);
    uint8_t byte = 0;
    size_t received = 0;
    EXPECT_EQ(aSocket_Receive(0, nullptr, 1, &received), aErrParam);
    EXPECT_EQ(aSocket_Receive(0, &byte, 0, &received), aErrParam);
    EXPECT_EQ(aSocket_Receive(0, &byte, 1, nullptr), aErrParam);
    EXPECT_EQ(aSocket_Send(0, nullptr, 1, nullptr), aErrParam);
    EXPECT_EQ(aSocket_Close(nullptr), aErrParam);
    int none = aSOCKET_NONE;
    EXPECT_EQ(aSocket_Close(&none), aErrParam);
    EXPECT_EQ(aSocket_WaitReadable(aSOCKET_NONE, 10), aErrParam);
}

} // namespace
