// UpdaterDiscovery: the Updater's device discovery — the modules on USB or TCP/IP, and those on a router module's I2C bus — with each one's version, build and name.
#include "updater/Updater.h"

#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "Kestrelon2/api/I2CClass.h"
#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aDefs.h"
#include "Kestrelon2/common/discover.h"
#include "app/Log.h"
#include "updater/DeviceQueries.h"

using Tessmark::Kestrelon::I2CClass;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Every connection starts at the usual address; the device's answer corrects it.
constexpr uint8_t DEFAULT_MODULE_ADDRESS = 2;
// Addresses probed on a router's I2C bus: the even ones from 2 to 252.
constexpr unsigned FIRST_BUS_ADDRESS = 2;
constexpr unsigned LAST_BUS_ADDRESS = 252;
constexpr uint8_t I2C_SPEED_CODE = 3;

// What one search collects: the devices found, or the router looked for, and the devices met on
// USB that could not be opened when those are wanted.
struct Search {
    std::vector<DeviceInfo>* devices = nullptr;
    uint32_t routerSerial = 0;
    std::optional<linkSpec> router;
    std::vector<aDiscoveryUnopened>* unopened = nullptr;
};

// Takes every module found.
bool _discovered_device(const linkSpec* spec, bool* found, void* reference)
{
    DeviceInfo device;
    std::memcpy(&device.spec, spec, sizeof(linkSpec));
    static_cast<Search*>(reference)->devices->push_back(device);
    *found = true;
    return true;
}

