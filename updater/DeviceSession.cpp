// DeviceSession: connecting one module directly or through a router, waiting for its link to drop, looking for it again, and reading the build it runs after a reboot.
#include "updater/DeviceSession.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "Kestrelon2/unix/unix_time.h"
#include "app/Log.h"
#include "updater/DeviceQueries.h"
#include "updater/Updater.h"

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
// How often the spinner turns while the session waits.
constexpr DeviceSession::Milliseconds SPINNER_TURN{250};

// A USB specifier names the module by its serial number alone.
linkSpec _usb_spec(uint32_t serial)
{
    linkSpec spec{};
    spec.type = kLinkTypeUSB;
    spec.serialNumber = serial;
    return spec;
}

uint32_t _ms_until(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<uint32_t>(std::max<long long>(left, 0));
}

// A fresh USB context, unless another device is open through the shared one (sessions of other
// modules on other threads): ending it would close their devices under them. Their modules keep
// the context's view of the bus up to date meanwhile, and a later turn of the search renews it
// once they are done.
void _renew_usb_context()
{
    if (Kestrelon_libusb_renew()) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    } else {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries; other devices are open through the libusb context, "
                            "which is kept.\n");
    }
}

// Finds the module on the router's bus: its bus address, or 0 after reporting why there is none.
uint8_t _bus_address(Updater& updater, UpdaterDisplayInterface& display, uint32_t serial, uint32_t routerSerial)
{
    const std::vector<DeviceInfo> devices = updater.Discover_KSNetwork_Devices(routerSerial, kLinkTypeInvalid);
    if (devices.empty()) {
        display.message(ERROR, "Unable to find modules on Network");
        return 0;
    }
    uint16_t busAddress = 0;
    for (const DeviceInfo& device : devices) {
        if (device.spec.serialNumber == serial) {
            busAddress = device.busAddress;
        }
    }
    if (busAddress == 0) {
        display.message(ERROR,
                        "Module address required for indirect firmware update, could not find serial number "
                        "[0x%08X] on network",
                        serial);
    }
    return static_cast<uint8_t>(busAddress);
}

// Connects the module over USB, else over TCP/IP when it is not on USB. A link that did not come
// up is let go of and made once more: the module was there a moment ago.
aErr _connect_usb_or_tcp(Module& module, uint32_t serial)
{
    aErr result = aErrNotFound;
    for (const linkType type : {kLinkTypeUSB, kLinkTypeTCPIP}) {
        result = module.connect(type, serial);
        if (result == aErrConnection) {
            Log::log(DEBUG_Network_Link, "The link to %08X did not come up; connecting once more.\n", serial);
            module.disconnect();
            result = module.connect(type, serial);
        }
        if (result != aErrNotFound) {
            break;
        }
    }
    return result;
}

} // namespace

DeviceSession::DeviceSession(UpdaterDisplayInterface& display, Module& module, uint32_t serial)
    : DeviceSession(display, module, serial, Bounds{})
{
}

DeviceSession::DeviceSession(UpdaterDisplayInterface& display, Module& module, uint32_t serial, Bounds bounds)
    : display_(display), module_(module), serial_(serial), bounds_(bounds), home_(_usb_spec(serial))
{
}

DeviceSession::~DeviceSession()
{
    release();
}

aErr DeviceSession::connectDirect()
{
    aErr result = _disableEther(module_, display_);
    if (result == aErrNone) {
        result = _connect_usb_or_tcp(module_, serial_);
    }
    if (result == aErrNone) {
        module_.getLinkSpecifier(&home_);
    }
    return result;
}

std::string DeviceSession::connectFailure(uint32_t serial, aErr result)
{
    char text[160];
    switch (result) {
    case aErrNotFound:
        std::snprintf(text, sizeof text, "Module %08X was found neither on USB nor on TCP/IP", serial);
        break;
    case aErrConnection:
        std::snprintf(text, sizeof text, "Module %08X was found, but its link did not come up", serial);
        break;
    default:
        std::snprintf(text, sizeof text, "Module %08X could not be reached: %s", serial,
                      aError_GetErrorText(static_cast<uint32_t>(result)));
        break;
    }
    return text;
}

aErr DeviceSession::connectFromSpec(const linkSpec& spec)
{
    aErr result = _disableEther(module_, display_);
    if (result == aErrNone) {
        result = module_.connectFromSpec(spec);
    }
    if (result == aErrNone) {
        home_ = spec;
    }
    return result;
}

