// Text: trimming and splitting, numbers read with std::from_chars, serial numbers printed as %08X.
#include "sim/common/Text.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ksim {

namespace {

// The magnitude the digits write in `base`; nothing unless every character is one of its digits.
std::optional<uint64_t> _magnitude(const std::string& digits, int base)
{
    // Parsing into uint64_t makes magnitudes past 64 bits fail as out of range. The stop != end
    // check rejects trailing text: "12x" stops at 'x' and gives nothing. Unsigned from_chars also
    // accepts no sign and no "0x".
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool _hexPrefixed(const std::string& text)
{
    // size > 2 means "0x" on its own is not treated as prefixed. It then fails to parse, because
    // 'x' is not a digit.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::string trim(const std::string& text)
{
    // Only spaces, tabs and carriage returns are trimmed; a newline stays.
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    // For example, "  ab \t" has first 2 and last 3, which gives substr(2, 2) = "ab".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Each separator closes one part and start moves past it. The text after the last separator is
    // the final part, so "a:" gives "a" and "".
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::optional<int64_t> parseNumber(const std::string& text, int64_t min, int64_t max, Radix radix)
{
    std::string digits = text;
    // A minus sign is taken off only for decimal or Either, and only when min is negative.
    // Otherwise the '-' stays and from_chars rejects it, so "-5" with min 0 gives nothing.
    const bool negative = radix != Radix::Hexadecimal && min < 0 && !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.erase(0, 1);
    }
    int base = radix == Radix::Hexadecimal ? 16 : 10;
    // With Hexadecimal the "0x" is optional; with Either it switches the base to 16. A minus sign
    // before "0x", as in "-0x10", is refused.
    if (radix != Radix::Decimal && _hexPrefixed(digits)) {
        if (negative) {
            return std::nullopt;
        }
        digits.erase(0, 2);
        base = 16;
    }
    const std::optional<uint64_t> magnitude = _magnitude(digits, base);
    // Magnitudes above INT64_MAX are refused, so INT64_MIN itself cannot be written: its magnitude
    // 2^63 fails here.
    if (!magnitude || *magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    const int64_t value = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

int64_t requireNumber(const std::string& text, int64_t min, int64_t max, const std::string& what, Radix radix)
{
    const std::optional<int64_t> value = parseNumber(text, min, max, radix);
    if (!value) {
        throw std::invalid_argument("not " + what + ": '" + text + "'");
    }
    return *value;
}

std::optional<uint32_t> parseDigits(const std::string& text, int base, size_t digits)
{
    // The length limit comes first. With digits 8 and base 16, "FFFFFFFF" passes but "1FFFFFFFF"
    // does not. Empty text passes this loop and fails in _magnitude.
    if (text.size() > digits) {
        return std::nullopt;
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (base == 16 ? std::isxdigit(u) == 0 : std::isdigit(u) == 0) {
            return std::nullopt;
        }
    }
    const std::optional<uint64_t> value = _magnitude(text, base);
    // Ten decimal digits can exceed 32 bits, as "9999999999" does, hence this check.
    if (!value || *value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

std::string serialText(uint32_t serialNumber)
{
    // Eight digits plus the terminating zero: %08X of a 32-bit value never needs more. For
    // example, 0x1F gives "0000001F".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

} // namespace ksim
