// End-to-end tests of update-server as a child process: the firmware directory's answers, the request log, every fault by flag and by command, the commands, signals and bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "tests/support/ChildProcess.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/WireBytes.h"
#include "updater/HTTPRequest.h"
#include "updater/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// status, then the body.
std::string Get(const LocalUpdateServer& server, const std::string& query)
{
    // Requests the server URL with the query appended and no extra parameters, then joins the
    // status and body with one space, so a status of 200 with body "ok\n" reads "200 ok\n".
    const HTTPResponse answer = HTTPRequest::GET((server.url() + query).c_str(), {});
    return std::to_string(answer.get_status()) + " " + answer.get_response();
}

std::string Base64Of(const std::string& bytes)
{
    // Encodes the raw bytes of a build file, which is how an op=bird answer is expected to carry
    // the file.
    return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The port of the URL.
uint16_t PortOf(const std::string& url)
{
    std::smatch port;
    if (!std::regex_search(url, port, std::regex(":([0-9]+)/"))) {
        return 0;
    }
    return static_cast<uint16_t>(std::stoi(port[1]));
}

std::vector<uint8_t> BytesOf(const std::string& text)
{
    // Copies the characters one for one, for WriteBytes, which takes bytes.
    return {text.begin(), text.end()};
}

// Each test gets its own LocalUpdateServer, started with the fixture and stopped with it.
class UpdateServerProgram : public testing::Test {
protected:
    void SetUp() override
    {
        // PortOf and the "GET /cgi/u..." lines that the tests expect in the request log both rely
        // on the URL having exactly this loopback address and path.
        ASSERT_TRUE(std::regex_match(server.url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/cgi/u"))) << server.url();
    }

    LocalUpdateServer server;
};

TEST_F(UpdateServerProgram, OffersEachDeviceItsOwnBuildsTheGenericOnesAndRecoveryImagesOnlyToDeadDead)
{
    const std::string generic = server.addBuild("generic", 1200, "2.1.0");
    // A build with an empty version is listed as its bare number, as "1199" shows.
    server.addBuild("generic", 1199, "");
    const std::string own = server.addBuild("devices/1A2B3C4D", 1200, "3.0.0");
    server.addBuild("devices/1A2B3C4D", 1210, "1.2.3-beta");
    server.addBuild("recovery", 5, "0.9.0");
    // Neither of these is a build.
    write(server.root() + "/generic/README", "firmware for every device");
    // A numbered name whose contents are those of a real build still does not appear in any
    // listing below.
    write(server.root() + "/generic/99999999999.bird", generic);

    // A device sees the generic builds as well as its own, in ascending order, and its own 1200
    // replaces the generic 1200.
    EXPECT_EQ(Get(server, "?op=builds&sn=1A2B3C4D&"), "200 ok\n1199\n1200;3.0.0\n1210;1.2.3-beta\n");
    EXPECT_EQ(Get(server, "?op=builds&sn=00000001&"), "200 ok\n1199\n1200;2.1.0\n");
    // DEADDEAD gets only the recovery builds, with none of the generic ones.
    EXPECT_EQ(Get(server, "?op=builds&sn=DEADDEAD&"), "200 ok\n5;0.9.0\n");
    // op=qu answers with the highest build number on one line and its version on the next.
    EXPECT_EQ(Get(server, "?op=qu&sn=1A2B3C4D&"), "200 ok\n1210\n1.2.3-beta\n");
    EXPECT_EQ(Get(server, "?op=qu&sn=1&"), "200 ok\n1200\n2.1.0\n");
    EXPECT_EQ(Get(server, "?op=bird&sn=1A2B3C4D&bld=1200&fw=3.0.0&no_cal=false&"), "200 ok\n" + Base64Of(own) + "\n");
    EXPECT_EQ(Get(server, "?op=bird&sn=00000002&bld=1200&"), "200 ok\n" + Base64Of(generic) + "\n");
    // Another device's build cannot be fetched, and neither can a generic build by DEADDEAD.
    EXPECT_EQ(Get(server, "?op=bird&sn=00000002&bld=1210&"), "200 error: no build 1210 for 00000002\n");
    EXPECT_EQ(Get(server, "?op=bird&sn=DEADDEAD&bld=1200&"), "200 error: no build 1200 for DEADDEAD\n");
    EXPECT_EQ(Get(server, "?op=hi&rv=2&"), "200 ok\n");

    fs::remove_all(server.root() + "/generic");
    // With no builds at all, op=qu is an error, while op=builds is an empty "ok" list.
    EXPECT_EQ(Get(server, "?op=qu&sn=00000001&"), "200 error: no builds for 00000001\n");
    EXPECT_EQ(Get(server, "?op=builds&sn=00000001&"), "200 ok\n");
}

TEST_F(UpdateServerProgram, RefusesRequestsItCannotReadWithoutOk)
{
    // Errors keep status 200 and put "error: ..." where "ok" would be; the status alone does not
    // tell them apart.
    EXPECT_EQ(Get(server, "?op=qu&"), "200 error: bad serial number\n");
    // Nine digits is too long for a serial, and non-hex text is refused too.
    EXPECT_EQ(Get(server, "?op=builds&sn=123456789&"), "200 error: bad serial number\n");
    EXPECT_EQ(Get(server, "?op=bird&sn=xyz&bld=1&"), "200 error: bad serial number\n");
    EXPECT_EQ(Get(server, "?op=bird&sn=1&bld=abc&"), "200 error: no build abc for 00000001\n");
    // Only three words, so the fingerprint is refused before any table lookup.
    EXPECT_EQ(Get(server, "?op=fix&fp=1%202%203&brief=true&"), "200 error: bad fingerprint\n");
    EXPECT_EQ(Get(server, "?op=upload&"), "200 error: unknown operation\n");
    EXPECT_EQ(Get(server, ""), "200 error: unknown operation\n");
    // Any path other than the endpoint gets a real 404.
    const HTTPResponse elsewhere =
        HTTPRequest::GET((server.url().substr(0, server.url().rfind('/')) + "/other").c_str(), {});
    EXPECT_EQ(elsewhere.get_status(), 404);
    EXPECT_EQ(elsewhere.get_response(), "error: status 404\n");
}

TEST_F(UpdateServerProgram, MapsFingerprintsThroughItsRecoveryTable)
{
    server.addBuild("devices/1A2B3C4D", 1210, "2.10.0");
    server.addBuild("devices/1A2B3C4D", 1190, "2.9.0");
    // The table skips comments, blank lines and malformed lines, and a fifth column of build
    // number is optional.
    write(server.root() + "/fix.txt",
          "# W0 W1 W2 W3 SERIAL [BUILD]\n"
          "\n"
          "00000001 00000002 00000003 00000004 1A2B3C4D\n"
          "deadbeef 0 0 1 1A2B3C4D 1190   # an older build\n"
          "not a line\n"
          "00000005 00000006 00000007 00000008 0BADBAD0\n");
    // Parameter order does not matter; with no build column, the answer is the serial's highest
    // build, 1210.
    EXPECT_EQ(Get(server, "?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&"),
              "200 ok\n1A2B3C4D\n1210\n");
    // Upper-case hex and zero-padded words match the table's "deadbeef 0 0 1", and the row's build
    // 1190 is used in place of the highest build.
    EXPECT_EQ(Get(server, "?brief=true&fp=DEADBEEF%2000000000%2000000000%2000000001&op=fix&"),
              "200 ok\n1A2B3C4D\n1190\n");
    // The fingerprint is known, but its serial has no builds, so the failure names the serial.
    EXPECT_EQ(Get(server, "?brief=true&fp=00000005%2000000006%2000000007%2000000008&op=fix&"),
              "200 error: no builds for 0BADBAD0\n");
    EXPECT_EQ(Get(server, "?brief=true&fp=00000009%2000000009%2000000009%2000000009&op=fix&"),
              "200 error: unknown fingerprint\n");
}

TEST_F(UpdateServerProgram, GivesEachDeviceAThreePartTokenNamingIt)
{
    // The answer is three dot-separated URL-safe Base64 parts, the middle one holding the JSON
    // payload.
    const std::string answer = Get(server, "?json=false&op=ent_jwt&sn=1A2B3C4D&");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(answer, parts, std::regex("200 ok\n([A-Za-z0-9_-]+)\\.([A-Za-z0-9_-]+)\\.([A-Za-z0-9_-]+)\n")))
        << answer;
    // Unpadded URL-safe Base64: back to the standard alphabet, padded, to read the payload.
    std::string payload = std::regex_replace(std::regex_replace(parts[2].str(), std::regex("-"), "+"), std::regex("_"), "/");
    // Pads to a multiple of four: a length of 10 gets (4 - 2) % 4 = 2 '=', and a length of 12 gets
    // 0.
    payload.append((4 - payload.size() % 4) % 4, '=');
    const auto json = base64_decode(payload);
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(std::string(json->begin(), json->end()).find(R"("sn":"1A2B3C4D")"), std::string::npos);
    // The token depends on the serial, so another device gets a different one.
    EXPECT_NE(Get(server, "?json=false&op=ent_jwt&sn=00000002&"), answer);
}

TEST_F(UpdateServerProgram, LogsEveryRequestAsItArrives)
{
    Get(server, "?op=hi&rv=2&");
    Get(server, "?bld=1&fw=2.1%201&no_cal=false&op=bird&sn=1&");
    HTTPRequest::GET((server.url() + "/deeper").c_str(), {});
    // Each line keeps the method, path and raw query, %20 escapes included, and a path answered
    // with 404 is logged as well.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                     "GET /cgi/u?op=hi&rv=2&",
                                     "GET /cgi/u?bld=1&fw=2.1%201&no_cal=false&op=bird&sn=1&",
                                     "GET /cgi/u/deeper",
                                 }));

    // Without --log, the lines go to standard output after "ready".
    ChildProcess child({KESTRELON_UPDATE_SERVER_BIN, "--root", server.root()});
    // The first line the program prints is its URL, then "ready".
    const std::optional<std::string> url = child.readLine(10s);
    ASSERT_TRUE(url.has_value());
    ASSERT_EQ(child.readLine(10s), "ready");
    // Parameters given as a list are sent in order with a trailing '&', matching the logged line
    // below.
    HTTPRequest::GET(url->c_str(), {{"op", "hi"}, {"rv", "2"}});
    EXPECT_EQ(child.readLine(10s), "GET /cgi/u?op=hi&rv=2&");
    ASSERT_TRUE(child.write("quit\n"));
    EXPECT_EQ(child.wait(10s), 0);
}

