// Tests of the store: path joining, the device tree on disk, device searches, build lists and stored files.
#include "updater/UpdaterStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Log.h"
#include "sim/birdtool/BirdWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedLimit.h"

namespace {

TEST(BuildPath, PutsOneSeparatorBetweenEachTwoComponents)
{
    EXPECT_EQ(BuildPath("/home/user", ".tessmark", nullptr), "/home/user/.tessmark");
    EXPECT_EQ(BuildPath("/data", "updater", "0001A2B3", "1234.bird", nullptr), "/data/updater/0001A2B3/1234.bird");
    // Nothing is trimmed or merged, so the trailing slash of "/data/" plus the inserted separator
    // gives "//".
    EXPECT_EQ(BuildPath("/data/", "updater", nullptr), "/data//updater");
    EXPECT_EQ(BuildPath("alone", nullptr), "alone");
    // An empty first component still gets its separator, so the result becomes absolute ("/x").
    // WriteFile on a default item relies on this not happening.
    EXPECT_EQ(BuildPath("", "x", nullptr), "/x");
}

// The text of the exception the action throws; empty when it throws none.
std::string thrown(const std::function<void()>& action)
{
    // Only std::runtime_error and types derived from it are caught. Any other exception escapes to
    // gtest, which fails the test. Callers compare against "" to mean "did not throw".
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Collects the lines of the DEBUG_Updater package while it lives.
class ScopedLog {
public:
    // std::tmpfile opens the file for both update and reading, so text() can read back what Log
    // wrote to it.
    ScopedLog() : file(std::tmpfile())
    {
        // The output is set before the package is switched on, so no line of the package goes
        // elsewhere while this object lives.
        Log::SetOutput(file);
        Log::ActivatePackage(DEBUG_Updater);
    }
    ~ScopedLog()
    {
        // The package is switched off and the output detached before fclose, so the FILE is closed
        // only once Log no longer holds it.
        Log::DeactivatePackage(DEBUG_Updater);
        Log::SetOutput(nullptr);
        std::fclose(file);
    }
    // Copying is deleted because two copies would both fclose the same FILE.
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

    std::string text() const
    {
        // fflush pushes buffered lines into the file, and rewind starts reading at its top. Each
        // call returns everything logged since construction, not just the lines since the last
        // call.
        std::fflush(file);
        std::rewind(file);
        std::string read;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            read += static_cast<char>(c);
        }
        return read;
    }

private:
    FILE* file;
};

// The identity names build 1234 and model "KS-HUB8", which the round-trip test checks. Callers
// pass a changed header to make files whose header is damaged while the rest stays well formed.
std::vector<uint8_t> birdFile(const BirdHeader& header = BirdHeader())
{
    BirdWriter writer;
    writer.AddIdentity({"1234", "2.11.5", "0001A2B3", "KS-HUB8"});
    writer.AddFirmware(0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
    return writer.File(header);
}

// The bytes are copied one for one, embedded zero bytes included, so a binary file can be passed
// to write().
std::string text(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

class UpdaterStoreTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array rather than a
        // string literal.
        char pattern[] = "/tmp/UpdaterStore_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        // The root is only named here, not created; making it is the UpdaterStore constructor's
        // job, which the first test checks.
        root = base + "/updater";
    }

    // Removing base also removes roots that tests make elsewhere below it, such as a/b/updater.
    void TearDown() override { std::filesystem::remove_all(base); }

    std::string at(const std::string& below) const { return root + "/" + below; }

    std::string base;
    std::string root;
};

TEST_F(UpdaterStoreTree, ConstructorMakesSureTheRootIsADirectory)
{
    const std::string nested = base + "/a/b/updater";
    // Both missing parents, a and b, are created along with the root itself.
    EXPECT_EQ(UpdaterStore(nested.c_str()).BasePath(), nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(thrown([&] { UpdaterStore again(nested.c_str()); }), "") << "an existing root is fine";

    write(base + "/file", "x");
    const struct {
        std::string root;
        std::string error;
    } refused[] = {
        {base + "/file", "UpdaterStore: " + base + "/file exists and is a file"},
        {base + "/file/updater", "UpdaterStore: Could not create directory " + base + "/file/updater error 12"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(thrown([&] { UpdaterStore store(c.root.c_str()); }), c.error);
    }
    // Neither refused construction touched the file that was in the way.
    EXPECT_EQ(contents(base + "/file"), "x");
}

TEST_F(UpdaterStoreTree, AddDeviceMakesTheSerialsDirectoryWithItsSettings)
{
    const UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    EXPECT_EQ(device.parent, root);
    // The serial becomes eight upper-case hex digits: 0x1A2B3 is five digits wide, padded to
    // "0001A2B3".
    EXPECT_EQ(device.name, "0001A2B3") << "eight digits, three of them leading zeros";
    EXPECT_EQ(device.itemType, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(device.IsValid());
    EXPECT_TRUE(std::filesystem::is_directory(at("0001A2B3")));
    const std::string settings = contents(at("0001A2B3/.settings"));
    EXPECT_NE(settings.find("CREATED_TIME="), std::string::npos) << settings;
    EXPECT_NE(settings.find("UPDATED_TIME="), std::string::npos) << settings;

    // A key is saved so that the second AddDevice can be seen reading the existing settings
    // instead of writing new ones.
    device.settings.Add("LATEST_DOWNLOAD", "1234.bird");
    device.settings.Save();
    const std::string saved = contents(at("0001A2B3/.settings"));
    // The log starts only after the first AddDevice, so the "already exists" line can come only
    // from the second call.
    const ScopedLog log;
    const UpdaterStoreItem again = store.AddDevice(0x1A2B3u);
    EXPECT_STREQ(again.settings["LATEST_DOWNLOAD"], "1234.bird");
    EXPECT_EQ(contents(at("0001A2B3/.settings")), saved) << "an existing device keeps its settings file";
    EXPECT_NE(log.text().find("UpdaterStore: [" + at("0001A2B3") + "] already exists.\n"), std::string::npos)
        << log.text();
}

TEST_F(UpdaterStoreTree, FindDeviceMatchesTheUpperCaseSerialOnly)
{
    const UpdaterStore store(root.c_str());
    // A directory with the same digits in lower case does not count as the device.
    std::filesystem::create_directory(at("0001a2b3"));
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x1A2B3u, &item));
    EXPECT_FALSE(item.IsValid()) << "nothing found, nothing filled";

    UpdaterStoreItem added = store.AddDevice(0x1A2B3u);
    added.settings.Add("LATEST_TRANSFER", "1240.bird");
    added.settings.Save();
    const ScopedLog log;
    ASSERT_TRUE(store.FindDevice(0x1A2B3u, &item));
    EXPECT_EQ(item.parent, root);
    EXPECT_EQ(item.name, "0001A2B3");
    EXPECT_EQ(item.itemType, STORE_ITEM_DIRECTORY);
    EXPECT_STREQ(item.settings["LATEST_TRANSFER"], "1240.bird");
    // FindDevice also takes the serial as text, and accepts a null item when only the yes/no
    // answer is wanted.
    EXPECT_TRUE(store.FindDevice("0001A2B3", nullptr));
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Found 0001A2B3.\n"), std::string::npos) << log.text();
    // A null serial string is answered with false.
    EXPECT_FALSE(store.FindDevice(static_cast<const char*>(nullptr), &item));
}

TEST_F(UpdaterStoreTree, FileInPlaceOfADeviceDirectoryIsFoundButNotAdded)
{
    const UpdaterStore store(root.c_str());
    write(at("0001A2B3"), "not a directory");
    // AddDevice refuses a regular file in the device's place and leaves it there.
    EXPECT_EQ(thrown([&] { store.AddDevice(0x1A2B3u); }), "UpdaterStore: " + at("0001A2B3") + " exists and is a file");

    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x1A2B3u, &item));
    EXPECT_EQ(item.parent, root);
    EXPECT_EQ(item.name, "0001A2B3");
    // FindDevice still reports the entry, with STORE_ITEM_FILE as its type.
    EXPECT_EQ(item.itemType, STORE_ITEM_FILE);
    std::vector<UpdaterStoreItem> builds;
    // Listing builds of a file entry succeeds with nothing added, and the file's text stays as it
    // was.
    EXPECT_TRUE(store.FindLocalBuilds(0x1A2B3u, builds));
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(contents(at("0001A2B3")), "not a directory");
}