bool DeviceSession::connectThroughRouter(Updater& updater, uint32_t routerSerial)
{
    if (_disableEther(module_, display_) != aErrNone) {
        return false;
    }
    if (module_.getModuleAddress() == 0) {
        const uint8_t address = _bus_address(updater, display_, serial_, routerSerial);
        if (address == 0) {
            return false;
        }
        module_.setModuleAddress(address);
    }
    router_ = std::make_unique<Module>(0, 0);
    if (_disableEther(*router_, display_) != aErrNone) {
        return false;
    }
    if (const aErr connected = _connect_usb_or_tcp(*router_, routerSerial); connected != aErrNone) {
        display_.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
        display_.message(ERROR, "%s", connectFailure(routerSerial, connected).c_str());
        return false;
    }
    // Discovery leaves the router in its normal routing, in which it does not pass the bus
    // modules' answers to this host.
    SystemClass routerSystem;
    routerSystem.init(router_.get(), 0);
    const aErr routed = routerSystem.routeToMe(1);
    if (routed != aErrNone) {
        display_.message(ERROR, "Error %d on route to me", static_cast<int>(routed));
        return false;
    }
    if (module_.connectThroughLinkModule(router_.get()) != aErrNone) {
        display_.message(ERROR, "Failed to connect to module [%08X]", serial_);
        return false;
    }
    return true;
}

bool DeviceSession::awaitDrop(Milliseconds bound)
{
    if (indirect()) {
        return false;
    }
    const Link* link = module_.getLink();
    return link == nullptr || link->awaitStatus(false, static_cast<uint32_t>(bound.count())) != kLinkRunning;
}

bool DeviceSession::lookOnce()
{
    std::vector<linkSpec> specs{home_};
    if (recoveryLoader_ && home_.serialNumber != DEFAULT_SERIAL_NUMBER) {
        specs.push_back(_usb_spec(DEFAULT_SERIAL_NUMBER));
    }
    for (const linkSpec& spec : specs) {
        // A link that came up without syncing is still held and would refuse the next attempt.
        module_.disconnect();
        if (module_.connectFromSpec(spec) == aErrNone && module_.isConnected()) {
            return true;
        }
    }
    module_.disconnect();
    return false;
}

bool DeviceSession::awaitReturnUntil(Clock::time_point end, const char* label)
{
    if (indirect() || connected()) {
        return connected();
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point freshContext = start + bounds_.freshContextFirst;
    Clock::time_point spinner = start;
    for (;;) {
        if (label != nullptr && Clock::now() >= spinner) {
            display_.update_spinner(true, label);
            spinner += SPINNER_TURN;
        }
        if (home_.type == kLinkTypeUSB && Clock::now() >= freshContext) {
            _renew_usb_context();
            freshContext += bounds_.freshContextEvery;
        }
        if (lookOnce()) {
            return true;
        }
        const uint32_t left = _ms_until(end);
        if (left == 0) {
            return false;
        }
        // Nothing tells when a module is back on a bus or a port: it is asked for again shortly.
        aTime_MSSleep(std::min(left, static_cast<uint32_t>(bounds_.lookEvery.count())));
    }
}

bool DeviceSession::awaitReturn(Milliseconds window)
{
    return awaitReturnUntil(Clock::now() + window, nullptr);
}

bool DeviceSession::reconnect()
{
    if (indirect()) {
        return connected();
    }
    module_.disconnect();
    return awaitReturn();
}

uint32_t DeviceSession::readBuildUntil(Clock::time_point end, const char* label)
{
    do {
        const uint32_t build = _get_build_number(module_);
        if (build != 0) {
            return build;
        }
        // A module that dropped off again while it started is looked for once more.
    } while (_ms_until(end) > 0 && awaitReturnUntil(end, label));
    return 0;
}

DeviceSession::Return DeviceSession::awaitRunningBuild(const char* label, uint32_t* build)
{
    *build = 0;
    const Clock::time_point end = Clock::now() + bounds_.rebootReturn;
    bool dropped = indirect();
    while (!dropped && _ms_until(end) > 0) {
        display_.update_spinner(true, label);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        dropped = awaitDrop(std::min(SPINNER_TURN, Milliseconds(_ms_until(end))));
    }
    if (!dropped) {
        display_.update_spinner(false, label);
        return Return::HeldLink;
    }
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (awaitReturnUntil(end, label)) {
        *build = readBuildUntil(end, label);
    }
    display_.update_spinner(false, label);
    return *build != 0 ? Return::Running : Return::Away;
}

void DeviceSession::release()
{
    module_.disconnect();
    if (router_ == nullptr) {
        return;
    }
    if (router_->isConnected()) {
        SystemClass routerSystem;
        routerSystem.init(router_.get(), 0);
        routerSystem.routeToMe(0);
    }
    router_->disconnect();
    router_.reset();
}
