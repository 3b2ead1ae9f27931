// zBeaconInterface: validates interface texts and changes CZMQ's interface setting only under the lock, keeping one saved setting to restore.
#include "Kestrelon2/common/zBeaconInterface.h"

#include <czmq.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/unix/unix_discovery.h"
#include "Kestrelon2/unix/unix_mutex.h"

static constexpr size_t _BACKUP_CAPACITY = 100;

// Error-checking, so a thread asking again for the lock it holds is refused instead of hanging.
// Every change of the setting starts CZMQ, which would take SIGINT and SIGTERM over for itself
// unless told not to first: a library leaves the program's signals alone (Ctrl-C must still stop
// the tool after a search).
static aMutex* sInterfaceLock()
{
    static aMutex* const _interfaceLock = [] {
        zsys_handler_set(nullptr);
        return aMutex_Create("zBeaconInterface");
    }();
    return _interfaceLock;
}

static std::string _backupInterface;

static bool _isValidIpAddress(const char* text)
{
    uint32_t address = 0;
    return _aDiscovery_ParseIPv4(text, &address);
}

static bool _isValidBeaconConfig(const char* text)
{
    return text != nullptr && (text[0] == '\0' || std::strcmp(text, "*") == 0 || _isValidIpAddress(text));
}

// Raises the backup's capacity once, so saving a setting of ordinary length allocates nothing.
static bool _configureBackup()
{
    if (_backupInterface.capacity() >= _BACKUP_CAPACITY) {
        return true;
    }
    aDebug_Printf(aDEBUG_BEACON_INTERFACE, "%s Reserving memory for _backupInterface\n", __func__);
    try {
        _backupInterface.reserve(_BACKUP_CAPACITY);
    } catch (...) {
        return false;
    }
    return true;
}

static bool sLock(const char* caller)
{
    aDebug_Printf(aDEBUG_BEACON_INTERFACE, "%s PRE-LOCK\n", caller);
    if (aMutex_Lock(sInterfaceLock()) != aErrNone) {
        return false;
    }
    aDebug_Printf(aDEBUG_BEACON_INTERFACE, "%s LOCKED\n", caller);
    return true;
}

bool zBeaconInterface_setAndLock(const char* interfaceText)
{
    if (!_isValidBeaconConfig(interfaceText) || !sLock(__func__)) {
        return false;
    }
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock()
{
    aDebug_Printf(aDEBUG_BEACON_INTERFACE, "%s: UNLOCKING\n", __func__);
    aMutex_Unlock(sInterfaceLock());
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText)
{
    if (!_isValidBeaconConfig(interfaceText) || !sLock(__func__)) {
        return false;
    }
    bool saved = _configureBackup();
    if (saved) {
        try {
            _backupInterface = zsys_interface();
        } catch (...) {
            saved = false;
        }
    }
    if (!saved) {
        aMutex_Unlock(sInterfaceLock());
        return false;
    }
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_restoreAndUnlock()
{
    zsys_set_interface(_backupInterface.c_str());
    aDebug_Printf(aDEBUG_BEACON_INTERFACE, "%s UNLOCKING\n", __func__);
    aMutex_Unlock(sInterfaceLock());
}

const char* zBeaconInterface_get()
{
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock()
{
    return aMutex_Lock(sInterfaceLock()) == aErrNone ? zsys_interface() : nullptr;
}

const char* zBeaconInterface_getBackup()
{
    return _backupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock()
{
    return aMutex_Lock(sInterfaceLock()) == aErrNone ? _backupInterface.c_str() : nullptr;
}
