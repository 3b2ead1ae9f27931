// FactoryData: a module's factory data (command 0x5E): a block of bytes per entity index, read and written in chunks and ended by a transfer count.
#ifndef SIM_MODULE_FACTORYDATA_H
#define SIM_MODULE_FACTORYDATA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/ModuleContents.h"
#include "sim/module/Packet.h"

namespace ksim {

// Byte 1 of a request: index in bits 0-3, 0x40 the first packet of a transfer, 0x10 a write,
// 0x20 (alone) the end of a transfer with its byte count. The module follows one transfer at a
// time; a written block replaces the index's data when the end's count matches it.
class FactoryData {
public:
    static constexpr size_t CHUNK = 26;
    static constexpr size_t INDEXES = 16;

    explicit FactoryData(const std::vector<ModuleContents::Factory>& data);

    // The answer payload to a 0x5E request; nothing for a request with no answer form.
    std::optional<Bytes> answer(const Bytes& request);
    static std::optional<Bytes> failure(const Bytes& request, aErr code);

    const Bytes& data(uint8_t index) const { return data_.at(index & 0x0F); }
    // A restart forgets the transfer under way.
    void abort() { transfer_ = Transfer{}; }

private:
    struct Transfer {
        bool active = false;
        bool write = false;
        uint8_t index = 0;
        size_t position = 0;
        Bytes incoming;
    };

    std::optional<Bytes> end(const Bytes& request);

    std::array<Bytes, INDEXES> data_;
    Transfer transfer_;
};

} // namespace ksim

#endif
