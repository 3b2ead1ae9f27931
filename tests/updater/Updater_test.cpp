// Tests of the Updater's firmware acquisition against the local update server: downloads into the store, build lists, the device token and BIRD loading.
#include "updater/Updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "app/PrintableText.h"
#include "sim/birdtool/BirdWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/RecordingDisplay.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The serial under test. The Updater spells it as eight upper-case hex digits, so the same value
// names the device directory in the store, the sn= parameter, and the server's devices/1A2B3C4D
// builds.
constexpr unsigned SERIAL = 0x1A2B3C4D;
// Nothing answers on loopback port 1, so each request to this URL fails to connect and produces
// the two lines that REFUSED describes.
constexpr const char* DEAD_SERVER = "http://127.0.0.1:1/cgi/u";
// Why a request to it fails, with libcurl's count of milliseconds, which varies with the load, as N.
constexpr const char* REFUSED = "E:Failed to connect to 127.0.0.1 port 1 after N ms: Couldn't connect to server";

// Rewrites each " after <digits> ms: " as " after N ms: ", so that libcurl's varying timing can be
// compared exactly. For example, "after 3 ms: " becomes "after N ms: ", and lines without that
// text pass through unchanged. The vector is taken by value and the altered copy is returned.
std::vector<std::string> WithoutTimes(std::vector<std::string> lines)
{
    for (std::string& line : lines) {
        line = std::regex_replace(line, std::regex(" after [0-9]+ ms: "), " after N ms: ");
    }
    return lines;
}

// Each test gets a fresh server, a fresh temporary directory and two registered builds: generic
// 1200 and this device's own 1210. Every Updater made here shares one RecordingDisplay, so their
// lines accumulate in one list until a test clears it.
class UpdaterAcquisition : public testing::Test {
protected:
    void SetUp() override
    {
        // An empty URL means the server did not start. The ASSERT ends the test here, before any
        // directory is made.
        ASSERT_FALSE(server.url().empty());
        // mkdtemp needs the trailing XXXXXX and overwrites those characters in the buffer with the
        // name it created. Writing through pattern.data() is what lets base hold the real path.
        std::string pattern = (fs::temp_directory_path() / "updater-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // The store path does not exist yet; creating it is left to the Updater. A later test
        // blocks this creation to see how the Updater fails.
        store = base + "/updater";
        // The returned strings are the exact file bytes the server will send, and tests compare
        // stored files against them. Because 1210 is the newer build, it is the one chosen when no
        // build is named.
        generic1200 = server.addBuild("generic", 1200, "2.1.0");
        own1210 = server.addBuild("devices/1A2B3C4D", 1210, "2.10.0");
    }
    // Removing the whole temporary tree also takes away blocker files, FIFOs and .bak directories
    // that tests leave behind.
    void TearDown() override { fs::remove_all(base); }

    // An empty url selects the fixture's server; tests pass DEAD_SERVER to get a server that
    // cannot be reached. The store and display are the same for every Updater built here.
    Updater MakeUpdater(const std::string& url = "") { return Updater(url.empty() ? server.url().c_str() : url.c_str(), store.c_str(), display); }

    std::string Device() const { return store + "/1A2B3C4D"; }

    // The device's recorded settings; none when it has no settings file.
    std::map<std::string, std::string> Settings() const
    {
        // Splits the file on newlines and then each line at its first '='. For example,
        // "A=1\nB=x=y" gives {A:"1", B:"x=y"}. Lines without '=' are skipped, and a repeated key
        // keeps its last value.
        std::map<std::string, std::string> settings;
        const std::string text = contents(Device() + "/.settings");
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                settings[line.substr(0, equals)] = line.substr(equals + 1);
            }
            // When no newline is left, the last line has already been read to the end of the text,
            // so jumping to size() ends the loop.
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return settings;
    }