TEST_F(UpdaterStoreTree, FindLocalBuildsListsTheBuildsOnly)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    write(at("0001A2B3/1234.bird"), "one");
    write(at("0001A2B3/1240.bird"), "two");
    // Names starting with a dot, such as this one and .settings, are not builds.
    write(at("0001A2B3/.tmp-1-0"), "left by a crash");
    std::vector<std::string> directoryOrder;
    // The expected order is the file system's own order of non-dot names, so the store must list
    // entries unsorted, as they are read.
    for (const auto& entry : std::filesystem::directory_iterator(at("0001A2B3"))) {
        const std::string name = entry.path().filename().string();
        if (name[0] != '.') {
            directoryOrder.push_back(name);
        }
    }

    // The list starts with one default item to show that FindLocalBuilds appends to it rather than
    // clearing it.
    std::vector<UpdaterStoreItem> builds(1);
    ASSERT_TRUE(store.FindLocalBuilds(0x1A2B3u, builds));
    ASSERT_EQ(builds.size(), 3u) << "appended to what the list held";
    EXPECT_FALSE(builds[0].IsValid());
    std::vector<std::string> listed;
    for (size_t i = 1; i < builds.size(); ++i) {
        EXPECT_EQ(builds[i].parent, at("0001A2B3"));
        EXPECT_EQ(builds[i].itemType, STORE_ITEM_FILE);
        listed.push_back(builds[i].name);
    }
    EXPECT_EQ(listed, directoryOrder);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"1234.bird", "1240.bird"}));

    std::vector<UpdaterStoreItem> none;
    // A serial with no directory is not an error: the result is true and nothing is appended.
    EXPECT_TRUE(store.FindLocalBuilds(0x99999u, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(UpdaterStoreTree, RootPathHoldingASerialMatchesNoOtherDevice)
{
    // The root's own path holds the serial's digits in one component. Matching must use the entry
    // names under the root, not a search of the whole path.
    const std::string rootNamedLikeADevice = base + "/0001A2B3-backup/updater";
    const UpdaterStore store(rootNamedLikeADevice.c_str());
    store.AddDevice(0x99999u);
    write(rootNamedLikeADevice + "/00099999/1.bird", "other device");

    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x1A2B3u, &item));
    std::vector<UpdaterStoreItem> builds;
    // Before the device exists, neither the other device nor the root path makes a build appear.
    EXPECT_TRUE(store.FindLocalBuilds(0x1A2B3u, builds));
    EXPECT_TRUE(builds.empty());

    store.AddDevice(0x1A2B3u);
    write(rootNamedLikeADevice + "/0001A2B3/2.bird", "this device");
    ASSERT_TRUE(store.FindDevice(0x1A2B3u, &item));
    EXPECT_EQ(item.name, "0001A2B3");
    // The list is still empty from the earlier call, so the single appended build is at index 0.
    ASSERT_TRUE(store.FindLocalBuilds(0x1A2B3u, builds));
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].name, "2.bird");
}

