// UpdaterStore: paths, device directories, searches and stored files of the local store.
#include "updater/UpdaterStore.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "Kestrelon2/common/aDirectory.h"
#include "Kestrelon2/unix/unix_file.h"
#include "app/Log.h"

// Owner may read, write and search; group and others may read and search. Used for every directory
// the store creates.
static constexpr uint32_t _DIRECTORY_MODE = 0755;

// State of one device search, handed through the listing to _find_item.
struct result_t {
    // Set when an entry's own name equals name, whether or not it is a link.
    bool found = false;
    // Read by _search after the listing, which then throws rather than report the link as found.
    bool link = false; // the entry found is a symbolic link
    std::string name;
    // Filled only when non-null and the match is not a link; a null item makes the search a test
    // of presence alone.
    UpdaterStoreItem* item = nullptr;
};

// What _find_items appends to: the device directory and the list of its entries.
struct _local_builds_t {
    // Becomes the parent of every item appended, so each item's path is directory/name.
    std::string directory;
    // Not owned: it points at the caller's vector, which must outlive the listing.
    std::vector<UpdaterStoreItem>* items;
};

// A null first component becomes empty, so BuildPath(nullptr, "a", nullptr) gives "/a";
// BuildPath("/s", "0000ABCD", nullptr) gives "/s/0000ABCD".
std::string BuildPath(const char* first, ...)
{
    std::string path = first != nullptr ? first : "";
    va_list components;
    va_start(components, first);
    for (const char* next = va_arg(components, const char*); next != nullptr; next = va_arg(components, const char*)) {
        path += "/";
        path += next;
    }
    va_end(components);
    return path;
}

// Pads to eight uppercase hex digits, so serial 0xABCD gives "0000ABCD"; snprintf truncates rather
// than overruns the buffer.
static std::string _serial_name(unsigned serial)
{
    char name[16];
    snprintf(name, sizeof name, "%08X", serial);
    return name;
}

