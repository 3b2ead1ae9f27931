// Simulator: builds modules, logs and endpoints from the configuration and names the endpoints.
#include "sim/module/Simulator.h"

#include <map>
#include <stdexcept>

#include "sim/common/Text.h"

namespace ksim {

// Modules are built in configuration order, and each module's TCP, pty and bus lines follow
// straight after it, which is the order endpointLines() promises.
Simulator::Simulator(const std::vector<ModuleConfig>& modules)
{
    for (const ModuleConfig& config : modules) {
        const std::string serial = serialText(config.serialNumber);
        const std::string who = "module " + serial;
        // Any runtime_error from building the module or opening one of its endpoints comes back
        // with a "module SERIAL: " prefix. The constructor then fails, and the members built so
        // far are destroyed.
        try {
            modules_.push_back(std::make_unique<VirtualModule>(config, logFor(config.logPath)));
            if (config.tcp) {
                tcp_.push_back(std::make_unique<TcpEndpoint>(*modules_.back(), config.tcpAddress, config.tcpPort));
                lines_.push_back(who + " tcp " + config.tcpAddress + ":" + std::to_string(tcp_.back()->port()));
                // The discovery responder is tied to the TCP endpoint just made, so a module
                // without TCP gets none.
                discovery_.push_back(std::make_unique<DiscoveryResponder>(*tcp_.back()));
            }
            if (config.pty) {
                pty_.push_back(std::make_unique<PtyEndpoint>(*modules_.back()));
                lines_.push_back(who + " pty " + pty_.back()->path());
            }
            // A bus module gets no endpoint of its own. It is named by its router's serial number
            // and its bus address.
            for (const VirtualModule* bus : modules_.back()->busModules()) {
                lines_.push_back("module " + serialText(bus->config().serialNumber) + " bus " + serial + " " +
                                 std::to_string(bus->config().moduleAddress));
            }
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(who + ": " + e.what());
        }
    }
}

// An empty path means no log (nullptr). Otherwise the map yields one WireLog per path, so modules
// naming the same file write through one object, which logs_ also holds once.
std::shared_ptr<WireLog> Simulator::logFor(const std::string& path)
{
    if (path.empty()) {
        return nullptr;
    }
    std::shared_ptr<WireLog>& shared = logsByPath_[path];
    if (!shared) {
        shared = std::make_shared<WireLog>(path);
        logs_.push_back(shared);
    }
    return shared;
}

// No endpoint is opened and nothing is added to endpointLines().
VirtualModule& Simulator::addModule(const ModuleConfig& config)
{
    modules_.push_back(std::make_unique<VirtualModule>(config, logFor(config.logPath)));
    return *modules_.back();
}

void Simulator::resetConnections()
{
    for (const std::unique_ptr<TcpEndpoint>& endpoint : tcp_) {
        endpoint->resetConnections();
    }
}

} // namespace ksim
