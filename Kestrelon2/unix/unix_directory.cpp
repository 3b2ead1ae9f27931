// unix_directory: the directory functions that reach the file system (listing, creating, removing, replacing a file whole) and the user database.
#include "Kestrelon2/common/aDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "Kestrelon2/unix/unix_file.h"
#include "Kestrelon2/unix/unix_time.h"

// Largest buffer offered to the user database for one entry; real entries need far less.
static constexpr size_t sMaxUserEntrySize = 1u << 20;

// Names of replacement files tried before giving up: one is taken only when another writer, or
// a crashed one with a recycled process id, used the same name.
static constexpr unsigned sMaxReplaceAttempts = 64;

// Counts replacement files of this process, so that two threads never pick the same name.
static std::atomic<unsigned> sReplaceCount{0};

// The path of the entry being removed, kept for messages only: removal goes by directory handles,
// so a tree deeper than any path buffer still goes, and only its message is cut.
struct sTreePath {
    char text[aFILE_MAX_PATH + 1];
    size_t length;
};

static bool sCreate(const char* path, uint32_t mode)
{
    return mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Copies text with its terminator when it fits in size bytes.
static aErr sCopy(char* buffer, size_t size, const char* text)
{
    const size_t length = std::strlen(text);
    if (length >= size) {
        return aErrOverrun;
    }
    std::memcpy(buffer, text, length + 1);
    return aErrNone;
}

bool aDirectory_Exists(const char* path)
{
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool aDirectory_IsLink(const char* path)
{
    struct stat info;
    return path != nullptr && lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

aErr aDirectory_Ensure(const char* path, uint32_t mode)
{
    if (path == nullptr) {
        return aErrParam;
    }
    const size_t length = strnlen(path, aFILE_MAX_PATH + 1);
    if (length > aFILE_MAX_PATH) {
        return aErrFileNameLength;
    }
    if (aDirectory_Exists(path)) {
        return aErrNone;
    }
    char partial[aFILE_MAX_PATH + 1];
    std::memcpy(partial, path, length + 1);
    // Each ancestor in turn, cut off at its separator; the leading one of an absolute path is the root.
    for (size_t i = 1; i < length; ++i) {
        if (partial[i] != aDIR_PATH_SEP[0]) {
            continue;
        }
        partial[i] = '\0';
        const bool created = sCreate(partial, mode);
        partial[i] = aDIR_PATH_SEP[0];
        if (!created) {
            return aErrPermission;
        }
    }
    // EEXIST also comes for a file of that name, so only a directory in the end counts.
    if (!sCreate(path, mode) || !aDirectory_Exists(path)) {
        return aErrPermission;
    }
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size)
{
    if (buffer == nullptr) {
        return aErrParam;
    }
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t entrySize = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    while (entrySize <= sMaxUserEntrySize) {
        char* entryText = static_cast<char*>(std::malloc(entrySize));
        if (entryText == nullptr) {
            break;
        }
        passwd entry;
        passwd* found = nullptr;
        const int result = getpwuid_r(getuid(), &entry, entryText, entrySize, &found);
        if (result == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
            const aErr copied = sCopy(buffer, size, found->pw_dir);
            std::free(entryText);
            return copied;
        }
        std::free(entryText);
        if (result != ERANGE) {
            break;
        }
        entrySize *= 2;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return aErrNotFound;
    }
    return sCopy(buffer, size, home);
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context)
{
    if (path == nullptr || callback == nullptr) {
        return aErrParam;
    }
    DIR* directory = opendir(path);
    if (directory == nullptr) {
        return aErrNotFound;
    }
    char full[aFILE_MAX_PATH + 1];
    for (const dirent* entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        struct stat info;
        struct stat own;
        if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone || stat(full, &info) != 0
            || lstat(full, &own) != 0) {
            continue;
        }
        const aDirectoryListData data = {full, static_cast<uint64_t>(info.st_size), S_ISDIR(info.st_mode),
                                         S_ISLNK(own.st_mode)};
        if (!callback(&data, context)) {
            break;
        }
    }
    closedir(directory);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

// Appends the separator and name as far as they fit; returns the length to go back to.
static size_t sTreePathPush(sTreePath* path, const char* name)
{
    const size_t mark = path->length;
    const int written = snprintf(path->text + mark, sizeof path->text - mark, "%s%s", aDIR_PATH_SEP, name);
    if (written > 0) {
        path->length = std::min(mark + static_cast<size_t>(written), sizeof path->text - 1);
    }
    return mark;
}

static void sTreePathPop(sTreePath* path, size_t mark)
{
    path->length = mark;
    path->text[mark] = '\0';
}

// Removes the directory name inside the open directory parent. Entries are examined without
// following links, so a link to a directory elsewhere is removed as a link and its target stays.
static aErr sDeleteTree(int parent, const char* name, sTreePath* path)
{
    const int handle = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return aErrNotFound;
    }
    DIR* directory = fdopendir(handle);
    if (directory == nullptr) {
        close(handle);
        return aErrNotFound;
    }
    aErr result = aErrNone;
    for (const dirent* entry = readdir(directory); entry != nullptr && result == aErrNone; entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info;
        if (fstatat(handle, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const size_t mark = sTreePathPush(path, entry->d_name);
        if (S_ISDIR(info.st_mode)) {
            result = sDeleteTree(handle, entry->d_name, path);
        } else if (unlinkat(handle, entry->d_name, 0) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", path->text);
            fflush(stdout);
            result = aErrUnknown;
        }
        sTreePathPop(path, mark);
    }
    closedir(directory);
    // Whatever could not be removed above keeps the directory from going here.
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    sTreePath treePath;
    const int written = snprintf(treePath.text, sizeof treePath.text, "%s", path);
    treePath.length = written > 0 ? std::min(static_cast<size_t>(written), sizeof treePath.text - 1) : 0;
    return sDeleteTree(AT_FDCWD, path, &treePath);
}

// Makes a rename in the directory survive a power loss; a file system that cannot sync a
// directory still has the rename, so a failure here is no failure of the replacement.
static void sSyncDirectory(const char* path, size_t directoryLength)
{
    char directory[aFILE_MAX_PATH + 1];
    if (directoryLength == 0) {
        std::strcpy(directory, ".");
    } else {
        std::memcpy(directory, path, directoryLength);
        directory[directoryLength] = '\0';
    }
    const int handle = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        fsync(handle);
        close(handle);
    }
}

static bool sWriteAll(int handle, const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t written = write(handle, data + done, length - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// The length of path's directory part, its last separator included; 0 for a bare name.
static size_t sDirectoryLength(const char* path)
{
    const char* slash = std::strrchr(path, aDIR_PATH_SEP[0]);
    return slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Writes the bytes to a new hidden file beside path and syncs it; its name goes to temporary.
// aErrNone, or the failure of aDirectory_ReplaceFile with errno set and no file left behind.
static aErr sWriteBeside(const char* path, const uint8_t* data, size_t length, char* temporary, size_t size)
{
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return aErrParam;
    }
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) {
        errno = ENAMETOOLONG;
        return aErrFileNameLength;
    }
    // The new file starts with "." so that listings which hide such names never offer it.
    const size_t directoryLength = sDirectoryLength(path);
    int handle = -1;
    for (unsigned attempt = 0; attempt < sMaxReplaceAttempts && handle < 0; ++attempt) {
        const int written = snprintf(temporary, size, "%.*s.tmp-%ld-%u", static_cast<int>(directoryLength), path,
                                     static_cast<long>(getpid()), sReplaceCount.fetch_add(1));
        if (written < 0 || static_cast<size_t>(written) >= size) {
            errno = ENAMETOOLONG;
            return aErrNotFound;
        }
        handle = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (handle < 0 && errno != EEXIST) {
            return aErrNotFound;
        }
    }
    if (handle < 0) {
        return aErrNotFound;
    }
    struct stat existing;
    if (lstat(path, &existing) == 0 && S_ISREG(existing.st_mode)) {
        fchmod(handle, existing.st_mode & 07777);
    }
    // Synced before it takes the name: otherwise a power loss could leave the name on an empty file.
    bool whole = sWriteAll(handle, data, length) && fsync(handle) == 0;
    int error = errno;
    if (close(handle) != 0 && whole) {
        whole = false;
        error = errno;
    }
    if (!whole) {
        unlink(temporary);
        errno = error;
        return aErrIO;
    }
    return aErrNone;
}

// Writes the bytes beside path, then gives them its name: over whatever is there, or, with
// create, only where nothing is (a hard link takes no name that is taken).
static aErr sPutFile(const char* path, const uint8_t* data, size_t length, bool create)
{
    char temporary[aFILE_MAX_PATH + 1];
    const aErr written = sWriteBeside(path, data, length, temporary, sizeof temporary);
    if (written != aErrNone) {
        return written;
    }
    const bool named = create ? link(temporary, path) == 0 : rename(temporary, path) == 0;
    const int error = errno;
    if (create || !named) {
        unlink(temporary);
    }
    if (!named) {
        errno = error;
        return create && error == EEXIST ? aErrDuplicate : aErrIO;
    }
    sSyncDirectory(path, sDirectoryLength(path));
    return aErrNone;
}

aErr aDirectory_ReplaceFile(const char* path, const uint8_t* data, size_t length)
{
    return sPutFile(path, data, length, false);
}

aErr aDirectory_CreateFile(const char* path, const uint8_t* data, size_t length)
{
    return sPutFile(path, data, length, true);
}

// Hands an open handle to the caller as a record of type T (a lock or a claim), marked with
// `check`; on a failed `result`, or with no memory for the record, the handle is closed and the
// failure returned.
template <typename T>
static aErr sKeepHandle(aErr result, int handle, uint16_t check, T** out)
{
    auto* record = result == aErrNone ? static_cast<T*>(std::malloc(sizeof(T))) : nullptr;
    if (record == nullptr) {
        close(handle);
        return result == aErrNone ? aErrMemory : result;
    }
    record->check = check;
    record->handle = handle;
    *out = record;
    return aErrNone;
}

// Closes the handle of a record that sKeepHandle made with `check`, which ends the lock on it;
// aErrParam for anything else. The caller's pointer is cleared either way.
template <typename T>
static aErr sReleaseHandle(T** out, uint16_t check)
{
    if (out == nullptr) {
        return aErrParam;
    }
    T* record = *out;
    *out = nullptr;
    if (record == nullptr || record->check != check) {
        return aErrParam;
    }
    record->check = 0;
    close(record->handle);
    std::free(record);
    return aErrNone;
}

static constexpr uint16_t sLockCheck = 0x10CC;

struct aDirectoryLock {
    uint16_t check;
    int handle;
};

static aErr sLockOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

// Takes the lock if it is free: aErrNone, aErrBusy while another holds it, else aErrIO.
static aErr sTryLock(int handle)
{
    if (flock(handle, LOCK_EX | LOCK_NB) == 0) {
        return aErrNone;
    }
    return errno == EWOULDBLOCK || errno == EINTR ? aErrBusy : aErrIO;
}

// Reads away the events that woke the wait; the watch is non-blocking, so this ends when none are left.
static void sDrain(int watch)
{
    char events[4096];
    ssize_t got = 0;
    do {
        got = read(watch, events, sizeof events);
    } while (got > 0);
}

// A holder lets go by closing its handle on the directory, and a process that ends closes all of
// its own; inotify reports each such close, so the wait sleeps in poll until one comes. Closes
// by other readers of the directory wake it too, and the lock is simply tried again.
static aErr sAwaitLock(int handle, const char* path, uint32_t waitMS)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        return aErrIO;
    }
    if (inotify_add_watch(watch, path, IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(watch);
        return aErrIO;
    }
    const uint64_t deadline = aTime_GetMonotonicMS() + waitMS;
    aErr result = sTryLock(handle);
    while (result == aErrBusy) {
        const uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) {
            result = aErrTimeout;
            break;
        }
        pollfd events = {watch, POLLIN, 0};
        const int ready = poll(&events, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX)));
        if (ready < 0 && errno != EINTR) {
            result = aErrIO;
            break;
        }
        if (ready > 0) {
            sDrain(watch);
        }
        result = sTryLock(handle);
    }
    close(watch);
    return result;
}

