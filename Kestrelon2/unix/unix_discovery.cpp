// unix_discovery: discovery's sockets, interface walk and USB bus walk over BSD sockets, getifaddrs and libusb.
#include "Kestrelon2/unix/unix_discovery.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "Kestrelon2/unix/unix_time.h"

// The serial-number string is read into a buffer of this size; only 8 characters make a serial
// number, so anything longer only has to show as "not 8".
static constexpr int kSerialStringBytes = 32;

bool _aDiscovery_ParseIPv4(const char* text, uint32_t* address)
{
    in_addr parsed{};
    if (text == nullptr || address == nullptr || inet_pton(AF_INET, text, &parsed) != 1) {
        return false;
    }
    *address = parsed.s_addr;
    return true;
}

// Refuses any buffer shorter than INET_ADDRSTRLEN (16 bytes), even when the given address would
// fit in less. The size a caller needs therefore never depends on the address, and inet_ntop's own
// size failure is never reached.
bool _aDiscovery_FormatIPv4(uint32_t address, char* buffer, size_t length)
{
    in_addr value{};
    value.s_addr = address;
    return buffer != nullptr && length >= INET_ADDRSTRLEN &&
           inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(length)) != nullptr;
}

// The IPv4 address of an interface entry; 0 for other families and for a missing address.
static uint32_t SockAddrToUint32(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) {
        return 0;
    }
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// One datagram to group:port leaving through the interface address (0: the default route).
static bool sTCPIPMultiCast(uint32_t interfaceAddress, uint32_t group, uint16_t port, const uint8_t* data, size_t length)
{
    // A fresh socket for each datagram makes IP_MULTICAST_IF apply to this one send only, so no
    // interface choice carries over to the next call. The socket is closed on every path below.
    const int sending = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sending < 0) {
        return false;
    }
    const int reuse = 1;
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = group;
    // The && chain stops at the first failing step. A send counts only when the whole length left
    // as one datagram; a short count reads as failure.
    const bool sent = setsockopt(sending, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0 &&
                      setsockopt(sending, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0 &&
                      sendto(sending, data, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) ==
                          static_cast<ssize_t>(length);
    close(sending);
    return sent;
}

// getifaddrs gives one entry per address per interface, so an interface with two IPv4 addresses
// gets two sends. Entries of other families, or with no address, map to 0 and are skipped.
bool _aDiscovery_SendToGroupOnEveryInterface(uint32_t group, uint16_t port, const uint8_t* data, size_t length)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        // Address 0 is INADDR_ANY as the outgoing interface, which leaves the choice of interface
        // to the kernel's routing.
        return sTCPIPMultiCast(0, group, port, data, length);
    }
    bool any = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const uint32_t address = SockAddrToUint32(entry->ifa_addr);
        if (address != 0 && address != htonl(INADDR_LOOPBACK) && sTCPIPMultiCast(address, group, port, data, length)) {
            any = true;
        }
    }
    freeifaddrs(interfaces);
    return any;
}

