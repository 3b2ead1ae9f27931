// Tests of the HTTP GET layer against the local update server: the URL on the wire, answers of any status, bodies in many chunks, failed and oversized transfers with their causes, certificate checks.
#include "updater/HTTPRequest.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "tests/support/ChildProcess.h"
#include "tests/support/LocalUpdateServer.h"
#include "updater/base64.h"

namespace {

// Each test gets its own LocalUpdateServer, built before SetUp runs. SetUp stops the test at once
// if the server has no URL, so no request goes to an empty address.
class HTTPRequestTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(server.url().empty()); }

    // The server's URL with another path in place of /cgi/u.
    std::string Elsewhere(const std::string& path) const
    {
        const std::string& url = server.url();
        return url.substr(0, url.rfind("/cgi/u")) + path;
    }

    LocalUpdateServer server;
};

TEST_F(HTTPRequestTest, ParametersGoOutInKeyOrderEachFollowedByAnAmpersand)
{
    const HTTPResponse answer = HTTPRequest::GET(server.url().c_str(), {{"sn", "0000ABCD"}, {"op", "hi"}, {"bld", "7"}});
    // The pairs are passed as sn, op, bld but go out as bld, op, sn, sorted by key. Each pair ends
    // with '&', including the last one. The server logs only the method and the path with its
    // query.
    EXPECT_EQ(answer.get_request(), server.url() + "?bld=7&op=hi&sn=0000ABCD&");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /cgi/u?bld=7&op=hi&sn=0000ABCD&"});
    EXPECT_EQ(answer.get_status(), 200);
    EXPECT_EQ(answer.get_response(), "ok\n");
}

TEST_F(HTTPRequestTest, WithoutParametersTheUrlGoesOutUnchanged)
{
    // With an empty map no '?' is added. The server answers a request without op with its
    // unknown-operation body.
    const HTTPResponse answer = HTTPRequest::GET(server.url().c_str(), {});
    EXPECT_EQ(answer.get_request(), server.url());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /cgi/u"});
    EXPECT_EQ(answer.get_response(), "error: unknown operation\n");
}

TEST_F(HTTPRequestTest, ErrorStatusesAreAnswersWithTheirBodies)
{
    // Error statuses do not throw. The status and the server's body come back in the HTTPResponse.
    const HTTPResponse missing = HTTPRequest::GET(Elsewhere("/nowhere").c_str(), {{"op", "hi"}});
    EXPECT_EQ(missing.get_status(), 404);
    EXPECT_EQ(missing.get_response(), "error: status 404\n");

    // From here the server answers the hi operation with status 500, as the next request shows.
    ASSERT_TRUE(server.command("fail hi status500"));
    const HTTPResponse failed = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
    EXPECT_EQ(failed.get_status(), 500);
    EXPECT_EQ(failed.get_response(), "error: told to fail\n");
}

TEST_F(HTTPRequestTest, ABodyInManyChunksArrivesWholeAndInOrder)
{
    // The build file is 300 KiB, 307200 bytes. Its base64 is 4 × 102400 = 409600 characters,
    // exactly 400 KiB. The "ok\n" prefix and the final line end push the body past the bound
    // checked below.
    const std::string file = server.addBuild("generic", 1200, "2.1.0", 300 * 1024);
    const HTTPResponse answer =
        HTTPRequest::GET(server.url().c_str(), {{"op", "bird"}, {"sn", "00000001"}, {"bld", "1200"}});
    const std::string& body = answer.get_response();
    ASSERT_GT(body.size(), 400u * 1024);
    ASSERT_EQ(body.substr(0, 3), "ok\n");
    ASSERT_EQ(body.back(), '\n');
    // The slice drops the three characters of "ok\n" at the front and the one line end at the
    // back, so 4 characters in all. Only the base64 text is left.
    const auto decoded = base64_decode(std::string_view(body).substr(3, body.size() - 4));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), file);
}

// The text of a failed transfer is what the user is shown of its cause: libcurl's account of this
// transfer, naming what failed where.
TEST_F(HTTPRequestTest, ATransferThatFailsThrowsLibcurlsAccountOfIt)
{
    // Each case pairs a URL that cannot be fetched with the whole message expected from the
    // exception.
    const struct {
        const char* url;
        const char* text; // a regular expression
    } cases[] = {
        {"http://127.0.0.1:1/cgi/u", "Failed to connect to 127\\.0\\.0\\.1 port 1 after [0-9]+ ms: Couldn't connect to server"},
        {"http://nosuch.invalid/cgi/u", "Could not resolve host: nosuch\\.invalid"},
        {"ftp://127.0.0.1/cgi/u", "Protocol \"ftp\" not supported( or disabled in libcurl)?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            HTTPRequest::GET(c.url, {{"op", "hi"}});
            // ADD_FAILURE, unlike FAIL, does not return. The remaining cases still run after one
            // that fails to throw.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // regex_match must match the whole of what(). A message with extra text before or
            // after the expected account fails the case.
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.text))) << e.what();
        }
    }
}

TEST_F(HTTPRequestTest, AnAnswerPastTheSizeLimitIsRefused)
{
    // Base64 makes four characters of three bytes, so this file's answer is just over the limit.
    const std::vector<uint8_t> bytes = NoiseImage(HTTPRequest::MAX_RESPONSE_SIZE / 4 * 3 + 3, 1);
    // The noise bytes are written as generic/77.bird under the server's root, and the request
    // below asks for build 77. With the 67108864 limit named in the message, that is 50331651
    // bytes. Their base64 is 4 × 16777217 = 67108868 characters, already past the limit before
    // "ok\n" is added.
    std::filesystem::create_directories(server.root() + "/generic");
    write(server.root() + "/generic/77.bird", std::string(bytes.begin(), bytes.end()));
    try {
        HTTPRequest::GET(server.url().c_str(), {{"op", "bird"}, {"sn", "00000001"}, {"bld", "77"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The answer is larger than 67108864 bytes");
    }
}

TEST(HTTPRequestTls, AServerWhoseCertificateNoAuthorityVouchesForIsRefused)
{
    const std::string directory = testing::TempDir() + "/http-request-tls";
    std::filesystem::create_directories(directory);
    const std::string certificate = directory + "/server.pem";
    const std::string key = directory + "/key.pem";
    const ChildResult made = RunChild({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate});
    // Where openssl is absent or fails, the test is skipped rather than failed. openssl's error
    // output is shown.
    if (made.status != 0) {
        GTEST_SKIP() << "openssl cannot make a certificate here: " << made.err;
    }
    LocalUpdateServer server({"--cert", certificate, "--key", key});
    ASSERT_EQ(server.url().substr(0, 8), "https://");
    try {
        HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
        FAIL() << "a self-signed server was accepted";
    } catch (const std::runtime_error& e) {
        // The '.' in "self.signed" matches any character, so both "self signed" and "self-signed"
        // wordings are accepted.
        EXPECT_TRUE(std::regex_match(e.what(), std::regex("SSL certificate problem: self.signed certificate")))
            << e.what();
    }
    std::filesystem::remove_all(directory);
}

} // namespace