aErr aDirectory_Lock(const char* path, uint32_t waitMS, aDirectoryLock** lock)
{
    if (lock == nullptr) {
        return aErrParam;
    }
    *lock = nullptr;
    if (path == nullptr) {
        return aErrParam;
    }
    const int handle = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return sLockOpenError(errno);
    }
    aErr result = sTryLock(handle);
    if (result == aErrBusy) {
        result = sAwaitLock(handle, path, waitMS);
    }
    return sKeepHandle(result, handle, sLockCheck, lock);
}

aErr aDirectory_Unlock(aDirectoryLock** lock)
{
    // Closing lets go of the lock and is what a waiter's watch sees.
    return sReleaseHandle(lock, sLockCheck);
}

static constexpr uint16_t sClaimCheck = 0xC1A1;

struct aDirectoryClaim {
    uint16_t check;
    int handle;
};

// Attempts at a claim whose holder lets go between the refusal and the question who holds it.
static constexpr int sClaimAttempts = 3;

// Takes the record lock on the whole file: aErrNone, aErrBusy with the holder's process id when
// another process has it, aErrIO otherwise. Record locks, unlike flock, tell who holds them.
static aErr sTakeClaim(int handle, int32_t* holder)
{
    for (int attempt = 0; attempt < sClaimAttempts; attempt++) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(handle, F_SETLK, &whole) == 0) {
            return aErrNone;
        }
        if (errno != EACCES && errno != EAGAIN) {
            return aErrIO;
        }
        struct flock asked {};
        asked.l_type = F_WRLCK;
        asked.l_whence = SEEK_SET;
        if (fcntl(handle, F_GETLK, &asked) != 0) {
            return aErrIO;
        }
        if (asked.l_type != F_UNLCK) {
            *holder = asked.l_pid > 0 ? static_cast<int32_t>(asked.l_pid) : 0;
            return aErrBusy;
        }
    }
    return aErrBusy;
}

