// Tests of the directory functions that reach the file system and the user database.
#include "Kestrelon2/common/aDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kestrelon2/unix/unix_file.h"
#include "tests/support/ScopedLimit.h"

namespace {

std::string contents(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names(const std::string& directory)
{
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        found.insert(entry.path().filename().string());
    }
    return found;
}

// What one listing reported, by entry path.
struct Listed {
    uint64_t size;
    bool isDirectory;
    bool isLink = false;
    bool operator==(const Listed&) const = default;
};

bool collect(const aDirectoryListData* entry, void* context)
{
    (*static_cast<std::map<std::string, Listed>*>(context))[entry->path] = {entry->size, entry->isDirectory,
                                                                              entry->isLink};
    return true;
}

class ADirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/unix_directory_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::ofstream(path("file")) << "x";
    }

    void TearDown() override
    {
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(root);
    }

    std::string path(const std::string& name) const { return root + "/" + name; }

    std::string root;
};

// Each case checks one kind of path: the root with and without a trailing slash, the file-system
// root, a regular file and a name that does not exist. Only directories answer true.
TEST_F(ADirectory, ExistsOnlyForDirectories)
{
    const struct {
        std::string path;
        bool expected;
    } cases[] = {
        {root, true}, {root + "/", true}, {"/", true}, {path("file"), false}, {path("missing"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(aDirectory_Exists(c.path.c_str()), c.expected);
    }
    // A null path is answered with false rather than an error code.
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

// The cases run in order against the same root, so later ones build on earlier ones. "a/b/d/" only
// has to add d, because a/b came from the case before it. "a/b" and root already exist, and Ensure
// must still succeed for them. "x//y" shows that a doubled separator is tolerated.
TEST_F(ADirectory, EnsureCreatesEveryMissingAncestor)
{
    const struct {
        std::string path;
        std::vector<std::string> created;
    } cases[] = {
        {path("one"), {path("one")}},
        {path("a/b/c"), {path("a"), path("a/b"), path("a/b/c")}},
        {path("a/b/d/"), {path("a/b/d")}},
        {path("x//y"), {path("x"), path("x/y")}},
        {path("a/b"), {path("a/b")}},
        {root, {root}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(aDirectory_Ensure(c.path.c_str(), 0755), aErrNone);
        for (const std::string& directory : c.created) {
            EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
        }
    }
}

TEST_F(ADirectory, EnsureGivesEveryNewDirectoryTheMode)
{
    // The mask is set to a known value so the result does not depend on the environment's umask.
    // It is restored before any assertion, so a failing assertion cannot return early and leave
    // the mask changed for later tests.
    const mode_t mask = umask(022);
    const aErr result = aDirectory_Ensure(path("p/q").c_str(), 0750);
    umask(mask);
    ASSERT_EQ(result, aErrNone);
    for (const std::string& directory : {path("p"), path("p/q")}) {
        struct stat info;
        ASSERT_EQ(stat(directory.c_str(), &info), 0);
        // Masking with 0777 drops the file-type bits and the set-id and sticky bits, leaving only
        // the permission triplets to compare with 0750.
        EXPECT_EQ(info.st_mode & 0777, 0750u) << directory;
    }
}

// An empty path gives aErrPermission here. A path of aFILE_MAX_PATH + 1 characters is one too
// long. The second loop tries the regular file itself and paths that would need it to be a
// directory; every one of them fails with aErrPermission, and the file survives untouched.
TEST_F(ADirectory, EnsureFailsWhereAFileIsInTheWay)
{
    const std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    const struct {
        const char* path;
        aErr expected;
    } cases[] = {
        {nullptr, aErrParam},
        {tooLong.c_str(), aErrFileNameLength},
        {"", aErrPermission},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aDirectory_Ensure(c.path, 0755), c.expected);
    }
    for (const std::string& blocked : {path("file"), path("file/below"), path("file/below/deeper")}) {
        SCOPED_TRACE(blocked);
        EXPECT_EQ(aDirectory_Ensure(blocked.c_str(), 0755), aErrPermission);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path("file")));
}

TEST_F(ADirectory, EnsureReportsPermissionDenied)
{
    // The superuser passes permission checks regardless of mode bits, so the refusal cannot be
    // produced under root.
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    // With the root at 0555 nothing can be created inside it. The check at the end confirms that
    // no partial "denied" directory was left behind either.
    ASSERT_EQ(chmod(root.c_str(), 0555), 0);
    EXPECT_EQ(aDirectory_Ensure(path("denied/below").c_str(), 0755), aErrPermission);
    EXPECT_FALSE(aDirectory_Exists(path("denied").c_str()));
}

// The listing reports "." and ".." with the root prefixed. A link to a directory is reported with
// its target's size and kind plus isLink. A dangling link is omitted. A second listing through
// "root/" must give exactly the same paths.
TEST_F(ADirectory, ListGivesEveryEntryWithItsPathSizeAndKind)
{
    std::filesystem::create_directory(path("sub"));
    std::ofstream(path("ten")) << "0123456789";
    std::filesystem::create_symlink(path("missing"), path("dangling"));
    std::filesystem::create_symlink(path("sub"), path("linked"));

    std::map<std::string, Listed> seen;
    ASSERT_EQ(aDirectory_List(root.c_str(), collect, &seen), aErrNone);
    // stat follows links, so for "linked" this gives the size of "sub", which is the size the
    // listing is expected to report.
    const auto directorySize = [](const std::string& directory) {
        struct stat info;
        stat(directory.c_str(), &info);
        return static_cast<uint64_t>(info.st_size);
    };
    const std::map<std::string, Listed> expected = {
        {path("."), {directorySize(root), true}},
        {path(".."), {directorySize(root + "/.."), true}},
        {path("file"), {1, false}},
        {path("ten"), {10, false}},
        {path("sub"), {directorySize(path("sub")), true}},
        {path("linked"), {directorySize(path("sub")), true, true}},
    };
    EXPECT_EQ(seen, expected) << "a dangling link cannot be examined and is left out";

    std::map<std::string, Listed> slashed;
    ASSERT_EQ(aDirectory_List((root + "/").c_str(), collect, &slashed), aErrNone);
    EXPECT_EQ(slashed, expected) << "no doubled separator";
}

TEST_F(ADirectory, ListStopsWhenTheCallbackDeclines)
{
    // With "file" there are four regular entries plus "." and "..". A callback that declines on
    // its first call must therefore stop the walk after exactly one call, and the listing still
    // returns aErrNone.
    for (const char* name : {"a", "b", "c"}) {
        std::ofstream(path(name)) << name;
    }
    int calls = 0;
    // A capture-free lambda converts to the plain function pointer the listing takes. The count
    // travels through the context pointer instead.
    const auto first = [](const aDirectoryListData*, void* context) {
        ++*static_cast<int*>(context);
        return false;
    };
    EXPECT_EQ(aDirectory_List(root.c_str(), first, &calls), aErrNone);
    EXPECT_EQ(calls, 1);
}

TEST_F(ADirectory, ListRefusesWhatItCannotOpen)
{
    std::map<std::string, Listed> seen;
    // A regular file is refused with aErrNotFound just like a missing path. A null path or a null
    // callback gives aErrParam. In none of these cases is the callback ever called, which the
    // empty map confirms.
    EXPECT_EQ(aDirectory_List(path("missing").c_str(), collect, &seen), aErrNotFound);
    EXPECT_EQ(aDirectory_List(path("file").c_str(), collect, &seen), aErrNotFound);
    EXPECT_EQ(aDirectory_List(nullptr, collect, &seen), aErrParam);
    EXPECT_EQ(aDirectory_List(root.c_str(), nullptr, &seen), aErrParam);
    EXPECT_TRUE(seen.empty());
}

TEST_F(ADirectory, DeleteRemovesOnlyAnEmptyDirectory)
{
    std::filesystem::create_directories(path("full/inner"));
    std::filesystem::create_directory(path("empty"));
    // The cases run in order. Only "empty" disappears. A non-empty directory, a missing name and a
    // regular file all give aErrUnknown, and the remains flag confirms that nothing else was
    // removed.
    const struct {
        std::string path;
        aErr expected;
        bool remains;
    } cases[] = {
        {path("empty"), aErrNone, false},
        {path("full"), aErrUnknown, true},
        {path("missing"), aErrUnknown, false},
        {path("file"), aErrUnknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(aDirectory_Delete(c.path.c_str()), c.expected);
        EXPECT_EQ(std::filesystem::exists(c.path), c.remains);
    }
    EXPECT_EQ(aDirectory_Delete(nullptr), aErrParam);
}

TEST_F(ADirectory, DeleteTreeRemovesEverythingBelow)
{
    std::filesystem::create_directories(path("tree/b/c"));
    std::filesystem::create_directories(path("tree/b/empty"));
    std::ofstream(path("tree/b/c/deep")) << "deep";
    std::ofstream(path("tree/top")) << "top";
    // A name starting with a dot is included, so hidden entries must be removed as well.
    // Afterwards only the fixture's own "file" is left in the root.
    std::ofstream(path("tree/.hidden")) << "hidden";
    EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNone);
    EXPECT_FALSE(std::filesystem::exists(path("tree")));
    EXPECT_EQ(names(root), std::set<std::string>{"file"});
}

TEST_F(ADirectory, DeleteTreeRemovesLinksButNotWhatTheyPointTo)
{
    std::filesystem::create_directories(path("outside/inner"));
    std::ofstream(path("outside/keep")) << "keep";
    std::filesystem::create_directories(path("tree/sub"));
    // Links sit at the top of the tree, one level down and dangling. Deleting must remove the
    // links without descending into "outside", whose file and subdirectory are then checked to
    // still exist.
    std::filesystem::create_symlink(path("outside"), path("tree/dirlink"));
    std::filesystem::create_symlink(path("outside/keep"), path("tree/filelink"));
    std::filesystem::create_symlink(path("outside"), path("tree/sub/deeplink"));
    std::filesystem::create_symlink(path("missing"), path("tree/dangling"));

    EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNone);
    // symlink_status does not follow links, so a leftover "tree" link or a dangling entry would
    // still count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("tree"))));
    EXPECT_EQ(contents(path("outside/keep")), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(path("outside/inner")));
}

TEST_F(ADirectory, DeleteTreeRefusesWhatIsNotADirectory)
{
    std::filesystem::create_directory(path("outside"));
    std::ofstream(path("outside/keep")) << "keep";
    std::filesystem::create_symlink(path("outside"), path("link"));
    const struct {
        const char* path;
        aErr expected;
    } cases[] = {
        {nullptr, aErrParam},
        {"", aErrNotFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aDirectory_DeleteTree(c.path), c.expected);
    }
    for (const std::string& refused : {path("link"), path("missing"), path("file")}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(aDirectory_DeleteTree(refused.c_str()), aErrNotFound);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
    EXPECT_EQ(contents(path("outside/keep")), "keep");
    EXPECT_EQ(contents(path("file")), "x");
}

TEST_F(ADirectory, DeleteTreeStopsAtAFileItCannotRemove)
{
    std::filesystem::create_directories(path("tree/locked"));
    std::ofstream(path("tree/locked/stuck")) << "stuck";
    ASSERT_EQ(chmod(path("tree/locked").c_str(), 0555), 0);
    // Permissions do not bind root, so then the removal runs as the unprivileged user.
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0) {
        if (nobody == nullptr) {
            GTEST_SKIP() << "running as root without a user to drop to";
        }
        // mkdtemp creates the root as 0700. Opening it to 0755 lets the unprivileged user search
        // down into the tree it is given.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        for (const std::string& owned : {path("tree"), path("tree/locked"), path("tree/locked/stuck")}) {
            ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    }
    const std::string printed = path("printed");
    // The child's standard output is redirected into this file, so the exact message the removal
    // prints can be compared afterwards.
    const int output = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(output, 0);
    // Flushing before the fork keeps output that is still buffered in the parent from being copied
    // into the child and written a second time into the captured file.
    fflush(stdout);
    // The removal runs in a child process so its output can be redirected, it can drop privileges,
    // and it can be killed if it never ends without taking the test runner with it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the privileges cannot be dropped, the child exits with 100. That fails the status
        // check below rather than letting the removal run with root's rights.
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) {
            _exit(100);
        }
        dup2(output, STDOUT_FILENO);
        // The child's exit status carries the removal's aErr result back to the parent.
        _exit(static_cast<int>(aDirectory_DeleteTree(path("tree").c_str())));
    }
    close(output);
    int status = 0;
    pid_t ended = 0;
    // The loop polls at most 1000 times, 10 ms apart, which gives the child about ten seconds to
    // finish.
    for (int waited = 0; ended == 0 && waited < 1000; ++waited) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            usleep(10000);
        }
    }
    if (ended == 0) {
        // A child that is still running is killed and then reaped, so no process is left behind
        // after the assertion fails.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Write permission on "locked" is restored before any assertion can return early, so
    // TearDown's remove_all can still delete "stuck".
    chmod(path("tree/locked").c_str(), 0755);
    ASSERT_EQ(ended, child) << "the removal did not end within ten seconds";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(aErrUnknown));
    EXPECT_EQ(contents(printed), "---error unlink-ing file [" + path("tree/locked/stuck") + "]\n");
    EXPECT_EQ(contents(path("tree/locked/stuck")), "stuck");
}

