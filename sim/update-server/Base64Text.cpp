// Base64Text: Base64 encoding in the standard and the URL-safe alphabet, written apart from the Updater's decoder so neither can hide a fault of the other.
#include "sim/update-server/Base64Text.h"

namespace userver {

namespace {

// The text is sized once and filled in place, so that a firmware file of tens of MiB is encoded
// without a copy for every few characters.
std::string _encode(const uint8_t* data, size_t size, const char* alphabet, bool pad)
{
    const size_t whole = size / 3;
    const size_t left = size % 3;
    std::string text(whole * 4 + (left == 0 ? 0 : pad ? 4 : left + 1), '=');
    char* out = text.data();
    for (size_t group = 0; group < whole; group++, data += 3) {
        const uint32_t bits = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
        *out++ = alphabet[bits >> 18 & 0x3F];
        *out++ = alphabet[bits >> 12 & 0x3F];
        *out++ = alphabet[bits >> 6 & 0x3F];
        *out++ = alphabet[bits & 0x3F];
    }
    if (left != 0) {
        const uint32_t bits = uint32_t{data[0]} << 16 | (left > 1 ? uint32_t{data[1]} << 8 : 0);
        *out++ = alphabet[bits >> 18 & 0x3F];
        *out++ = alphabet[bits >> 12 & 0x3F];
        if (left > 1) {
            *out = alphabet[bits >> 6 & 0x3F];
        }
    }
    return text;
}

} // namespace

std::string base64Text(const uint8_t* data, size_t size)
{
    return _encode(data, size, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64UrlText(const std::string& text)
{
    return _encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

} // namespace userver