TEST_F(UpdaterStoreTree, FileExistsLooksInTheItemsDirectory)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    write(at("0001A2B3/1234.bird"), "one");
    // The name is looked up in the item's own directory, parent/name.
    EXPECT_TRUE(device.FileExists("1234.bird"));
    EXPECT_FALSE(device.FileExists("1240.bird"));
    EXPECT_FALSE(device.FileExists(nullptr));
}

TEST_F(UpdaterStoreTree, WriteFileReplacesTheFileAsAWhole)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    const std::string first = "the first download";
    const std::string second(600, 's');
    // The second content is longer than the first, so a file patched in place rather than replaced
    // would show up as a mix of the two.
    for (const std::string& content : {first, second}) {
        EXPECT_EQ(device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                  aErrNone);
        EXPECT_EQ(contents(at("0001A2B3/1234.bird")), content);
    }

    const std::string third(4096, 't');
    aErr full;
    {
        // Writes past 64 bytes fail while the limit holds. The limit ends at the closing brace, so
        // the reads and writes of the checks below are not limited.
        const ScopedLimit limit(RLIMIT_FSIZE, 64);
        ASSERT_TRUE(limit.applied);
        full = device.WriteFile("1234.bird", reinterpret_cast<const uint8_t*>(third.data()), third.size());
    }
    EXPECT_EQ(full, aErrIO);
    EXPECT_EQ(contents(at("0001A2B3/1234.bird")), second) << "a full disk leaves the previous download whole";
    // A failed write leaves no temporary file behind in the device's directory.
    EXPECT_EQ(names(at("0001A2B3")), (std::set<std::string>{".settings", "1234.bird"}));
}

