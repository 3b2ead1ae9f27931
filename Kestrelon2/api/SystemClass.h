// SystemClass: the system entity (command 3) of a device — its addresses, heartbeat, LED, version, build, model, serial number, power and temperature readings, name, and the module-wide actions.
#ifndef KESTRELON2_API_SYSTEMCLASS_H
#define KESTRELON2_API_SYSTEMCLASS_H

#include <cstdint>

#include "Kestrelon2/api/Entity.h"

namespace Tessmark::Kestrelon {

class SystemClass : public EntityClass {
public:
    static constexpr uint8_t COMMAND = 3;

    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getRouter(uint8_t* address);
    aErr setHBInterval(uint8_t interval);
    aErr getHBInterval(uint8_t* interval);
    // Any non-zero state turns the LED on (1).
    aErr setLED(uint8_t state);
    aErr getLED(uint8_t* state);
    aErr setBootSlot(uint8_t slot);
    aErr getBootSlot(uint8_t* slot);
    aErr getVersion(uint32_t* version);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serialNumber);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microvolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr getRouterAddressSetting(uint8_t* address);
    // Asks a router to route to this host.
    aErr routeToMe(uint8_t enable);
    aErr getInputCurrent(uint32_t* microamps);
    aErr getUptime(uint32_t* minutes);
    aErr getMaximumTemperature(int32_t* temperature);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* microvolts);
    aErr getUnregulatedCurrent(int32_t* microamps);
    aErr getTemperature(int32_t* temperature);
    aErr getMinimumTemperature(int32_t* temperature);
    aErr getInputPowerSource(uint8_t* source);
    aErr setInputPowerBehavior(uint8_t behavior);
    aErr getInputPowerBehavior(uint8_t* behavior);
    // The words travel as they lie in memory; no byte order is changed either way.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, uint32_t count);
    // *count gets the number of words, or the number of bytes when they are no whole words.
    aErr getInputPowerBehaviorConfig(uint32_t* words, uint32_t capacity, uint32_t* count);
    // The name is a byte array; no terminator is added.
    aErr setName(const uint8_t* bytes, uint32_t length);
    aErr getName(uint8_t* bytes, uint32_t capacity, uint32_t* count);
    aErr getPowerLimit(uint32_t* milliwatts);
    aErr setPowerLimitMax(uint32_t milliwatts);
    aErr getPowerLimitMax(uint32_t* milliwatts);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetEntityToFactoryDefaults();
    aErr resetDeviceToFactoryDefaults();
    aErr setLinkInterface(uint8_t linkInterface);
    aErr getLinkInterface(uint8_t* linkInterface);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
    aErr setLEDMaxBrightness(uint8_t brightness);
    aErr getLEDMaxBrightness(uint8_t* brightness);
    aErr getBuild(uint32_t* build);
    aErr getProtocolFeatures(uint32_t* features);
};

} // namespace Tessmark::Kestrelon

#endif
