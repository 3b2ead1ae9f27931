// I2CClass: a device's I2C bus (command 8) — reads and writes to a bus address, pull-ups and the bus speed, as raw packets.
#ifndef KESTRELON2_API_I2CCLASS_H
#define KESTRELON2_API_I2CCLASS_H

#include <cstdint>

#include "Kestrelon2/api/Entity.h"

namespace Tessmark::Kestrelon {

class I2CClass : public EntityClass {
public:
    static constexpr uint8_t COMMAND = 8;
    // An answer's 5 header bytes and the data must fit one packet.
    static constexpr uint8_t MAX_TRANSFER = 23;
    static constexpr uint8_t MAX_SPEED = 3;

    // Binds the bus and sets the speed code to 0.
    void init(Module* module, uint8_t index);

    // Reads count bytes (at most 23) from the bus address; the device's failure status gives its
    // aErr code, an answer too short to carry one aErrPacket.
    aErr read(uint8_t address, uint8_t count, uint8_t* data);
    aErr write(uint8_t address, uint8_t count, const uint8_t* data);
    aErr setPullup(bool enable);
    // Codes 0 to 3, carried by every later read and write; nothing is sent.
    aErr setSpeed(uint8_t code);
    aErr getSpeed(uint8_t* code) const;

private:
    uint8_t speed = 0;
};

} // namespace Tessmark::Kestrelon

#endif
