// Tests of the update server's requests against the local update server (the query on the wire, the reading of every form of answer, failures) and of build-list ordering.
#include "updater/UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tests/support/LocalUpdateServer.h"
#include "updater/base64.h"

namespace {

// A refused connection: nothing listens on port 1 of the loopback interface.
constexpr const char* DEAD_SERVER = "http://127.0.0.1:1/cgi/u";

// Each test has its own local server; Answer primes the body it returns for one operation, and
// command sends it control lines such as "clear" or "fail ...".
class UpdateServerRequestTest : public testing::Test {
protected:
    // An empty URL means the server did not come up, and every test here needs it.
    void SetUp() override { ASSERT_FALSE(server.url().empty()); }

    const char* Url() const { return server.url().c_str(); }

    // Makes the server answer the operation with exactly this body.
    void Answer(const std::string& operation, const std::string& body)
    {
        // A server command is one line, so newline, CR and backslash are written as two-character
        // escapes; the backslash itself is escaped so that a literal backslash followed by n in a
        // body is not read back as a newline.
        std::string escaped;
        for (const char c : body) {
            escaped += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : std::string(1, c);
        }
        ASSERT_TRUE(server.command("answer " + operation + " " + escaped));
    }

    LocalUpdateServer server;
};

// Query keys come out in alphabetical order, each followed by &, serials as eight uppercase hex
// digits (0xAB becomes 000000AB), and fingerprint words as eight hex digits joined by %20.
TEST_F(UpdateServerRequestTest, EachRequestSendsItsParametersInKeyOrder)
{
    std::string text;
    std::map<std::string, std::string> builds;
    unsigned serial = 0;
    unsigned build = 0;
    const uint32_t fingerprint[4] = {0x1, 0xA, 0xDEADBEEF, 0};
    const struct {
        std::function<void()> request;
        std::string line;
    } cases[] = {
        {[&] { UpdateServerRequest::ping(Url()); }, "GET /cgi/u?op=hi&rv=2&"},
        {[&] { UpdateServerRequest::QueryBuild(0x1A2B3C4D, text, text, Url()); }, "GET /cgi/u?op=qu&sn=1A2B3C4D&"},
        {[&] { UpdateServerRequest::GetBuildList(0xAB, builds, Url()); }, "GET /cgi/u?op=builds&sn=000000AB&"},
        {[&] { UpdateServerRequest::GetBuild(0x1A2B3C4D, "2.11.5", "1234", text, Url(), false); },
         "GET /cgi/u?bld=1234&fw=2.11.5&no_cal=false&op=bird&sn=1A2B3C4D&"},
        {[&] { UpdateServerRequest::GetBuild(1, "2.11.5", "1234", text, Url(), true); },
         "GET /cgi/u?bld=1234&fw=2.11.5&no_cal=true&op=bird&sn=00000001&"},
        // A version is the server's own text: whatever would change the query is escaped.
        {[&] { UpdateServerRequest::GetBuild(1, "1.2 b&op=x#", "12", text, Url(), false); },
         "GET /cgi/u?bld=12&fw=1.2%20b%26op%3Dx%23&no_cal=false&op=bird&sn=00000001&"},
        {[&] { UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, Url()); },
         "GET /cgi/u?brief=true&fp=00000001%200000000A%20DEADBEEF%2000000000&op=fix&"},
        {[&] { UpdateServerRequest::GetDeviceJWT(0xFFFFFFFF, text, Url()); },
         "GET /cgi/u?json=false&op=ent_jwt&sn=FFFFFFFF&"},
    };
    // Results are ignored and outputs are shared between cases; only the request line matters.
    // Comparing with a one-element list on every pass means requests() holds just the request made
    // since it was last read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        c.request();
        EXPECT_EQ(server.requests(), std::vector<std::string>{c.line});
    }
}

// What a request gave, as text: its result, then each output, starting from known values so
// that an output left alone shows.
std::string Ping(const char* url)
{
    return UpdateServerRequest::ping(url) ? "true" : "false";
}