// The log lines print sizes with %d; a file beyond that shows the largest int, not a negative.
static int _log_size(uint64_t size)
{
    // For example, a size of 3000000000 logs as 2147483647.
    return size > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Where the entry's own name starts: after the last separator of its path.
static size_t _name_start(std::string_view path)
{
    // For "/s/0000ABCD" the separator is at 2, so the name starts at 3; a path with no separator
    // is all name.
    const size_t separator = path.rfind(aDIR_PATH_SEP[0]);
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// The checks run in order: link, directory, file, create. Testing for a link first refuses it
// whatever it points to. An existing directory is reused untouched.
static void _ensure_directory(const std::string& path)
{
    // What a link points to lies outside the store, where no run writes.
    if (aDirectory_IsLink(path.c_str())) {
        throw std::runtime_error("UpdaterStore: " + path + " is a symbolic link, not a directory of the store");
    }
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str())) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
    const aErr result = aDirectory_Ensure(path.c_str(), _DIRECTORY_MODE);
    if (result != aErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error "
                                 + std::to_string(static_cast<unsigned>(result)));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Matches the entry's own name exactly, not its path: the directories above the store may hold
// any text, a serial number included, and entries beside the device's may hold its name.
static bool _find_item(const aDirectoryListData* entry, void* context)
{
    // Returns true to pass over an entry and false on the match.
    auto* result = static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->isDirectory ? 1 : 0, _log_size(entry->size), result->name.c_str());
    const std::string_view path = entry->path;
    const size_t start = _name_start(path);
    const std::string_view name = path.substr(start);
    // Without the "." and ".." test, a search for "." would match the listed directory itself.
    if (name == "." || name == ".." || name != result->name) {
        return true;
    }
    result->found = true;
    result->link = entry->isLink;
    if (result->item != nullptr && !entry->isLink) {
        // An entry of "/" keeps "/" as its parent rather than an empty one.
        const std::string parent(path.substr(0, start > 1 ? start - 1 : start));
        *result->item =
            UpdaterStoreItem(parent, std::string(name), entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

static bool _find_items(const aDirectoryListData* entry, void* context)
{
    // Unlike _find_item this never stops early and keeps directories and files alike.
    auto* builds = static_cast<_local_builds_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory ? 1 : 0,
             _log_size(entry->size));
    const std::string_view path = entry->path;
    const std::string_view name = path.substr(_name_start(path));
    // ".", ".." and hidden files such as the settings and files still being written.
    if (name.empty() || name.front() == '.') {
        return true;
    }
    // Each item built here loads its own settings from directory/name/.settings.
    builds->items->emplace_back(builds->directory, std::string(name),
                                entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

static bool _search(const std::string& directory, const char* name, UpdaterStoreItem* item)
{
    // A null name finds nothing and lists nothing.
    if (name == nullptr) {
        return false;
    }
    result_t result;
    result.name = name;
    result.item = item;
    aDirectory_List(directory.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", name);
    // Thrown only after the listing, so a link never comes back as found.
    if (result.link) {
        throw std::runtime_error("UpdaterStore: " + BuildPath(directory.c_str(), name, nullptr)
                                 + " is a symbolic link, not a directory of the store");
    }
    return result.found;
}

// Parent and name stay empty, so IsValid is false.
UpdaterStoreItem::UpdaterStoreItem() : itemType(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const std::string& parent, const std::string& name, store_item_t type)
    : parent(parent),
      name(name),
      itemType(type),
      settings(BuildPath(parent.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str())
{
}

// Both parts are needed; an empty one would put paths built from them at the file-system top.
bool UpdaterStoreItem::IsValid() const
{
    return !parent.empty() && !name.empty();
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* data, size_t length) const
{
    // An item naming nothing would put the file at the top of the file system.
    if (!IsValid() || fileName == nullptr || data == nullptr) {
        return aErrNotFound;
    }
    const std::string path = BuildPath(parent.c_str(), name.c_str(), fileName, nullptr);
    const aErr result = aDirectory_ReplaceFile(path.c_str(), data, length);
    // Every error other than aErrIO becomes aErrNotFound; aErrPermission, for example, comes back
    // as aErrNotFound.
    return result == aErrNone || result == aErrIO ? result : aErrNotFound;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const
{
    // A null name still builds a path, "parent/name/", so the error message can name it.
    const std::string path = BuildPath(parent.c_str(), name.c_str(), fileName != nullptr ? fileName : "", nullptr);
    BirdFile file;
    file.path = path;
    if (fileName == nullptr || !BirdFile::VerifyFile(path.c_str(), false)) {
        // Loaded only for its problem text; when the loader gives none, a fixed cause is used.
        file.Load(false);
        const std::string cause = file.problem.empty() ? "its header is not that of a BIRD file" : file.problem;
        throw BirdFileError("Invalid bird " + path, path + ": " + cause);
    }
    // A fresh BirdFile is returned; the one above serves only the error path.
    return BirdFile(path.c_str(), false);
}

bool UpdaterStoreItem::FileExists(const char* fileName) const
{
    // Matches an entry of exactly that name and throws if it is a symbolic link; a null name gives
    // false.
    return _search(BuildPath(parent.c_str(), name.c_str(), nullptr), fileName, nullptr);
}

UpdaterStore::UpdaterStore(const char* root)
{
    if (root == nullptr) {
        throw std::runtime_error("UpdaterStore: no store directory given");
    }
    basePath = root;
    // Run in the constructor, so a built store always has its root as a real directory.
    _ensure_directory(basePath);
}

std::string UpdaterStore::BirdFileName(unsigned build)
{
    // Build 1234 gives "1234.bird".
    return std::to_string(build) + BIRD_SUFFIX;
}

std::string UpdaterStore::BasePath() const
{
    return basePath;
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) const
{
    return AddDevice(_serial_name(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) const
{
    if (name == nullptr) {
        throw std::runtime_error("UpdaterStore: no device name given");
    }
    const std::string directory = BuildPath(basePath.c_str(), name, nullptr);
    // The directory must exist before its stale replacements can be cleared from it.
    _ensure_directory(directory);
    // What a killed run of the Updater was writing never became a stored file; it goes here.
    aDirectory_RemoveStaleReplacements(directory.c_str());
    // The item's parent is the root, and constructing it loads or creates the device's settings.
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) const
{
    return FindDevice(_serial_name(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) const
{
    return _search(basePath, name, item);
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) const
{
    UpdaterStoreItem device;
    // A missing device leaves items as they were and still returns true.
    if (!FindDevice(serial, &device)) {
        return true;
    }
    _local_builds_t builds{BuildPath(device.parent.c_str(), device.name.c_str(), nullptr), &items};
    aDirectory_List(builds.directory.c_str(), _find_items, &builds);
    return true;
}

SettingsUpdate::SettingsUpdate(const UpdaterStoreItem& device)
{
    const std::string directory = BuildPath(device.parent.c_str(), device.name.c_str(), nullptr);
    // The lock comes before the load, so the settings read include any change another run
    // committed.
    const aErr locked = aDirectory_Lock(directory.c_str(), LOCK_WAIT_MS, &lock);
    if (locked == aErrTimeout) {
        // With LOCK_WAIT_MS of 10000 the message says 10 seconds.
        throw std::runtime_error("The store entry " + directory + " is held by another run of the Updater for more "
                                 "than " + std::to_string(LOCK_WAIT_MS / 1000) + " seconds");
    }
    if (locked != aErrNone) {
        throw std::runtime_error("The store entry " + directory + " cannot be locked ("
                                 + aError_GetErrorText(locked) + ")");
    }
    const std::string file = BuildPath(directory.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    if (!settings.Load(file.c_str())) {
        // A throwing constructor runs no destructor, so the lock is released here by hand.
        aDirectory_Unlock(&lock);
        throw std::runtime_error(settings.Problem());
    }
}

SettingsUpdate::~SettingsUpdate()
{
    aDirectory_Unlock(&lock);
}

void SettingsUpdate::Commit()
{
    // The lock stays held after a commit until the object is destroyed.
    if (!settings.Save()) {
        throw std::runtime_error(settings.Problem());
    }
}

UpdateClaim::UpdateClaim(const UpdaterStore& store, unsigned serial)
{
    // Built straight from the serial rather than through AddDevice, so no settings file is made
    // and stale replacements stay.
    const std::string directory = BuildPath(store.BasePath().c_str(), _serial_name(serial).c_str(), nullptr);
    _ensure_directory(directory);
    int32_t holder = 0;
    const aErr claimed = aDirectory_Claim(directory.c_str(), UPDATE_CLAIM_FILE, &claim, &holder);
    if (claimed == aErrBusy) {
        // A holder of 0 leaves the process out of the message.
        const std::string process = holder != 0 ? " (process " + std::to_string(holder) + ")" : "";
        throw std::runtime_error("Device " + _serial_name(serial) + " is being updated by another run of the Updater"
                                 + process);
    }
    // aErrPermission is let through with claim still null, which held() reports as false.
    if (claimed != aErrNone && claimed != aErrPermission) {
        throw std::runtime_error("The store entry " + directory + " cannot be claimed for the update ("
                                 + aError_GetErrorText(claimed) + ")");
    }
}

UpdateClaim::~UpdateClaim()
{
    aDirectory_Unclaim(&claim);
}
