// SystemClass: each system value and action is one UEI get, set or call on the system entity, by its option code.
#include "Kestrelon2/api/SystemClass.h"

namespace Tessmark::Kestrelon {

// Registers the entity with EntityClass under the system command (3) and the given index; each
// method below then names only its option code, and a get/set pair of one value shares one code.
void SystemClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, COMMAND, index);
}

aErr SystemClass::getModule(uint8_t* address)
{
    // Option 1 is read-only here: no setter uses it.
    return getUEI8(1, address);
}

aErr SystemClass::setRouter(uint8_t address)
{
    return setUEI8(2, address);
}

// Reads option 2, the same value setRouter writes; getRouterAddressSetting reads a separate
// option, 16.
aErr SystemClass::getRouter(uint8_t* address)
{
    return getUEI8(2, address);
}

aErr SystemClass::setHBInterval(uint8_t interval)
{
    return setUEI8(3, interval);
}

aErr SystemClass::getHBInterval(uint8_t* interval)
{
    return getUEI8(3, interval);
}

aErr SystemClass::setLED(uint8_t state)
{
    // Normalises to 0 or 1 before sending, so setLED(7) sends 1 and setLED(0) sends 0.
    return setUEI8(4, static_cast<uint8_t>(state != 0 ? 1 : 0));
}

aErr SystemClass::getLED(uint8_t* state)
{
    return getUEI8(4, state);
}

aErr SystemClass::setBootSlot(uint8_t slot)
{
    return setUEI8(6, slot);
}

aErr SystemClass::getBootSlot(uint8_t* slot)
{
    return getUEI8(6, slot);
}

aErr SystemClass::getVersion(uint32_t* version)
{
    return getUEI32(7, version);
}

aErr SystemClass::getModel(uint8_t* model)
{
    return getUEI8(8, model);
}

aErr SystemClass::getSerialNumber(uint32_t* serialNumber)
{
    return getUEI32(9, serialNumber);
}

// An action, not a value: callUEI sends option 10 with no data, as reset, logEvents and both
// factory resets do with their own codes.
aErr SystemClass::save()
{
    return callUEI(10);
}

aErr SystemClass::reset()
{
    return callUEI(11);
}

aErr SystemClass::getInputVoltage(uint32_t* microvolts)
{
    return getUEI32(12, microvolts);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* offset)
{
    return getUEI8(13, offset);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* address)
{
    return getUEI8(14, address);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t offset)
{
    return setUEI8(15, offset);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset)
{
    return getUEI8(15, offset);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* address)
{
    return getUEI8(16, address);
}

// Sent as an 8-bit set on option 20; the enable byte goes out unchanged, not normalised as
// setLED's state is.
aErr SystemClass::routeToMe(uint8_t enable)
{
    return setUEI8(20, enable);
}

aErr SystemClass::getInputCurrent(uint32_t* microamps)
{
    return getUEI32(21, microamps);
}

aErr SystemClass::getUptime(uint32_t* minutes)
{
    return getUEI32(22, minutes);
}

aErr SystemClass::getMaximumTemperature(int32_t* temperature)
{
    uint32_t word = 0;
    // The device value arrives as an unsigned 32-bit word and is reinterpreted as signed, so
    // 0xFFFFFFF6 reads as -10; the same pattern serves options 23 and 25 to 28.
    const aErr result = getUEI32(23, temperature != nullptr ? &word : nullptr);
    // A stale-stream result still carries a value, so it is copied out as a success is, and the
    // code is returned for the caller to tell them apart.
    if (result == aErrNone || result == aErrStreamStale) {
        *temperature = static_cast<int32_t>(word);
    }
    return result;
}

aErr SystemClass::logEvents()
{
    return callUEI(24);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* microvolts)
{
    uint32_t word = 0;
    const aErr result = getUEI32(25, microvolts != nullptr ? &word : nullptr);
    if (result == aErrNone || result == aErrStreamStale) {
        *microvolts = static_cast<int32_t>(word);
    }
    return result;
}

aErr SystemClass::getUnregulatedCurrent(int32_t* microamps)
{
    uint32_t word = 0;
    const aErr result = getUEI32(26, microamps != nullptr ? &word : nullptr);
    if (result == aErrNone || result == aErrStreamStale) {
        *microamps = static_cast<int32_t>(word);
    }
    return result;
}

