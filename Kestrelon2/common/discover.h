// discover: finds the modules reachable over USB or TCP/IP and the link-sharing servers reachable by beacon or loopback multicast, handing each one's link specifier to a callback.
#ifndef KESTRELON2_COMMON_DISCOVER_H
#define KESTRELON2_COMMON_DISCOVER_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"

// An IPv4 address in network byte order (the four parts in their dotted order in memory), as
// every network-interface argument of discovery takes it.
constexpr uint32_t aDiscovery_IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    if constexpr (std::endian::native == std::endian::little) {
        return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
    } else {
        return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
    }
}

inline constexpr uint32_t aDISCOVERY_LOOPBACK = aDiscovery_IPv4(127, 0, 0, 1);

// TCP/IP modules: a 16-byte query (first byte 0x01, the rest zero) to the group's query port on
// every IPv4 interface; each module answers with 16 bytes to the querier's reply port.
inline constexpr uint32_t aDISCOVERY_QUERY_GROUP = aDiscovery_IPv4(232, 2, 2, 2);
inline constexpr uint16_t aDISCOVERY_QUERY_PORT = 9888;
inline constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;
inline constexpr size_t aDISCOVERY_QUERY_SIZE = 16;
inline constexpr size_t aDISCOVERY_REPLY_SIZE = 16;

// A link-sharing server announces itself with its own linkSpec, 128 bytes of 32 little-endian
// words, type kLinkTypeNexus.
inline constexpr size_t aDISCOVERY_ANNOUNCEMENT_SIZE = sizeof(linkSpec);

// Beacon search: a searching client publishes this text (20 bytes, no terminator) on the beacon
// port; servers subscribe to it as a prefix and beacon their announcements.
inline constexpr char DISCOVERY_BEACON_FILTER[] = "Kestrelon2-Discovery";
inline constexpr size_t aDISCOVERY_BEACON_FILTER_SIZE = sizeof(DISCOVERY_BEACON_FILTER) - 1;
inline constexpr uint16_t aDISCOVERY_BEACON_PORT = 8585;

// Loopback search: the server of slot i holds request port + i bound without address reuse,
// receives requests there and answers to the group on reply port + i.
inline constexpr uint32_t aDISCOVERY_SLOT_GROUP = aDiscovery_IPv4(224, 0, 0, 7);
inline constexpr uint16_t aDISCOVERY_SLOT_COUNT = 50;
inline constexpr uint16_t aDISCOVERY_SLOT_REQUEST_PORT = 9850;
inline constexpr uint16_t aDISCOVERY_SLOT_REPLY_PORT = 9950;
// The request: this value as 4 little-endian bytes (BA DC CD AB).
inline constexpr uint32_t aDISCOVERY_SLOT_REQUEST = 0xABCDDCBA;

// Called once per module found. *found is false on entry: set it to true to accept the
// specifier (each acceptance counts in the enumeration's result). Return true for the next
// module, false to end the search at once. The specifier lives only for the call; a callback
// that keeps it copies all 128 bytes.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* ref);

// Every module reachable over the transport, in the order found; the result counts the
// acceptances (at most 255: the count stops there rather than wrap). USB: every family member
// with a serial-number string of 8 hexadecimal digits. TCPIP: every reply to the query, not
// de-duplicated (a module reached over two interfaces answers twice); the search ends 2 seconds
// after the last reply. kLinkTypeNexus: see aDiscovery_Enumerate_aNexusModules, with the network
// interface. Any other type: 0, without calling the callback. Runs on the caller's thread.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

// A family member that a USB search met but could not open, so that its serial number stays
// unknown: where it sits (bus and device number, as lsusb shows them), its product id and why
// (aErrPermission: the user may not open its device file; aErrBusy; aErrNotFound: it left the
// bus meanwhile; aErrIO: anything else).
typedef struct aDiscoveryUnopened {
    uint8_t bus;
    uint8_t address;
    uint16_t productId;
    aErr cause;
} aDiscoveryUnopened;

// Told of one such device; the record lives only for the call.
typedef void (*aDiscoveryUnopenedProc)(const aDiscoveryUnopened* device, void* ref);

// As aDiscovery_EnumerateModules with kLinkTypeUSB, and `unopened` (when not null) is told, with
// the same ref, of each family member met on the way that could not be opened, in bus order.
uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, aDiscoveryUnopenedProc unopened, void* ref);

// Link-sharing servers. With interface 0 or 127.0.0.1, or when the host has no network
// interface, the servers of this host by the loopback slot search (up to 1 s for each slot a
// server holds); else by a beacon search of about 2.2 s on that interface, holding the beacon
// interface lock throughout. Each serial number is reported once per search.
uint8_t aDiscovery_Enumerate_aNexusModules(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

// A new specifier of the module with that serial number, or null when none answered; the caller
// destroys it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// A new specifier of the first module found whose serial number is not 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Stores the IPv4 addresses of the host's network interfaces as CZMQ lists them (up, not
// loopback) into list, at most capacity of them; returns how many. 0 for a null list.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, uint32_t capacity);

// Writes the address as dotted text into buffer and returns the text's length. A buffer of 15
// bytes or less (or none) gives 0 and is left untouched; a failed conversion gives 0.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length);

#endif
