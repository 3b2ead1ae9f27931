// discover: the USB, TCP/IP, beacon and loopback-slot searches, and the searches for one module built on them.
#include "Kestrelon2/common/discover.h"

#include <czmq.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aMulticast.h"
#include "Kestrelon2/common/zBeaconInterface.h"
#include "Kestrelon2/unix/unix_discovery.h"
#include "Kestrelon2/unix/unix_time.h"

// A TCP/IP search ends this long after the last reply...
static constexpr uint32_t kTCPIPQuietMS = 2000;
// ...and, however many datagrams keep coming to the reply port, this long after the query.
static constexpr uint32_t kTCPIPSearchLimitMS = 10000;
// The beacon search's window, in turns of the actor's receive time-out.
static constexpr uint32_t kBeaconTurns = 22;
// The beacon window is 22 turns of 100 ms, about 2.2 s in all.
static constexpr uint32_t kBeaconTurnMS = 100;
// How often, in milliseconds, the actor repeats the published filter text, passed with PUBLISH.
static constexpr int kBeaconIntervalMS = 100;
// The aNexus search reads at most this many interface addresses.
static constexpr uint32_t kInterfaceCapacity = 50;

// The USB serial-number string that makes a serial number: exactly 8 hexadecimal digits.
static constexpr size_t kUSBSerialLength = 8;

// Hands the specifier to the callback, counting an acceptance (the count stops at 255 rather
// than wrap to "none"); returns the callback's continue flag.
static bool sOffer(aDiscoveryModuleFoundProc callback, void* ref, const linkSpec* spec, uint8_t* count)
{
    // The callback receives found as false and sets it to accept the specifier.
    bool found = false;
    const bool more = callback(spec, &found, ref);
    // The count saturates: once it reaches 255, later acceptances leave it at 255 instead of
    // wrapping to 0.
    if (found && *count < UINT8_MAX) {
        ++*count;
    }
    // The callback's return value is passed back unchanged; false tells the caller's loop to stop.
    return more;
}

// Builds the value least significant byte first, whatever the host's byte order: bytes 01 02 03 04
// give 0x04030201.
static uint32_t sLittleEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// ---- USB ----

struct sUSBSearch {
    // Carries the caller's callbacks and ref through _aDiscovery_WalkUSB's single void pointer.
    aDiscoveryModuleFoundProc callback;
    aDiscoveryUnopenedProc unopened;
    void* ref;
    // Running acceptance count, raised by sOffer and returned by aDiscovery_EnumerateUSBModules.
    uint8_t count;
};

// The serial number a serial-number string stands for: exactly 8 hexadecimal digits.
static bool sParseUSBSerial(const char* text, size_t length, uint32_t* serialNumber)
{
    // Any other length, including 0, is refused before a character is read.
    if (length != kUSBSerialLength) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; i++) {
        const char digit = text[i];
        uint32_t nibble = 0;
        if (digit >= '0' && digit <= '9') {
            nibble = static_cast<uint32_t>(digit - '0');
        } else if (digit >= 'A' && digit <= 'F') {
            nibble = static_cast<uint32_t>(digit - 'A' + 10);
        } else if (digit >= 'a' && digit <= 'f') {
            nibble = static_cast<uint32_t>(digit - 'a' + 10);
        } else {
            return false;
        }
        // Each digit shifts the value left by four bits, and 8 digits exactly fill 32 bits, so
        // nothing overflows: "0000ABcd" gives 0x0000ABCD.
        value = value << 4 | nibble;
    }
    *serialNumber = value;
    return true;
}

// A USB specifier has no router, so module, router and router serial number are zero. Only the
// product id's low byte is kept as the model, so 0x1234 gives 0x34. ipAddress also holds the
// serial number.
static void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint16_t productId)
{
    spec->serialNumber = serialNumber;
    spec->module = 0;
    spec->router = 0;
    spec->routerSerialNumber = 0;
    spec->model = productId & 0xFF;
    spec->ipAddress = serialNumber;
}

