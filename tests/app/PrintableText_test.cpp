// Tests of PrintableText: which bytes of untrusted text reach the terminal as they are and which are shown escaped.
#include "app/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, EscapesEveryControlByteButTab)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"2.10.0 (beta)", "2.10.0 (beta)"},
        {"a\tb", "a\tb"},
        {"\x1b[2J", "\\x1B[2J"},
        {"line\nnext\r", "line\\x0Anext\\x0D"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x7f\x01\x1f", "\\x7F\\x01\\x1F"},
        {"caf\xc3\xa9 \x80", "caf\xc3\xa9 \x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(_printable(c.text), c.shown);
    }
}

} // namespace
