// ModuleContents: parsing and checking of the entity, i2c, slot, factory, fault and fingerprint keys.
#include "sim/module/ModuleContents.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "sim/common/Text.h"

namespace ksim {

namespace {

// Command numbers the parsers below single out: 3 is the system entity, whose index must be 0.
// Fault::parse gives 4 (store slots), 8 (I2C bus) and 0x5E (factory data) two-part targets instead
// of COMMAND:INDEX:OPTION.
constexpr uint8_t CMD_SYSTEM = 3;
constexpr uint8_t CMD_SLOT = 4;
constexpr uint8_t CMD_I2C = 8;
constexpr uint8_t CMD_FACTORY = 0x5E;
// Command bytes whose packets carry no UEI payload.
constexpr uint8_t NON_UEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// At most `count` blank-separated fields; the last one keeps the rest of the text (a quoted
// text may hold blanks).
std::vector<std::string> _fields(const std::string& text, size_t count)
{
    // Blank or empty text gives no fields. With count 0 the limit test never matches, so every
    // blank splits. Example: "4:7  error 12 x" with count 3 gives {"4:7", "error", "12 x"}.
    std::vector<std::string> fields;
    std::string rest = trim(text);
    while (!rest.empty()) {
        const size_t blank = rest.find_first_of(" \t");
        if (fields.size() + 1 == count || blank == std::string::npos) {
            fields.push_back(rest);
            break;
        }
        fields.push_back(rest.substr(0, blank));
        // Trimming after the cut drops the whole run of blanks, so several blanks or tabs in a row
        // act as one separator.
        rest = trim(rest.substr(blank));
    }
    return fields;
}

// Keeps the low `size` bytes of value, most significant first. For example, 0x1234 with size 2
// gives {0x12, 0x34}, and 0xFFFFFFFF with size 1 gives {0xFF}.
Bytes _bigEndian(uint32_t value, size_t size)
{
    Bytes bytes;
    // Counting i down with `i-- > 0` visits size-1 through 0 and stops before the unsigned index
    // wraps.
    for (size_t i = size; i-- > 0;) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

// True for any command missing from NON_UEI, so unlisted command numbers count as UEI commands.
bool _uei(uint8_t command)
{
    return std::find(std::begin(NON_UEI), std::end(NON_UEI), command) == std::end(NON_UEI);
}

// 95:OPTION KIND [VALUE]: what each kind means for a loader request, and which requests take it.
ModuleContents::Fault _loaderFault(const std::vector<std::string>& fields, const std::vector<std::string>& target)
{
    // The target must be exactly two parts, "95:OPTION". Loader faults leave index at 0.
    if (target.size() != 2) {
        throw std::invalid_argument("a fault of command 95 names 95:OPTION: '" + fields[0] + "'");
    }
    ModuleContents::Fault fault;
    fault.command = ModuleContents::CMD_LOADER;
    fault.option = static_cast<uint8_t>(requireNumber(target[1], 0, 10, "a loader option 0-7 or 10"));
    // The range check lets 8 and 9 through, so they are refused here, which leaves 0-7 and 10.
    if (fault.option == 8 || fault.option == 9) {
        throw std::invalid_argument("not a loader option 0-7 or 10: '" + target[1] + "'");
    }
    const std::string& kind = fields[1];
    const uint8_t option = fault.option;
    // Throws unless the loader option is one of those listed. For example, bad-checksum is
    // accepted on 95:4 only.
    const auto only = [&](std::initializer_list<uint8_t> options) {
        if (std::find(options.begin(), options.end(), option) == options.end()) {
            throw std::invalid_argument("not a fault for " + fields[0] + ": '" + kind + "'");
        }
    };
    // Only these kinds may carry a third field. Any other kind followed by more text is rejected
    // before its own checks run.
    const bool valued = kind == "error" || kind == "bad-checksum" || kind == "vanish" || kind == "late";
    if (!valued && fields.size() > 2) {
        throw std::invalid_argument(kind + " takes no value: '" + fields[2] + "'");
    }
    // An error fault keeps the default kind FaultKind::Error; only its code is set.
    if (kind == "error") {
        only({3, 4, 5, 10});
        if (fields.size() < 3) {
            throw std::invalid_argument("error needs a code 1-127");
        }
        fault.code = static_cast<aErr>(requireNumber(fields[2], 1, 127, "an error code 1-127"));
    } else if (kind == "silent") {
        fault.kind = ModuleContents::FaultKind::Silent;
    } else if (kind == "ignored") {
        fault.kind = ModuleContents::FaultKind::Ignored;
    } else if (kind == "bad-checksum") {
        only({4});
        fault.kind = ModuleContents::FaultKind::BadChecksum;
        // Without a number nth stays 0, which stands for every SUM. With one, it must be 1 or
        // more, so 0 cannot be given explicitly.
        fault.nth = fields.size() < 3 ? 0 : static_cast<uint32_t>(requireNumber(fields[2], 1, UINT32_MAX, "a SUM number from 1"));
    } else if (kind == "wrong-count") {
        only({1});
        fault.kind = ModuleContents::FaultKind::WrongCount;
    } else if (kind == "vanish") {
        only({1, 10});
        fault.kind = ModuleContents::FaultKind::Vanish;
        // Without a number vanish strikes the first matching packet (nth 1).
        fault.nth = fields.size() < 3 ? 1 : static_cast<uint32_t>(requireNumber(fields[2], 1, UINT32_MAX, "a packet number from 1"));
    } else if (kind == "stay-away") {
        only({2, 6});
        fault.kind = ModuleContents::FaultKind::StayAway;
    } else if (kind == "late") {
        only({1, 3, 4, 5});
        // The third field holds the rest of the text, because Fault::parse splits into at most
        // three fields. It is split again into a delay and an optional count: "late 200 3" gives
        // values {"200", "3"}, so delayMs is 200 and nth is 3.
        const std::vector<std::string> values = _fields(fields.size() < 3 ? "" : fields[2], 2);
        // No third field means an empty text here, which gives no values.
        if (values.empty()) {
            throw std::invalid_argument("late needs a delay in ms: 'late MS [N]'");
        }
        fault.kind = ModuleContents::FaultKind::Late;
        fault.delayMs = static_cast<uint32_t>(requireNumber(values[0], 1, 60000, "a delay of 1-60000 ms"));
        fault.nth = values.size() < 2 ? 1 : static_cast<uint32_t>(requireNumber(values[1], 1, UINT32_MAX, "an answer number from 1"));
    } else if (kind == "drops-link") {
        only({2});
        fault.kind = ModuleContents::FaultKind::DropsLink;
    } else if (kind == "orderly-close") {
        only({2, 6});
        fault.kind = ModuleContents::FaultKind::OrderlyClose;
    } else if (kind == "old-build") {
        only({6});
        fault.kind = ModuleContents::FaultKind::OldBuild;
    } else {
        throw std::invalid_argument("not a fault for " + fields[0] + ": '" + kind + "'");
    }
    return fault;
}

} // namespace

Bytes ModuleContents::parseBytes(const std::string& text, size_t limit)
{
    Bytes bytes;
    // A text wrapped in quotes becomes its characters, one byte each, with no escapes. A bare `""`
    // gives zero bytes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        bytes.assign(text.begin() + 1, text.end() - 1);
    } else {
        std::string digits = text;
        // Strips the 0x prefix; "0x" alone leaves no digits and so gives zero bytes.
        if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits = digits.substr(2);
        }
        // Digits must come in pairs, so "0x123" is refused instead of being padded.
        if (digits.size() % 2 != 0) {
            throw std::invalid_argument("not hexadecimal byte pairs or a \"quoted text\": '" + text + "'");
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            uint8_t byte = 0;
            const char* end = digits.data() + i + 2;
            // Each pair is parsed on its own. The stop check also refuses a pair whose second
            // character is not a hex digit, for example "1g", which from_chars would otherwise
            // read as 1.
            const auto [stop, error] = std::from_chars(digits.data() + i, end, byte, 16);
            if (error != std::errc() || stop != end) {
                throw std::invalid_argument("not hexadecimal byte pairs or a \"quoted text\": '" + text + "'");
            }
            bytes.push_back(byte);
        }
    }
    // The limit is checked after parsing, so it applies to quoted text and hex alike.
    if (bytes.size() > limit) {
        throw std::invalid_argument("more than " + std::to_string(limit) + " bytes: '" + text + "'");
    }
    return bytes;
}