aErr aDirectory_Claim(const char* directory, const char* name, aDirectoryClaim** claim, int32_t* holder)
{
    if (claim == nullptr) {
        return aErrParam;
    }
    *claim = nullptr;
    if (directory == nullptr || name == nullptr || holder == nullptr) {
        return aErrParam;
    }
    *holder = 0;
    char path[aFILE_MAX_PATH + 1];
    const int length = std::snprintf(path, sizeof path, "%s" aDIR_PATH_SEP "%s", directory, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return aErrFileNameLength;
    }
    const int handle = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle < 0) {
        // A file system mounted read-only holds no claim, as a directory the process may not write.
        return errno == EROFS ? aErrPermission : sLockOpenError(errno);
    }
    return sKeepHandle(sTakeClaim(handle, holder), handle, sClaimCheck, claim);
}

aErr aDirectory_Unclaim(aDirectoryClaim** claim)
{
    // Closing the handle ends the record lock.
    return sReleaseHandle(claim, sClaimCheck);
}

aErr aDirectory_RemoveStaleReplacements(const char* directory)
{
    if (directory == nullptr) {
        return aErrParam;
    }
    DIR* listing = opendir(directory);
    if (listing == nullptr) {
        return aErrNotFound;
    }
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        long pid = 0;
        unsigned count = 0;
        int length = 0;
        // Exactly the names aDirectory_ReplaceFile makes: ".tmp-PID-COUNT".
        if (std::sscanf(entry->d_name, ".tmp-%ld-%u%n", &pid, &count, &length) != 2
            || entry->d_name[length] != '\0' || pid <= 0) {
            continue;
        }
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        char path[aFILE_MAX_PATH + 1];
        const int written = snprintf(path, sizeof path, "%s%s%s", directory, aDIR_PATH_SEP, entry->d_name);
        if (written > 0 && static_cast<size_t>(written) < sizeof path) {
            unlink(path);
        }
    }
    closedir(listing);
    return aErrNone;
}

aErr aDirectory_CWD(char* buffer, size_t size)
{
    if (buffer == nullptr) {
        return aErrParam;
    }
    char current[aFILE_MAX_PATH + 1];
    if (getcwd(current, sizeof current) == nullptr || sCopy(buffer, size, current) != aErrNone) {
        return aErrParam;
    }
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    char target[aFILE_MAX_PATH + 1];
    const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
    // A link as long as the buffer may have been cut by readlink itself.
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
        return aErrRead;
    }
    const size_t kept = std::min(static_cast<size_t>(length), size - 1);
    std::memcpy(buffer, target, kept);
    buffer[kept] = '\0';
    return aErrNone;
}