// Returning true continues the USB walk. A string that is not 8 hexadecimal digits is skipped
// without ending the walk, but a failed allocation ends it.
static bool sVisitUSB(const char* serialText, size_t serialLength, uint16_t productId, void* ref)
{
    auto* search = static_cast<sUSBSearch*>(ref);
    uint32_t serialNumber = 0;
    if (!sParseUSBSerial(serialText, serialLength, &serialNumber)) {
        return true;
    }
    linkSpec* spec = aLinkSpec_Create(kLinkTypeUSB);
    if (spec == nullptr) {
        return false;
    }
    sCopyToUSBLinkspec(spec, serialNumber, productId);
    const bool more = sOffer(search->callback, search->ref, spec, &search->count);
    // The specifier is destroyed as soon as the callback returns, so a callback that keeps it must
    // copy it.
    aLinkSpec_Destroy(&spec);
    return more;
}

// Packs the device's position, product id and cause into a record on the stack, and passes the
// caller's ref rather than the search.
static void sVisitUnopenedUSB(uint8_t bus, uint8_t address, uint16_t productId, aErr cause, void* ref)
{
    const auto* search = static_cast<const sUSBSearch*>(ref);
    // This visitor is registered only when unopened is not null (see the walk call below), so it
    // does not check for null itself.
    const aDiscoveryUnopened device{bus, address, productId, cause};
    search->unopened(&device, search->ref);
}

uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, aDiscoveryUnopenedProc unopened, void* ref)
{
    // A null callback yields 0 without walking the bus.
    if (callback == nullptr) {
        return 0;
    }
    sUSBSearch search{callback, unopened, ref, 0};
    // No unopened visitor is handed to the walk when the caller gave none.
    _aDiscovery_WalkUSB(sVisitUSB, unopened != nullptr ? sVisitUnopenedUSB : nullptr, &search);
    return search.count;
}

// ---- TCP/IP ----

// A reply of at least 8 bytes carries the module address, port and serial number; the model
// (byte 12) reads 0xFF when the reply stops short of it.
static constexpr size_t kTCPIPReplyMinimum = 8;
// The model byte sits at this offset; the receive loop fills it with 0xFF beforehand, so replies
// of 8 to 12 bytes report model 0xFF.
static constexpr size_t kTCPIPModelOffset = 12;

// Reply layout: byte 1 gives both module and router, bytes 2–3 the port and bytes 4–7 the serial
// number, each little-endian. The router serial number repeats the module's own, and the address
// is the datagram's source. Example: bytes 2–3 of 0x90 0x1F give port 0x1F90 = 8080.
static linkSpec* sCopyToTCPIPLinkspec(const uint8_t* reply, uint32_t source)
{
    linkSpec* spec = aLinkSpec_Create(kLinkTypeTCPIP);
    if (spec == nullptr) {
        return nullptr;
    }
    spec->serialNumber = sLittleEndian32(reply + 4);
    spec->module = reply[1];
    spec->router = reply[1];
    spec->routerSerialNumber = spec->serialNumber;
    spec->model = reply[kTCPIPModelOffset];
    spec->ipAddress = source;
    spec->ipPort = uint32_t{reply[2]} | uint32_t{reply[3]} << 8;
    return spec;
}

static uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref)
{
    // The listener is opened before the query is sent, so replies that arrive quickly have a
    // socket bound to receive them.
    int listener = _aDiscovery_OpenReplyListener(aDISCOVERY_REPLY_PORT);
    // The first byte is 0x01 and aggregate initialisation zeroes the remaining 15 bytes.
    uint8_t query[aDISCOVERY_QUERY_SIZE] = {0x01};
    const bool sent = _aDiscovery_SendToGroupOnEveryInterface(aDISCOVERY_QUERY_GROUP, aDISCOVERY_QUERY_PORT, query,
                                                             sizeof(query));
    uint8_t count = 0;
    const uint64_t end = aTime_GetMonotonicMS() + kTCPIPSearchLimitMS;
    // The loop is skipped entirely when the query could not be sent or the listener could not be
    // opened; the count is then 0.
    bool more = sent && listener >= 0;
    while (more) {
        const uint64_t now = aTime_GetMonotonicMS();
        if (now >= end) {
            break;
        }
        // A fresh zeroed buffer each turn, so bytes from an earlier, longer reply never leak into
        // a shorter one.
        uint8_t reply[aDISCOVERY_REPLY_SIZE] = {};
        reply[kTCPIPModelOffset] = 0xFF;
        uint32_t source = 0;
        // Waits 2 s or the time left before the 10 s limit, whichever is less. For example, 9.5 s
        // after the query the wait is 500 ms.
        const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(kTCPIPQuietMS, end - now));
        const int32_t got = _aDiscovery_ReceiveReply(listener, reply, sizeof(reply), wait, &source);
        // Any negative receive result ends the search, and the count so far is returned.
        if (got < 0) {
            break;
        }
        // Replies shorter than 8 bytes are dropped; the loop goes back to check the time limit.
        if (static_cast<size_t>(got) < kTCPIPReplyMinimum) {
            continue;
        }
        linkSpec* spec = sCopyToTCPIPLinkspec(reply, source);
        // A failed allocation ends the search.
        if (spec == nullptr) {
            break;
        }
        more = sOffer(callback, ref, spec, &count);
        aLinkSpec_Destroy(&spec);
    }
    _aDiscovery_CloseSocket(&listener);
    return count;
}

// ---- link-sharing servers ----

// Serial numbers reported in one search; no search reports more than the count can hold.
struct sSeenList {
    // 255 entries, the most the uint8_t acceptance count can report.
    std::array<uint32_t, UINT8_MAX> serials{};
    size_t used = 0;
};

// True when the serial number has not been reported in this search yet (and the list has room
// to remember it).
static bool _isNewSpec(const sSeenList& seen, uint32_t serialNumber)
{
    // Returns false once the list is full, so after 255 remembered serial numbers nothing more is
    // reported. Otherwise it does a linear search of the used entries.
    const auto end = seen.serials.begin() + static_cast<std::ptrdiff_t>(seen.used);
    return seen.used < seen.serials.size() && std::find(seen.serials.begin(), end, serialNumber) == end;
}

static void sRemember(sSeenList& seen, uint32_t serialNumber)
{
    // The caller must have passed _isNewSpec first; that check guarantees used is below 255 here.
    seen.serials[seen.used++] = serialNumber;
}

// A server's announcement: its own linkSpec, exactly 128 bytes, of type kLinkTypeNexus. Any other
// type is refused: a specifier naming another transport (a serial port path, say) must not reach
// a caller from the network.
static bool sReadAnnouncement(const uint8_t* bytes, size_t length, linkSpec* spec)
{
    // Only a datagram of exactly sizeof(linkSpec) bytes whose first 4 bytes, read little-endian,
    // equal kLinkTypeNexus is accepted.
    if (length != aDISCOVERY_ANNOUNCEMENT_SIZE || sLittleEndian32(bytes) != kLinkTypeNexus) {
        return false;
    }
    // The raw bytes are copied over the whole specifier.
    std::memcpy(spec, bytes, sizeof(linkSpec));
    return true;
}

