// EntityTable: a module's UEI values by command, index and option: width, who may get and set each, and its live, saved and factory value.
#ifndef SIM_MODULE_ENTITYTABLE_H
#define SIM_MODULE_ENTITYTABLE_H

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/module/ModuleContents.h"
#include "sim/module/Packet.h"

namespace ksim {

// Values are kept as they travel: 1, 2 or 4 bytes big-endian, or an array's bytes.
class EntityTable {
public:
    using Width = ModuleContents::Width;

    struct Key {
        uint8_t command = 0;
        uint8_t index = 0;
        uint8_t option = 0;
        auto operator<=>(const Key&) const = default;
    };

    struct Entry {
        Width width = Width::U8;
        bool get = false;
        bool set = false;
        size_t capacity = 0;
        Bytes value;
    };

    // Adds or replaces an option; its value becomes the live, saved and factory value.
    void declare(const ModuleContents::Entity& entity);
    const Entry* find(const Key& key) const;
    bool hasEntity(uint8_t command, uint8_t index) const;
    // One more than the highest index among the command's entities; 0 when it has none.
    uint8_t entityCount(uint8_t command) const;

    // Replaces a live value (the caller has checked its size); true when it changed.
    bool assign(const Key& key, Bytes value);
    // The saved values are what a restart comes back to.
    void save();
    // Each returns the keys whose live value changed.
    std::vector<Key> restoreSaved();
    // Live and saved values back to the factory values: of one command's entities, or of all.
    std::vector<Key> restoreFactory(std::optional<uint8_t> command);

    static size_t widthSize(Width width);
    static Bytes encode(uint32_t value, Width width);
    static uint32_t decode(const Bytes& value);

private:
    struct Stored {
        Entry entry;
        Bytes saved;
        Bytes factory;
    };
    std::map<Key, Stored> entries_;
};

} // namespace ksim

#endif
