// DiscoveryResponder: joining the query group where the module listens and answering each query on a thread of its own.
#include "sim/module/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksim {

namespace {

// Shutdown comes through wake_, not this timeout, so an idle thread just polls again each second.
constexpr int IDLE_POLL_MS = 1000;

// Appends the errno text, so it has to be called straight after the failing call, before anything
// else can change errno.
[[noreturn]] void _fail(const std::string& what)
{
    throw std::runtime_error("discovery: " + what + ": " + std::strerror(errno));
}

// inet_pton returns 1 only for dotted IPv4 text, so a host name or an IPv6 address throws here.
in_addr _address(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::runtime_error("discovery: not an IPv4 address: '" + text + "'");
    }
    return address;
}

// The IPv4 addresses of every interface; the group is joined through each of them.
std::vector<in_addr> _everyInterface()
{
    // The list is freed before returning, so only copies of each sin_addr are kept; an interface
    // with several IPv4 addresses appears once per address.
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        _fail("cannot list the interfaces");
    }
    std::vector<in_addr> addresses;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        }
    }
    freeifaddrs(interfaces);
    return addresses;
}

} // namespace

// With discovery Off it returns before opening anything, so thread_ is never started and the
// destructor does nothing.
DiscoveryResponder::DiscoveryResponder(const TcpEndpoint& endpoint)
{
    const ModuleConfig& config = endpoint.module().config();
    if (config.discovery == DiscoveryAnswer::Off) {
        return;
    }
    // The port and serial are written low byte first: port 8700 (0x21FC) gives bytes 0xFC, 0x21.
    reply_[1] = config.moduleAddress;
    reply_[2] = static_cast<uint8_t>(endpoint.port());
    reply_[3] = static_cast<uint8_t>(endpoint.port() >> 8);
    for (int i = 0; i < 4; ++i) {
        reply_[4 + i] = static_cast<uint8_t>(config.serialNumber >> (8 * i));
    }
    reply_[12] = config.model;
    // Short sends only the first 12 bytes, leaving out byte 12; Twice sends each reply twice.
    replySize_ = config.discovery == DiscoveryAnswer::Short ? SHORT_REPLY_SIZE : REPLY_SIZE;
    copies_ = config.discovery == DiscoveryAnswer::Twice ? 2 : 1;

    // Both addresses are parsed before any socket exists, so a bad address throws with nothing to
    // close.
    const in_addr listening = _address(endpoint.address());
    const in_addr group = _address(QUERY_GROUP);
    // A constructor that throws gets no destructor call, so this handler closes whichever
    // descriptors were opened (those still -1 are skipped) and rethrows.
    try {
        // Non-blocking, so recvfrom in answer() returns instead of stalling the thread when no
        // datagram is waiting.
        queries_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        const int off = 0;
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(QUERY_PORT);
        where.sin_addr = group;
        // Every module of the host binds the same port; each must hear only its own memberships,
        // not every group any socket joined on the interface.
        if (queries_ < 0 || setsockopt(queries_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(queries_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
            bind(queries_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
            _fail("cannot bind the query port");
        }
        const std::vector<in_addr> interfaces =
            listening.s_addr == htonl(INADDR_ANY) ? _everyInterface() : std::vector<in_addr>{listening};
        // Stays true once any one membership succeeds or already exists; failures on the other
        // interfaces are tolerated.
        bool joined = false;
        for (const in_addr& through : interfaces) {
            ip_mreq membership{};
            membership.imr_multiaddr = group;
            membership.imr_interface = through;
            // An interface with a second address is joined already.
            joined = setsockopt(queries_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 ||
                     errno == EADDRINUSE || joined;
        }
        if (!joined) {
            _fail(std::string("cannot join ") + QUERY_GROUP + " where " + endpoint.address() + " listens");
        }
        // Bound to the listening address with port 0, so each reply leaves from the address the
        // host will connect to.
        replies_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = listening;
        if (replies_ < 0 || bind(replies_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            _fail("cannot open the reply socket");
        }
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            _fail("cannot create the wake-up descriptor");
        }
    } catch (...) {
        for (const int fd : {queries_, replies_, wake_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        throw;
    }
    // Started only after every descriptor is open; run() and answer() use them without locking.
    thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder()
{
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    // Makes wake_ readable so run() returns; the descriptors are closed only after the join, so
    // the thread never polls a closed one.
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    thread_.join();
    close(queries_);
    close(replies_);
    close(wake_);
}

void DiscoveryResponder::run()
{
    for (;;) {
        pollfd polls[2] = {{queries_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // On EINTR the revents stay 0 from the initializer, so the loop just polls again; any
        // other poll failure ends the thread.
        if (poll(polls, 2, IDLE_POLL_MS) < 0 && errno != EINTR) {
            return;
        }
        // Checked before queries, so shutdown wins even while queries are waiting.
        if ((polls[1].revents & POLLIN) != 0) {
            return;
        }
        if ((polls[0].revents & POLLIN) != 0) {
            answer();
        }
    }
}

void DiscoveryResponder::answer()
{
    uint8_t query[QUERY_SIZE + 1];
    sockaddr_in querier{};
    socklen_t size = sizeof querier;
    const ssize_t got = recvfrom(queries_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&querier), &size);
    // Anything but a whole query is no query: a longer datagram shows as one byte too many.
    if (got != static_cast<ssize_t>(QUERY_SIZE) || query[0] != 0x01 || querier.sin_family != AF_INET) {
        return;
    }
    // The reply goes to the querier's address but always to REPLY_PORT, whatever port the query
    // came from.
    querier.sin_port = htons(REPLY_PORT);
    for (int copy = 0; copy < copies_; ++copy) {
        // Send failures are ignored; a lost reply is not retried.
        sendto(replies_, reply_, replySize_, 0, reinterpret_cast<const sockaddr*>(&querier), sizeof querier);
    }
}

} // namespace ksim
