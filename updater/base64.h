// base64: the text form in which the update server sends BIRD files (standard alphabet, "=" padding, no line breaks).
#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 4 × ceil(length / 3) characters, padded with "=".
std::string base64_encode(const uint8_t* data, size_t length);

// The decoded bytes, or nothing when the text is not Base64: a length that is not a multiple
// of 4, a character outside the alphabet (white space included), or "=" anywhere but in the
// last two places. Firmware arrives this way, so nothing is guessed.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

#endif