TEST_F(UpdaterStoreTree, WriteFileReportsWhatCannotBeWritten)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    const UpdaterStoreItem gone = store.AddDevice(0x99999u);
    std::filesystem::remove_all(at("00099999"));
    const uint8_t data[] = {1, 2, 3};
    const UpdaterStoreItem nothing;
    // A null buffer, a null name, a directory removed after AddDevice, and a default item with an
    // empty parent are all refused with aErrNotFound.
    EXPECT_EQ(device.WriteFile("1234.bird", nullptr, 3), aErrNotFound);
    EXPECT_EQ(device.WriteFile(nullptr, data, sizeof data), aErrNotFound);
    EXPECT_EQ(gone.WriteFile("1234.bird", data, sizeof data), aErrNotFound);
    EXPECT_EQ(nothing.WriteFile("UpdaterStore_test-nowhere.bird", data, sizeof data), aErrNotFound);
    // An empty parent joined with BuildPath would give "/name", so this checks that a default item
    // never writes at the top of the file system.
    EXPECT_FALSE(std::filesystem::exists("/UpdaterStore_test-nowhere.bird")) << "never at the top of the file system";
    // None of the refused writes left a file in the device directory.
    EXPECT_EQ(names(at("0001A2B3")), std::set<std::string>{".settings"});
}

TEST_F(UpdaterStoreTree, ReadBirdFileLoadsWhatWriteFileStored)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    const std::vector<uint8_t> bytes = birdFile();
    ASSERT_EQ(device.WriteFile("1234.bird", bytes.data(), bytes.size()), aErrNone);
    BirdFile bird = device.ReadBirdFile("1234.bird");
    // The item resolves the name to the full path below its directory.
    EXPECT_EQ(bird.path, at("0001A2B3/1234.bird"));
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_TRUE(bird.ValidateModel("KS-HUB8"));
}