// The port is in host order and converted with htons. Reuse is set before bind because it only
// affects binding. The returned descriptor belongs to the caller, to be released with
// _aDiscovery_CloseSocket.
int _aDiscovery_OpenReplyListener(uint16_t port)
{
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (listener < 0) {
        return -1;
    }
    const int reuse = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// Waits until the socket has a datagram, at most msTimeout; signals do not cut the wait short.
static bool sAwaitDatagram(int socket, uint32_t msTimeout)
{
    // The deadline is fixed once, so a retry after EINTR polls only for what is left. For example,
    // with 500 ms and a signal at 200 ms, the next poll waits 300 ms.
    const uint64_t deadline = aTime_GetMonotonicMS() + msTimeout;
    for (;;) {
        const uint64_t now = aTime_GetMonotonicMS();
        // poll takes an int of milliseconds, hence the cap at INT_MAX. A deadline already passed
        // gives 0, which makes poll a check that does not block.
        const int remaining = static_cast<int>(std::min<uint64_t>(deadline > now ? deadline - now : 0, INT_MAX));
        pollfd entry = {socket, POLLIN, 0};
        const int ready = poll(&entry, 1, remaining);
        if (ready > 0) {
            // A ready descriptor without POLLIN, such as one with only POLLERR set, counts as no
            // datagram.
            return (entry.revents & POLLIN) != 0;
        }
        // ready is tested first because errno means something only when poll returned -1. 0 is the
        // time-out.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The datagram waiting on the socket, without blocking; the sender in *from when given.
static int32_t sTakeDatagram(int socket, uint8_t* buffer, size_t size, sockaddr_in* from)
{
    // MSG_DONTWAIT turns a datagram that vanished after poll into -1 instead of a block. The size
    // is capped at INT32_MAX so the count fits the int32 result. With UDP, a datagram longer than
    // the buffer is cut and its rest is dropped.
    socklen_t fromSize = sizeof(sockaddr_in);
    const ssize_t got = recvfrom(socket, buffer, std::min<size_t>(size, INT32_MAX), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(from), from != nullptr ? &fromSize : nullptr);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

// source must be given even though it is written only on success. A sender whose family is not
// AF_INET is reported as 0.
int32_t _aDiscovery_ReceiveReply(int socket, uint8_t* buffer, size_t size, uint32_t msTimeout, uint32_t* source)
{
    if (socket < 0 || buffer == nullptr || source == nullptr || !sAwaitDatagram(socket, msTimeout)) {
        return -1;
    }
    sockaddr_in from{};
    const int32_t got = sTakeDatagram(socket, buffer, size, &from);
    if (got >= 0) {
        *source = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
    }
    return got;
}

// Setting -1 makes a second call on the same variable do nothing.
void _aDiscovery_CloseSocket(int* socket)
{
    if (socket != nullptr && *socket >= 0) {
        close(*socket);
        *socket = -1;
    }
}

// Why libusb could not open a device.
static aErr sOpenError(int error)
{
    // Maps libusb_open's result. NO_DEVICE and NOT_FOUND both mean the device is gone, and any
    // code not listed becomes aErrIO.
    switch (error) {
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    case LIBUSB_ERROR_BUSY:
        return aErrBusy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return aErrNotFound;
    default:
        return aErrIO;
    }
}

void _aDiscovery_WalkUSB(_aDiscoveryUSBVisitor visitor, _aDiscoveryUSBUnopenedVisitor unopened, void* ref)
{
    // The walk needs a visitor. Without one, devices that cannot be opened are not reported
    // either.
    libusb_context* context = Kestrelon_libusb_context();
    if (visitor == nullptr || context == nullptr) {
        return;
    }
    libusb_device** list = nullptr;
    // A negative count is a libusb error. The loop then runs zero times, and the list pointer
    // stays null, which is why the free below is guarded.
    const ssize_t count = libusb_get_device_list(context, &list);
    bool more = true;
    // Only the visitor's result can end the walk early; the unopened callback returns nothing and
    // cannot stop it.
    for (ssize_t i = 0; i < count && more; i++) {
        libusb_device* device = list[i];
        if (!is_kestrelon_device(device)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        libusb_device_descriptor descriptor{};
        const int opened = libusb_open(device, &handle);
        // In this branch the descriptor read's result is ignored. Because the descriptor was
        // zero-initialised, a failed read reports product id 0.
        if (opened != LIBUSB_SUCCESS) {
            if (unopened != nullptr) {
                libusb_get_device_descriptor(device, &descriptor);
                unopened(libusb_get_bus_number(device), libusb_get_device_address(device), descriptor.idProduct,
                         sOpenError(opened), ref);
            }
            continue;
        }
        // The buffer is zeroed. The visitor relies only on the returned count, not on a
        // terminator.
        unsigned char serial[kSerialStringBytes] = {};
        const int serialLength =
            libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS
                ? libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof(serial))
                : -1;
        // A negative length is a failed descriptor or string read. Such a device reaches neither
        // callback.
        if (serialLength >= 0) {
            more = visitor(reinterpret_cast<const char*>(serial), static_cast<size_t>(serialLength), descriptor.idProduct, ref);
        }
        // The handle is closed after every visited device, whether or not the visitor was called.
        // The visitor never sees the handle.
        libusb_close(handle);
    }
    if (list != nullptr) {
        // Passing 1 drops the references the list holds on each device.
        libusb_free_device_list(list, 1);
    }
}

// -1 and null mean "not made yet". This lets _aMulticast_Close release a record that sSetUp left
// half built.
struct aMulticastSocket {
    int descriptor = -1;
    addrinfo* group = nullptr;
    addrinfo* bindAddress = nullptr;
    addrinfo* interfaceAddress = nullptr;
};

// The address list of host:service (host null: the wildcard address, a passive lookup), or null
// with a diagnostic. The texts are always numeric, so nothing is asked of a name server.
static addrinfo* _resolveAddress(const char* host, const char* service, int family, int socketType, int protocol)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    // A null host with AI_PASSIVE resolves to the wildcard address, suited to bind. The NUMERIC
    // flags make a name, rather than a number, fail the lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
    addrinfo* result = nullptr;
    const int code = getaddrinfo(host, service, &hints, &result);
    if (code != 0) {
        // code is a getaddrinfo EAI_ value, not an errno.
        aDebug_Printf(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n", host != nullptr ? host : "", code);
        return nullptr;
    }
    return result;
}

// sSetUp passes 0 to turn reuse off. A second receiver's bind on the same port then fails with
// EADDRINUSE.
static bool _setReuse(int descriptor, int value)
{
    if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "Failed to set reuse %d\n", errno);
        return false;
    }
    return true;
}

static in_addr sIPv4(const addrinfo* address)
{
    // Reads ai_addr as sockaddr_in without checking. Every caller checks ai_family == AF_INET
    // first.
    return reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr;
}

static bool _joinMulticastGroup(int descriptor, const addrinfo* group, const addrinfo* interfaceAddress)
{
    if (group->ai_family != AF_INET || interfaceAddress->ai_family != AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "Attempting to join multicast group for invalid address family!");
        return false;
    }
    ip_mreq membership{};
    membership.imr_multiaddr = sIPv4(group);
    // The membership names the interface by its IPv4 address, so the interface text must be that
    // interface's own address.
    membership.imr_interface = sIPv4(interfaceAddress);
    if (setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "JoinMulticastGroup: setsockopt failed with error code %d\n", errno);
        return false;
    }
    return true;
}