bool ModuleContents::servedByModule(uint8_t command, uint8_t index, uint8_t option)
{
    // Stream subscriptions belong to the module whatever their index and option. On the system
    // entity only index 0 with a SYSTEM_SERVED option is reserved.
    if (command == CMD_STREAM) {
        return true;
    }
    return command == CMD_SYSTEM && index == 0 &&
           std::find(std::begin(SYSTEM_SERVED), std::end(SYSTEM_SERVED), option) != std::end(SYSTEM_SERVED);
}

ModuleContents::Entity ModuleContents::Entity::parse(const std::string& text)
{
    // With at most four fields, a quoted value may contain blanks.
    const std::vector<std::string> fields = _fields(text, 4);
    if (fields.empty()) {
        throw std::invalid_argument("expected COMMAND:INDEX:OPTION WIDTH ACCESS [VALUE] or COMMAND:INDEX:OPTION call");
    }
    const std::vector<std::string> target = split(fields[0], ':');
    if (target.size() != 3) {
        throw std::invalid_argument("not COMMAND:INDEX:OPTION: '" + fields[0] + "'");
    }
    Entity entity;
    entity.command = static_cast<uint8_t>(requireNumber(target[0], 0, 255, "a command 0-255"));
    entity.index = static_cast<uint8_t>(requireNumber(target[1], 0, 31, "an index 0-31"));
    entity.option = static_cast<uint8_t>(requireNumber(target[2], 0, 63, "an option 0-63"));
    // A command without UEI values is refused before the served-by-module check, so 4:0:0 reports
    // "carries no UEI values".
    if (!_uei(entity.command)) {
        throw std::invalid_argument("command " + target[0] + " carries no UEI values");
    }
    if (servedByModule(entity.command, entity.index, entity.option)) {
        throw std::invalid_argument(fields[0] + " is served by the module itself");
    }
    if (entity.command == CMD_SYSTEM && entity.index != 0) {
        throw std::invalid_argument("the system entity has index 0 only");
    }
    // The call form needs exactly two fields. It sets set but not get, and leaves value empty and
    // capacity 0. "3:0:5 call x" falls through and fails as an unknown width.
    if (fields.size() == 2 && fields[1] == "call") {
        entity.width = Width::Call;
        entity.set = true;
        return entity;
    }
    if (fields.size() < 3) {
        throw std::invalid_argument("expected COMMAND:INDEX:OPTION WIDTH ACCESS [VALUE] or COMMAND:INDEX:OPTION call");
    }
    const std::string& width = fields[1];
    if (width == "8" || width == "16" || width == "32") {
        const size_t size = width == "8" ? 1 : width == "16" ? 2 : 4;
        entity.width = size == 1 ? Width::U8 : size == 2 ? Width::U16 : Width::U32;
        entity.capacity = size;
        const int64_t bits = static_cast<int64_t>(8 * size);
        // The range runs from the signed minimum to the unsigned maximum of the width, for example
        // -128 to 255 for 8 bits. A negative number is stored in two's complement: -1 at width 16
        // becomes {0xFF, 0xFF}. A missing value gives zero bytes of the width's size.
        const int64_t value = fields.size() < 4 ? 0
                                                : requireNumber(fields[3], -(int64_t{1} << (bits - 1)), (int64_t{1} << bits) - 1,
                                                            "a value of " + width + " bits");
        entity.value = _bigEndian(static_cast<uint32_t>(value), size);
    } else if (width == "bytes" || width.rfind("bytes:", 0) == 0) {
        entity.width = Width::Array;
        // "bytes" allows up to MAX_ARRAY bytes, while "bytes:16" caps the value, and later host
        // writes, at 16. The initial value must already fit that cap.
        entity.capacity = width == "bytes" ? MAX_ARRAY
                                           : static_cast<size_t>(requireNumber(width.substr(6), 0, MAX_ARRAY,
                                                                           "a capacity 0-" + std::to_string(MAX_ARRAY)));
        entity.value = fields.size() < 4 ? Bytes{} : parseBytes(fields[3], entity.capacity);
    } else {
        throw std::invalid_argument("not a width 8, 16, 32, bytes or bytes:CAPACITY: '" + width + "'");
    }
    const std::string& access = fields[2];
    // Only these exact spellings count, so "GET" or "get, set" fails as no access.
    entity.get = access == "get" || access == "get,set" || access == "set,get";
    entity.set = access == "set" || access == "get,set" || access == "set,get";
    if (!entity.get && !entity.set) {
        throw std::invalid_argument("not an access get, set or get,set: '" + access + "'");
    }
    return entity;
}

