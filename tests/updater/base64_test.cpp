// Tests of Base64 encoding and strict decoding.
#include "updater/base64.h"

#include <gtest/gtest.h>

#include "tests/support/NoiseImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesTheKnownVectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(text);
        const Bytes bytes = BytesOf(plain);
        EXPECT_EQ(base64_encode(bytes.data(), bytes.size()), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64, EveryLengthAndByteValueRoundTrips)
{
    for (size_t length = 0; length < 300; length++) {
        SCOPED_TRACE(length);
        const Bytes bytes = NoiseImage(length, static_cast<uint32_t>(length));
        const std::string text = base64_encode(bytes.data(), bytes.size());
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64, PaddingShortensTheDecodedLength)
{
    EXPECT_EQ(base64_decode("QUJD")->size(), 3u);
    EXPECT_EQ(base64_decode("QUI=")->size(), 2u);
    EXPECT_EQ(base64_decode("QQ==")->size(), 1u);
    EXPECT_EQ(base64_decode("QUJDQQ==")->size(), 8u * 3 / 4 - 2);
}

TEST(Base64, RejectsWhatIsNotBase64)
{
    const char* const texts[] = {
        "QUJ",        // 3 characters
        "QUJDRE",     // 6
        "QUJDREV",    // 7
        "QUJD\r",     // a line end kept on the text
        "QUJDREVG\r\n",
        "QU JD",      // white space inside
        "QU\nJ",
        "QUJ!",       // outside the alphabet
        "QU-_",       // the URL-safe alphabet
        "QUJD\x80QUJ",
        "====",       // padding in place of data
        "Q===",
        "QU=D",       // padding before the end
        "Q=JD",
        "QQ==QUJD",   // padding in an inner group
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
    // A zero byte is a character outside the alphabet too, not the end of the text.
    EXPECT_EQ(base64_decode(std::string_view("QU\0D", 4)), std::nullopt);
}

} // namespace
