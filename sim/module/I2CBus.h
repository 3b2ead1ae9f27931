// I2CBus: a module's I2C buses (command 8): plain devices, the modules on a router's bus, pull-ups, and the answers to reads, writes and pull-up requests.
#ifndef SIM_MODULE_I2CBUS_H
#define SIM_MODULE_I2CBUS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/ModuleContents.h"
#include "sim/module/Packet.h"

namespace ksim {

// Requests: read 08 index address|1 count speed; write 08 index address count speed data;
// pull-up 08 index 01 on/off. Answers: 08 index address-byte, count of data bytes, status, data.
// A status with bit 7 set is a failure carrying an aErr code in bits 0-6.
class I2CBus {
public:
    static constexpr size_t MAX_TRANSFER = 23;
    static constexpr uint8_t MAX_SPEED = 3;

    // Bus 0 always exists; a device declared on a higher index adds the buses up to it.
    explicit I2CBus(const std::vector<ModuleContents::I2CDevice>& devices);

    // The answer payload to a command-8 request; nothing for one too short to name its bus
    // address. `moduleAt` says whether a module sits at an address of bus 0.
    std::optional<Bytes> answer(const Bytes& request, const std::function<bool(uint8_t)>& moduleAt);
    // The failure answer a request gets with `code`; nothing where answer() gives none.
    static std::optional<Bytes> failure(const Bytes& request, aErr code);

    // As the class quantity query reports it (at most 255).
    uint8_t busCount() const { return static_cast<uint8_t>(std::min(busCount_, 255u)); }
    bool pullup(uint8_t index) const;
    std::optional<Bytes> contents(uint8_t index, uint8_t address) const;
    bool hasDevice(uint8_t index, uint8_t address) const { return devices_.count({index, address}) != 0; }

private:
    std::map<std::pair<uint8_t, uint8_t>, Bytes> devices_;
    std::map<uint8_t, bool> pullups_;
    unsigned busCount_ = 1;
};

} // namespace ksim

#endif
