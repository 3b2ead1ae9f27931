// base64_fuzz: decodes arbitrary text as Base64 and checks what a decoding must be, then round-trips the bytes themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/base64.h"

static void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

static bool _in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto decoded = base64_decode(text);
    if (decoded) {
        // Only whole groups of the alphabet, padded at the very end, decode.
        _require(size % 4 == 0);
        size_t pads = 0;
        while (pads < size && text[size - 1 - pads] == '=') {
            pads++;
        }
        _require(pads <= 2);
        for (size_t i = 0; i < size - pads; i++) {
            _require(_in_alphabet(text[i]));
        }
        _require(decoded->size() == size / 4 * 3 - pads);
        // Encoding gives the text back, up to the unused low bits of the last group.
        const std::string again = base64_encode(decoded->data(), decoded->size());
        _require(again.size() == size && base64_decode(again) == decoded);
    } else {
        bool valid = size % 4 == 0;
        const size_t pads = size >= 2 && text[size - 1] == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
        for (size_t i = 0; valid && i < size - pads; i++) {
            valid = _in_alphabet(text[i]);
        }
        _require(!valid);
    }

    const std::string encoded = base64_encode(bytes, size);
    _require(encoded.size() == 4 * ((size + 2) / 3));
    const auto back = base64_decode(encoded);
    _require(back && back->size() == size && std::equal(back->begin(), back->end(), bytes));
    return 0;
}