ModuleContents::I2CDevice ModuleContents::I2CDevice::parse(const std::string& text)
{
    // A missing field list is turned into an empty target, so empty text fails with the usage
    // message instead of indexing fields[0].
    const std::vector<std::string> fields = _fields(text, 2);
    const std::vector<std::string> target = split(fields.empty() ? "" : fields[0], ':');
    if (target.size() != 2) {
        throw std::invalid_argument("expected INDEX:ADDRESS [BYTES]");
    }
    I2CDevice device;
    device.index = static_cast<uint8_t>(requireNumber(target[0], 0, 255, "a bus index 0-255"));
    // The range check comes first and the evenness check second. For example, 0 and 255 fail the
    // range, and 3 fails evenness.
    const int64_t address = requireNumber(target[1], 2, 254, "an even bus address 2-254");
    if ((address & 1) != 0) {
        throw std::invalid_argument("not an even bus address 2-254: '" + target[1] + "'");
    }
    device.address = static_cast<uint8_t>(address);
    device.contents = fields.size() < 2 ? Bytes{} : parseBytes(fields[1], MAX_I2C_DEVICE);
    return device;
}

ModuleContents::Slot ModuleContents::Slot::parse(const std::string& text)
{
    const std::vector<std::string> fields = _fields(text, 3);
    const std::vector<std::string> target = split(fields.empty() ? "" : fields[0], ':');
    // The capacity is required and the contents are optional.
    if (target.size() != 2 || fields.size() < 2) {
        throw std::invalid_argument("expected STORE:SLOT CAPACITY [BYTES]");
    }
    Slot slot;
    slot.store = static_cast<uint8_t>(requireNumber(target[0], 0, 255, "a store 0-255"));
    slot.slot = static_cast<uint8_t>(requireNumber(target[1], 0, 255, "a slot 0-255"));
    slot.capacity = static_cast<uint16_t>(requireNumber(fields[1], 0, MAX_SLOT, "a capacity 0-65535"));
    // The initial contents may not exceed the declared capacity: capacity 4 with 0102030405 is
    // refused.
    slot.contents = fields.size() < 3 ? Bytes{} : parseBytes(fields[2], slot.capacity);
    return slot;
}

