// EntityTable: declaring, finding, assigning, saving and restoring a module's UEI values.
#include "sim/module/EntityTable.h"

namespace ksim {

// Each key names one option of one entity of one command. operator[] creates the slot for a new
// key and reuses it for a known one, so declaring the same command, index and option again
// overwrites the live, saved and factory values together.
void EntityTable::declare(const ModuleContents::Entity& entity)
{
    Stored& stored = entries_[Key{entity.command, entity.index, entity.option}];
    stored.entry = Entry{entity.width, entity.get, entity.set, entity.capacity, entity.value};
    stored.saved = entity.value;
    stored.factory = entity.value;
}

const EntityTable::Entry* EntityTable::find(const Key& key) const
{
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second.entry;
}

bool EntityTable::hasEntity(uint8_t command, uint8_t index) const
{
    // Keys order by command, then index, then option, so the lower bound at option 0 is the
    // entity's first option if it has any. Only command and index are compared, because that first
    // option need not be 0.
    const auto first = entries_.lower_bound(Key{command, index, 0});
    return first != entries_.end() && first->first.command == command && first->first.index == index;
}

uint8_t EntityTable::entityCount(uint8_t command) const
{
    uint8_t count = 0;
    // One command's keys are contiguous and ascend by index, so the last one visited carries the
    // highest index. For example, entities at indexes 0 and 3 give a count of 4.
    for (auto it = entries_.lower_bound(Key{command, 0, 0}); it != entries_.end() && it->first.command == command; ++it) {
        count = static_cast<uint8_t>(it->first.index + 1);
    }
    return count;
}

bool EntityTable::assign(const Key& key, Bytes value)
{
    const auto found = entries_.find(key);
    // An unknown key and an unchanged value both return false, so the caller only hears of real
    // changes.
    if (found == entries_.end() || found->second.entry.value == value) {
        return false;
    }
    found->second.entry.value = std::move(value);
    return true;
}

void EntityTable::save()
{
    for (auto& [key, stored] : entries_) {
        stored.saved = stored.entry.value;
    }
}

std::vector<EntityTable::Key> EntityTable::restoreSaved()
{
    std::vector<Key> changed;
    for (auto& [key, stored] : entries_) {
        if (stored.entry.value != stored.saved) {
            stored.entry.value = stored.saved;
            changed.push_back(key);
        }
    }
    return changed;
}

std::vector<EntityTable::Key> EntityTable::restoreFactory(std::optional<uint8_t> command)
{
    std::vector<Key> changed;
    for (auto& [key, stored] : entries_) {
        if (command && key.command != *command) {
            continue;
        }
        // The saved value is reset even when the live one already matches, so a later
        // restoreSaved() cannot bring back an older saved value.
        stored.saved = stored.factory;
        if (stored.entry.value != stored.factory) {
            stored.entry.value = stored.factory;
            changed.push_back(key);
        }
    }
    return changed;
}

size_t EntityTable::widthSize(Width width)
{
    switch (width) {
    case Width::U8:
        return 1;
    case Width::U16:
        return 2;
    case Width::U32:
        return 4;
    default:
        return 0;
    }
}

Bytes EntityTable::encode(uint32_t value, Width width)
{
    Bytes bytes;
    // i counts down from the width's size, so the most significant byte comes first: 0x1234 as U16
    // gives 0x12, 0x34. A width outside the three known ones gives no bytes.
    for (size_t i = widthSize(width); i-- > 0;) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

uint32_t EntityTable::decode(const Bytes& value)
{
    uint32_t number = 0;
    // Only the first four bytes count, read big-endian; an empty value gives 0.
    for (size_t i = 0; i < value.size() && i < 4; ++i) {
        number = number << 8 | value[i];
    }
    return number;
}

} // namespace ksim