std::string QueryBuild(const char* url)
{
    std::string build = "keep";
    std::string version = "keep";
    const bool ok = UpdateServerRequest::QueryBuild(1, build, version, url);
    return (ok ? "true|" : "false|") + build + "|" + version;
}

std::string GetBuildList(const char* url)
{
    // The "old" entry shows whether the map was replaced: a successful request leaves none of it,
    // a failed one leaves it as it was.
    std::map<std::string, std::string> builds = {{"old", "x"}};
    std::string text = UpdateServerRequest::GetBuildList(1, builds, url) ? "true|" : "false|";
    // std::map walks keys in string order, so "1199" comes before "1200".
    for (const auto& [build, version] : builds) {
        text += build + "=" + version + ",";
    }
    return text;
}

std::string GetBuild(const char* url)
{
    std::string bird = "keep";
    const bool ok = UpdateServerRequest::GetBuild(1, "2.1.0", "1200", bird, url, false);
    return (ok ? "true|" : "false|") + bird;
}

std::string GetRecoveryInfo(const char* url)
{
    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    unsigned serial = 7;
    unsigned build = 7;
    const bool ok = UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, url);
    char text[64];
    // %08X keeps the serial eight digits wide, so the untouched 7 reads 00000007.
    std::snprintf(text, sizeof text, "%s|%08X|%u", ok ? "true" : "false", serial, build);
    return text;
}

std::string GetDeviceJWT(const char* url)
{
    std::string token = "keep";
    const bool ok = UpdateServerRequest::GetDeviceJWT(1, token, url);
    return (ok ? "true|" : "false|") + token;
}

// Ping succeeds only when the first non-empty line starts with lowercase "ok": blank lines before
// it are skipped, but a leading space, "OK" or another first line fails. QueryBuild takes the next
// non-empty lines as build and version, strips CR, and leaves an output alone when its line is
// missing.
TEST_F(UpdateServerRequestTest, EveryFormOfAnswerIsReadAsTheProtocolSays)
{
    // A build-list line is build;version with empty fields skipped, so "1300;;2.2.2" gives 2.2.2
    // and ";;;" gives nothing; a bare "1199" gets an empty version, "xy" is dropped, and a
    // repeated 1200 keeps its first version.
    const struct {
        const char* operation;
        // GetBuild's body may be empty after "ok". GetRecoveryInfo reads the serial as hex and the
        // build with its own prefix, so 0x10 gives 16 and 010 gives 8; unreadable or overflowing
        // text gives 0, and a missing line leaves that output as it was.
        std::string (*request)(const char*);
        std::string body;
        // A token of three or more dot-separated parts is taken; a one-character part, an empty
        // part, only two parts, a single part or a CR inside fails it, and "ok" with no token
        // fails, unlike GetBuild.
        std::string result;
    } cases[] = {
        {"hi", Ping, "ok", "true"},
        {"hi", Ping, "okay, fine\n", "true"},
        {"hi", Ping, "OK\n", "false"},
        {"hi", Ping, "", "false"},
        {"hi", Ping, "\n\n\nok\n", "true"},
        {"hi", Ping, " ok\n", "false"},
        {"hi", Ping, "error\nok\n", "false"},
        {"qu", QueryBuild, "ok", "true|keep|keep"},
        {"qu", QueryBuild, "ok\n1210\n2.10.0\n", "true|1210|2.10.0"},
        {"qu", QueryBuild, "ok\r\n1210\r\n2.10.0\r\n", "true|1210|2.10.0"},
        {"qu", QueryBuild, "ok\n\n1210", "true|1210|keep"},
        {"qu", QueryBuild, "OK\n1210\n2.10.0\n", "false|keep|keep"},
        {"builds", GetBuildList, "ok\n1200;2.1.0\n1210;2.1.3\r\n1199\nxy\n1200;9.9.9\n", "true|1199=,1200=2.1.0,1210=2.1.3,"},
        {"builds", GetBuildList, "ok\n;;;\n1300;;2.2.2\n", "true|1300=2.2.2,"},
        {"builds", GetBuildList, "ok", "true|"},
        {"builds", GetBuildList, "no builds\n1200;2.1.0\n", "false|old=x,"},
        {"bird", GetBuild, "ok", "true|"},
        {"bird", GetBuild, "ok\nYmlyZA==\n", "true|YmlyZA=="},
        {"bird", GetBuild, "ok\nYmlyZA==\r\n", "true|YmlyZA=="},
        {"bird", GetBuild, "", "false|keep"},
        {"fix", GetRecoveryInfo, "ok\n1A2B3C4D\n1234\n", "true|1A2B3C4D|1234"},
        {"fix", GetRecoveryInfo, "ok\n1a2b3c4d\n0x10\n", "true|1A2B3C4D|16"},
        {"fix", GetRecoveryInfo, "ok\n1A2B3C4D\n010\n", "true|1A2B3C4D|8"},
        {"fix", GetRecoveryInfo, "ok\nzz\nabc\n", "true|00000000|0"},
        {"fix", GetRecoveryInfo, "ok\n1FFFFFFFF\n99999999999\n", "true|00000000|0"},
        {"fix", GetRecoveryInfo, "ok\n1A2B3C4D", "true|1A2B3C4D|7"},
        {"fix", GetRecoveryInfo, "ok", "true|00000007|7"},
        {"fix", GetRecoveryInfo, "failed\n1A2B3C4D\n1234\n", "false|00000007|7"},
        {"ent_jwt", GetDeviceJWT, "ok", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\naa.bb.cc\r\n", "true|aa.bb.cc"},
        {"ent_jwt", GetDeviceJWT, "ok\naa.bb.cc.dd\n", "true|aa.bb.cc.dd"},
        {"ent_jwt", GetDeviceJWT, "ok\na.bb.cc\n", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\naa..cc\n", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\naa.bb.c\r\n", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\naa.bbcc\n", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\nab\n", "false|keep"},
        {"ent_jwt", GetDeviceJWT, "ok\naa\r.bb.cc\n", "false|keep"},
    };
    // Each case sets the operation's answer anew, so a case never sees the body of the one before
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " answering [" + c.body + "]");
        Answer(c.operation, c.body);
        EXPECT_EQ(c.request(Url()), c.result);
    }
}