ModuleContents::Factory ModuleContents::Factory::parse(const std::string& text)
{
    const std::vector<std::string> fields = _fields(text, 2);
    if (fields.empty()) {
        throw std::invalid_argument("expected INDEX BYTES");
    }
    Factory factory;
    // The data field is optional despite the usage message; without it the index gets empty data.
    factory.index = static_cast<uint8_t>(requireNumber(fields[0], 0, 15, "an index 0-15"));
    factory.data = fields.size() < 2 ? Bytes{} : parseBytes(fields[1], MAX_FACTORY);
    return factory;
}

ModuleContents::Fault ModuleContents::Fault::parse(const std::string& text)
{
    // At most three fields; the third keeps the rest of the text, which the loader's late fault
    // splits again.
    const std::vector<std::string> fields = _fields(text, 3);
    if (fields.size() < 2) {
        throw std::invalid_argument("expected TARGET error CODE, TARGET silent, TARGET out-of-sequence, "
                                    "TARGET out-of-order or 4:7 bad-checksum");
    }
    const std::vector<std::string> target = split(fields[0], ':');
    Fault fault;
    fault.command = static_cast<uint8_t>(requireNumber(target[0], 0, 255, "a command 0-255"));
    // Loader faults are handed off before any other target checks, so their target shape and kinds
    // follow their own rules.
    if (fault.command == CMD_LOADER) {
        return _loaderFault(fields, target);
    }
    const bool raw = fault.command == CMD_SLOT || fault.command == CMD_I2C || fault.command == CMD_FACTORY;
    if (raw) {
        if (target.size() != 2) {
            throw std::invalid_argument("a fault of command " + target[0] + " names COMMAND:" +
                                        (fault.command == CMD_SLOT ? "SUBCOMMAND" : "INDEX") + ": '" + fields[0] + "'");
        }
        if (fault.command == CMD_SLOT) {
            // A store-slot fault keeps its sub-command in option with index 0. An I2C or factory
            // fault keeps its number in index with option 0, which makes the duplicate check in
            // apply compare the right field.
            fault.option = static_cast<uint8_t>(requireNumber(target[1], 1, 8, "a slot sub-command 1-8"));
        } else {
            fault.index = static_cast<uint8_t>(
                requireNumber(target[1], 0, fault.command == CMD_FACTORY ? 15 : 255, "an index"));
        }
    } else {
        // Outside the raw commands, only UEI commands take faults, and their target needs all
        // three parts.
        if (!_uei(fault.command)) {
            throw std::invalid_argument("command " + target[0] + " takes no faults");
        }
        if (target.size() != 3) {
            throw std::invalid_argument("not COMMAND:INDEX:OPTION: '" + fields[0] + "'");
        }
        fault.index = static_cast<uint8_t>(requireNumber(target[1], 0, 31, "an index 0-31"));
        fault.option = static_cast<uint8_t>(requireNumber(target[2], 0, 63, "an option 0-63"));
    }
    const std::string& kind = fields[1];
    if (kind == "error") {
        if (fields.size() < 3) {
            throw std::invalid_argument("error needs a code 1-127");
        }
        fault.code = static_cast<aErr>(requireNumber(fields[2], 1, 127, "an error code 1-127"));
        return fault;
    }
    // Every kind after error takes no value, so "1:0:2 silent 5" is refused here before the kind
    // is looked at.
    if (fields.size() > 2) {
        throw std::invalid_argument(kind + " takes no value: '" + fields[2] + "'");
    }
    if (kind == "silent") {
        fault.kind = FaultKind::Silent;
    } else if ((kind == "out-of-sequence" || kind == "out-of-order") && !raw) {
        fault.kind = kind == "out-of-sequence" ? FaultKind::OutOfSequence : FaultKind::OutOfOrder;
    } else if (kind == "bad-checksum" && fault.command == CMD_SLOT && fault.option == 7) {
        fault.kind = FaultKind::BadChecksum;
    } else {
        throw std::invalid_argument("not a fault for " + fields[0] + ": '" + kind + "'");
    }
    return fault;
}

