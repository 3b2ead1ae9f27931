// base64: encoding and strict decoding of Base64 text.
#include "updater/base64.h"

#include <array>

namespace {

constexpr char encoding_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
// Pad characters after the last full group of three bytes, by length mod 3.
constexpr int mod_table[] = {0, 2, 1};
// Outside the 6-bit range, so one comparison in decoding rejects any byte not in the alphabet, "="
// included.
constexpr uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<uint8_t, 256> _decoding_table()
{
    std::array<uint8_t, 256> table{};
    table.fill(NOT_BASE64);
    for (uint8_t value = 0; value < 64; value++) {
        table[static_cast<uint8_t>(encoding_table[value])] = value;
    }
    return table;
}

constexpr std::array<uint8_t, 256> decoding_table = _decoding_table();

} // namespace

std::string base64_encode(const uint8_t* data, size_t length)
{
    std::string text;
    text.reserve(4 * ((length + 2) / 3));
    for (size_t at = 0; at < length; at += 3) {
        const uint32_t a = data[at];
        const uint32_t b = at + 1 < length ? data[at + 1] : 0;
        const uint32_t c = at + 2 < length ? data[at + 2] : 0;
        // Missing bytes count as zero, so the last group still yields four characters; the pad
        // loop below then overwrites those that carry no input.
        const uint32_t triple = (a << 16) | (b << 8) | c;
        text += encoding_table[(triple >> 18) & 0x3F];
        text += encoding_table[(triple >> 12) & 0x3F];
        text += encoding_table[(triple >> 6) & 0x3F];
        text += encoding_table[triple & 0x3F];
    }
    // For example, 4 bytes give two groups (8 characters), and 4 % 3 = 1 calls for 2 pads, so the
    // last 2 characters become "=".
    const int pads = mod_table[length % 3];
    for (int i = 0; i < pads; i++) {
        text[text.size() - 1 - static_cast<size_t>(i)] = PAD;
    }
    return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t pads = 0;
    // Non-empty text is at least 4 characters long here, so the second-to-last character always
    // exists.
    if (!text.empty() && text.back() == PAD) {
        pads = text[text.size() - 2] == PAD ? 2 : 1;
    }
    // For example, "QUI=" has one pad and decodes to 4 / 4 * 3 - 1 = 2 bytes.
    const size_t length = text.size() / 4 * 3 - pads;
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    for (size_t at = 0; at < text.size(); at += 4) {
        uint32_t quad = 0;
        for (size_t i = 0; i < 4; i++) {
            const size_t position = at + i;
            // Padding counts as 0, and only in the places the decoded length left for it.
            const bool padding = position >= text.size() - pads;
            // Only the counted pad positions skip the lookup; an "=" anywhere else maps to
            // NOT_BASE64 and fails the decode.
            const uint8_t value = padding ? 0 : decoding_table[static_cast<uint8_t>(text[position])];
            if (value == NOT_BASE64) {
                return std::nullopt;
            }
            quad = (quad << 6) | value;
        }
        // Stopping at the decoded length keeps the zero bits of the padding from becoming bytes.
        for (int shift = 16; shift >= 0 && bytes.size() < length; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(quad >> shift));
        }
    }
    return bytes;
}
