// Tests of packed versions, the library's own version and its feature table.
#include "Kestrelon2/common/aVersion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Formats the word as fixed-width, eight-digit uppercase hex with a 0x prefix, so a failed
// EXPECT_EQ shows every nibble of both words side by side. The buffer's 16 bytes hold the ten
// characters and the terminator.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// One expected packing: the three parts handed to aVersion_Pack and the exact word it must return.
struct PackCase {
    uint8_t major, minor, patch;
    uint32_t packed;
};

// The expected words show two layouts. Below 2.15, the top nibble holds the major, the next nibble
// holds the minor and the low 24 bits hold the patch, so 2.14.3 gives 0x2E000003. From 2.15 on,
// the word starts with the byte 0x2F, followed by one byte each for major, minor and patch, so
// 2.15.3 gives 0x2F020F03.
TEST(AVersion, PacksLegacyBelowTwoFifteenAndCurrentFromThere)
{
    const std::vector<PackCase> cases = {
        {0, 0, 0, 0x00000000u},    {1, 15, 255, 0x1F0000FFu}, {2, 0, 0, 0x20000000u},
        {2, 11, 5, 0x2B000005u},   {2, 14, 3, 0x2E000003u},   {2, 14, 255, 0x2E0000FFu},
        {2, 15, 0, 0x2F020F00u},   {2, 15, 3, 0x2F020F03u},   {3, 0, 0, 0x2F030000u},
        {255, 255, 255, 0x2FFFFFFFu},
        // Below 2.15 the legacy layout keeps only the minor's low nibble.
        {1, 16, 0, 0x10000000u},   {0, 200, 7, 0x08000007u},  {1, 0x1E, 9, 0x1E000009u},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        // Compares the hex text rather than the raw words, so a failure prints both values
        // readably; the scoped trace names the version under test.
        EXPECT_EQ(hex(aVersion_Pack(c.major, c.minor, c.patch)), hex(c.packed));
    }
}

// Every version parses back from its packed form, but for the minor's high nibble below 2.15,
// which the legacy layout has no room for.
TEST(AVersion, EveryPackedVersionParsesBack)
{
    // Walks all 65536 major and minor pairs, each with four patch values that include both
    // extremes, 0 and 255.
    for (int major = 0; major <= 0xFF; major++) {
        for (int minor = 0; minor <= 0xFF; minor++) {
            // Uses the same 2.15 boundary as the packing test. For example, 1.16 is legacy, so
            // only 16 & 0xF, which is 0, is expected back as the minor.
            const bool legacy = major < 2 || (major == 2 && minor < 15);
            const int kept = legacy ? minor & 0xF : minor;
            for (int patch : {0, 1, 127, 255}) {
                const uint32_t packed = aVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                                      static_cast<uint8_t>(patch));
                if (aVersion_ParseMajor(packed) != major || aVersion_ParseMinor(packed) != kept ||
                    aVersion_ParsePatch(packed) != static_cast<uint32_t>(patch)) {
                    ADD_FAILURE() << major << "." << minor << "." << patch << " packed " << hex(packed)
                                  << " parses as " << int{aVersion_ParseMajor(packed)} << "."
                                  << int{aVersion_ParseMinor(packed)} << "." << aVersion_ParsePatch(packed);
                    // Stops at the first mismatch, so a broken layout yields one readable failure
                    // instead of up to 262144.
                    return;
                }
            }
        }
    }
}

struct ParseCase {
    uint32_t packed;
    bool legacy;
    uint8_t major, minor;
    uint32_t patch;
    const char* text;
};

// The legacy layout gives the patch 24 bits, so 0x21012345 reads as patch 0x012345, which is
// 74565. The current layout reads its patch from the low byte alone.
TEST(AVersion, ParsesWhicheverLayoutApplies)
{
    const std::vector<ParseCase> cases = {
        {0x00000000u, true, 0, 0, 0, "0.0.0"},
        {0x21012345u, true, 2, 1, 0x012345, "2.1.74565"},
        {0x1FFFFFFFu, true, 1, 15, 0xFFFFFF, "1.15.16777215"},
        {0x2E000003u, true, 2, 14, 3, "2.14.3"},
        {0x2EFFFFFFu, true, 2, 14, 0xFFFFFF, "2.14.16777215"},
        {0x2F000000u, false, 0, 0, 0, "0.0.0"},
        {0x2F020F03u, false, 2, 15, 3, "2.15.3"},
        {0x2FFFFFFFu, false, 255, 255, 255, "255.255.255"},
        // A top nibble of 3 or more is read in the current layout although its tag differs.
        {0x30010203u, false, 1, 2, 3, "1.2.3"},
        {0xFFFFFFFFu, false, 255, 255, 255, "255.255.255"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(hex(c.packed));
        EXPECT_EQ(aVersion_IsLegacyFormat(c.packed), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(c.packed), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.packed), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.packed), c.patch);
        char text[32];
        // The return value must equal the length of the full text without its terminator, so 6 for
        // "2.15.3".
        EXPECT_EQ(aVersion_ParseString(c.packed, text, sizeof(text)), static_cast<int>(std::string(c.text).size()));
        EXPECT_STREQ(text, c.text);
    }
}