// The cases cover creating a file, shrinking one, growing one, emptying one and writing bytes that
// include NUL, 0xFF and line ends. A null data pointer with size 0 is also accepted and produces
// an empty file.
TEST_F(ADirectory, ReplaceFileWritesTheWholeNewContent)
{
    std::ofstream(path("longer")) << "a much longer old content";
    std::ofstream(path("shorter")) << "old";
    const struct {
        std::string name;
        std::string content;
    } cases[] = {
        {"new", "fresh"},
        {"longer", "short"},
        {"shorter", "a longer new content"},
        {"emptied", ""},
        {"binary", std::string("\0\xff\n\r", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const uint8_t*>(c.content.data());
        EXPECT_EQ(aDirectory_ReplaceFile(path(c.name).c_str(), data, c.content.size()), aErrNone);
        EXPECT_EQ(contents(path(c.name)), c.content);
    }
    EXPECT_EQ(aDirectory_ReplaceFile(path("nothing").c_str(), nullptr, 0), aErrNone);
    EXPECT_EQ(contents(path("nothing")), "");
    // Listing the root afterwards shows that each replacement leaves only its target and no helper
    // file behind.
    EXPECT_EQ(names(root), (std::set<std::string>{"file", "new", "longer", "shorter", "emptied", "binary", "nothing"}))
        << "no temporary file is left behind";
}

TEST_F(ADirectory, ReplaceFileKeepsTheOldPermissions)
{
    // With a mask of 022 a newly created file is expected at 0644. The existing file must keep its
    // 0600 rather than take the default mode.
    const mode_t mask = umask(022);
    std::ofstream(path("private")) << "old";
    chmod(path("private").c_str(), 0600);
    const uint8_t data[] = {'n', 'e', 'w'};
    const aErr replaced = aDirectory_ReplaceFile(path("private").c_str(), data, sizeof data);
    const aErr created = aDirectory_ReplaceFile(path("created").c_str(), data, sizeof data);
    umask(mask);
    ASSERT_EQ(replaced, aErrNone);
    ASSERT_EQ(created, aErrNone);
    struct stat info;
    ASSERT_EQ(stat(path("private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("created").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "a new file gets the usual mode";
}

TEST_F(ADirectory, ReplaceFileLeavesTheOldFileWhenTheFileSystemRefuses)
{
    // The replacement is 4096 bytes, far beyond the 16-byte file-size case. Each case rewrites the
    // target with the old content first, and after the failure the old content must still be there
    // in full.
    const std::string old = "the complete old content";
    const std::string replacement(4096, 'n');
    const struct {
        const char* what;
        int resource;
        rlim_t limit;
        aErr expected;
        int error;
    } cases[] = {
        {"no file handle left", RLIMIT_NOFILE, openHandleCount(), aErrNotFound, EMFILE},
        {"disk full after a few bytes", RLIMIT_FSIZE, 16, aErrIO, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path("target")) << old;
        aErr result;
        int error;
        {
            ScopedLimit limit(c.resource, c.limit);
            ASSERT_TRUE(limit.applied);
            result = aDirectory_ReplaceFile(path("target").c_str(), reinterpret_cast<const uint8_t*>(replacement.data()),
                                            replacement.size());
            // errno is read immediately after the call, before anything else can overwrite it.
            error = errno;
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(contents(path("target")), old);
        EXPECT_EQ(names(root), (std::set<std::string>{"file", "target"})) << "no temporary file is left behind";
    }
}

TEST_F(ADirectory, ReplaceFileRefusesWhatCannotBeReplaced)
{
    std::filesystem::create_directory(path("directory"));
    const uint8_t data[] = {'x'};
    const std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    const struct {
        std::string path;
        const uint8_t* data;
        // Missing and file-blocked parents give aErrNotFound, and a directory as the target gives
        // aErrIO. A null data pointer with a non-zero size and an empty path both give aErrParam;
        // unlike Ensure, the empty path is not a permission error.
        aErr expected;
    } cases[] = {
        {path("missing/target"), data, aErrNotFound},
        {path("file/below"), data, aErrNotFound},
        {path("directory"), data, aErrIO},
        {path("nodata"), nullptr, aErrParam},
        {"", data, aErrParam},
        {tooLong, data, aErrFileNameLength},
    };
    for (const auto& c : cases) {
        // The trace is cut to 64 characters so the over-long path does not flood the failure
        // output.
        SCOPED_TRACE(c.path.substr(0, 64));
        EXPECT_EQ(aDirectory_ReplaceFile(c.path.c_str(), c.data, 1), c.expected);
    }
    EXPECT_EQ(aDirectory_ReplaceFile(nullptr, data, 1), aErrParam);
    EXPECT_EQ(names(root), (std::set<std::string>{"file", "directory"}));
    // The refused directory target must stay empty, which shows that nothing was written inside
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(path("directory")));
    EXPECT_EQ(contents(path("file")), "x");
}

// Only a replacement whose writer has died goes; one still being written, and every name that
// merely looks like one, stay.
TEST_F(ADirectory, CreateFileTakesTheNameOnlyWhereNothingIsThere)
{
    const std::string made = path("made");
    const uint8_t first[] = {'o', 'n', 'e'};
    const uint8_t second[] = {'t', 'w', 'o'};
    // The second create on an existing name gives aErrDuplicate and leaves "one" in place.
    EXPECT_EQ(aDirectory_CreateFile(made.c_str(), first, sizeof first), aErrNone);
    EXPECT_EQ(aDirectory_CreateFile(made.c_str(), second, sizeof second), aErrDuplicate);
    EXPECT_EQ(contents(made), "one");
    std::filesystem::create_symlink(path("elsewhere"), path("link"));
    // A dangling link counts as an occupied name. Its target is not created and no other file
    // appears.
    EXPECT_EQ(aDirectory_CreateFile(path("link").c_str(), second, sizeof second), aErrDuplicate);
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere"))) << "a link is not followed";
    EXPECT_EQ(names(root), (std::set<std::string>{"file", "made", "link"})) << "nothing is left behind";
}

TEST_F(ADirectory, IsLinkOnlyForTheLinkItself)
{
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_symlink(path("sub"), path("linked"));
    std::filesystem::create_symlink(path("missing"), path("dangling"));
    // A link is recognised even when its target is missing. Directories, regular files, missing
    // names and null all answer false.
    EXPECT_TRUE(aDirectory_IsLink(path("linked").c_str()));
    EXPECT_TRUE(aDirectory_IsLink(path("dangling").c_str()));
    EXPECT_FALSE(aDirectory_IsLink(path("sub").c_str()));
    EXPECT_FALSE(aDirectory_IsLink(path("file").c_str()));
    EXPECT_FALSE(aDirectory_IsLink(path("missing").c_str()));
    EXPECT_FALSE(aDirectory_IsLink(nullptr));
}

// Locks are held against other locks of the same process too, so threads stand in for two runs.
TEST_F(ADirectory, LockWaitsForTheHolderAndGivesUpAfterItsWait)
{
    aDirectoryLock* held = nullptr;
    // Timeout 0 takes the free lock at once. The second attempt with 200 ms must fail with
    // aErrTimeout, must have waited at least those 200 ms, and must leave its handle null.
    ASSERT_EQ(aDirectory_Lock(root.c_str(), 0, &held), aErrNone);
    aDirectoryLock* other = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aDirectory_Lock(root.c_str(), 200, &other), aErrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(other, nullptr);

    // A waiter is woken by the holder's release, not by its own time running out.
    std::promise<aErr> taken;
    std::thread waiter([&] {
        aDirectoryLock* lock = nullptr;
        // The waiter's 60-second wait is far longer than the test runs, so a result within the 20
        // s window below can only come from the release. The waiter unlocks before it is joined.
        taken.set_value(aDirectory_Lock(root.c_str(), 60000, &lock));
        aDirectory_Unlock(&lock);
    });
    std::future<aErr> result = taken.get_future();
    // After 100 ms the waiter must still be blocked, because the lock is still held.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Unlock also nulls the caller's handle, which the next line checks.
    EXPECT_EQ(aDirectory_Unlock(&held), aErrNone);
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), aErrNone);
    waiter.join();
}

TEST_F(ADirectory, LockRefusesWhatIsNotADirectory)
{
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_symlink(path("sub"), path("linked"));
    aDirectoryLock* lock = nullptr;
    // A link to a directory is refused like a file or a missing name. A null path or a null
    // out-pointer gives aErrParam, and unlocking a null handle does as well.
    EXPECT_EQ(aDirectory_Lock(path("linked").c_str(), 0, &lock), aErrNotFound);
    EXPECT_EQ(aDirectory_Lock(path("file").c_str(), 0, &lock), aErrNotFound);
    EXPECT_EQ(aDirectory_Lock(path("missing").c_str(), 0, &lock), aErrNotFound);
    EXPECT_EQ(aDirectory_Lock(nullptr, 0, &lock), aErrParam);
    EXPECT_EQ(aDirectory_Lock(root.c_str(), 0, nullptr), aErrParam);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(aDirectory_Unlock(&lock), aErrParam);
}

// A claim held by another process: a child that claims the file, says so on one pipe and lets go
// when the other pipe closes (or when it is killed).
class ClaimHolder {
public:
    explicit ClaimHolder(const std::string& directory)
    {
        int ready[2];
        int release[2];
        // If either pipe cannot be made, the holder stays with pid -1 and claimed false, and the
        // test's ASSERT on claimed fails.
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child closes its copy of the release pipe's write end. Otherwise the read loop
            // below would never see end-of-file when the parent closes its own end.
            close(release[1]);
            aDirectoryClaim* claim = nullptr;
            int32_t holder = 0;
            // A single byte reports the outcome: 'y' when the claim was taken and 'n' otherwise.
            // The holder's pid is not needed here.
            const char taken = aDirectory_Claim(directory.c_str(), ".claim", &claim, &holder) == aErrNone ? 'y' : 'n';
            if (write(ready[1], &taken, 1) != 1) {
                _exit(1);
            }
            char end;
            // The loop blocks until every write end of the release pipe is closed, which happens
            // when the parent calls end().
            while (read(release[0], &end, 1) > 0) {
            }
            _exit(aDirectory_Unclaim(&claim) == aErrNone ? 0 : 1);
        }
        close(ready[1]);
        // Closing the ready pipe's write end in the parent means that a child dying before it
        // writes makes the read below return 0 instead of blocking forever.
        close(release[0]);
        releaseEnd = release[1];
        char taken = 'n';
        claimed = read(ready[0], &taken, 1) == 1 && taken == 'y';
        close(ready[0]);
    }
    ~ClaimHolder() { end(); }

    // Lets the child go and waits for it; its exit status.
    int end()
    {
        // end() can be called more than once. The descriptor and pid are reset after use, so the
        // destructor's call after an explicit end() does nothing and returns -1.
        if (releaseEnd >= 0) {
            close(releaseEnd);
            releaseEnd = -1;
        }
        int status = -1;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            pid = -1;
        }
        // The value returned is the raw wait status, not the exit code. 0 means the child exited
        // normally with code 0, which happens when its Unclaim succeeded.
        return status;
    }

    pid_t pid = -1;
    bool claimed = false;

private:
    int releaseEnd = -1;
};

TEST_F(ADirectory, ClaimTellsWhichProcessHoldsItAndIsNeverWaitedFor)
{
    ClaimHolder other(root);
    ASSERT_TRUE(other.claimed);
    aDirectoryClaim* claim = nullptr;
    int32_t holder = 0;
    const auto start = std::chrono::steady_clock::now();
    // A claim held by another process is refused at once with aErrBusy instead of being waited
    // for. The holder's pid is reported through the last argument, and the claim pointer stays
    // null.
    EXPECT_EQ(aDirectory_Claim(root.c_str(), ".claim", &claim, &holder), aErrBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(holder, other.pid);
    EXPECT_EQ(claim, nullptr);

    // The holder lets go; the claim is free, and taken again by this process, the file kept.
    EXPECT_EQ(other.end(), 0);
    EXPECT_EQ(aDirectory_Claim(root.c_str(), ".claim", &claim, &holder), aErrNone);
    EXPECT_NE(claim, nullptr);
    EXPECT_EQ(aDirectory_Unclaim(&claim), aErrNone);
    EXPECT_EQ(claim, nullptr);
    // The claim file outlives its release; Unclaim does not delete it.
    EXPECT_TRUE(std::filesystem::is_regular_file(path(".claim")));
}

TEST_F(ADirectory, ClaimGoesWithAProcessThatIsKilled)
{
    ClaimHolder other(root);
    ASSERT_TRUE(other.claimed);
    // A killed holder never reaches Unclaim. The claim must still come free once the process is
    // gone and has been reaped.
    kill(other.pid, SIGKILL);
    other.end();
    aDirectoryClaim* claim = nullptr;
    // Starting at -1 shows that a successful claim writes 0 into the holder.
    int32_t holder = -1;
    EXPECT_EQ(aDirectory_Claim(root.c_str(), ".claim", &claim, &holder), aErrNone);
    EXPECT_EQ(holder, 0);
    aDirectory_Unclaim(&claim);
}

TEST_F(ADirectory, ClaimRefusesALinkAMissingDirectoryAndBadArguments)
{
    std::filesystem::create_symlink(path("file"), path("linked"));
    aDirectoryClaim* claim = nullptr;
    int32_t holder = 0;
    // The claim name "linked" is a link to a regular file and is refused. A 5000-character name
    // gives aErrFileNameLength. Each null argument gives aErrParam, and the linked file keeps its
    // content.
    EXPECT_EQ(aDirectory_Claim(root.c_str(), "linked", &claim, &holder), aErrNotFound);
    EXPECT_EQ(aDirectory_Claim(path("missing").c_str(), ".claim", &claim, &holder), aErrNotFound);
    EXPECT_EQ(aDirectory_Claim(root.c_str(), std::string(5000, 'x').c_str(), &claim, &holder), aErrFileNameLength);
    EXPECT_EQ(aDirectory_Claim(nullptr, ".claim", &claim, &holder), aErrParam);
    EXPECT_EQ(aDirectory_Claim(root.c_str(), nullptr, &claim, &holder), aErrParam);
    EXPECT_EQ(aDirectory_Claim(root.c_str(), ".claim", &claim, nullptr), aErrParam);
    EXPECT_EQ(aDirectory_Claim(root.c_str(), ".claim", nullptr, &holder), aErrParam);
    EXPECT_EQ(claim, nullptr);
    EXPECT_EQ(aDirectory_Unclaim(&claim), aErrParam);
    EXPECT_EQ(contents(path("file")), "x");
}

TEST_F(ADirectory, RemoveStaleReplacementsTakesOnlyThoseOfDeadWriters)
{
    // The child exits at once and is reaped, so its pid names a writer that has ended. The test's
    // own pid stands for a writer that is alive.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = ".tmp-" + std::to_string(child) + "-3";
    const std::string alive = ".tmp-" + std::to_string(getpid()) + "-4";
    // Only ".tmp-<dead pid>-3" matches a dead writer. The live writer's file, a non-numeric name,
    // a name with an extra suffix, a name without the leading dot and pid 0 must all stay.
    for (const std::string& name : {dead, alive, std::string(".tmp-x"), ".tmp-" + std::to_string(child) + "-3.bird",
                                    std::string("tmp-1-1"), std::string(".tmp-0-1")}) {
        std::ofstream(path(name)) << "partial";
    }
    EXPECT_EQ(aDirectory_RemoveStaleReplacements(root.c_str()), aErrNone);
    EXPECT_EQ(names(root), (std::set<std::string>{"file", alive, ".tmp-x", ".tmp-" + std::to_string(child) + "-3.bird",
                                                  "tmp-1-1", ".tmp-0-1"}));
    EXPECT_EQ(aDirectory_RemoveStaleReplacements(path("missing").c_str()), aErrNotFound);
    EXPECT_EQ(aDirectory_RemoveStaleReplacements(nullptr), aErrParam);
}

TEST_F(ADirectory, CWDIsTheWorkingDirectory)
{
    const std::string expected = std::filesystem::current_path().string();
    // A buffer of exactly the length plus one, prefilled with 'Z', must be enough to hold the path
    // and its terminator.
    std::vector<char> exact(expected.size() + 1, 'Z');
    ASSERT_EQ(aDirectory_CWD(exact.data(), exact.size()), aErrNone);
    EXPECT_EQ(std::string(exact.data()), expected);

    std::vector<char> tight(expected.size() + 1, 'Z');
    // One byte too few, with no room for the terminator, gives aErrParam. Unlike the executable
    // path, nothing is written at all, not even a truncated path.
    EXPECT_EQ(aDirectory_CWD(tight.data(), expected.size()), aErrParam);
    EXPECT_EQ(std::string(tight.data(), tight.size()), std::string(expected.size() + 1, 'Z')) << "nothing written";
    EXPECT_EQ(aDirectory_CWD(nullptr, 64), aErrParam);
}

TEST(ADirectoryExecutable, IsTheRunningProgramCutToTheBuffer)
{
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char whole[4096];
    ASSERT_EQ(aDirectory_ExecutableFilePath(whole, sizeof whole), aErrNone);
    EXPECT_EQ(std::string(whole), expected);
    // The executable path is cut to fit instead of being refused. Size 5 yields the first 4
    // characters and a terminator, and size 1 yields an empty string. Both sizes fit the 8-byte
    // buffer.
    for (const size_t size : {size_t{5}, size_t{1}}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        char cut[8];
        std::memset(cut, 'Z', sizeof cut);
        ASSERT_EQ(aDirectory_ExecutableFilePath(cut, size), aErrNone);
        EXPECT_EQ(std::string(cut), expected.substr(0, size - 1));
    }
    // A zero size or a null buffer gives aErrParam.
    EXPECT_EQ(aDirectory_ExecutableFilePath(whole, 0), aErrParam);
    EXPECT_EQ(aDirectory_ExecutableFilePath(nullptr, 16), aErrParam);
}

TEST(ADirectoryHome, IsTheUserDatabaseEntry)
{
    const passwd* user = getpwuid(getuid());
    // A missing entry or an empty home field means there is nothing to compare against, so the
    // test is skipped rather than failed.
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] == '\0') {
        GTEST_SKIP() << "the current user has no home directory in the user database";
    }
    const std::string expected = user->pw_dir;

    std::vector<char> exact(expected.size() + 1, 'Z');
    ASSERT_EQ(aDirectory_GetHomeDirectory(exact.data(), exact.size()), aErrNone);
    EXPECT_EQ(std::string(exact.data()), expected);

    std::vector<char> roomy(4096, 'Z');
    ASSERT_EQ(aDirectory_GetHomeDirectory(roomy.data(), roomy.size()), aErrNone);
    EXPECT_EQ(std::string(roomy.data()), expected);
}

TEST(ADirectoryHome, RefusesBuffersItDoesNotFit)
{
    char probe[4096];
    ASSERT_EQ(aDirectory_GetHomeDirectory(probe, sizeof probe), aErrNone);
    const size_t length = std::strlen(probe);
    // A size equal to the length leaves no room for the terminator, and sizes 1 and 0 are smaller
    // still. Each gives aErrOverrun. The buffer is two bytes longer than the path and prefilled
    // with 'Z', so any write at all would show.
    for (const size_t size : {length, size_t{1}, size_t{0}}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        std::vector<char> buffer(length + 2, 'Z');
        EXPECT_EQ(aDirectory_GetHomeDirectory(buffer.data(), size), aErrOverrun);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(length + 2, 'Z')) << "nothing written";
    }
    EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 16), aErrParam);
}

} // namespace