static bool _setSendInterface(int descriptor, const addrinfo* interfaceAddress)
{
    if (interfaceAddress->ai_family != AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "Attempting to set sent interface for invalid address family!");
        return false;
    }
    const in_addr outgoing = sIPv4(interfaceAddress);
    if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "Failed to set send interface. error code %d\n", errno);
        return false;
    }
    return true;
}

static bool _setMulticastTtl(int descriptor, const addrinfo* group)
{
    if (group->ai_family != AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "Attempting to set TTL for invalid address family!");
        return false;
    }
    // TTL 1 keeps the datagrams on the local subnet; routers do not forward them.
    const unsigned char ttl = 1;
    if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "SetMulticastTtl: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    return true;
}

// Receives give up after msTimeout without a datagram.
static bool _setReceiveTimeout(int descriptor, const addrinfo* group, uint32_t msTimeout)
{
    if (group->ai_family != AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "Attempting to set Timeout for invalid address family!");
        return false;
    }
    timeval timeout{};
    // The milliseconds are split into seconds and microseconds; 2500 ms gives tv_sec 2 and tv_usec
    // 500000. A receiveMS of 0 gives a zero timeval, which for SO_RCVTIMEO means receives never
    // time out.
    timeout.tv_sec = static_cast<time_t>(msTimeout / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(msTimeout % 1000) * 1000;
    if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "SetReceivTimeout: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    return true;
}

static bool _setMulticastLoopBack(int descriptor, const addrinfo* group)
{
    if (group->ai_family != AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "Attempting to set multicast loopback for invalid address family!");
        return false;
    }
    // With loop on, a receiver on this same host sees the host's own sends, including its own.
    const unsigned char loop = 1;
    if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "SetMulticastLoopBack: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    return true;
}

// Prints the address as numbers (debug output, no line end): "[host]:port" for IPv4, the host
// alone for port 0. Returns getnameinfo's error code, 0 when printed.
static int _printAddress(const sockaddr* address, socklen_t length)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    const int code =
        getnameinfo(address, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    if (code != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "%s: getnameinfo failed with error code %d\n", "common/aMulticast", code);
        return code;
    }
    // Port "0" comes from resolving the interface text with service "0", so interface addresses
    // print without a port.
    if (std::strcmp(service, "0") == 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "%s", host);
    } else if (address->sa_family == AF_INET) {
        aDebug_Printf(aDEBUG_MULTICAST, "[%s]:%s", host, service);
    } else {
        aDebug_Printf(aDEBUG_MULTICAST, "%s:%s", host, service);
    }
    return 0;
}