    // The operations of the requests the server saw since the last call.
    std::vector<std::string> Operations()
    {
        std::vector<std::string> operations;
        // requests() hands over what the server recorded and starts a new list, which is why later
        // calls see only newer requests.
        for (const std::string& line : server.requests()) {
            const size_t at = line.find("op=");
            // Takes the text between "op=" and the next '&', or to the end when no '&' follows.
            // For example, "...&no_cal=false&op=bird&sn=1A2B3C4D&" gives "bird". A line without
            // op= is kept whole.
            operations.push_back(at == std::string::npos ? line : line.substr(at + 3, line.find('&', at) - at - 3));
        }
        return operations;
    }

    LocalUpdateServer server;
    std::string base;
    std::string store;
    std::string generic1200;
    std::string own1210;
    ktest::RecordingDisplay display;
};

TEST_F(UpdaterAcquisition, DownloadsTheNewestBuildIntoTheDevicesDirectoryAndRecordsIt)
{
    Updater updater = MakeUpdater();
    // Empty build text means the newest build the server offers for this serial, here the device's
    // own 1210 rather than generic 1200.
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1210u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"Retrieving build 1210", "Validating build 1210 with server",
                                                       "Build 1210 is valid"}));
    // The exact sequence is handshake, query, build list for validation, then the file fetch. The
    // fetch's parameters appear in alphabetical order, so the string must match that order
    // exactly.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                     "GET /cgi/u?op=hi&rv=2&",
                                     "GET /cgi/u?op=qu&sn=1A2B3C4D&",
                                     "GET /cgi/u?op=builds&sn=1A2B3C4D&",
                                     "GET /cgi/u?bld=1210&fw=2.10.0&no_cal=false&op=bird&sn=1A2B3C4D&",
                                 }));
    EXPECT_EQ(contents(Device() + "/1210.bird"), own1210);
    const auto settings = Settings();
    EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "1210.bird");
    // The date must follow the asctime layout: weekday, month, space-padded day, time and
    // four-digit year. The text is printed on failure so a mismatch can be read.
    EXPECT_TRUE(std::regex_match(settings.at("LAST_DOWNLOAD_DATE"),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << settings.at("LAST_DOWNLOAD_DATE");
    // The spinner turned at least once and was cleared at the end.
    ASSERT_GE(display.spins.size(), 2u);
    // The first spin entry starts the spinner and the last one clears it.
    EXPECT_EQ(display.spins.front(), "+Downloading");
    EXPECT_EQ(display.spins.back(), "-Downloading");
}

TEST_F(UpdaterAcquisition, ASecondDownloadReplacesTheFileAndTheRecord)
{
    Updater updater = MakeUpdater();
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "1200", false, false), 1200u);
    ASSERT_EQ(contents(Device() + "/1200.bird"), generic1200);
    // KEPT is a key the Updater does not write itself. It shows that rewriting the record keeps
    // unknown keys.
    write(Device() + "/.settings", "LATEST_DOWNLOAD=1200.bird\nLAST_DOWNLOAD_DATE=long ago\nKEPT=yes\n");

    // Re-registering build 1200 with different content makes a replaced file distinguishable from
    // the old one.
    const std::string rebuilt = server.addBuild("generic", 1200, "2.1.1", 5000);
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "1200", false, false), 1200u);
    EXPECT_EQ(contents(Device() + "/1200.bird"), rebuilt);
    // Downloading the same build again still refreshes the date.
    EXPECT_NE(Settings().at("LAST_DOWNLOAD_DATE"), "long ago");

    // A download of the newer build moves LATEST_DOWNLOAD but deletes neither the older file nor
    // other keys.
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1210u);
    const auto settings = Settings();
    EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "1210.bird");
    EXPECT_EQ(settings.at("KEPT"), "yes");
    EXPECT_EQ(contents(Device() + "/1200.bird"), rebuilt);
}

