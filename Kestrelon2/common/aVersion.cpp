// aVersion: packing and parsing of versions, the library version text and the feature list.
#include "Kestrelon2/common/aVersion.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Packs a version into one 32-bit value in one of two layouts and reads the fields back, choosing
// the layout by the top two nibbles. The legacy test compares those nibbles with 2.15, the first
// version packed in the current layout, whose tag puts 2 and 15 there. The library's version text
// is formatted once and kept. The feature list is measured first, then filled into one allocation
// that the caller frees through aVersion_DestroyFeatureList.
static constexpr uint8_t sFirstCurrentMajor = 2;
static constexpr uint8_t sFirstCurrentMinor = 15;
static constexpr uint8_t sLegacyNibbleMax = 0xF;
static constexpr char sFeatureSeparator[] = " - ";
static constexpr size_t sVersionTextSize = 15;

static std::array<char, sVersionTextSize> sBuildVersionText()
{
    std::array<char, sVersionTextSize> text{};
    std::snprintf(text.data(), text.size(), "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE,
                  aVERSION_PATCH);
    return text;
}

bool aVersion_IsLegacyFormat(uint32_t packed)
{
    const auto major = static_cast<uint8_t>(packed >> 28);
    const auto minor = static_cast<uint8_t>((packed >> 24) & 0xF);
    // Patch 0xFF on the packed side makes 2.15 itself count as current: the current tag reads as
    // major 2, minor 15, and 2.15.0 is not at least 2.15.255. A legacy 2.11 gives 15 > 11, so
    // true.
    return aVersion_IsAtLeastCompare(sFirstCurrentMajor, sFirstCurrentMinor, 0, major, minor, 0xFF);
}

uint8_t aVersion_ParseMajor(uint32_t packed)
{
    if (aVersion_IsLegacyFormat(packed)) {
        return static_cast<uint8_t>(packed >> 28);
    }
    // In the current layout the cast keeps bits 16 to 23 as the major and drops the tag above
    // them.
    return static_cast<uint8_t>(packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed)
{
    if (aVersion_IsLegacyFormat(packed)) {
        return static_cast<uint8_t>((packed >> 24) & 0xF);
    }
    return static_cast<uint8_t>(packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed)
{
    if (aVersion_IsLegacyFormat(packed)) {
        // A legacy patch spans the low 24 bits, though aVersion_Pack writes at most 8 of them.
        return packed & 0xFFFFFF;
    }
    return packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size)
{
    if (buffer == nullptr) {
        // snprintf accepts a null pointer only with size zero, so without a buffer the call just
        // measures.
        size = 0;
    }
    return std::snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
                         static_cast<int>(aVersion_ParsePatch(packed)));
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    // Packed versions are read by modules and other programs too: below 2.15 they keep the
    // legacy layout, whose minor is a nibble, even where that loses a larger minor's high bits.
    if (aVersion_IsAtLeastCompare(major, minor, 0, sFirstCurrentMajor, sFirstCurrentMinor, 0)) {
        // For example, 2.20.3 packs to 0x2F021403, which parses back as 2, 20 and 3.
        return aVERSION_CURRENT_TAG | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 | patch;
    }
    // For example, 2.11.5 packs to 0x2B000005, while 1.17.0 would keep a minor of only 1.
    return static_cast<uint32_t>(major) << 28 | static_cast<uint32_t>(minor & sLegacyNibbleMax) << 24 | patch;
}

uint8_t aVersion_GetMajor()
{
    return aVERSION_MAJOR;
}

uint8_t aVersion_GetMinor()
{
    return aVERSION_MINOR;
}

uint8_t aVersion_GetPatch()
{
    return aVERSION_PATCH;
}

const char* aVersion_GetString()
{
    // A function-local static is initialised exactly once, and C++ makes concurrent first
    // calls wait for that, so callers need not serialise the first use.
    static const std::array<char, sVersionTextSize> text = sBuildVersionText();
    return text.data();
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor, uint8_t bMinor,
                               uint8_t bPatch)
{
    if (aMajor != bMajor) {
        return aMajor > bMajor;
    }
    if (aMinor != bMinor) {
        return aMinor > bMinor;
    }
    return aPatch >= bPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

bool aVersion_HasFeature(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    for (const aVersionFeature& feature : FEATS) {
        if (std::strcmp(feature.name, name) == 0) {
            return true;
        }
    }
    return false;
}

char* aVersion_GetFeatureList()
{
    size_t length = 0;
    for (size_t i = 0; i < NUM_FEATS; i++) {
        // Each line after the first adds one byte for its newline.
        length += (i > 0 ? 1 : 0) + std::strlen(FEATS[i].name) + std::strlen(sFeatureSeparator) +
                  std::strlen(FEATS[i].description);
    }
    // One byte more for snprintf's terminator: the single feature here needs 27 plus 1.
    auto* list = static_cast<char*>(std::malloc(length + 1));
    if (list == nullptr) {
        return nullptr;
    }
    size_t used = 0;
    for (size_t i = 0; i < NUM_FEATS; i++) {
        // Each call's room is what the measured length leaves, so the last terminator lands in the
        // extra byte.
        used += static_cast<size_t>(std::snprintf(list + used, length + 1 - used, "%s%s%s%s", i > 0 ? "\n" : "",
                                                  FEATS[i].name, sFeatureSeparator, FEATS[i].description));
    }
    return list;
}

aErr aVersion_DestroyFeatureList(char** list)
{
    if (list == nullptr || *list == nullptr) {
        return aErrParam;
    }
    // free matches the malloc in aVersion_GetFeatureList.
    std::free(*list);
    *list = nullptr;
    return aErrNone;
}