// Resolves the three addresses and opens, binds and configures the socket; false at the first
// failure, leaving what was made in the record for the caller to release.
static bool sSetUp(aMulticastSocket* record, const char* interfaceText, const char* groupText, const char* portText,
                   bool sender, uint32_t receiveMS)
{
    // The group is resolved first with AF_UNSPEC. Its family, type and protocol then bind the
    // other two lookups. A non-IPv4 group resolves here but fails later at the join.
    record->group = _resolveAddress(groupText, portText, AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP);
    if (record->group == nullptr) {
        aDebug_Printf(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n", groupText,
                      portText, errno);
        return false;
    }
    const int family = record->group->ai_family;
    const int socketType = record->group->ai_socktype;
    const int protocol = record->group->ai_protocol;
    // A sender resolves the interface address with port 0 into bindAddress but never binds it. A
    // receiver takes the wildcard address on the group's port.
    record->bindAddress = sender ? _resolveAddress(interfaceText, "0", family, socketType, protocol)
                                 : _resolveAddress(nullptr, portText, family, socketType, protocol);
    if (record->bindAddress == nullptr) {
        aDebug_Printf(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n", interfaceText, errno);
        return false;
    }
    record->interfaceAddress = _resolveAddress(interfaceText, "0", family, socketType, protocol);
    if (record->interfaceAddress == nullptr) {
        aDebug_Printf(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n", interfaceText, errno);
        return false;
    }
    record->descriptor = socket(family, socketType | SOCK_CLOEXEC, protocol);
    if (record->descriptor < 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        return false;
    }
    // The group is joined before the port is bound: a searcher that finds the port taken may send
    // at once, and a receiver bound but not yet in the group would never see that request.
    if (!_setReuse(record->descriptor, 0) ||
        !_joinMulticastGroup(record->descriptor, record->group, record->interfaceAddress)) {
        return false;
    }
    // Only receivers bind. Because reuse is off, a port that another receiver already holds fails
    // here with EADDRINUSE.
    if (!sender && bind(record->descriptor, record->bindAddress->ai_addr, record->bindAddress->ai_addrlen) != 0) {
        // Another receiver holding the port is the normal case, and how a server is detected.
        if (errno != EADDRINUSE) {
            aDebug_Printf(aDEBUG_MULTICAST, "bind() failed with error code %d\n", errno);
        }
        return false;
    }
    // A failure at any step returns false with the descriptor still open in the record;
    // _aMulticast_Open then releases it through _aMulticast_Close.
    if (!_setSendInterface(record->descriptor, record->interfaceAddress) ||
        !_setMulticastTtl(record->descriptor, record->group) ||
        !_setReceiveTimeout(record->descriptor, record->group, receiveMS) ||
        !_setMulticastLoopBack(record->descriptor, record->group)) {
        return false;
    }
    // A sender is shown with its group and a receiver with its bind address; both are followed by
    // the interface.
    const addrinfo* shown = sender ? record->group : record->bindAddress;
    aDebug_Printf(aDEBUG_MULTICAST, sender ? "Multicast sender to " : "Multicast receiver on ");
    _printAddress(shown->ai_addr, shown->ai_addrlen);
    aDebug_Printf(aDEBUG_MULTICAST, " through ");
    _printAddress(record->interfaceAddress->ai_addr, record->interfaceAddress->ai_addrlen);
    aDebug_Printf(aDEBUG_MULTICAST, "\n");
    return true;
}

// Any null text returns null before anything is allocated.
aMulticastSocket* _aMulticast_Open(const char* interfaceText, const char* groupText, const char* portText, bool sender,
                                   uint32_t receiveMS)
{
    if (interfaceText == nullptr || groupText == nullptr || portText == nullptr) {
        return nullptr;
    }
    // With nothrow, a failed allocation yields null instead of throwing; that null is returned as
    // is.
    auto* record = new (std::nothrow) aMulticastSocket;
    if (record != nullptr && !sSetUp(record, interfaceText, groupText, portText, sender, receiveMS)) {
        // _aMulticast_Close releases whatever sSetUp made and sets record to null, which is how a
        // failed set-up returns null.
        _aMulticast_Close(&record);
    }
    return record;
}

int32_t _aMulticast_SendTo(aMulticastSocket* socket, const uint8_t* data, size_t length)
{
    // The socket is used without a null check, so it must come from a successful _aMulticast_Open.
    // The destination is always the resolved group.
    const ssize_t sent = sendto(socket->descriptor, data, length, 0, socket->group->ai_addr, socket->group->ai_addrlen);
    if (sent < 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int32_t>(sent);
}

int32_t _aMulticast_ReceiveFrom(aMulticastSocket* socket, uint8_t* buffer, size_t size)
{
    // The socket's receive time-out bounds the wait.
    const ssize_t got =
        recvfrom(socket->descriptor, buffer, std::min<size_t>(size, INT32_MAX), MSG_WAITALL, nullptr, nullptr);
    // An expired SO_RCVTIMEO shows as EAGAIN or EWOULDBLOCK. That is an ordinary time-out,
    // returned as -1 without a message, while other errors are logged.
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            aDebug_Printf(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
        }
        return -1;
    }
    return static_cast<int32_t>(got);
}

void _aMulticast_Close(aMulticastSocket** socket)
{
    // Null, or a pointer already cleared by an earlier Close, returns at once, so a second Close
    // is harmless.
    if (socket == nullptr || *socket == nullptr) {
        return;
    }
    aMulticastSocket* record = *socket;
    // Each address list is freed only if its lookup succeeded, and the descriptor is closed only
    // if the socket was made. This covers records abandoned at any step of sSetUp.
    if (record->group != nullptr) {
        freeaddrinfo(record->group);
    }
    if (record->bindAddress != nullptr) {
        freeaddrinfo(record->bindAddress);
    }
    if (record->interfaceAddress != nullptr) {
        freeaddrinfo(record->interfaceAddress);
    }
    if (record->descriptor >= 0) {
        close(record->descriptor);
    }
    delete record;
    *socket = nullptr;
}
