// ModuleContents: what a virtual module holds besides its identity and endpoints (declared entity values, I2C devices, store slots, factory data, faults, the chip fingerprint), read from config keys.
#ifndef SIM_MODULE_MODULECONTENTS_H
#define SIM_MODULE_MODULECONTENTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/Packet.h"

namespace ksim {

struct ModuleContents {
    // The longest byte array a declared entity option may hold.
    static constexpr size_t MAX_ARRAY = 4096;
    // Slot capacities and sizes travel as 16-bit numbers.
    static constexpr size_t MAX_SLOT = 65535;
    // The factory data of one index (the end of a transfer counts it in 16 bits).
    static constexpr size_t MAX_FACTORY = 4096;
    // What one I2C device on a bus holds.
    static constexpr size_t MAX_I2C_DEVICE = 256;

    enum class Width { U8, U16, U32, Array, Call };

    // Options of the system entity (command 3, index 0) the module answers from its identity or
    // its own behaviour; a declaration may replace any other of its options, never these.
    static constexpr uint8_t SYSTEM_SERVED[] = {1, 2, 3, 7, 8, 9, 10, 11, 20, 22, 32, 39, 43, 45};
    // The command of stream subscriptions, served by the module itself.
    static constexpr uint8_t CMD_STREAM = 93;
    static bool servedByModule(uint8_t command, uint8_t index, uint8_t option);

    // One UEI value: "COMMAND:INDEX:OPTION WIDTH ACCESS [VALUE]" or "COMMAND:INDEX:OPTION call".
    struct Entity {
        uint8_t command = 0;
        uint8_t index = 0;
        uint8_t option = 0;
        Width width = Width::U8;
        bool get = false;
        bool set = false;
        // The value as it travels: 1, 2 or 4 bytes big-endian, or the array's bytes.
        Bytes value;
        // The longest value a host may set (byte arrays; the width's size otherwise).
        size_t capacity = 0;

        bool operator==(const Entity&) const = default;
        static Entity parse(const std::string& text);
    };

    // A plain I2C device: "INDEX:ADDRESS [BYTES]". A read returns the first bytes of its
    // contents, a write replaces them.
    struct I2CDevice {
        uint8_t index = 0;
        uint8_t address = 0;
        Bytes contents;

        bool operator==(const I2CDevice&) const = default;
        static I2CDevice parse(const std::string& text);
    };

    // A store slot: "STORE:SLOT CAPACITY [BYTES]".
    struct Slot {
        uint8_t store = 0;
        uint8_t slot = 0;
        uint16_t capacity = 0;
        Bytes contents;

        bool operator==(const Slot&) const = default;
        static Slot parse(const std::string& text);
    };

    // Factory data of one entity index: "INDEX BYTES".
    struct Factory {
        uint8_t index = 0;
        Bytes data;

        bool operator==(const Factory&) const = default;
        static Factory parse(const std::string& text);
    };

    enum class FaultKind {
        Error,
        Silent,
        OutOfSequence,
        OutOfOrder,
        BadChecksum,
        Ignored,
        WrongCount,
        Vanish,
        StayAway,
        Late,
        DropsLink,
        OrderlyClose,
        OldBuild,
    };

    // The firmware loader's command; its faults name the loader option.
    static constexpr uint8_t CMD_LOADER = 95;

    // A request that goes wrong on purpose: "TARGET KIND [CODE]". Targets: COMMAND:INDEX:OPTION
    // for UEI commands, 4:SUBCOMMAND for store slots (index 0, option the sub-command),
    // 8:INDEX for an I2C bus, 0x5E:INDEX for factory data (option 0) and 95:OPTION for the
    // firmware loader (index 0).
    struct Fault {
        uint8_t command = 0;
        uint8_t index = 0;
        uint8_t option = 0;
        FaultKind kind = FaultKind::Error;
        aErr code = aErrNone;
        // bad-checksum, vanish and late on the loader: the matching request it strikes, counted
        // from when the fault is set (0: every SUM for bad-checksum).
        uint32_t nth = 0;
        // late: how long the answer is held back.
        uint32_t delayMs = 0;

        bool operator==(const Fault&) const = default;
        static Fault parse(const std::string& text);
    };

    std::vector<Entity> entities;
    std::vector<I2CDevice> i2c;
    std::vector<Slot> slots;
    std::vector<Factory> factory;
    std::vector<Fault> faults;
    // Option 39 of the system entity: word 3 - j answers sub-index j.
    std::array<uint32_t, 4> fingerprint{};

    bool operator==(const ModuleContents&) const = default;

    // Bytes as config values write them: hexadecimal digit pairs (0x in front allowed), or a
    // "quoted text"; std::invalid_argument for other text or more than `limit` bytes.
    static Bytes parseBytes(const std::string& text, size_t limit);

    // Applies one config key. False when the key is not one of these; std::invalid_argument
    // (saying what is wrong) for a value that cannot be used.
    bool apply(const std::string& key, const std::string& value);

    // Keys that may be given more than once in a section (each adds one item).
    static bool repeatable(const std::string& key);
};

} // namespace ksim

#endif
