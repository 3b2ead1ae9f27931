// SimulatedModule: a virtual module listening on a loopback TCP port, with the specifier that reaches it and helpers to play answers and read what it was sent.
#ifndef TESTS_KESTRELON2_API_SIMULATEDMODULE_H
#define TESTS_KESTRELON2_API_SIMULATEDMODULE_H

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/common/aLink.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"

// The link table shares TCP links by address alone, so modules that must be reached at the same
// time listen on different loopback addresses.
class SimulatedModule {
public:
    explicit SimulatedModule(const ksim::ModuleConfig& config, const std::string& address = "127.0.0.1")
        : module(config), endpoint(module, address, 0)
    {
    }

    linkSpec spec() const
    {
        linkSpec spec{};
        spec.type = kLinkTypeTCPIP;
        spec.serialNumber = module.config().serialNumber;
        spec.model = module.config().model;
        inet_pton(AF_INET, endpoint.address().c_str(), &spec.ipAddress);
        spec.ipPort = endpoint.port();
        return spec;
    }

    // Sends a packet from the module's address, as if the module had answered.
    void answer(const ksim::Bytes& payload) { endpoint.inject(ksim::Packet{module.config().moduleAddress, payload}.wire()); }

    // True once the module has been sent a packet with exactly this payload.
    bool received(const ksim::Bytes& payload, std::chrono::milliseconds limit = std::chrono::seconds(2)) const
    {
        return module.awaitReceived(
            [&](const ksim::Bytes& wire) {
                return wire.size() == payload.size() + 2 && std::equal(payload.begin(), payload.end(), wire.begin() + 2);
            },
            limit);
    }

    // Payloads of the packets sent to the module whose payload starts with the prefix, oldest first.
    std::vector<ksim::Bytes> payloadsStartingWith(const ksim::Bytes& prefix) const
    {
        std::vector<ksim::Bytes> found;
        for (const ksim::Bytes& wire : module.received()) {
            if (wire.size() >= prefix.size() + 2 && std::equal(prefix.begin(), prefix.end(), wire.begin() + 2)) {
                found.emplace_back(wire.begin() + 2, wire.end());
            }
        }
        return found;
    }

    ksim::VirtualModule module;
    ksim::TcpEndpoint endpoint;
};

// A connected Module whose address (8) the virtual module does not have: the module stays quiet,
// still records every packet, and the test plays the device's answers byte by byte.
class ScriptedDevice {
public:
    static constexpr uint8_t ADDRESS = 8;

    ScriptedDevice() : device(config()), module(ADDRESS, false, 0) {}

    static ksim::ModuleConfig config()
    {
        ksim::ModuleConfig config;
        config.moduleAddress = 2;
        return config;
    }

    // Connected once the endpoint has taken the connection too: bytes played before that are lost.
    bool connect()
    {
        if (module.connectFromSpec(device.spec()) != aErrNone) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!device.endpoint.connected()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void play(const ksim::Bytes& payload) { device.endpoint.inject(ksim::Packet{ADDRESS, payload}.wire()); }

    SimulatedModule device;
    Tessmark::Kestrelon::Module module;
};

#endif