// Asks the server holding the slot for its announcement: the receive's result, or
// aMULTICAST_FAILED when the request could not be sent.
static int32_t sAskSlot(uint16_t slot, uint8_t* reply, size_t size)
{
    // The receiver is created before the request is sent, so an answer that comes back at once has
    // a bound reply port. Ports are offset by the slot: slot 3 uses request port 9853 and reply
    // port 9953.
    aMulticast* receiver = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                             static_cast<uint16_t>(aDISCOVERY_SLOT_REPLY_PORT + slot), 0);
    aMulticast* sender = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                           static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot), 1);
    // Spelled out byte by byte, least significant first, so the request is the same on any host.
    const uint8_t request[4] = {aDISCOVERY_SLOT_REQUEST & 0xFF, (aDISCOVERY_SLOT_REQUEST >> 8) & 0xFF,
                                (aDISCOVERY_SLOT_REQUEST >> 16) & 0xFF, aDISCOVERY_SLOT_REQUEST >> 24};
    // Stays aMULTICAST_FAILED when the send fails, because the receive is then skipped.
    int32_t got = aMULTICAST_FAILED;
    if (aMulticast_Send(sender, request, sizeof(request)) >= 0) {
        got = aMulticast_Receive(receiver, reply, size);
    }
    // Both endpoints are destroyed on every path, so each slot's ask leaves no socket open.
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
    return got;
}

static uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryModuleFoundProc callback, void* ref)
{
    // One specifier is reused for every slot; each accepted announcement overwrites it before it
    // is offered.
    linkSpec* received = aLinkSpec_Create(kLinkTypeNexus);
    if (received == nullptr) {
        return 0;
    }
    sSeenList seen;
    uint8_t count = 0;
    bool more = true;
    // Visits slots 0 to 49 in order and stops early once the callback returns false.
    for (uint16_t slot = 0; slot < aDISCOVERY_SLOT_COUNT && more; slot++) {
        // A free slot lets the probe bind its request port.
        aMulticast* probe = aMulticast_Create(aDISCOVERY_LOOPBACK, aDISCOVERY_SLOT_GROUP,
                                              static_cast<uint16_t>(aDISCOVERY_SLOT_REQUEST_PORT + slot), 0);
        // The probe could bind the slot's request port, so no server holds that slot. The probe is
        // released and the slot skipped; only a failed bind leads to asking the slot.
        if (probe != nullptr) {
            aMulticast_Destroy(&probe);
            continue;
        }
        uint8_t reply[aDISCOVERY_ANNOUNCEMENT_SIZE];
        const int32_t got = sAskSlot(slot, reply, sizeof(reply));
        // Anything but a full announcement is skipped. A failed send is skipped silently; any
        // other short or failed receive is logged.
        if (got != static_cast<int32_t>(sizeof(reply))) {
            if (got != aMULTICAST_FAILED) {
                aDebug_Printf(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", got);
            }
            continue;
        }
        if (!sReadAnnouncement(reply, sizeof(reply), received)) {
            continue;
        }
        aDebug_Printf(aDEBUG_DISCOVERY, "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                      received->serialNumber, static_cast<int>(received->ipPort),
                      static_cast<int32_t>(received->ipAddress), static_cast<int>(received->type));
        // A server already reported through an earlier slot is skipped.
        if (!_isNewSpec(seen, received->serialNumber)) {
            continue;
        }
        // In local mode only announcements giving the loopback address pass; this function is
        // called only with true.
        if (localOnly && received->ipAddress != aDISCOVERY_LOOPBACK) {
            aDebug_Printf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
            continue;
        }
        // Remembered only when offered, so a refused announcement could still be reported from
        // another slot.
        sRemember(seen, received->serialNumber);
        more = sOffer(callback, ref, received, &count);
    }
    aLinkSpec_Destroy(&received);
    return count;
}

static uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc callback, void* ref)
{
    // The actor runs CZMQ's zbeacon and is driven by string commands on its pipe.
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return 0;
    }
    // The actor answers its own commands at once; the bound only guards against a broken one.
    zsock_set_rcvtimeo(beacon, 1000);
    // CONFIGURE answers with the host name CZMQ picked for the port, read just below.
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
    char* hostname = zstr_recv(beacon);
    uint8_t count = 0;
    // An empty host name means CZMQ found no interface to beacon on: nothing can arrive.
    if (hostname != nullptr && hostname[0] != '\0') {
        aDebug_Printf(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname,
                      static_cast<int>(aDISCOVERY_BEACON_PORT));
        uint32_t host = 0;
        // The parse result is ignored; on failure host stays 0, and the local check below then
        // matches only loopback or 0.
        _aDiscovery_ParseIPv4(hostname, &host);
        // Publishes the 20-byte filter text every 100 ms.
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, aDISCOVERY_BEACON_FILTER_SIZE, kBeaconIntervalMS);
        // An empty prefix subscribes to every beacon; sReadAnnouncement then filters them.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        sSeenList seen;
        bool more = true;
        // A window of fixed length rather than a count of receives: busy beacon traffic must
        // neither cut the search short nor keep it going.
        const uint64_t end = aTime_GetMonotonicMS() + kBeaconTurns * kBeaconTurnMS;
        for (uint64_t now = aTime_GetMonotonicMS(); more && now < end; now = aTime_GetMonotonicMS()) {
            // Each receive waits at most 100 ms, or less near the end, so the last turn does not
            // run past the window.
            zsock_set_rcvtimeo(beacon, static_cast<int>(std::min<uint64_t>(kBeaconTurnMS, end - now)));
            char* sender = zstr_recv(beacon);
            // A timed-out receive gives no sender, and the loop re-checks the clock.
            if (sender == nullptr) {
                continue;
            }
            zframe_t* content = zframe_recv(beacon);
            linkSpec spec{};
            // The content frame must be a valid announcement from a serial number not yet
            // reported.
            if (content != nullptr && sReadAnnouncement(zframe_data(content), zframe_size(content), &spec) &&
                _isNewSpec(seen, spec.serialNumber)) {
                aDebug_Printf(aDEBUG_DISCOVERY,
                              "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                              spec.serialNumber, static_cast<int>(spec.ipPort), static_cast<int32_t>(spec.ipAddress),
                              static_cast<int>(spec.type), static_cast<int>(spec.model));
                // In local mode only servers giving loopback or this host's own configured address
                // are accepted.
                if (!localOnly || spec.ipAddress == aDISCOVERY_LOOPBACK || spec.ipAddress == host) {
                    sRemember(seen, spec.serialNumber);
                    more = sOffer(callback, ref, &spec, &count);
                } else {
                    aDebug_Printf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)");
                }
            }
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        // Logged only when the window ran out, not when the callback stopped the search.
        if (more) {
            aDebug_Printf(aDEBUG_DISCOVERY, "Done with discovery");
        }
        // Stops publishing and receiving before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    // Reached on every path, so the actor and the host name are released even when CONFIGURE
    // failed.
    zactor_destroy(&beacon);
    zstr_free(&hostname);
    return count;
}

static uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly,
                                           aDiscoveryModuleFoundProc callback, void* ref)
{
    // When the interface cannot be set and locked, the search is not run and 0 is returned;
    // otherwise the lock is held for the whole 2.2 s beacon search.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) {
        return 0;
    }
    const uint8_t count = _findLinkSpecs_beacon(localOnly, callback, ref);
    // Restores the previous interface setting and releases the lock after the search, whatever it
    // returned.
    zBeaconInterface_restoreAndUnlock();
    return count;
}

uint8_t aDiscovery_Enumerate_aNexusModules(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    const bool localOnly = networkInterface == 0 || networkInterface == aDISCOVERY_LOOPBACK;
    uint32_t interfaces[kInterfaceCapacity];
    // Only the count is used; the addresses themselves are not read.
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aNexusModules found count: %d\n", static_cast<int>(found));
    // With no interface found the loopback slot search is used even for a network interface.
    if (localOnly || found == 0) {
        return _findLinkSpecs_multicast(true, callback, ref);
    }
    // 16 bytes hold the longest dotted quad (15 characters) and its terminator, and
    // aDiscovery_ConvertIPv4Interface refuses anything smaller.
    char interfaceText[16];
    aDiscovery_ConvertIPv4Interface(networkInterface, interfaceText, sizeof(interfaceText));
    aDebug_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", interfaceText);
    // localOnly is false here, so beacons from any address are accepted.
    return _findLinkSpecs_beaconHelper(interfaceText, false, callback, ref);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    switch (type) {
    case kLinkTypeUSB:
        // USB goes through the public USB enumerator without unopened-device reporting.
        return aDiscovery_EnumerateUSBModules(callback, nullptr, ref);
    case kLinkTypeTCPIP:
        return sEnumerateTCPIP(callback, ref);
    case kLinkTypeNexus:
        return aDiscovery_Enumerate_aNexusModules(callback, ref, networkInterface);
    default:
        // Unknown types give 0 without calling the callback.
        return 0;
    }
}