// Takes the router and ends the search there.
bool _discovered_link(const linkSpec* spec, bool* found, void* reference)
{
    auto* search = static_cast<Search*>(reference);
    *found = true;
    if (spec->serialNumber != search->routerSerial) {
        return true;
    }
    Log::log(DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    search->router = *spec;
    return false;
}

// Passes over every module found: the walk is for the devices it cannot open.
bool _passed_device(const linkSpec*, bool*, void*)
{
    return true;
}

void _unopened_device(const aDiscoveryUnopened* device, void* reference)
{
    static_cast<Search*>(reference)->unopened->push_back(*device);
}

// Searches one transport, noting on USB the devices that could not be opened when the search
// wants them.
void _enumerate(linkType type, aDiscoveryModuleFoundProc callback, Search& search)
{
    if (type == kLinkTypeUSB) {
        aDiscovery_EnumerateUSBModules(callback, search.unopened != nullptr ? _unopened_device : nullptr, &search);
    } else {
        aDiscovery_EnumerateModules(type, callback, &search, aDISCOVERY_LOOPBACK);
    }
}

// The transports searched for `type`: USB, then TCP/IP, when none is given.
std::vector<linkType> _searched_types(linkType type)
{
    return type == kLinkTypeInvalid ? std::vector<linkType>{kLinkTypeUSB, kLinkTypeTCPIP} : std::vector<linkType>{type};
}

// The router's specifier from the first transport it answers on; nothing when none.
std::optional<linkSpec> _find_router(unsigned routerSerial, linkType type, std::vector<aDiscoveryUnopened>* unopened)
{
    Search search;
    search.routerSerial = routerSerial;
    search.unopened = unopened;
    for (const linkType searched : _searched_types(type)) {
        _enumerate(searched, _discovered_link, search);
        if (search.router) {
            break;
        }
    }
    return search.router;
}

// Queries running at once, each on a thread of its own (one whose thread cannot be had runs on
// the caller's); every one has ended once the group is gone. What a query touches must outlive
// the group.
class ConcurrentQueries {
public:
    ConcurrentQueries() = default;
    ConcurrentQueries(const ConcurrentQueries&) = delete;
    ConcurrentQueries& operator=(const ConcurrentQueries&) = delete;
    ~ConcurrentQueries()
    {
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    template <typename Query>
    void start(const Query& query)
    {
        try {
            threads_.emplace_back(query);
        } catch (const std::exception&) {
            query();
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Queries the devices from `first` on at once, each through a module of its own on its own link.
// The modules are made and configured here, so the display is only ever used on this thread; a
// device whose module cannot be configured keeps its discovery data alone.
void _query_devices(std::vector<DeviceInfo>& devices, size_t first, UpdaterDisplayInterface& display)
{
    std::vector<std::unique_ptr<Module>> modules;
    ConcurrentQueries queries;
    for (size_t i = first; i < devices.size(); i++) {
        DeviceInfo& device = devices[i];
        device.modelName = aDefs_GetModelName(static_cast<uint8_t>(device.spec.model));
        modules.push_back(std::make_unique<Module>(DEFAULT_MODULE_ADDRESS, 0));
        Module* module = modules.back().get();
        if (_disableEther(*module, display) == aErrNone) {
            queries.start([module, &device = devices[i]] { _query_device(*module, device); });
        }
    }
}

// A module answering on the router's bus, and what its query found.
struct BusModule {
    uint8_t address = 0;
    std::unique_ptr<Module> module;
    DeviceInfo device;
    bool listed = false;
};

// Connects to one module of the router's bus and reads what the table shows; false when the
// module does not connect or tell its serial number.
bool _query_bus_module(Module& router, const linkSpec& routerSpec, unsigned routerSerial, BusModule& found)
{
    Module& module = *found.module;
    DeviceInfo& device = found.device;
    const uint8_t address = found.address;
    if (module.connectThroughLinkModule(&router) != aErrNone) {
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
        module.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    // How the router is reached (address, port or the rest) is how this module is reached too.
    std::memcpy(&device.spec, &routerSpec, sizeof(linkSpec));
    device.spec.type = routerSpec.type;
    device.spec.serialNumber = serial;
    device.spec.module = 0;
    device.spec.router = router.getModuleAddress();
    device.spec.routerSerialNumber = routerSerial;
    device.spec.model = 0;
    device.busAddress = address;
    device.build = _get_build_number(module);
    device.error = _get_version(module, device);
    uint8_t model = 0;
    const aErr modelResult = system.getModel(&model);
    if (modelResult == aErrNone) {
        device.spec.model = model;
        device.modelName = aDefs_GetModelName(model);
    } else {
        device.error = modelResult;
    }
    module.disconnect();
    return true;
}

} // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type, std::vector<aDiscoveryUnopened>* unopened)
{
    std::vector<DeviceInfo> devices;
    Search search;
    search.devices = &devices;
    search.unopened = unopened;
    for (const linkType searched : _searched_types(type)) {
        const size_t first = devices.size();
        _enumerate(searched, _discovered_device, search);
        // One transport's modules at a time: a module found both ways is never opened twice at once.
        _query_devices(devices, first, display);
    }
    return devices;
}

std::vector<aDiscoveryUnopened> Updater::Unopened_USB_Devices()
{
    std::vector<aDiscoveryUnopened> unopened;
    Search search;
    search.unopened = &unopened;
    _enumerate(kLinkTypeUSB, _passed_device, search);
    return unopened;
}

std::vector<DeviceInfo> Updater::Discover_KSNetwork_Devices(unsigned routerSerial, linkType type,
                                                            std::vector<aDiscoveryUnopened>* unopened)
{
    std::vector<DeviceInfo> devices;
    const std::optional<linkSpec> routerSpec = _find_router(routerSerial, type, unopened);
    if (!routerSpec) {
        return devices;
    }
    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(DEFAULT_MODULE_ADDRESS, 0);
    if (_disableEther(router, display) != aErrNone) {
        return devices;
    }
    const aErr connected = router.connectFromSpec(*routerSpec);
    if (connected != aErrNone) {
        display.message(ERROR, "Error %d on connectFromSpec", static_cast<int>(connected));
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    const aErr routed = routerSystem.routeToMe(1);
    if (routed != aErrNone) {
        display.message(ERROR, "Error %d on route to me", static_cast<int>(routed));
        router.disconnect();
        return devices;
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(I2C_SPEED_CODE);
    const uint8_t probe[2] = {0, 0};
    // Each module that answers is queried on its own thread while the probe goes on.
    std::deque<BusModule> found;
    {
        ConcurrentQueries queries;
        for (unsigned address = FIRST_BUS_ADDRESS; address <= LAST_BUS_ADDRESS; address += 2) {
            if (address == router.getModuleAddress()) {
                continue;
            }
            Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
            if (bus.write(static_cast<uint8_t>(address), sizeof(probe), probe) != aErrNone) {
                continue;
            }
            Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
            BusModule* module = &found.emplace_back();
            module->address = static_cast<uint8_t>(address);
            module->module = std::make_unique<Module>(module->address, false, 0);
            _disableEther(*module->module, display);
            const linkSpec* spec = &*routerSpec;
            queries.start([&router, spec, routerSerial, module] {
                module->listed = _query_bus_module(router, *spec, routerSerial, *module);
            });
        }
    }
    for (const BusModule& module : found) {
        if (module.listed) {
            devices.push_back(module.device);
        }
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}
