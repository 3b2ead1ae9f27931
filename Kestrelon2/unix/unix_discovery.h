// unix_discovery: what discovery asks of the operating system: IPv4 address texts, datagrams to a group on every interface, the reply listener, the USB bus walk, and the sockets of the multicast helper.
#ifndef KESTRELON2_UNIX_UNIX_DISCOVERY_H
#define KESTRELON2_UNIX_UNIX_DISCOVERY_H

#include <cstddef>
#include <cstdint>

#include "Kestrelon2/common/aError.h"

// Addresses are IPv4 in network byte order throughout.

// True when text is a dotted IPv4 address, stored in *address.
bool _aDiscovery_ParseIPv4(const char* text, uint32_t* address);

// Writes the address as dotted text (at most 15 characters and the terminator); false when the
// buffer is too small.
bool _aDiscovery_FormatIPv4(uint32_t address, char* buffer, size_t length);

// Sends the bytes to group:port once through each IPv4 interface address of the host other than
// loopback; when the host's addresses cannot be listed, once through the default interface.
// True when at least one send went out.
bool _aDiscovery_SendToGroupOnEveryInterface(uint32_t group, uint16_t port, const uint8_t* data, size_t length);

// A UDP socket bound to port on every address, with address reuse, for replies; a negative
// value when it cannot be set up.
int _aDiscovery_OpenReplyListener(uint16_t port);

// Waits up to msTimeout for one datagram on the socket and stores it, cut to size: the count
// stored with the sender's address in *source, or -1 when none came in time or the receive
// failed.
int32_t _aDiscovery_ReceiveReply(int socket, uint8_t* buffer, size_t size, uint32_t msTimeout, uint32_t* source);

// Closes *socket (nothing for a negative one) and marks it closed.
void _aDiscovery_CloseSocket(int* socket);

// Called for each family member on the USB bus that could be opened and whose serial-number
// string could be read: the string's bytes (not terminated), their count and the product id.
// Returns false to end the walk.
typedef bool (*_aDiscoveryUSBVisitor)(const char* serialText, size_t serialLength, uint16_t productId, void* ref);

// Called for each family member on the USB bus that could not be opened: its bus and device
// numbers, its product id and why (aErrPermission, aErrBusy, aErrNotFound for one that left the
// bus meanwhile, aErrIO for anything else).
typedef void (*_aDiscoveryUSBUnopenedVisitor)(uint8_t bus, uint8_t address, uint16_t productId, aErr cause, void* ref);

// Visits the family's devices of the shared libusb context in bus order while the visitor asks
// for more; those that cannot be opened go to `unopened` when it is given.
void _aDiscovery_WalkUSB(_aDiscoveryUSBVisitor visitor, _aDiscoveryUSBUnopenedVisitor unopened, void* ref);

// The socket of a multicast helper record, with its resolved group, bind and interface addresses.
struct aMulticastSocket;

// Opens and configures the socket on the group through the interface (texts: dotted address,
// decimal port): reuse off and group membership first, then a receiver binds the port on every
// address; then outgoing interface, TTL 1, a receive time-out of receiveMS and loopback on. Null
// on any failure, a receiver's port held by another socket included.
aMulticastSocket* _aMulticast_Open(const char* interfaceText, const char* groupText, const char* portText, bool sender,
                                   uint32_t receiveMS);

// Sends one datagram to the group: the count sent, or -1.
int32_t _aMulticast_SendTo(aMulticastSocket* socket, const uint8_t* data, size_t length);

// Waits, up to the socket's receive time-out, for one datagram, cut to size: the count stored,
// or -1.
int32_t _aMulticast_ReceiveFrom(aMulticastSocket* socket, uint8_t* buffer, size_t size);

// Closes the socket, frees its addresses and clears the caller's pointer.
void _aMulticast_Close(aMulticastSocket** socket);

#endif
