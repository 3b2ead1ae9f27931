// DeviceQueries: the network configuration applied before every connection and the identity queries of a connected module.
#include "updater/DeviceQueries.h"

#include <algorithm>

#include "Kestrelon2/api/SystemClass.h"
#include "Kestrelon2/common/aVersion.h"

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr uint8_t CMD_QUERY = 73;
constexpr uint8_t QUERY_BUILD = 0xFF;
// 73, 0xFF and the build number's four bytes.
constexpr uint8_t BUILD_ANSWER_LENGTH = 6;
constexpr uint32_t NAME_CAPACITY = 32;

} // namespace

aErr _disableEther(Module& module, UpdaterDisplayInterface& display)
{
    aNexusConfig config;
    config.enabled = false;
    config.fallback = false;
    const aErr result = module.setConfig(config);
    if (result != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
    }
    return result;
}

unsigned _get_build_number(Module& module)
{
    Tessmark::Kestrelon::Link* link = module.getLink();
    if (link == nullptr) {
        return 0;
    }
    const uint8_t request[1] = {QUERY_BUILD};
    // The answer is matched on the two bytes 73, 0xFF; a zeroed answer buffer of 28 bytes receives
    // it.
    if (link->sendPacket(module.getModuleAddress(), CMD_QUERY, sizeof(request), request) != aErrNone) {
        return 0;
    }
    const uint8_t match[2] = {CMD_QUERY, QUERY_BUILD};
    // length starts as the size of the two-byte match pattern; after receiveFrom it is read as the
    // answer's length, and only the 6-byte build answer is accepted.
    uint8_t length = sizeof(match);
    uint8_t answer[28] = {};
    if (link->receiveFrom(module.getModuleAddress(), match, &length, answer) != aErrNone
        || length != BUILD_ANSWER_LENGTH) {
        return 0;
    }
    // Answer bytes 2 to 5 hold the build, most significant first: 00 00 01 2C gives 300.
    return static_cast<unsigned>(answer[2]) << 24 | static_cast<unsigned>(answer[3]) << 16
           | static_cast<unsigned>(answer[4]) << 8 | answer[5];
}

aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    aErr result = system.getVersion(&packed);
    if (result != aErrNone) {
        return result;
    }
    info.major = aVersion_ParseMajor(packed);
    info.minor = aVersion_ParseMinor(packed);
    info.patch = aVersion_ParsePatch(packed);
    uint8_t address = 0;
    if ((result = system.getModule(&address)) != aErrNone) {
        return result;
    }
    info.spec.module = address;
    if ((result = system.getRouter(&address)) != aErrNone) {
        return result;
    }
    info.spec.router = address;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info)
{
    // The patch is cut to its low byte before the comparison: 2.10.3 returns aErrNone without
    // asking for a name, while 2.10.4 asks.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch & 0xFF), 2, 10, 4)) {
        return aErrNone;
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[NAME_CAPACITY] = {};
    uint32_t count = 0;
    const aErr result = system.getName(name, sizeof(name), &count);
    if (result == aErrNone) {
        // The reported count may exceed the buffer, so min keeps the copy within the 32 bytes
        // read; a shorter count copies only that many.
        info.name.assign(reinterpret_cast<const char*>(name), std::min<uint32_t>(count, sizeof(name)));
    }
    return result;
}

void _query_device(Module& module, DeviceInfo& device)
{
    device.error = module.connectFromSpec(device.spec);
    if (device.error == aErrNone) {
        // A failed build query leaves 0 and never sets device.error; only the connect, version and
        // name steps decide the error.
        device.build = _get_build_number(module);
        device.error = _get_version(module, device);
        if (device.error == aErrNone) {
            // The name is asked for only after the version succeeds, because the version gate
            // reads the parts _get_version filled.
            device.error = _get_device_name(module, device);
        }
    }
    // Runs on every path, a failed connect included.
    module.disconnect();
}