aErr SystemClass::getTemperature(int32_t* temperature)
{
    uint32_t word = 0;
    const aErr result = getUEI32(27, temperature != nullptr ? &word : nullptr);
    if (result == aErrNone || result == aErrStreamStale) {
        *temperature = static_cast<int32_t>(word);
    }
    return result;
}

aErr SystemClass::getMinimumTemperature(int32_t* temperature)
{
    uint32_t word = 0;
    const aErr result = getUEI32(28, temperature != nullptr ? &word : nullptr);
    if (result == aErrNone || result == aErrStreamStale) {
        *temperature = static_cast<int32_t>(word);
    }
    return result;
}

aErr SystemClass::getInputPowerSource(uint8_t* source)
{
    return getUEI8(29, source);
}

aErr SystemClass::setInputPowerBehavior(uint8_t behavior)
{
    return setUEI8(30, behavior);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* behavior)
{
    return getUEI8(30, behavior);
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, uint32_t count)
{
    // The byte count is count times 4 in 32 bits, so anything above 1073741823 words would wrap
    // (0x40000000 words gives 0 bytes) and is refused instead.
    if (count > UINT32_MAX / sizeof(uint32_t)) {
        return aErrParam;
    }
    // The words go out as their raw bytes in host memory order.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(words), count * static_cast<uint32_t>(sizeof(uint32_t)));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, uint32_t capacity, uint32_t* count)
{
    // Same guard as the setter: capacity in words is turned into a byte capacity that must not
    // wrap.
    if (capacity > UINT32_MAX / sizeof(uint32_t)) {
        return aErrParam;
    }
    const aErr result =
        getUEIBytes(31, reinterpret_cast<uint8_t*>(words), capacity * static_cast<uint32_t>(sizeof(uint32_t)), count);
    // Only a full success is converted; on a stale or failed read *count stays whatever
    // getUEIBytes left, in bytes. On success 12 bytes become 3 words.
    if (result == aErrNone) {
        // A byte count that is no whole number of words is left as it is.
        getUEIBytesCheck(count, sizeof(uint32_t));
    }
    return result;
}

aErr SystemClass::setName(const uint8_t* bytes, uint32_t length)
{
    // Length is in bytes and nothing is appended, so the device receives exactly the given bytes.
    return setUEIBytes(32, bytes, length);
}

aErr SystemClass::getName(uint8_t* bytes, uint32_t capacity, uint32_t* count)
{
    // *count receives the number of bytes delivered, with no terminator added; the caller leaves
    // room for one itself if it needs it.
    return getUEIBytes(32, bytes, capacity, count);
}

aErr SystemClass::getPowerLimit(uint32_t* milliwatts)
{
    return getUEI32(33, milliwatts);
}

aErr SystemClass::setPowerLimitMax(uint32_t milliwatts)
{
    return setUEI32(34, milliwatts);
}

aErr SystemClass::getPowerLimitMax(uint32_t* milliwatts)
{
    return getUEI32(34, milliwatts);
}

aErr SystemClass::getPowerLimitState(uint32_t* state)
{
    return getUEI32(35, state);
}

// Option 36 and the device-wide option 37 are separate calls; neither takes data.
aErr SystemClass::resetEntityToFactoryDefaults()
{
    return callUEI(36);
}

aErr SystemClass::resetDeviceToFactoryDefaults()
{
    return callUEI(37);
}

aErr SystemClass::setLinkInterface(uint8_t linkInterface)
{
    return setUEI8(38, linkInterface);
}

aErr SystemClass::getLinkInterface(uint8_t* linkInterface)
{
    return getUEI8(38, linkInterface);
}

aErr SystemClass::getHardwareVersion(uint32_t* version)
{
    return getUEI32(40, version);
}

aErr SystemClass::getErrors(uint32_t* errors)
{
    return getUEI32(41, errors);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t brightness)
{
    return setUEI8(42, brightness);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness)
{
    return getUEI8(42, brightness);
}

aErr SystemClass::getBuild(uint32_t* build)
{
    // Reads the build through the system entity's option 43, not through the module-level query
    // that Module::getBuild sends.
    return getUEI32(43, build);
}

aErr SystemClass::getProtocolFeatures(uint32_t* features)
{
    return getUEI32(45, features);
}

} // namespace Tessmark::Kestrelon