TEST_F(UpdaterAcquisition, TheBuildTextIsADecimalNumberAtItsStart)
{
    // Build 12 exists so that the texts that parse as 12 have something to fetch.
    server.addBuild("generic", 12, "1.0.0");
    // Leading spaces are skipped and trailing non-digits are ignored. "0" and "" both mean newest.
    // Letters, a minus sign, and 4294967296 (one past the 32-bit maximum) are refused.
    const struct {
        const char* build;
        unsigned result;
        std::string firstLine;
    } cases[] = {
        {"12abc", 12, "Retrieving build 12"},
        {"  12", 12, "Retrieving build 12"},
        {"0", 1210, "Retrieving build 1210"},
        {"", 1210, "Retrieving build 1210"},
        {"abc", 0, "E:Build number 'abc' must be an number"},
        {"-12", 0, "E:Build number '-12' must be an number"},
        {"4294967296", 0, "E:Build number '4294967296' must be an number"},
    };
    Updater updater = MakeUpdater();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("build text '") + c.build + "'");
        display.lines.clear();
        EXPECT_EQ(updater.Download_Firmware(SERIAL, c.build, false, false), c.result);
        ASSERT_FALSE(display.lines.empty());
        EXPECT_EQ(display.lines.front(), c.firstLine);
        if (c.result == 0) {
            // Refused texts must fail before any request is made.
            EXPECT_EQ(server.requests(), std::vector<std::string>{}) << "asked the server for a bad build text";
        }
        // Drains this case's requests so the next case starts with an empty record.
        server.requests();
    }
}

TEST_F(UpdaterAcquisition, RefusesBeforeAskingForABuildTheServerDoesNotList)
{
    Updater updater = MakeUpdater();
    // Without override, the build list is checked and the file is never requested.
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "999", false, false), 0u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"Retrieving build 999", "Validating build 999 with server",
                                                       "E:No valid build 999"}));
    EXPECT_EQ(Operations(), (std::vector<std::string>{"hi", "qu", "builds"}));

    // With override the server decides, and it has no such build.
    display.lines.clear();
    // With override the build-list check is skipped, so the refusal comes from the bird request
    // itself.
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "999", true, false), 0u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"Retrieving build 999",
                                                       "Override specified, skipping validation of build 999",
                                                       "E:Download failed",
                                                       "E:The server refused the request: error: no build 999 for 1A2B3C4D",
                                                       "E:Failed to retrieve a valid BIRD file"}));
    EXPECT_EQ(Operations(), (std::vector<std::string>{"hi", "qu", "bird"}));
    // A refused download leaves no file behind.
    EXPECT_FALSE(fs::exists(Device() + "/999.bird"));
}

TEST_F(UpdaterAcquisition, ADownloadThatFailsStoresAndRecordsNothing)
{
    Updater updater = MakeUpdater();
    // A first successful download creates the settings file whose contents every failing case must
    // leave alone.
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "1200", false, false), 1200u);
    const auto before = Settings();
    // Each command makes the server's next bird answer fail in one way. The first three still
    // reach the Updater but do not yield a valid file, so only the final error appears. The HTTP
    // 500 and the refusal add "Download failed" and the reason.
    const struct {
        const char* command;
        std::vector<std::string> errors;
    } cases[] = {
        {"fail bird truncated", {"E:Failed to retrieve a valid BIRD file"}},
        {"fail bird bad-base64", {"E:Failed to retrieve a valid BIRD file"}},
        {"answer bird ok", {"E:Failed to retrieve a valid BIRD file"}},
        {"fail bird status500",
         {"E:Download failed", "E:The server answered with HTTP status 500", "E:Failed to retrieve a valid BIRD file"}},
        {"fail bird not-ok",
         {"E:Download failed", "E:The server refused the request: error: told to fail",
          "E:Failed to retrieve a valid BIRD file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(server.command(c.command));
        display.lines.clear();
        EXPECT_EQ(updater.Download_Firmware(SERIAL, "1210", false, false), 0u);
        // The first three lines are the retrieving, validating and valid progress lines seen in
        // the first test, so the errors begin at index 3.
        const std::vector<std::string> errors(display.lines.begin() + 3, display.lines.end());
        EXPECT_EQ(errors, c.errors);
        EXPECT_FALSE(fs::exists(Device() + "/1210.bird"));
        EXPECT_EQ(Settings(), before);
        // "clear" removes the injected failure so it cannot leak into the next case.
        ASSERT_TRUE(server.command("clear"));
    }
}

TEST_F(UpdaterAcquisition, AFileThatCannotBeWrittenIsAFailureAndNotRecorded)
{
    // A non-empty directory occupies the path the build file must take, so writing it has to fail.
    fs::create_directories(Device() + "/1210.bird/in-the-way");
    Updater updater = MakeUpdater();
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "1210", false, false), 0u);
    ASSERT_FALSE(display.lines.empty());
    // rfind with position 0 tests whether the line starts with this prefix. The rest of the
    // message is left unchecked.
    EXPECT_EQ(display.lines.back().rfind("E:Failed to write file with ", 0), 0u) << display.lines.back();
    EXPECT_EQ(Settings().count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(UpdaterAcquisition, TheSpinnerTurnsEveryTenthOfASecondWhileTheServerIsSlow)
{
    // Every answer waits 800 ms, long enough for several spinner turns during the download.
    ASSERT_TRUE(server.command("delay 800"));
    ASSERT_TRUE(server.command("fail bird slow"));
    Updater updater = MakeUpdater();
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1210u);
    // About eight turns in 800 ms; a loaded machine turns fewer, never none.
    EXPECT_GE(display.spins.size(), 4u);
    EXPECT_LE(display.spins.size(), 12u);
    // The spinner is cleared once, at the end, however many times it turned.
    EXPECT_EQ(std::count(display.spins.begin(), display.spins.end(), "-Downloading"), 1);
    EXPECT_EQ(display.spins.back(), "-Downloading");
}

