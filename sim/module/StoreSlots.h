// StoreSlots: a module's store slots (command 4): capacities and sizes, handles opened for reading or writing, transfers in chunks with checksums.
#ifndef SIM_MODULE_STORESLOTS_H
#define SIM_MODULE_STORESLOTS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/ModuleContents.h"
#include "sim/module/Packet.h"

namespace ksim {

// Sub-commands 1-4 name the slot (04 sub store slot), 5-8 a handle (04 sub handle ...). An error
// answer carries the sub-command with bit 7 set and the aErr code after the slot or the handle.
class StoreSlots {
public:
    static constexpr uint8_t CAPACITY = 1;
    static constexpr uint8_t SIZE = 2;
    static constexpr uint8_t OPEN_READ = 3;
    static constexpr uint8_t OPEN_WRITE = 4;
    static constexpr uint8_t READ = 6;
    static constexpr uint8_t WRITE = 7;
    static constexpr uint8_t CLOSE = 8;
    // Handles open at once; 255 is never handed out (the host reads it as a failed open).
    static constexpr size_t MAX_HANDLES = 8;
    // A read answer's data bytes: all the 28-byte payload holds after 04 06 handle.
    static constexpr size_t READ_CHUNK = 25;

    explicit StoreSlots(const std::vector<ModuleContents::Slot>& slots);

    // The answer payload to a command-4 request; nothing for a request with no answer form.
    // `badChecksum` makes write answers carry a checksum one off.
    std::optional<Bytes> answer(const Bytes& request, bool badChecksum);
    static std::optional<Bytes> failure(const Bytes& request, aErr code);

    // A restart closes every handle.
    void closeAll() { handles_.clear(); }
    std::optional<Bytes> contents(uint8_t store, uint8_t slot) const;

private:
    using SlotId = std::pair<uint8_t, uint8_t>;
    struct Slot {
        uint16_t capacity = 0;
        Bytes contents;
    };
    struct Handle {
        SlotId slot;
        bool write = false;
        size_t position = 0;
    };

    std::optional<Bytes> answerSlot(const Bytes& request);
    std::optional<Bytes> answerHandle(const Bytes& request, bool badChecksum);

    std::map<SlotId, Slot> slots_;
    std::map<uint8_t, Handle> handles_;
};

} // namespace ksim

#endif
