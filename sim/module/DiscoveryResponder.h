// DiscoveryResponder: a virtual module's answer to the host's TCP/IP discovery query, sent for the module's TCP endpoint.
#ifndef SIM_MODULE_DISCOVERYRESPONDER_H
#define SIM_MODULE_DISCOVERYRESPONDER_H

#include <cstdint>
#include <thread>

#include "sim/module/TcpEndpoint.h"

namespace ksim {

// Joins the query group and answers each query (16 bytes, first byte 0x01) with 16 bytes to the
// querier's reply port: byte 1 module address, bytes 2-3 the TCP port, 4-7 the serial number
// (both little-endian), 12 the model; the rest zero. It only ever answers: it sends nothing
// unasked.
//
// It joins where the endpoint listens: on that address's interface, and answers from that address
// (the host connects to the reply's source); an endpoint on 0.0.0.0 joins on every IPv4 interface
// and answers from whichever address the route picks. A module on 127.0.0.1 therefore hears only
// queries sent through loopback, which a host never sends to find modules: it is not on a network.
//
// The module's configured `discovery` says how it answers: Normal; Off (opens nothing, answers
// nothing); Short (12-byte replies, without the model); Twice (every reply sent twice).
class DiscoveryResponder {
public:
    static constexpr const char* QUERY_GROUP = "232.2.2.2";
    static constexpr uint16_t QUERY_PORT = 9888;
    static constexpr uint16_t REPLY_PORT = 9889;
    static constexpr size_t QUERY_SIZE = 16;
    static constexpr size_t REPLY_SIZE = 16;
    static constexpr size_t SHORT_REPLY_SIZE = 12;

    // Starts answering for the endpoint's module. std::runtime_error when the query group cannot
    // be joined on any interface, or a socket cannot be set up.
    explicit DiscoveryResponder(const TcpEndpoint& endpoint);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

private:
    void run();
    void answer();

    uint8_t reply_[REPLY_SIZE] = {};
    size_t replySize_ = REPLY_SIZE;
    int copies_ = 1;
    int queries_ = -1;
    int replies_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace ksim

#endif