// With a size of 4, the text is cut to "2.1" plus its terminator while the return value is still
// the full length of 6. The fifth byte stays 'x', so nothing is written past the given size. A
// null buffer only measures the text.
TEST(AVersion, ParseStringTruncatesAndMeasures)
{
    char text[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(aVersion_ParseString(0x2F020F03u, text, 4), 6);
    EXPECT_STREQ(text, "2.1");
    EXPECT_EQ(text[4], 'x');
    EXPECT_EQ(aVersion_ParseString(0x2F020F03u, nullptr, 0), 6);
    EXPECT_EQ(aVersion_ParseString(0x2F020F03u, nullptr, 64), 6);
}

TEST(AVersion, LibraryIsTwoElevenFive)
{
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 11);
    EXPECT_EQ(aVersion_GetPatch(), 5);
    // The text must agree with the three numeric getters above.
    EXPECT_STREQ(aVersion_GetString(), "2.11.5");
    EXPECT_STREQ(aVERSION_PHASE, ".");
}

// Every thread must get the same pointer as thread 0. That means the text is built once and
// shared, and no caller sees a half-written copy.
TEST(AVersion, ConcurrentFirstCallsAllSeeTheWholeText)
{
    // Each test runs in a fresh process, so this is the first use of the text.
    constexpr int kThreads = 8;
    // Starts every slot as null, so a thread that never stored a result fails the string
    // comparison instead of reading garbage.
    std::array<const char*, kThreads> seen{};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&seen, i] { seen[i] = aVersion_GetString(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const char* text : seen) {
        EXPECT_STREQ(text, "2.11.5");
        EXPECT_EQ(text, seen[0]);
    }
}

struct CompareCase {
    std::array<uint8_t, 3> a, b;
    bool atLeast;
};

// a counts as at least b when it is greater or equal in major, then minor, then patch. Each part
// is compared as an unsigned byte.
TEST(AVersion, ComparesMajorThenMinorThenPatch)
{
    const std::vector<CompareCase> cases = {
        {{2, 11, 5}, {2, 11, 5}, true},   {{2, 11, 5}, {2, 11, 6}, false}, {{2, 11, 5}, {2, 11, 4}, true},
        {{2, 11, 5}, {2, 12, 0}, false},  {{2, 11, 5}, {2, 10, 255}, true}, {{2, 11, 5}, {3, 0, 0}, false},
        {{2, 0, 0}, {1, 255, 255}, true}, {{0, 0, 0}, {0, 0, 0}, true},     {{0, 0, 0}, {0, 0, 1}, false},
        // Unsigned: 200 is more than 100, not a negative number.
        {{200, 0, 0}, {100, 0, 0}, true}, {{1, 200, 0}, {1, 100, 0}, true}, {{1, 1, 200}, {1, 1, 100}, true},
        {{100, 0, 0}, {200, 0, 0}, false},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.a[0]) + "." + std::to_string(c.a[1]) + "." + std::to_string(c.a[2]) + " vs " +
                     std::to_string(c.b[0]) + "." + std::to_string(c.b[1]) + "." + std::to_string(c.b[2]));
        EXPECT_EQ(aVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast);
    }
}

// The library is 2.11.5, so it is at least 2.11.5 and 1.99.99, but not 2.11.6 or 2.12.0.
TEST(AVersion, LibraryIsAtLeastOlderVersions)
{
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 5));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 11, 6));
    EXPECT_TRUE(aVersion_IsAtLeast(1, 99, 99));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 10, 255));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 0));
}

// Names match exactly and case-sensitively. Prefixes, extensions, the empty string and null are
// all refused.
TEST(AVersion, HasFeatureMatchesNamesExactly)
{
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    EXPECT_FALSE(aVersion_HasFeature("version"));
    EXPECT_FALSE(aVersion_HasFeature("VERSIO"));
    EXPECT_FALSE(aVersion_HasFeature("VERSIONS"));
    EXPECT_FALSE(aVersion_HasFeature(""));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
}

// The list is allocated text the caller owns. A destroy clears the caller's pointer, so a second
// destroy of the same pointer gets aErrParam, as does a null address.
TEST(AVersion, FeatureListIsOneLinePerFeature)
{
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrNone);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrParam);
    EXPECT_EQ(aVersion_DestroyFeatureList(nullptr), aErrParam);
}

} // namespace