TEST_F(UpdaterAcquisition, TheServerOrTheStoreMissingEndsADownloadEarly)
{
    Updater down = MakeUpdater(DEAD_SERVER);
    // A refused connection ends the call with the failing URL and libcurl's reason.
    EXPECT_EQ(down.Download_Firmware(SERIAL, "", false, false), 0u);
    // A zero serial is rejected with a single line. No connection line follows, so the check
    // precedes any request.
    EXPECT_EQ(down.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(WithoutTimes(display.lines),
              (std::vector<std::string>{"E:Server request failed for http://127.0.0.1:1/cgi/u", REFUSED,
                                        "E:Serial Number must be non-zero"}));

    display.lines.clear();
    Updater updater = MakeUpdater();
    // If the query is refused, there is no build to choose, and the server's reason follows the
    // Updater's own line.
    ASSERT_TRUE(server.command("fail qu not-ok"));
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"E:No build information for device",
                                                       "E:The server refused the request: error: told to fail"}));

    // With a regular file where a directory should be, the store cannot be created. The exception
    // text after the prefix depends on the system, so only the start is compared.
    write(base + "/blocker", "a file where the store should go");
    display.lines.clear();
    Updater blocked(server.url().c_str(), (base + "/blocker/updater").c_str(), display);
    EXPECT_EQ(blocked.Download_Firmware(SERIAL, "", false, false), 0u);
    ASSERT_EQ(display.lines.size(), 1u);
    EXPECT_EQ(display.lines[0].rfind("E:Failed to Create UpdaterStore in: Download_Firmware - Exception: ", 0), 0u)
        << display.lines[0];
}

TEST_F(UpdaterAcquisition, AChipsFingerprintDownloadsTheBuildTheServerAssignsIt)
{
    // The server reads this table from its root: four chip words, the serial and the assigned
    // build, with '#' lines as comments. Fingerprint {1,2,3,4} maps to serial 1A2B3C4D and build
    // 1200.
    write(server.root() + "/fix.txt", "# chip serial build\n00000001 00000002 00000003 00000004 1A2B3C4D 1200\n");
    Updater updater = MakeUpdater();
    const Fingerprint known{{1, 2, 3, 4}};
    // With no build named, the fingerprint's assigned 1200 is fetched, not the newer 1210.
    EXPECT_EQ(updater.Download_Firmware(known, "", false), 1200u);
    EXPECT_EQ(contents(Device() + "/1200.bird"), generic1200);
    // Naming a build overrides the assignment.
    EXPECT_EQ(updater.Download_Firmware(known, "1210", false), 1210u);

    display.lines.clear();
    EXPECT_EQ(updater.Download_Firmware(Fingerprint{{4, 3, 2, 1}}, "", false), 0u);
    EXPECT_EQ(display.lines,
              (std::vector<std::string>{"E:Failed to retrieve recovery information from Tessmark update server",
                                        "E:The server refused the request: error: unknown fingerprint"}));
}

