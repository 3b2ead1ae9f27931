// aLinkManagerInternal: the process-wide link table — ids, use counts — and link creation, reset and teardown per transport.
#include "Kestrelon2/common/aLinkManagerInternal.h"

#include <new>
#include <string>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aStream_ZeroMQClient.h"
#include "Kestrelon2/common/aStreamsocket.h"
#include "Kestrelon2/unix/unix_streamserial.h"
#include "Kestrelon2/unix/unix_streamusb.h"
#include "Kestrelon2/unix/unix_time.h"

// The identifier of links made by aLink_Create from a caller's stream. They are typed
// kLinkTypeInvalid, a type no create path looks up, so such a link is never shared.
// sRecreateStream answers aErrParam for it, so a reset cannot rebuild one.
static constexpr uint32_t kIdentifierOwnStream = 0xFFFFFFFF;
// aLink_Reset tries to recreate a stream at most this many times, sleeping kResetPauseMS after
// each failed try. That gives at most 20 × 100 ms = 2 s of pauses before it gives up.
static constexpr int kResetAttempts = 20;
static constexpr uint32_t kResetPauseMS = 100;
// Telling a new server what it serves: tries, the pause between them, and each answer's wait.
static constexpr int kServerDetailTries = 5;
static constexpr uint32_t kServerDetailPauseMS = 10;
static constexpr uint32_t kServerDetailWaitMS = 1000;

// One link of the table. Serial links remember their line so that a reset can reopen it.
struct aLinkEntry {
    // Handed out by sCreate2 from sNextId under the table lock. No entry ever gets 0, so 0 stands
    // for failure in every function here that returns an id.
    aLinkId id = 0;
    aLinkId linkedId = 0;      // a server's client link: the served USB link, destroyed with it
    aServer* server = nullptr; // a USB link being served
    uint32_t identifier = 0;   // serial number, IPv4 address, or kIdentifierOwnStream
    uint32_t port = 0;
    int32_t clientIndex = 0;   // client links: the count of client links made before
    linkType type = kLinkTypeInvalid;
    // The number of users holding this id. Create paths add one per user and aLink_Destroy takes
    // one away; the entry is torn down only when a decrement leaves the count at 0 or below.
    int16_t useCount = 0;
    // Shared with everyone who called _aLink_GetRecord, so the record's memory lives on after the
    // entry is deleted while any of them still holds it.
    std::shared_ptr<aLinkRecord> link;
    // Only serial links fill portName and speedCode, in aLink_CreateSerial; sRecreateStream reads
    // them to reopen the same port at the same speed.
    std::string portName;
    uint32_t speedCode = 0;
    aLinkEntry* next = nullptr;
};

// The table: newest entry first, ids only ever counting up.
static aLinkEntry* _links = nullptr;
// Starts at 1 and only ever counts up, so a destroyed link's id is not given to the next link
// made.
static aLinkId sNextId = 1;
// Counts the client links made by aLink_CreateClient. It is read and incremented under the table
// lock and gives each one its clientIndex.
static int32_t _clientCount = 0;

// The mutex is created once, on first use, by the function-local static, which C++ initialises
// once even when several threads get here together. Nothing here destroys it.
static aMutex* sTableMutex()
{
    static aMutex* const mutex = aMutex_Create("aLink_Managed");
    return mutex;
}

// Holds the table mutex for one table operation.
class sTableLock {
public:
    sTableLock() { aMutex_Lock(sTableMutex()); }
    ~sTableLock() { aMutex_Unlock(sTableMutex()); }
    sTableLock(const sTableLock&) = delete;
    sTableLock& operator=(const sTableLock&) = delete;
};

// Allocates the entry and its record without throwing and fills them in before taking the lock.
// The lock is held only to assign the id and push the entry at the head. The use count starts at
// 0, so the caller must count the first user (see sStartNew). Returns 0 when allocation fails.
static aLinkId sCreate2(uint32_t identifier, uint32_t port, int32_t clientIndex, linkType type)
{
    auto* entry = new (std::nothrow) aLinkEntry;
    if (entry == nullptr) {
        return 0;
    }
    entry->link = std::shared_ptr<aLinkRecord>(new (std::nothrow) aLinkRecord);
    if (entry->link == nullptr) {
        delete entry;
        return 0;
    }
    entry->identifier = identifier;
    entry->port = port;
    entry->clientIndex = clientIndex;
    entry->type = type;
    sTableLock lock;
    entry->id = sNextId++;
    entry->link->id = entry->id;
    // Pushing at the head keeps the list newest first, which is why sLookupByIdentifier finds the
    // most recent link of a transport.
    entry->next = _links;
    _links = entry;
    return entry->id;
}

