// UpdaterStore: the local store of downloaded firmware, one directory per device under the store root.
#ifndef UPDATER_UPDATERSTORE_H
#define UPDATER_UPDATERSTORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kestrelon2/common/aDirectory.h"
#include "Kestrelon2/common/aError.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"

// Joins the components with "/" between each two, never leaving one out or merging two; the
// list ends with a null pointer: BuildPath(home, ".tessmark", nullptr).
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

enum store_item_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2, // a default-constructed item, naming nothing
};

// One entry of the store tree, a device directory or a file in it, with the entry's settings
// from parent/name/.settings.
class UpdaterStoreItem {
public:
    // Names nothing; its settings have no file, so saving them writes ".settings" in the working
    // directory.
    UpdaterStoreItem();
    // Loads the settings, creating the settings file when it is missing and can be made.
    UpdaterStoreItem(const std::string& parent, const std::string& name, store_item_t type);

    bool IsValid() const;

    // Replaces parent/name/fileName with the bytes as a whole: the old file stays until the new
    // one is complete. aErrNotFound for null data or when the file cannot be created, aErrIO when
    // writing it fails.
    aErr WriteFile(const char* fileName, const uint8_t* data, size_t length) const;

    // Loads parent/name/fileName, which must be a regular file, not a link. Throws
    // BirdFileError("Invalid bird " + path) when the file is missing or its header is wrong, and
    // BirdFileError("Failed to load bird data") when it does not load; cause() says why.
    BirdFile ReadBirdFile(const char* fileName) const;

    // Whether an entry of parent/name has fileName in its name.
    bool FileExists(const char* fileName) const;

    std::string parent; // the directory holding the entry
    std::string name;   // the entry's own name
    store_item_t itemType;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    // The keys of a device's settings that record its downloads and transfers.
    static constexpr const char* LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
    static constexpr const char* LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
    static constexpr const char* LATEST_TRANSFER = "LATEST_TRANSFER";
    static constexpr const char* LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
    // A stored build's file is named by its number with this suffix.
    static constexpr const char* BIRD_SUFFIX = ".bird";

    // The stored file name of the build: "1234.bird".
    static std::string BirdFileName(unsigned build);

    // Makes sure the root is a directory, creating it when missing; throws std::runtime_error
    // when it cannot be created or a file is in its place.
    explicit UpdaterStore(const char* root);

    std::string BasePath() const;

    // The device's directory, created when missing (the serial as "%08X"); throws
    // std::runtime_error when it cannot be created or a file or a symbolic link is in its place.
    UpdaterStoreItem AddDevice(unsigned serial) const;
    UpdaterStoreItem AddDevice(const char* name) const;

    // Whether the root has an entry of exactly that name (a backup beside it, such as
    // 1234ABCD.bak, is another entry); it fills the item, when one is given, with its settings
    // loaded. Throws std::runtime_error naming the entry when it is a symbolic link.
    bool FindDevice(unsigned serial, UpdaterStoreItem* item) const;
    bool FindDevice(const char* name, UpdaterStoreItem* item) const;

    // Appends one item per entry of the device's directory whose name does not begin with ".",
    // in directory order; nothing when the device has no directory. Always true; throws as
    // FindDevice does.
    bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) const;

private:
    std::string basePath;
};

// A device's settings read afresh under the lock on its store entry, for one change that no
// other run of the Updater can come between; the lock is let go when the object goes.
class SettingsUpdate {
public:
    // How long another run may hold the entry before this one gives up.
    static constexpr uint32_t LOCK_WAIT_MS = 10000;

    // Throws std::runtime_error naming the entry or the file when the lock is not had within
    // LOCK_WAIT_MS or the settings file is there but cannot be read.
    explicit SettingsUpdate(const UpdaterStoreItem& device);
    ~SettingsUpdate();
    SettingsUpdate(const SettingsUpdate&) = delete;
    SettingsUpdate& operator=(const SettingsUpdate&) = delete;

    // Saves the settings; throws std::runtime_error with the reason when they cannot be written,
    // the file then as it was.
    void Commit();

    KeyValueStore settings;

private:
    aDirectoryLock* lock = nullptr;
};

// The claim an update holds on its device's store entry from its start to its end, so that two
// runs of the Updater never update one device at once: the file UPDATE_CLAIM_FILE in the entry,
// locked (aDirectory_Claim). The entry's directory is made when missing, without settings.
class UpdateClaim {
public:
    static constexpr const char* UPDATE_CLAIM_FILE = ".update-lock";

    // Throws std::runtime_error at once, saying which process holds the claim, when another run
    // updates the device; or naming the entry and the reason when it cannot be claimed at all. A
    // store this run may not write (read-only, or another user's) holds no claim: the update may
    // still go on there, as it always could, and held() is false.
    UpdateClaim(const UpdaterStore& store, unsigned serial);
    ~UpdateClaim();
    UpdateClaim(const UpdateClaim&) = delete;
    UpdateClaim& operator=(const UpdateClaim&) = delete;

    bool held() const { return claim != nullptr; }

private:
    aDirectoryClaim* claim = nullptr;
};

#endif