bool ModuleContents::repeatable(const std::string& key)
{
    // Fingerprint is not repeatable. Each apply of it overwrites all four words.
    return key == "entity" || key == "i2c" || key == "slot" || key == "factory" || key == "fault";
}

bool ModuleContents::apply(const std::string& key, const std::string& value)
{
    // Shared by the list keys: the value is parsed before this runs, so a bad value throws before
    // any duplicate check. A duplicate by the given key fields is refused, and the list is left
    // unchanged.
    const auto add = [](auto& items, auto item, auto same, const char* what) {
        if (std::any_of(items.begin(), items.end(), [&](const auto& other) { return same(other, item); })) {
            throw std::invalid_argument(std::string(what) + " declared twice");
        }
        items.push_back(std::move(item));
    };
    if (key == "entity") {
        add(entities, Entity::parse(value), [](const Entity& a, const Entity& b) {
            return a.command == b.command && a.index == b.index && a.option == b.option;
        }, "that option is");
    } else if (key == "i2c") {
        add(i2c, I2CDevice::parse(value), [](const I2CDevice& a, const I2CDevice& b) {
            return a.index == b.index && a.address == b.address;
        }, "that bus address is");
    } else if (key == "slot") {
        add(slots, Slot::parse(value), [](const Slot& a, const Slot& b) {
            return a.store == b.store && a.slot == b.slot;
        }, "that slot is");
    } else if (key == "factory") {
        add(factory, Factory::parse(value), [](const Factory& a, const Factory& b) { return a.index == b.index; },
            "factory data of that index is");
    } else if (key == "fault") {
        // Sameness ignores the kind and code, so a target holds at most one fault of any kind.
        add(faults, Fault::parse(value), [](const Fault& a, const Fault& b) {
            return a.command == b.command && a.index == b.index && a.option == b.option;
        }, "a fault of that target is");
    } else if (key == "fingerprint") {
        std::string words = value;
        // Commas count as blanks, so "1,2,3,4", "1 2 3 4" and "1, 2, 3, 4" all give four words.
        std::replace(words.begin(), words.end(), ',', ' ');
        // Asking for up to five fields keeps a fifth word separate, so too many words fail the
        // count test instead of being joined into the fourth.
        const std::vector<std::string> fields = _fields(words, 5);
        if (fields.size() != 4) {
            throw std::invalid_argument("not four hexadecimal 32-bit words: '" + value + "'");
        }
        for (size_t i = 0; i < 4; ++i) {
            // Words are stored as they pass. If a later word is bad, the earlier ones have already
            // replaced their old values when the exception leaves.
            const std::optional<int64_t> word = parseNumber(fields[i], 0, 0xFFFFFFFF, Radix::Hexadecimal);
            if (!word) {
                throw std::invalid_argument("not a hexadecimal 32-bit word: '" + fields[i] + "'");
            }
            fingerprint[i] = static_cast<uint32_t>(*word);
        }
    } else {
        // An unknown key changes nothing, so the caller can offer the same key to other handlers.
        return false;
    }
    return true;
}

} // namespace ksim