// ---- one module ----

// ref is the caller's specifier, holding the wanted serial number; a match overwrites it whole.
static bool cbSNCallback(const linkSpec* spec, bool* found, void* ref)
{
    auto* wanted = static_cast<linkSpec*>(ref);
    // Non-matching modules are passed over and the search continues.
    if (spec->serialNumber != wanted->serialNumber) {
        return true;
    }
    // On a match the caller's specifier is overwritten, the module accepted and the search
    // stopped, so at most one acceptance is counted.
    std::memcpy(wanted, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

static bool cbFirstCallback(const linkSpec* spec, bool* found, void* ref)
{
    // Modules reporting serial number 0 are skipped.
    if (spec->serialNumber == 0) {
        return true;
    }
    // The first module with a nonzero serial number is copied whole into ref, accepted, and ends
    // the search.
    std::memcpy(ref, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

static linkSpec* sFind(linkType type, uint32_t serialNumber, aDiscoveryModuleFoundProc callback, uint32_t networkInterface)
{
    // The specifier serves as both search key and result: cbSNCallback compares against its serial
    // number, and a match overwrites it.
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec == nullptr) {
        return nullptr;
    }
    spec->serialNumber = serialNumber;
    // No acceptance means the specifier still holds only the key, so it is destroyed.
    if (aDiscovery_EnumerateModules(type, callback, spec, networkInterface) == 0) {
        aLinkSpec_Destroy(&spec);
    }
    return spec;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    return sFind(type, serialNumber, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    // cbFirstCallback ignores the serial number stored in the specifier, so 0 is passed.
    return sFind(type, 0, cbFirstCallback, networkInterface);
}

// ---- interfaces ----

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity)
{
    if (list == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    ziflist_t* interfaces = ziflist_new();
    // Walks CZMQ's interface list and stops once capacity entries are stored.
    for (const char* name = ziflist_first(interfaces); name != nullptr && count < capacity;
         name = ziflist_next(interfaces)) {
        const char* address = ziflist_address(interfaces);
        // An interface without an address ends the walk.
        if (address == nullptr) {
            break;
        }
        // Only addresses that parse as IPv4 are counted; the next parse reuses the same entry
        // otherwise.
        if (_aDiscovery_ParseIPv4(address, &list[count])) {
            aDebug_Printf(aDEBUG_DISCOVERY, "Interface Found: %d\n", static_cast<int32_t>(list[count]));
            count++;
        }
    }
    ziflist_destroy(&interfaces);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", static_cast<int>(count));
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length)
{
    // At least 16 bytes are needed: 15 characters of the longest dotted quad plus a terminator.
    if (buffer == nullptr || length <= 15) {
        return 0;
    }
    // Zero-filled first so the text is terminated even if the formatter does not add a terminator.
    std::memset(buffer, 0, length);
    if (!_aDiscovery_FormatIPv4(address, buffer, length)) {
        return 0;
    }
    // Bounded by length, so the result is at most length.
    return strnlen(buffer, length);
}
