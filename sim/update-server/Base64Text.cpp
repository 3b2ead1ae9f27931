// Base64Text: Base64 encoding in the standard and the URL-safe alphabet, written apart from the Updater's decoder so neither can hide a fault of the other.
#include "sim/update-server/Base64Text.h"

namespace userver {

namespace {

std::string _encode(const uint8_t* data, size_t size, const char* alphabet, bool pad)
{
    std::string text;
    for (size_t at = 0; at < size; at += 3) {
        const size_t left = size - at;
        uint32_t group = uint32_t{data[at]} << 16;
        if (left > 1) {
            group |= uint32_t{data[at + 1]} << 8;
        }
        if (left > 2) {
            group |= data[at + 2];
        }
        const size_t characters = left >= 3 ? 4 : left + 1;
        for (size_t i = 0; i < 4; i++) {
            if (i < characters) {
                text += alphabet[(group >> (18 - 6 * i)) & 0x3F];
            } else if (pad) {
                text += '=';
            }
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
