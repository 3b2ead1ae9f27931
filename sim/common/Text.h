// Text: the text and number helpers the virtual hardware's readers share: blanks trimmed, text split, numbers taken whole and within bounds, serial numbers as modules show them.
#ifndef SIM_COMMON_TEXT_H
#define SIM_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksim {

// How a number in a config value, a flag or a command may be written.
enum class Radix {
    Decimal,     // decimal digits, after a minus sign where negative values are allowed
    Hexadecimal, // hexadecimal digits, "0x" in front allowed (serial numbers, key words)
    Either,      // decimal as above, or hexadecimal after "0x"
};

// The text without the blanks (spaces, tabs, carriage returns) at either end.
std::string trim(const std::string& text);

// The parts between the separators, empty ones included: "a::b" is a, "", b; "" is one empty part.
std::vector<std::string> split(const std::string& text, char separator);

// The number the whole text writes; nothing for other text or for a value outside [min, max].
std::optional<int64_t> parseNumber(const std::string& text, int64_t min, int64_t max, Radix radix = Radix::Either);

// The same, or std::invalid_argument saying "not WHAT: 'TEXT'".
int64_t requireNumber(const std::string& text, int64_t min, int64_t max, const std::string& what,
                      Radix radix = Radix::Either);

// A number of 1 to `digits` digits of `base` (10 or 16) and nothing else, no sign and no "0x",
// as protocols and file names carry them; nothing for other text or a value beyond 32 bits.
std::optional<uint32_t> parseDigits(const std::string& text, int base, size_t digits);

// A serial number as modules show it: eight upper-case hexadecimal digits.
std::string serialText(uint32_t serialNumber);

} // namespace ksim

#endif