// Two server failure modes, then a refused connection: each request returns false and leaves every
// output at its starting value.
TEST_F(UpdateServerRequestTest, AnythingButStatus200OrNoServerAtAllFailsEveryRequestAndChangesNoOutput)
{
    const std::pair<const char*, std::string> failures[] = {
        {"fail all status500", "status 500"},
        {"fail all not-ok", "an answer without ok"},
    };
    for (const auto& [command, label] : failures) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(server.command(command));
        EXPECT_EQ(Ping(Url()), "false");
        EXPECT_EQ(QueryBuild(Url()), "false|keep|keep");
        EXPECT_EQ(GetBuildList(Url()), "false|old=x,");
        EXPECT_EQ(GetBuild(Url()), "false|keep");
        EXPECT_EQ(GetRecoveryInfo(Url()), "false|00000007|7");
        EXPECT_EQ(GetDeviceJWT(Url()), "false|keep");
    }
    // The trace stays in effect to the end of the test, labelling the refused-connection checks.
    SCOPED_TRACE("connection refused");
    EXPECT_EQ(Ping(DEAD_SERVER), "false");
    EXPECT_EQ(QueryBuild(DEAD_SERVER), "false|keep|keep");
    EXPECT_EQ(GetBuildList(DEAD_SERVER), "false|old=x,");
    EXPECT_EQ(GetBuild(DEAD_SERVER), "false|keep");
    EXPECT_EQ(GetRecoveryInfo(DEAD_SERVER), "false|00000007|7");
    EXPECT_EQ(GetDeviceJWT(DEAD_SERVER), "false|keep");
}

