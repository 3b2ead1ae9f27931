// zBeaconInterface: the one lock over CZMQ's process-wide network-interface setting, which every zbeacon actor reads when it is configured.
#ifndef KESTRELON2_COMMON_ZBEACONINTERFACE_H
#define KESTRELON2_COMMON_ZBEACONINTERFACE_H

// An interface text is valid when it is a dotted IPv4 address, "*" (every interface) or empty
// (CZMQ's first interface). The lock is not recursive: a thread holding it that asks for it
// again is refused (the call returns false or null) instead of deadlocking.

// Takes the lock and sets the interface: true with the lock held; false for an invalid or null
// text or a refused lock, with nothing taken or changed.
bool zBeaconInterface_setAndLock(const char* interfaceText);

// Releases the lock.
void zBeaconInterface_unlock();

// As zBeaconInterface_setAndLock, but first saves the current setting as the backup; false also
// when the backup cannot be stored.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);

// Puts the saved setting back and releases the lock.
void zBeaconInterface_restoreAndUnlock();

// The current setting. The text stays valid until the setting next changes: read it with the
// lock held to be sure of it.
const char* zBeaconInterface_get();

// Takes the lock and returns the current setting, leaving the lock held; null when the lock is
// refused.
const char* zBeaconInterface_getAndLock();

// The setting saved by the last zBeaconInterface_backupSetAndLock (empty before the first).
const char* zBeaconInterface_getBackup();

// Takes the lock and returns the saved setting, leaving the lock held; null when the lock is
// refused.
const char* zBeaconInterface_getBackupAndLock();

#endif