static aLinkId sCreate(uint32_t identifier, uint32_t port, linkType type)
{
    return sCreate2(identifier, port, 0, type);
}

// Walks the list without locking, so every caller must already hold sTableLock; each caller in
// this file does.
static aLinkEntry* sLookupEntryByID(aLinkId id)
{
    for (aLinkEntry* entry = _links; entry != nullptr; entry = entry->next) {
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

// The newest link of that transport to that identifier. The transport counts too: an IPv4
// address and a serial number can be the same 32 bits.
static aLinkId sLookupByIdentifier(uint32_t identifier, linkType type)
{
    sTableLock lock;
    for (aLinkEntry* entry = _links; entry != nullptr; entry = entry->next) {
        if (entry->identifier == identifier && entry->type == type) {
            return entry->id;
        }
    }
    return 0;
}

// Unlinks through a pointer to the previous next field, so removing the head needs no special
// case. The caller then owns the entry and must delete it.
static aLinkEntry* sExtractEntry(aLinkId id)
{
    sTableLock lock;
    for (aLinkEntry** at = &_links; *at != nullptr; at = &(*at)->next) {
        if ((*at)->id == id) {
            aLinkEntry* entry = *at;
            *at = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

// Adds delta to the link's use count; returns the new count, or nothing for an unknown id.
static bool sChangeUseCount(aLinkId id, int16_t delta, int16_t* count)
{
    sTableLock lock;
    aLinkEntry* entry = sLookupEntryByID(id);
    if (entry == nullptr) {
        return false;
    }
    // A link can sit at count 0 for a while: sCreate2 leaves it there until sStartNew counts the
    // first user.
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    if (count != nullptr) {
        *count = entry->useCount;
    }
    return true;
}

// The shared_ptr is copied while the lock is held, so the caller's reference stays valid even if
// aLink_Destroy unlinks the entry right after.
std::shared_ptr<aLinkRecord> _aLink_GetRecord(aLinkId id)
{
    sTableLock lock;
    const aLinkEntry* entry = sLookupEntryByID(id);
    return entry != nullptr ? entry->link : nullptr;
}

bool _aLink_GetIdentifier(aLinkId id, uint32_t* identifier)
{
    sTableLock lock;
    const aLinkEntry* entry = sLookupEntryByID(id);
    if (entry == nullptr || identifier == nullptr) {
        return false;
    }
    *identifier = entry->identifier;
    return true;
}

// True only for a USB link that sServe has attached a server to.
static bool sIsServed(aLinkId id)
{
    sTableLock lock;
    const aLinkEntry* entry = sLookupEntryByID(id);
    return entry != nullptr && entry->server != nullptr;
}

// Reports an existing link being handed out once more, and counts the new user.
static aLinkId sReuse(aLinkId id)
{
    // The record is fetched only for the debug line. The result depends only on the use count
    // change, which gives 0 if the link left the table between the lookup and this call.
    const std::shared_ptr<aLinkRecord> record = _aLink_GetRecord(id);
    if (record != nullptr) {
        aDebug_Printf(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)\n", id,
                      record->running.load() ? 1 : 0, record->status.load());
    }
    return sChangeUseCount(id, 1, nullptr) ? id : 0;
}

// Maps a baud rate to its index in kRates: 2400 gives code 0, 9600 gives 2 and 115200 gives 6. A
// rate not in the list fails the serial create.
static bool sSpeedCode(uint32_t baudRate, uint32_t* code)
{
    static constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); i++) {
        if (kRates[i] == baudRate) {
            *code = i;
            return true;
        }
    }
    return false;
}

// Initialises the new link over the stream, counts its first user and starts it; destroys the
// link (stream included) when any step fails.
static aLinkId sStartNew(aLinkId id, aStream* stream)
{
    aLinkId made = aLink_Init(id, stream);
    // aLink_Destroy tears down whenever the decremented count is not above 0. One Destroy call
    // therefore cleans up whether Init failed (count 0 goes to -1), the count failed, or Start
    // failed (count 1 goes to 0).
    if (made == 0 || !sChangeUseCount(id, 1, nullptr) || aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return made;
}

aLinkId aLink_CreateUSB(uint32_t serialNumber)
{
    // A USB device has at most one direct link per process. A second caller shares the existing
    // link and its use count goes up, unless a server holds the device.
    const aLinkId existing = sLookupByIdentifier(serialNumber, kLinkTypeUSB);
    if (existing != 0) {
        // A served device is reached through its server, like every other user does.
        if (sIsServed(existing)) {
            aDebug_Printf(aDEBUG_LINK,
                          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" \n");
            return 0;
        }
        return sReuse(existing);
    }
    // The entry exists before the stream is opened, with a use count of 0. If the open fails,
    // aLink_Destroy takes the count to -1 and removes the entry.
    aLinkId id = sCreate(serialNumber, 0, kLinkTypeUSB);
    if (id == 0) {
        return 0;
    }
    aStream* stream = nullptr;
    if (aStream_CreateUSB(serialNumber, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    aLinkId made = sStartNew(id, stream);
    // Bytes of an earlier user may still sit in the module's endpoint: find packet boundaries first.
    if (made != 0 && aLink_Sync(made) != aErrNone) {
        // Destroy also sets made to 0, so a failed sync returns 0 to the caller.
        aLink_Destroy(&made);
    }
    return made;
}

aLinkId aLink_CreateTCPIP(uint32_t ipAddress, uint32_t ipPort)
{
    // TCP/IP links are matched by address alone: a call for the same address on another port gets
    // the existing link.
    const aLinkId existing = sLookupByIdentifier(ipAddress, kLinkTypeTCPIP);
    if (existing != 0) {
        return sReuse(existing);
    }
    aLinkId id = sCreate(ipAddress, ipPort, kLinkTypeTCPIP);
    if (id == 0) {
        return 0;
    }
    aStream* stream = nullptr;
    if (aStream_CreateSocket(ipAddress, ipPort, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return sStartNew(id, stream);
}

aLinkId aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate)
{
    const aLinkId existing = sLookupByIdentifier(serialNumber, kLinkTypeSerial);
    if (existing != 0) {
        return sReuse(existing);
    }
    uint32_t speedCode = 0;
    // Port name and rate are checked only when a new link is made; a reused link keeps the line it
    // was opened with.
    if (portName == nullptr || !sSpeedCode(baudRate, &speedCode)) {
        return 0;
    }
    aLinkId id = sCreate(serialNumber, 0, kLinkTypeSerial);
    if (id == 0) {
        return 0;
    }
    {
        // Stored before the stream opens, so a later aLink_Reset can rebuild the same port at the
        // same speed.
        sTableLock lock;
        aLinkEntry* entry = sLookupEntryByID(id);
        entry->portName = portName;
        entry->speedCode = speedCode;
    }
    aStream* stream = nullptr;
    const aLinkId made = aStream_CreateSerial(portName, speedCode, 0, 0, 0, &stream) == aErrNone
                             ? sStartNew(id, stream)
                             : 0;
    if (made == 0) {
        aDebug_Printf(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", id);
        // sStartNew destroys the link itself when it fails. So the entry is removed here only when
        // no stream came back from aStream_CreateSerial.
        if (stream == nullptr) {
            aLink_Destroy(&id);
        }
    }
    return made;
}

aLinkId aLink_Create(aStream* stream)
{
    if (!aVALIDSTREAM(stream)) {
        return 0;
    }
    // Every call makes a fresh link, because no lookup ever matches kLinkTypeInvalid.
    const aLinkId id = sCreate(kIdentifierOwnStream, 0, kLinkTypeInvalid);
    if (id == 0) {
        // The stream changes owner on every path. If the create fails here it is destroyed here;
        // if it fails later, it is destroyed with the link.
        aStream_Destroy(&stream);
        return 0;
    }
    aDebug_Printf(aDEBUG_LINK, "aLink_Create(%08X) OLD VERSION\n", kIdentifierOwnStream);
    return sStartNew(id, stream);
}

// Takes away one use. The caller's handle is set to 0 on every path, even when other users keep
// the link alive. Only when no uses remain is the link taken down, in this order: filter removed,
// entry unlinked, pipes stopped, server destroyed, linked link destroyed, record released. Returns
// aErrUnknown if the entry vanished between the count and the extraction.
aErr aLink_Destroy(aLinkId* id)
{
    if (id == nullptr) {
        return aErrParam;
    }
    aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d)\n", *id);
    int16_t uses = 0;
    // Returns aErrParam for an unknown id, and the handle is still cleared.
    if (!sChangeUseCount(*id, -1, &uses)) {
        *id = 0;
        return aErrParam;
    }
    if (uses > 0) {
        aDebug_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", uses);
        *id = 0;
        return aErrNone;
    }
    // The user filter is removed first, so the input pipe stops calling into a server that is
    // about to be destroyed further down.
    aLink_InstallUserPacketFilter(*id, nullptr, nullptr);
    aLinkEntry* entry = sExtractEntry(*id);
    aErr result = aErrUnknown;
    if (entry != nullptr) {
        // Stopping queues route-off and joins both pipes. The header requires the pipes to be
        // stopped before _aLink_ReleaseRecord runs.
        aLink_Stop(entry->link.get());
        if (entry->server != nullptr) {
            aServer_Destroy(&entry->server);
        }
        // For a server's client link, this destroys the served USB link, whose own entry then
        // destroys its aServer.
        if (entry->linkedId != 0) {
            aLink_Destroy(&entry->linkedId);
        }
        aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%d) destroy link item\n", *id);
        // Empties the record. Because the record is shared, its memory lives on until the last
        // holder from _aLink_GetRecord lets it go.
        result = _aLink_ReleaseRecord(*entry->link);
        delete entry;
    }
    *id = 0;
    return result;
}

// A new stream for the link from what its entry remembers.
static aErr sRecreateStream(aLinkId id, aStream** stream)
{
    // Copies the fields under the lock and opens the stream outside it, so a slow open never
    // blocks the table.
    linkType type = kLinkTypeInvalid;
    uint32_t identifier = 0;
    uint32_t port = 0;
    std::string portName;
    uint32_t speedCode = 0;
    {
        sTableLock lock;
        const aLinkEntry* entry = sLookupEntryByID(id);
        if (entry == nullptr) {
            return aErrParam;
        }
        type = entry->type;
        identifier = entry->identifier;
        port = entry->port;
        portName = entry->portName;
        speedCode = entry->speedCode;
    }
    switch (type) {
    case kLinkTypeTCPIP:
        aDebug_Printf(aDEBUG_LINK, " recreate TCPIP stream\n");
        return aStream_CreateSocket(identifier, port, stream);
    // A Nexus client link reconnects to the server address and port it was first made with.
    case kLinkTypeNexus:
        aDebug_Printf(aDEBUG_LINK, " recreate aNexus stream\n");
        return aStream_CreateClient(identifier, port, stream);
    case kLinkTypeUSB:
        aDebug_Printf(aDEBUG_LINK, " recreate USB stream\n");
        return aStream_CreateUSB(identifier, stream);
    case kLinkTypeSerial:
        aDebug_Printf(aDEBUG_LINK, " recreate serial stream\n");
        return aStream_CreateSerial(portName.c_str(), speedCode, 0, 0, 0, stream);
    default:
        aDebug_Printf(aDEBUG_LINK, " recreate invalid stream type\n");
        return aErrParam;
    }
}

aErr aLink_Reset(aLinkId id)
{
    aDebug_Printf(aDEBUG_LINK, "aLink_Reset(%d)\n", id);
    const std::shared_ptr<aLinkRecord> record = _aLink_GetRecord(id);
    if (record == nullptr) {
        return aErrParam;
    }
    // Stop and release run before any new stream exists. The old stream, queues and packet log are
    // therefore gone even if recreation fails.
    aLink_Stop(record.get());
    _aLink_ReleaseRecord(*record);

    aStream* stream = nullptr;
    aErr result = aErrParam;
    // aErrParam means the entry is gone or its type cannot be rebuilt, which another try would not
    // change, so the loop stops. Any other error is retried after kResetPauseMS.
    for (int attempt = 0; attempt < kResetAttempts; attempt++) {
        result = sRecreateStream(id, &stream);
        if (result == aErrNone || result == aErrParam) {
            break;
        }
        aTime_MSSleep(kResetPauseMS);
    }
    if (result != aErrNone) {
        // The old stream and queues are gone: leave a stopped link without a stream that still
        // answers every operation, until the caller destroys it.
        aDebug_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", result);
        aLink_Init(id, nullptr);
        return result;
    }
    if (aLink_Init(id, stream) == 0) {
        return aErrResource;
    }
    return aLink_Start(id);
}

// ---- link-sharing servers and their clients ----

aLinkId aLink_CreateClient(uint32_t ipAddress, uint32_t ipPort, aLinkId existingId)
{
    // With an existing id, no connection is made: that link just gains a user, whatever ipAddress
    // and ipPort say.
    if (existingId != 0) {
        if (_aLink_GetRecord(existingId) == nullptr) {
            aDebug_Printf(aDEBUG_LINK, "The provided ref is invalid.\n");
            return 0;
        }
        aDebug_Printf(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
        return sChangeUseCount(existingId, 1, nullptr) ? existingId : 0;
    }
    int32_t clientIndex = 0;
    {
        sTableLock lock;
        // The index is taken before the entry exists, so a create that fails still uses up an
        // index.
        clientIndex = _clientCount++;
    }
    aLinkId id = sCreate2(ipAddress, ipPort, clientIndex, kLinkTypeNexus);
    if (id == 0) {
        return 0;
    }
    aStream* stream = nullptr;
    if (aStream_CreateClient(ipAddress, ipPort, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return sStartNew(id, stream);
}

// The next packet on the link, sent or not the answer to the request put before it.
static aPacket* sAsk(aLinkId id, uint8_t address, uint8_t length, const uint8_t* data)
{
    aPacket* request = aPacket_CreateWithData(address, length, data);
    if (request == nullptr) {
        return nullptr;
    }
    const aErr put = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    // The first packet to arrive within kServerDetailWaitMS is returned, whoever sent it, so each
    // caller checks its address and size itself.
    return put == aErrNone ? aLink_AwaitPacket(id, kServerDetailWaitMS) : nullptr;
}

static aErr _aLink_GetModuleAddress(aLinkId id, uint8_t* moduleAddress)
{
    static const uint8_t kNoData = 0;
    *moduleAddress = 0;
    aPacket* answer = sAsk(id, cmdSYNC, 0, &kNoData);
    if (answer == nullptr) {
        return aErrTimeout;
    }
    aErr result = aErrIO;
    // Only an empty packet from a non-zero address counts as the sync answer; the module address
    // is the address it came from.
    if (answer->dataSize == 0 && answer->address != 0) {
        *moduleAddress = answer->address;
        aDebug_Printf(aDEBUG_LINK, "aLink_GetModuleAddress: moduleAddress:%d\n", *moduleAddress);
        result = aErrNone;
    }
    aPacket_Destroy(&answer);
    return result;
}

static aErr _aLink_GetModel(aLinkId id, uint8_t moduleAddress, uint8_t* model)
{
    // System entity (command 3), get of option 8 (the model), index 0.
    static const uint8_t kModelRequest[] = {3, 0x48, 0x20};
    aPacket* answer = sAsk(id, moduleAddress, sizeof(kModelRequest), kModelRequest);
    if (answer == nullptr) {
        return aErrTimeout;
    }
    aErr result = aErrIO;
    // The answer must come from the module, hold exactly 4 bytes and repeat the request's first
    // byte; the model is taken from the fourth byte.
    if (answer->address == moduleAddress && answer->dataSize == 4 && answer->data[0] == 3) {
        *model = answer->data[3];
        aDebug_Printf(aDEBUG_LINK, "aLink_GetModel: model:%d\n", *model);
        result = aErrNone;
    }
    aPacket_Destroy(&answer);
    return result;
}

aErr _aLink_ConfigureServerDetails(aLinkId clientId, aServer* server)
{
    if (server == nullptr) {
        return aErrParam;
    }
    uint8_t moduleAddress = 0;
    aErr result = _aLink_GetModuleAddress(clientId, &moduleAddress);
    // The address is stored even on failure; it is then 0, because _aLink_GetModuleAddress cleared
    // it first.
    aServer_SetModuleAddress(server, moduleAddress);
    if (result == aErrNone) {
        uint8_t model = 0;
        result = _aLink_GetModel(clientId, moduleAddress, &model);
        if (result == aErrNone) {
            aServer_SetModel(server, model);
        }
    }
    if (result != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
        // The broker forgets the requests it is still waiting on, so their late answers find no
        // tag and are not delivered.
        aServer_FlushFIFO(server);
    }
    return result;
}

// Starts the server on the new USB link, whose entry then owns it. Null on failure.
static aServer* sServe(aLinkId usbId, uint32_t* interfaceAddress, bool localOnly, uint16_t* port)
{
    aDebug_Printf(aDEBUG_LINK, "aServer_Create:\n");
    aServer* server = aServer_Create(usbId, *interfaceAddress, localOnly ? 1 : 0);
    if (server == nullptr) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_Create:\n");
        return nullptr;
    }
    {
        sTableLock lock;
        aLinkEntry* entry = sLookupEntryByID(usbId);
        if (entry == nullptr) {
            aDebug_Printf(aDEBUG_LINK, "FAIL: sLookupEntryByID:\n");
            aServer_Destroy(&server);
            return nullptr;
        }
        // From here the entry owns the server. The failures below return null without destroying
        // it, and the USB link's aLink_Destroy destroys it later.
        entry->server = server;
    }
    aDebug_Printf(aDEBUG_LINK, "aServer_Start:\n");
    if (aServer_Start(server) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_Start:\n");
        return nullptr;
    }
    if (aServer_GetPort(server, port) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_GetPort:\n");
        return nullptr;
    }
    if (aServer_GetInterface(server, interfaceAddress) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_GetInterface:\n");
        return nullptr;
    }
    return server;
}

aLinkId aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress, bool localOnly)
{
    if (port == nullptr || interfaceAddress == nullptr) {
        return 0;
    }
    // A device this process already holds directly cannot be served: the server would take the
    // answers and stream packets of that link's users.
    if (sLookupByIdentifier(serialNumber, kLinkTypeUSB) != 0) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aLink_CreateUSB: the device is already open\n");
        return 0;
    }
    aDebug_Printf(aDEBUG_LINK, "aLink_CreateUSB:\n");
    // This always makes a fresh link, since the lookup above found none, so its use count is 1.
    aLinkId usbId = aLink_CreateUSB(serialNumber);
    if (usbId == 0) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aLink_CreateUSB:\n");
        aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
        return 0;
    }
    // Works on local copies, so the caller's port and interface are written only when the whole
    // creation succeeds.
    uint32_t address = *interfaceAddress;
    uint16_t serverPort = 0;
    aServer* server = sServe(usbId, &address, localOnly, &serverPort);
    aLinkId clientId = 0;
    if (server != nullptr) {
        aDebug_Printf(aDEBUG_LINK, "aLink_CreateClient:\n");
        // The client connects to the server's own address and port, as a remote user would. The
        // creating process thus reaches the device through the server too.
        clientId = aLink_CreateClient(address, serverPort, 0);
        if (clientId == 0) {
            aDebug_Printf(aDEBUG_LINK, "FAIL: aLink_CreateClient:\n");
        }
    }
    if (clientId != 0) {
        sTableLock lock;
        aLinkEntry* clientItem = sLookupEntryByID(clientId);
        if (clientItem == nullptr) {
            aDebug_Printf(aDEBUG_LINK, "FAIL: NULL != clientItem:\n");
            clientId = 0;
        } else {
            // From here on the client link owns the served link's use.
            clientItem->linkedId = usbId;
            // Cleared so that the cleanup below does not destroy the USB link a second time.
            usbId = 0;
        }
    }
    bool configured = false;
    // Each try asks for the sync answer and then the model: up to 5 tries, 10 ms apart, with each
    // answer awaited up to 1000 ms.
    for (int attempt = 0; clientId != 0 && attempt < kServerDetailTries && !configured; attempt++) {
        configured = _aLink_ConfigureServerDetails(clientId, server) == aErrNone;
        if (!configured) {
            aDebug_Printf(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
            aTime_MSSleep(kServerDetailPauseMS);
        }
    }
    if (!configured) {
        if (clientId != 0) {
            aDebug_Printf(aDEBUG_LINK, "FAIL: NULL != _getDeviceInfo:\n");
        }
        aDebug_Printf(aDEBUG_SERVER, "Failed to create server\n");
        // The client link takes the served link and its server with it; before it owned them,
        // the USB link takes its server.
        for (aLinkId* made : {&clientId, &usbId}) {
            if (*made != 0) {
                aLink_Destroy(made);
            }
        }
        return 0;
    }
    *port = serverPort;
    *interfaceAddress = address;
    // The caller gets the client link. Destroying it later also takes down the served USB link and
    // its server.
    return clientId;
}