TEST_F(UpdaterAcquisition, TheServersBuildListAndTokenOrAnEmptyResultWithTheReason)
{
    // A build registered with an empty version must still be listed, with an empty string as its
    // version.
    server.addBuild("generic", 1199, "");
    Updater updater = MakeUpdater();
    EXPECT_EQ(updater.Get_BuildList(SERIAL),
              (std::map<std::string, std::string>{{"1199", ""}, {"1200", "2.1.0"}, {"1210", "2.10.0"}}));
    const std::string token = updater.Get_JWT(SERIAL);
    // Three base64url segments joined by dots is the shape of a JSON Web Token.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]{2,}\\.[A-Za-z0-9_-]{2,}"))) << token;
    EXPECT_EQ(display.lines, std::vector<std::string>{});

    ASSERT_TRUE(server.command("fail builds not-ok"));
    // ent_jwt is the operation behind Get_JWT. A 500 here should surface as the HTTP status line.
    ASSERT_TRUE(server.command("fail ent_jwt status500"));
    EXPECT_EQ(updater.Get_BuildList(SERIAL), (std::map<std::string, std::string>{}));
    EXPECT_EQ(updater.Get_JWT(SERIAL), "");
    Updater down = MakeUpdater(DEAD_SERVER);
    EXPECT_EQ(down.Get_BuildList(SERIAL), (std::map<std::string, std::string>{}));
    EXPECT_EQ(down.Get_JWT(SERIAL), "");
    // Each failing call reports its own line and then the reason. An unreachable server gives the
    // URL line plus REFUSED for each of the two calls.
    EXPECT_EQ(WithoutTimes(display.lines), (std::vector<std::string>{
                                               "E:Failed to retrieve builds for 1A2B3C4D",
                                               "E:The server refused the request: error: told to fail",
                                               "E:Failed to retrieve jwt for 1A2B3C4D",
                                               "E:The server answered with HTTP status 500",
                                               "E:Server request failed for http://127.0.0.1:1/cgi/u",
                                               REFUSED,
                                               "E:Server request failed for http://127.0.0.1:1/cgi/u",
                                               REFUSED,
                                           }));
}

TEST_F(UpdaterAcquisition, TheLocalBuildListNamesEveryStoredFileWithItsVersion)
{
    Updater updater = MakeUpdater();
    // A device with nothing stored gives an empty list.
    EXPECT_EQ(updater.Get_BuildListLocal(SERIAL), (std::map<std::string, std::string>{}));

    ASSERT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1210u);
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "1200", false, false), 1200u);
    // The renamed file is still listed under 1200 with its version, so the suffix does not hide
    // it. The non-firmware notes file appears with an empty version.
    fs::rename(Device() + "/1200.bird", Device() + "/1200.bird.old");
    write(Device() + "/notes", "not firmware");
    // A header that passes the check over a payload that does not inflate, and a FIFO that must
    // not hold the listing up.
    write(Device() + "/77.bird", std::string("bird\x01\x01", 6) + "not zlib at all");
    // Opening a FIFO for reading blocks until a writer appears, so the listing must report it
    // rather than open it.
    ASSERT_EQ(mkfifo((Device() + "/1300.bird").c_str(), 0600), 0);
    // A backup beside the device's directory is another entry.
    fs::create_directories(Device() + ".bak");
    fs::copy_file(Device() + "/1210.bird", Device() + ".bak/1100.bird");
    display.lines.clear();
    // 1100 is absent, so only the device's own directory is read.
    EXPECT_EQ(updater.Get_BuildListLocal(SERIAL), (std::map<std::string, std::string>{
                                                      {"1200", "2.1.0"}, {"1210", "2.10.0"}, {"notes", ""}}));
    // The order of the two error lines depends on directory iteration, which is unspecified, so
    // they are sorted before comparing. zlib error -3 is zlib's data error.
    std::vector<std::string> named = display.lines;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{
                         "E:The stored file " + Device() + "/1300.bird is left out: it is not a regular file",
                         "E:The stored file " + Device()
                             + "/77.bird is left out: its compressed payload is damaged (zlib error -3)"}));
    // Requests were never drained in this test. Two downloads of four requests each make eight, so
    // listing the stored builds asked the server nothing.
    EXPECT_EQ(server.requests().size(), 8u) << "only the two downloads asked the server";

    write(base + "/blocker", "a file where the store should go");
    Updater blocked(server.url().c_str(), (base + "/blocker/updater").c_str(), display);
    display.lines.clear();
    EXPECT_EQ(blocked.Get_BuildListLocal(SERIAL), (std::map<std::string, std::string>{}));
    ASSERT_EQ(display.lines.size(), 1u);
    // A store that cannot be created fails here as it does for downloads, naming this method in
    // the message.
    EXPECT_EQ(display.lines[0].rfind("E:Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: ", 0), 0u);
}