// Why a request failed, for the line the user sees after the failure: the transfer's failure, the
// status, or the server's own first line (cut short, its bytes as they came: escaping them is for
// whoever prints them). A request that succeeds leaves the cause alone.
TEST_F(UpdateServerRequestTest, AFailureSaysWhyInWordsForTheUser)
{
    // The lambdas give ping and GetDeviceJWT one signature, with the cause pointer as the last
    // argument.
    const auto ping = [](const char* url, std::string* cause) { return UpdateServerRequest::ping(url, cause); };
    const auto token = [](const char* url, std::string* cause) {
        std::string text;
        return UpdateServerRequest::GetDeviceJWT(1, text, url, cause);
    };
    // 307 characters, more than the 200 the cause keeps.
    const std::string refusal = "error: " + std::string(300, 'x');
    const struct {
        const char* label;
        const char* operation; // answered with `body`, unless null
        std::string body;
        const char* command;   // for the server, unless null
        bool dead;             // asked of an address where nothing listens
        std::function<bool(const char*, std::string*)> request;
        std::string cause;
    } cases[] = {
        {"refused", nullptr, "", nullptr, true, ping,
         "Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server"},
        {"status", nullptr, "", "fail hi status500", false, ping, "The server answered with HTTP status 500"},
        {"refusal", "hi", "error: no such device\nmore\n", nullptr, false, ping,
         "The server refused the request: error: no such device"},
        {"refusal in a CR LF line", "hi", "error: busy\r\n", nullptr, false, ping,
         "The server refused the request: error: busy"},
        {"long refusal", "hi", refusal, nullptr, false, ping,
         "The server refused the request: " + refusal.substr(0, 200)},
        {"control bytes", "hi", "\x1b[2J\x07", nullptr, false, ping, "The server refused the request: \x1b[2J\x07"},
        {"empty", "hi", "\n\n", nullptr, false, ping, "The server's answer is empty"},
        {"ok without what was asked", "ent_jwt", "ok\nab\n", nullptr, false, token,
         "The server's answer does not hold what was asked for"},
        {"success", "hi", "ok\n", nullptr, false, ping, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a cleared server, so an answer or failure set for one case does
        // not carry into the next.
        ASSERT_TRUE(server.command("clear"));
        if (c.operation != nullptr) {
            Answer(c.operation, c.body);
        }
        if (c.command != nullptr) {
            ASSERT_TRUE(server.command(c.command));
        }
        // "untouched" is both the starting cause and the mark of success: the request must return
        // true exactly when the expected cause is "untouched", that is, when it leaves the cause
        // alone.
        std::string cause = "untouched";
        EXPECT_EQ(c.request(c.dead ? DEAD_SERVER : Url(), &cause), c.cause == "untouched");
        // The connect time varies, so any " after <n> ms: " is rewritten as " after N ms: " before
        // comparing.
        EXPECT_EQ(std::regex_replace(cause, std::regex(" after [0-9]+ ms: "), " after N ms: "), c.cause);
    }
}

TEST_F(UpdateServerRequestTest, TheServersOwnAnswersComeFromItsFirmwareDirectory)
{
    server.addBuild("generic", 1200, "2.1.0");
    server.addBuild("generic", 1199, "");
    // addBuild returns the build's file contents, compared below with the decoded bird; QueryBuild
    // for this serial answers with this build.
    const std::string own = server.addBuild("devices/1A2B3C4D", 1210, "2.10.0");
    // The line maps four fingerprint words to a serial; GetRecoveryInfo with {1, 2, 3, 4} then
    // gets 0x1A2B3C4D and that device's build 1210.
    write(server.root() + "/fix.txt", "00000001 00000002 00000003 00000004 1A2B3C4D\n");

    std::string build;
    std::string version;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x1A2B3C4D, build, version, Url()));
    EXPECT_EQ(build, "1210");
    EXPECT_EQ(version, "2.10.0");

    std::map<std::string, std::string> builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x1A2B3C4D, builds, Url()));
    // The list holds the generic builds and the device's own, 1199 with its empty version.
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"1199", ""}, {"1200", "2.1.0"}, {"1210", "2.10.0"}}));

    std::string bird;
    ASSERT_TRUE(UpdateServerRequest::GetBuild(0x1A2B3C4D, "2.10.0", "1210", bird, Url(), false));
    const auto decoded = base64_decode(bird);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), own);
    // An unknown serial fails even for a build another device has.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(0x0BADBAD0, "2.10.0", "1210", bird, Url(), false));

    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    unsigned serial = 0;
    unsigned recovery = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recovery, Url()));
    EXPECT_EQ(serial, 0x1A2B3C4Du);
    EXPECT_EQ(recovery, 1210u);

    std::string token;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(0x1A2B3C4D, token, Url()));
    // Two dots: a three-part token.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
}