TEST_F(UpdaterStoreTree, ReadBirdFileRefusesABadFile)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    BirdHeader wrongSignature;
    // Only the header is altered, so the failure can come only from the header check.
    wrongSignature.signature = {'B', 'I', 'R', 'D'};
    BirdHeader zeroVersion;
    zeroVersion.version = {0x01, 0x00};
    write(at("0001A2B3/whole.bird"), text(birdFile()));
    // The link points to a valid file, yet it is still refused: the entry itself must be a regular
    // file, not what it points to.
    std::filesystem::create_symlink(at("0001A2B3/whole.bird"), at("0001A2B3/link.bird"));
    ASSERT_EQ(mkfifo(at("0001A2B3/fifo.bird").c_str(), 0600), 0);
    const struct {
        const char* name;
        bool present;
        std::string bytes;
        const char* error;
        const char* cause;
    } cases[] = {
        {"missing.bird", false, "", "Invalid bird ", "there is no such file"},
        {"empty.bird", true, "", "Invalid bird ", "it is 0 bytes long, too short for a header and a payload"},
        {"short.bird", true, "bird\x01", "Invalid bird ", "it is 5 bytes long, too short for a header and a payload"},
        {"signature.bird", true, text(birdFile(wrongSignature)), "Invalid bird ", "its header is not that of a BIRD file"},
        {"version.bird", true, text(birdFile(zeroVersion)), "Invalid bird ", "its header is not that of a BIRD file"},
        {"payload.bird", true, "bird\x01\x01 not a zlib stream", "Failed to load bird data",
         "its compressed payload is damaged (zlib error -3)"},
        {"link.bird", false, "", "Invalid bird ", "it is not a regular file"},
        {"fifo.bird", false, "", "Invalid bird ", "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(std::string("0001A2B3/") + c.name);
        // The link and fifo cases are not written here, since their entries already exist.
        if (c.present) {
            write(path, c.bytes);
        }
        // what() carries the path only for "Invalid bird " errors, whereas cause() always begins
        // with the path.
        const std::string expected = c.error + (std::string(c.error) == "Invalid bird " ? path : "");
        try {
            device.ReadBirdFile(c.name);
            ADD_FAILURE() << "loaded";
        } catch (const BirdFileError& e) {
            EXPECT_EQ(e.what(), expected);
            EXPECT_EQ(e.cause(), path + ": " + c.cause);
        }
    }
    // thrown catches only std::runtime_error, so this holds only if BirdFileError is one. A null
    // name gives the directory path with its trailing slash.
    EXPECT_EQ(thrown([&] { device.ReadBirdFile(nullptr); }), "Invalid bird " + at("0001A2B3/"));
}

// A backup or an old copy beside the device's directory is another entry, never read or written
// for the device, nor listed as its builds.
TEST_F(UpdaterStoreTree, TheDeviceIsTheEntryOfExactlyItsSerialNumber)
{
    const UpdaterStore store(root.c_str());
    // Each name contains the serial as a prefix, a suffix or with extra characters, and none of
    // them may count as the device.
    for (const char* other : {"0001A2B3.bak", "old-0001A2B3", "0001A2B3~"}) {
        std::filesystem::create_directories(at(other));
        write(at(std::string(other) + "/1100.bird"), text(birdFile()));
        write(at(std::string(other) + "/.settings"), "LATEST_DOWNLOAD=1100.bird\n");
    }
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x1A2B3u, &item));
    std::vector<UpdaterStoreItem> builds;
    store.FindLocalBuilds(0x1A2B3u, builds);
    EXPECT_TRUE(builds.empty());

    store.AddDevice(0x1A2B3u);
    write(at("0001A2B3/1200.bird"), text(birdFile()));
    ASSERT_TRUE(store.FindDevice(0x1A2B3u, &item));
    EXPECT_EQ(item.name, "0001A2B3");
    // The new device's settings do not pick up LATEST_DOWNLOAD from the .bak copy.
    EXPECT_EQ(item.settings["LATEST_DOWNLOAD"], nullptr);
    store.FindLocalBuilds(0x1A2B3u, builds);
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].name, "1200.bird");
    // The look-alike entries are read and written by none of the calls above.
    EXPECT_EQ(contents(at("0001A2B3.bak/.settings")), "LATEST_DOWNLOAD=1100.bird\n");
}