// What the server sends replaces a stored build only when it loads whole and names this device
// (or is generic) and this build; otherwise the stored file and the settings stay as they were.
TEST_F(UpdaterAcquisition, ADownloadIsStoredOnlyWhenItIsAWholeFileForThisDeviceAndBuild)
{
    Updater updater = MakeUpdater();
    ASSERT_EQ(updater.Download_Firmware(SERIAL, "1210", false, false), 1210u);
    const std::string stored = contents(Device() + "/1210.bird");
    const auto settings = Settings();
    // Builds a file with an optional noise image at 0x4000, optional serial offsets (which mark it
    // generic), and always the given identity.
    const auto build = [](const BirdIdentity& identity, bool generic, bool image) {
        BirdWriter writer;
        if (image) {
            writer.AddFirmware(0x4000, NoiseImage(2048, 7));
        }
        if (generic) {
            writer.AddSerialOffsets(0x4010, 0);
        }
        writer.AddIdentity(identity);
        return writer.File();
    };
    BirdWriter plain;
    plain.AddFirmware(0x4000, NoiseImage(2048, 7));
    // The expected message shows that byte 3 of the payload carries the block count. Setting it to
    // 2 over a single block gives a payload that contradicts itself, which PackBird then wraps as
    // a file.
    Bytes damaged = plain.Payload();
    damaged[3] = 2;
    const struct {
        const char* name;
        Bytes file;
        const char* problem; // empty: stored
    } cases[] = {
        {"blocks that do not add up", PackBird(damaged), "is damaged: it declares 2 blocks but holds 1"},
        {"no image", build({"1210", "2.10.0", "1A2B3C4D", "KS-HUB"}, false, false), "holds no image"},
        {"another device's", build({"1210", "2.10.0", "0BADF00D", "KS-HUB"}, false, true), "is made for device 0BADF00D"},
        {"another build", build({"1209", "2.10.0", "1A2B3C4D", "KS-HUB"}, false, true), "is build 1209"},
        {"generic, made from another device's", build({"1210", "2.10.0", "0BADF00D", "KS-HUB"}, true, true), ""},
        {"no identity", plain.File(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the server's copy of build 1210 for this device.
        ASSERT_TRUE(WriteBird(server.root() + "/devices/1A2B3C4D/1210.bird", c.file));
        display.lines.clear();
        // An empty problem text marks a case that must be stored.
        const bool stores = c.problem[0] == '\0';
        EXPECT_EQ(updater.Download_Firmware(SERIAL, "1210", false, false), stores ? 1210u : 0u);
        if (stores) {
            // A stored file must match the server's bytes exactly.
            EXPECT_EQ(contents(Device() + "/1210.bird"), std::string(c.file.begin(), c.file.end()));
            continue;
        }
        ASSERT_GE(display.lines.size(), 2u);
        // The generic failure line comes second to last and the specific reason last.
        EXPECT_EQ(display.lines[display.lines.size() - 2], "E:Failed to retrieve a valid BIRD file");
        EXPECT_EQ(display.lines.back(), std::string("E:The server's file for build 1210 ") + c.problem);
        EXPECT_EQ(contents(Device() + "/1210.bird"), stored);
        EXPECT_EQ(Settings(), settings);
        // Only the old file and the record remain, so a rejected download leaves no extra file in
        // the directory.
        EXPECT_EQ(names(Device()), (std::set<std::string>{".settings", "1210.bird"}));
    }
}

// A build number becomes a file name: only plain decimal digits naming 1 to 4294967295 are one.
TEST_F(UpdaterAcquisition, TheServersNewestBuildMustBeADecimalNumber)
{
    Updater updater = MakeUpdater();
    // These are a negative number, a path, a value of more than 32 bits, zero, trailing letters, a
    // leading space, 2^32 and a terminal escape sequence. None is plain digits naming 1 to
    // 4294967295.
    for (const std::string named : {"-1", "../../x", "99999999999", "0", "12abc", " 1210", "4294967296",
                                     "\x1b[2J1210"}) {
        SCOPED_TRACE(named);
        // The query's answer becomes "ok", the named build and a version, each on its own line.
        ASSERT_TRUE(server.command("answer qu ok\\n" + named + "\\n2.10.0"));
        display.lines.clear();
        EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
        // The name is shown through _printable, as the Updater's message renders it, so the escape
        // sequence is not sent raw to the display.
        EXPECT_EQ(display.lines, std::vector<std::string>{"E:The server names build '" + _printable(named)
                                                          + "', which is not a build number"});
        EXPECT_FALSE(fs::exists(Device() + "/0.bird"));
        // Only the record file is present, so no download was started for any of these names.
        EXPECT_EQ(names(Device()), std::set<std::string>{".settings"});
    }
    // A leading zero is still plain digits, so 01210 is build 1210. A leading space is refused
    // here, although user build text skips it.
    ASSERT_TRUE(server.command("answer qu ok\\n01210\\n2.10.0"));
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1210u);
}

TEST_F(UpdaterAcquisition, LoadBirdReadsTheStoredBuildAndDownloadsItOnlyWhenAllowed)
{
    Updater updater = MakeUpdater();
    try {
        // Build 1210 is not stored and downloading is not allowed, so this must throw without
        // contacting the server.
        updater.load_bird("Updating", "", SERIAL, 1210, false);
        FAIL() << "a build that is not stored loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
    EXPECT_EQ(server.requests(), std::vector<std::string>{});

    // With downloading allowed, the build is fetched into the device directory and loaded from
    // there.
    const BirdFile downloaded = updater.load_bird("Updating", "", SERIAL, 1210, true);
    EXPECT_EQ(downloaded.path, Device() + "/1210.bird");
    EXPECT_EQ(BirdFile(downloaded.path.c_str()).GetVersion(), "2.10.0");

    display.lines.clear();
    EXPECT_EQ(updater.load_bird("Recovering", "", SERIAL, 1210, false).path, Device() + "/1210.bird");
    // Four requests is one download, so loading an already stored build asked nothing more.
    EXPECT_EQ(server.requests().size(), 4u) << "the stored build was fetched once";

    const std::string given = base + "/given.bird";
    write(given, generic1200);
    // A given path is loaded as it is, with build 0.
    EXPECT_EQ(updater.load_bird("Updating", given, SERIAL, 0, false).path, given);
    // A given file that is missing throws, even though downloading is allowed.
    EXPECT_THROW(updater.load_bird("Updating", base + "/missing.bird", SERIAL, 0, true), std::runtime_error);
    // The lines from the download at 428 were cleared. What remains is the recovery line for a
    // stored build and one "from Birdfile" line for each given path, including the missing one.
    EXPECT_EQ(display.lines, (std::vector<std::string>{"Recovering firmware with build: 1210",
                                                       "Updating from Birdfile: " + given,
                                                       "Updating from Birdfile: " + base + "/missing.bird"}));
}

} // namespace