TEST_F(UpdateServerProgram, FailsAsToldByCommandAndRecoversOnNone)
{
    const std::string file = server.addBuild("generic", 1200, "2.1.0");
    const std::string good = Base64Of(file);
    const std::string bird = "?op=bird&sn=1&bld=1200&";

    // "all" applies the fault to each of the six operations queried below.
    ASSERT_TRUE(server.command("fail all status500"));
    for (const char* query : {"?op=hi&", "?op=qu&sn=1&", "?op=builds&sn=1&", bird.c_str(), "?op=fix&fp=1%201%201%201&",
                              "?op=ent_jwt&sn=1&"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(Get(server, query), "500 error: told to fail\n");
    }
    // not-ok keeps status 200 but makes the body an error.
    ASSERT_TRUE(server.command("fail hi not-ok"));
    EXPECT_EQ(Get(server, "?op=hi&"), "200 error: told to fail\n");
    ASSERT_TRUE(server.command("fail all none"));
    EXPECT_EQ(Get(server, bird), "200 ok\n" + good + "\n");

    ASSERT_TRUE(server.command("fail bird truncated"));
    const std::string truncated = Get(server, bird);
    // Strips "200 ok\n" (7 characters) and the final newline, hence size - 8.
    ASSERT_EQ(truncated.substr(0, 7), "200 ok\n");
    const std::string cut = truncated.substr(7, truncated.size() - 8);
    // A length that is not a multiple of four is what makes the decode fail.
    EXPECT_NE(cut.size() % 4, 0u);
    EXPECT_LT(cut.size(), good.size());
    // rfind at position 0 tests that cut is a prefix of the good text.
    EXPECT_EQ(good.rfind(cut, 0), 0u) << "not a cut of the real text";
    EXPECT_EQ(base64_decode(cut), std::nullopt);

    ASSERT_TRUE(server.command("fail bird bad-base64"));
    const std::string spoilt = Get(server, bird);
    // Same length as the real text, with a '!' inserted somewhere, so only the alphabet makes it
    // invalid.
    const std::string text = spoilt.substr(7, spoilt.size() - 8);
    EXPECT_EQ(text.size(), good.size());
    EXPECT_NE(text.find('!'), std::string::npos);
    EXPECT_EQ(base64_decode(text), std::nullopt);

    // A canned answer, escapes and all, until cleared.
    ASSERT_TRUE(server.command("answer builds ok\\n1;2.0.0\\r\\n\\\\"));
    EXPECT_EQ(Get(server, "?op=builds&sn=1&"), "200 ok\n1;2.0.0\r\n\\");
    // Without text, the canned answer is an empty body.
    ASSERT_TRUE(server.command("answer hi"));
    EXPECT_EQ(Get(server, "?op=hi&"), "200 ");
    ASSERT_TRUE(server.command("clear"));
    EXPECT_EQ(Get(server, "?op=hi&"), "200 ok\n");
    EXPECT_EQ(Get(server, "?op=builds&sn=1&"), "200 ok\n1200;2.1.0\n");
}

TEST_F(UpdateServerProgram, SlowAnswersWaitTheDelay)
{
    // The delay is in milliseconds and only matters for operations set to slow.
    ASSERT_TRUE(server.command("delay 500"));
    ASSERT_TRUE(server.command("fail hi slow"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(server, "?op=hi&"), "200 ok\n");
    // slow still answers normally, only after at least the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(UpdateServerProgram, AHungRequestIsAcceptedAndNeverAnsweredUntilTheFaultIsLifted)
{
    ASSERT_TRUE(server.command("fail hi hang"));
    // A raw socket, because a client call would block on a request that is never answered.
    const int socket = ConnectToLoopback(PortOf(server.url()));
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(WriteBytes(socket, BytesOf("GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    int error = 0;
    // Asking for one byte with a timeout; an empty result with error 0 means the read timed out
    // with the connection still open.
    EXPECT_EQ(ReadBytes(socket, 1, 1500ms, &error), std::vector<uint8_t>{});
    EXPECT_EQ(error, 0) << "the connection was dropped, not held";
    // The request is logged on arrival, even though it is never answered.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /cgi/u?op=hi&rv=2&"});
    // Other operations are served meanwhile.
    EXPECT_EQ(Get(server, "?op=builds&sn=1&"), "200 ok\n");

    // Lifting the fault releases the held request, which is then answered in full.
    ASSERT_TRUE(server.command("fail hi none"));
    const std::vector<uint8_t> answer = ReadBytes(socket, 4096, 5000ms);
    const std::string text(answer.begin(), answer.end());
    EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "ok\n");
    close(socket);
}

TEST(UpdateServerFlags, FaultsGivenAsFlagsApplyFromTheStart)
{
    // A bare fault with no operation, as in status500, applies to all operations.
    LocalUpdateServer server({"--fail", "bird:hang", "--fail", "qu:not-ok", "--fail", "status500", "--delay", "10"});
    ASSERT_FALSE(server.url().empty());
    // The later flag for every operation replaces the earlier ones.
    EXPECT_EQ(Get(server, "?op=qu&sn=1&"), "500 error: told to fail\n");
    EXPECT_EQ(Get(server, "?op=hi&"), "500 error: told to fail\n");

    // Port 0 lets the program pick a free port.
    LocalUpdateServer slow({"--fail", "hi:slow", "--delay", "300", "--listen", "127.0.0.1:0"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(slow, "?op=hi&"), "200 ok\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(UpdateServerFlags, StopsOnQuitOrASignalEvenWithAHungRequest)
{
    // 0 stands for the quit command; the others are real signals.
    for (const int number : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        const std::string root = testing::TempDir();
        // With --log /dev/null, standard output carries only the URL and "ready".
        ChildProcess child({KESTRELON_UPDATE_SERVER_BIN, "--root", root, "--log", "/dev/null", "--fail", "hang"});
        const std::optional<std::string> url = child.readLine(10s);
        ASSERT_TRUE(url.has_value());
        ASSERT_EQ(child.readLine(10s), "ready");
        const int socket = ConnectToLoopback(PortOf(*url));
        ASSERT_TRUE(WriteBytes(socket, BytesOf("GET /cgi/u?op=hi& HTTP/1.1\r\nHost: x\r\n\r\n")));
        // An unknown command does not stop the program.
        ASSERT_TRUE(child.write("nonsense\n"));
        if (number == 0) {
            ASSERT_TRUE(child.write("quit\n"));
        } else {
            child.closeInput();
            // A timed-out wait gives nullopt, so the child is still running.
            EXPECT_EQ(child.wait(300ms), std::nullopt) << "the end of standard input does not stop it";
            child.signal(number);
        }
        // Each way of stopping exits with 0, even with a request held open.
        EXPECT_EQ(child.wait(10s), 0);
        close(socket);
    }
}

TEST(UpdateServerFlags, RefusesBadInput)
{
    const std::string root = testing::TempDir();
    const struct {
        // Usage errors exit with 2 and failures at start-up exit with 1, each with one line on
        // standard error and nothing on standard output.
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 2, "update-server: --root is required\n"},
        {{"--root", root, "--fail", "bird:explode"}, 2, "update-server: unknown fault 'explode'\n"},
        {{"--root", root, "--fail", "upload:hang"}, 2, "update-server: unknown operation 'upload'\n"},
        {{"--root", root, "--listen", "8080"}, 2, "update-server: --listen takes ADDRESS:PORT, not '8080'\n"},
        {{"--root", root, "--listen", "127.0.0.1:70000"}, 2, "update-server: bad value '70000' for --listen\n"},
        {{"--root", root, "--delay", "-1"}, 2, "update-server: bad value '-1' for --delay\n"},
        {{"--root", root, "--cert", "c.pem"}, 2, "update-server: --cert and --key go together\n"},
        {{"--root", root, "--frobnicate", "1"}, 2, "update-server: unknown flag '--frobnicate'\n"},
        {{"--root"}, 2, "update-server: --root needs a value\n"},
        {{"--root", root + "/missing"}, 1, "update-server: no firmware directory at " + root + "/missing\n"},
        {{"--root", root, "--listen", "256.0.0.1:0"}, 1, "update-server: cannot listen on 256.0.0.1:0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv{KESTRELON_UPDATE_SERVER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult result = RunChild(argv, 10s);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
    // --help is not an error: it exits with 0 and prints the usage on standard output.
    const ChildResult help = RunChild({KESTRELON_UPDATE_SERVER_BIN, "--help"}, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: update-server", 0), 0u);
}

TEST(UpdateServerFlags, AnAddressInUseIsReported)
{
    LocalUpdateServer first;
    ASSERT_FALSE(first.url().empty());
    const std::string port = std::to_string(PortOf(first.url()));
    // The first server still holds the port, so a second one cannot bind it.
    const ChildResult second =
        RunChild({KESTRELON_UPDATE_SERVER_BIN, "--root", first.root(), "--listen", "127.0.0.1:" + port}, 10s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "update-server: cannot listen on 127.0.0.1:" + port + "\n");
}

} // namespace