// Exactly three dot-separated parts, empty ones included, or else an empty vector.
TEST(SplitKestrelonVersion, OnlyThreePartsCount)
{
    const struct {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"2.11.5", {"2", "11", "5"}}, {"2..1", {"2", "", "1"}}, {"2.11", {}}, {"2.11.5.1", {}}, {"", {}}, {"..", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UpdateServerRequest::SplitKestrelonVersion(c.text), c.parts);
    }
}
// Keeps only the build names, in sorted order.
std::vector<std::string> Builds(const std::vector<std::pair<std::string, std::string>>& sorted)
{
    std::vector<std::string> builds;
    for (const auto& pair : sorted) {
        builds.push_back(pair.first);
    }
    return builds;
}

// Parts compare as numbers, so 10.0.1 leads and 2.10.x beats 2.9.9; the trailing "rc" is ignored.
TEST(SortBuildsByVersion, NewestFirstComparingNumbers)
{
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(
        {{"a", "2.10.0"}, {"b", "2.9.9"}, {"c", "10.0.1"}, {"d", "2.10.0rc"}, {"e", "2.10.1"}});
    const std::vector<std::string> builds = Builds(sorted);
    ASSERT_EQ(builds.size(), 5u);
    EXPECT_EQ(builds[0], "c");
    EXPECT_EQ(builds[1], "e");
    // "2.10.0rc" reads as 2.10.0: the two are equal and may come in either order.
    EXPECT_TRUE((builds[2] == "a" && builds[3] == "d") || (builds[2] == "d" && builds[3] == "a"));
    EXPECT_EQ(builds[4], "b");
}

// 256 keeps only its low eight bits, 0, so 2.256.0 ranks as 2.0.0, below 2.1.0.
TEST(SortBuildsByVersion, PartsCompareOnTheirLowEightBits)
{
    const auto sorted = UpdateServerRequest::SortBuildsByVersion({{"a", "2.256.0"}, {"b", "2.1.0"}});
    EXPECT_EQ(Builds(sorted), (std::vector<std::string>{"b", "a"}));
}

// 200 builds, a third each: "x.y.z" and the two-part "2.11" are unreadable, while "2.N.0" with N
// from 0 to 16 is readable.
TEST(SortBuildsByVersion, UnreadableVersionsGoLastAndNothingIsLost)
{
    std::map<std::string, std::string> builds;
    for (int i = 0; i < 200; ++i) {
        // Enough entries for the sort to use its full algorithm, mixing good and bad versions.
        builds[std::to_string(1000 + i)] = i % 3 == 0 ? "x.y.z" : (i % 3 == 1 ? "2." + std::to_string(i % 17) + ".0" : "2.11");
    }
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    bool inTail = false;
    for (const auto& [build, version] : sorted) {
        // Readable means a "2." prefix other than the two-part "2.11", matching how the versions
        // were made.
        const bool readable = version.rfind("2.", 0) == 0 && version != "2.11";
        if (!readable) {
            // Once an unreadable version appears no readable one may follow, and every pair must
            // keep the version its build had.
            inTail = true;
        }
        EXPECT_FALSE(inTail && readable) << build << " " << version;
        EXPECT_EQ(builds.at(build), version);
    }
}

} // namespace