// What a link points to lies outside the store, where no run may write.
TEST_F(UpdaterStoreTree, ALinkInPlaceOfADeviceDirectoryIsRefused)
{
    const UpdaterStore store(root.c_str());
    const std::string outside = base + "/outside";
    std::filesystem::create_directories(outside);
    // A symbolic link to a directory would pass a plain is-a-directory test, which is why each
    // operation below must be refused.
    std::filesystem::create_directory_symlink(outside, at("0001A2B3"));
    const std::string refused = "UpdaterStore: " + at("0001A2B3") + " is a symbolic link, not a directory of the store";
    UpdaterStoreItem item;
    EXPECT_EQ(thrown([&] { store.FindDevice(0x1A2B3u, &item); }), refused);
    EXPECT_EQ(thrown([&] { store.AddDevice(0x1A2B3u); }), refused);
    std::vector<UpdaterStoreItem> builds;
    EXPECT_EQ(thrown([&] { store.FindLocalBuilds(0x1A2B3u, builds); }), refused);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Two runs recording in one device's settings: the second waits for the first and reads what it
// saved, so neither record is lost.
TEST_F(UpdaterStoreTree, SettingsUpdatesComeOneAfterTheOtherAndKeepEachOthersRecords)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    // std::optional lets the first update end at a chosen point: after its Commit and before the
    // join.
    std::optional<SettingsUpdate> first(std::in_place, device);
    first->settings.Add("LATEST_DOWNLOAD", "1300.bird");
    // The second update starts while the first is still alive, so it has to wait for the first
    // rather than run beside it.
    std::thread second([&] {
        SettingsUpdate update(device);
        update.settings.Add("LATEST_TRANSFER", "1200.bird");
        update.Commit();
    });
    first->Commit();
    // If the first update's lock lasts until it is destroyed, joining before this reset would wait
    // for ever.
    first.reset();
    second.join();
    const KeyValueStore saved(at("0001A2B3/.settings").c_str());
    EXPECT_STREQ(saved["LATEST_DOWNLOAD"], "1300.bird");
    EXPECT_STREQ(saved["LATEST_TRANSFER"], "1200.bird");
}

TEST_F(UpdaterStoreTree, SettingsUpdateRefusesSettingsItCannotRead)
{
    const UpdaterStore store(root.c_str());
    const UpdaterStoreItem device = store.AddDevice(0x1A2B3u);
    std::filesystem::remove(at("0001A2B3/.settings"));
    // A directory takes the place of the settings file, so the settings cannot be read as a file.
    std::filesystem::create_directory(at("0001A2B3/.settings"));
    EXPECT_EQ(thrown([&] { SettingsUpdate update(device); }),
              "The settings file " + at("0001A2B3/.settings") + " is not a regular file");
    // The refused update left the directory in place and did not replace it with a new file.
    EXPECT_TRUE(std::filesystem::is_directory(at("0001A2B3/.settings")));
    // The lock went with the refused update: the next one is not held up.
    std::filesystem::remove(at("0001A2B3/.settings"));
    SettingsUpdate update(device);
    update.settings.Add("A", "1");
    EXPECT_EQ(thrown([&] { update.Commit(); }), "");
}

// An update's claim on a device never seen makes the device's directory and nothing else, leaves
// its lock file out of the device's builds, lets a settings update come between (the transfer is
// recorded while it is held) and refuses a link in the entry's place.
TEST_F(UpdaterStoreTree, UpdateClaimMakesTheEntryWithoutSettings)
{
    const UpdaterStore store(root.c_str());
    {
        const UpdateClaim claim(store, 0x1A2B3u);
        // Only the claim file is made: no .settings is created for a device first seen through a
        // claim.
        EXPECT_EQ(names(at("0001A2B3")), std::set<std::string>{UpdateClaim::UPDATE_CLAIM_FILE});
        SettingsUpdate record(store.AddDevice(0x1A2B3u));
        record.settings.Add("LATEST_TRANSFER", "1300.bird");
        EXPECT_EQ(thrown([&] { record.Commit(); }), "");
    }
    std::vector<UpdaterStoreItem> builds;
    // After the claim has ended, no entry it left behind is listed as a build.
    store.FindLocalBuilds(0x1A2B3u, builds);
    EXPECT_TRUE(builds.empty());

    const std::string outside = base + "/outside";
    std::filesystem::create_directories(outside);
    // The link stands where the claimed device's directory would be made.
    std::filesystem::create_directory_symlink(outside, at("0005EED0"));
    EXPECT_EQ(thrown([&] { UpdateClaim claim(store, 0x5EED0u); }),
              "UpdaterStore: " + at("0005EED0") + " is a symbolic link, not a directory of the store");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(UpdaterStoreItem, DefaultNamesNothing)
{
    // A default item has no type, parent or name, and is not valid.
    const UpdaterStoreItem item;
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.itemType, STORE_ITEM_NONE);
    EXPECT_TRUE(item.parent.empty());
    EXPECT_TRUE(item.name.empty());
}

} // namespace
