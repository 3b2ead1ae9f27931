// StreamTable: the values a host has asked a module to stream (command 93) and the sample packets the module sends when one of them changes.
#ifndef SIM_MODULE_STREAMTABLE_H
#define SIM_MODULE_STREAMTABLE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/Packet.h"

namespace ksim {

// A subscription names command, option and index; 0xFF in any of them stands for every value.
class StreamTable {
public:
    static constexpr uint8_t WILDCARD = 0xFF;
    static constexpr uint8_t OPTION_STATUS = 1;  // get: does the module stream; set: enable
    static constexpr uint8_t OPTION_DISABLE = 2; // set

    // Serves one command-93 request of a UEI payload for the module at `address`: aErrNone with
    // the answer payload in `reply`, or the error to answer with.
    aErr serve(const Bytes& request, uint8_t address, Bytes& reply);

    bool streamed(uint8_t command, uint8_t option, uint8_t index) const;
    bool any() const { return !enabled_.empty(); }
    void clear() { enabled_.clear(); }

    // The sample payload for a value of 1, 2 or 4 bytes: command, option, index|0x40, sample
    // type 1-3, the timestamp (8 bytes), the value, sequence byte 0. Nothing for other sizes.
    static std::optional<Bytes> sample(uint8_t command, uint8_t option, uint8_t index, const Bytes& value,
                                       uint64_t timestamp);

private:
    struct Pattern {
        uint8_t command;
        uint8_t option;
        uint8_t index;
        bool operator==(const Pattern&) const = default;
    };
    std::vector<Pattern> enabled_;
};

} // namespace ksim

#endif
