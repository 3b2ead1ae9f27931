// FirmwareDirectory: directory listings, the version in a BIRD file's identity block, and the recovery table.
#include "sim/update-server/FirmwareDirectory.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sim/common/Text.h"

namespace userver {

namespace {

using ksim::parseDigits;
using ksim::serialText;

namespace fs = std::filesystem;

// The zlib stream starts after these first bytes of the file and runs to its end.
constexpr size_t HEADER_SIZE = 6;
constexpr size_t CHECKSUM_SIZE = 4;
constexpr size_t BLOCK_HEADER_SIZE = 5;
// A block's type is the low five bits of its first byte; the version is a 16-byte field starting
// 16 bytes into the identity block's body.
constexpr uint8_t TYPE_MASK = 0x1F;
constexpr uint8_t IDENTITY = 4;
constexpr size_t VERSION_OFFSET = 16;
constexpr size_t FIELD_SIZE = 16;
// No firmware payload comes near this; a file inflating past it has no version worth reading.
constexpr size_t MAX_PAYLOAD = 64 * 1024 * 1024;
constexpr size_t INFLATE_STEP = 64 * 1024;

// Any inflate result other than Z_OK ends the loop, as does reaching MAX_PAYLOAD, and only a
// stream that reaches Z_STREAM_END yields a payload, so truncated, corrupt or oversized input
// gives nothing.
std::optional<std::vector<uint8_t>> _inflate(const uint8_t* data, size_t size)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return std::nullopt;
    }
    std::vector<uint8_t> payload;
    stream.next_in = const_cast<Bytef*>(data);
    // The caller keeps size within UINT32_MAX so that this cast does not cut the input short.
    stream.avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    while (result == Z_OK && payload.size() < MAX_PAYLOAD) {
        const size_t done = payload.size();
        payload.resize(done + INFLATE_STEP);
        stream.next_out = payload.data() + done;
        stream.avail_out = static_cast<uInt>(INFLATE_STEP);
        result = inflate(&stream, Z_NO_FLUSH);
        // Shrink back to the bytes inflate actually wrote, so the next step appends right after
        // them.
        payload.resize(done + INFLATE_STEP - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    return payload;
}

uint32_t _big_endian(const uint8_t* bytes)
{
    // Most significant byte first: 00 00 01 02 gives 258.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The version field of the first identity block, up to its first blank or control character,
// so that it can never break the line it is sent on.
std::string _version(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> file = FirmwareDirectory::read(path);
    if (!file || file->size() <= HEADER_SIZE || file->size() - HEADER_SIZE > UINT32_MAX) {
        return "";
    }
    const std::optional<std::vector<uint8_t>> payload = _inflate(file->data() + HEADER_SIZE, file->size() - HEADER_SIZE);
    // The blocks lie between four leading bytes and a four-byte checksum at the end, so a shorter
    // payload has none.
    if (!payload || payload->size() < 4 + CHECKSUM_SIZE) {
        return "";
    }
    const size_t end = payload->size() - CHECKSUM_SIZE;
    size_t at = 4;
    // Each block is a type byte, a four-byte length and that many body bytes: a header at 4 with
    // length 40 puts its body at 9 and the next block at 49.
    while (end - at >= BLOCK_HEADER_SIZE) {
        const uint8_t type = (*payload)[at] & TYPE_MASK;
        const uint32_t length = _big_endian(payload->data() + at + 1);
        at += BLOCK_HEADER_SIZE;
        // The loop condition keeps at + 5 within end, so end - at cannot wrap, and a block
        // reaching past the checksum ends the search.
        if (length > end - at) {
            return "";
        }
        // An identity block too short to hold the field is passed over, and the walk goes on to
        // later blocks.
        if (type == IDENTITY && length >= VERSION_OFFSET + FIELD_SIZE) {
            std::string version;
            for (size_t i = 0; i < FIELD_SIZE; i++) {
                const uint8_t c = (*payload)[at + VERSION_OFFSET + i];
                // Zero padding after the version also ends it here.
                if (c <= ' ' || c == 0x7F) {
                    break;
                }
                version += static_cast<char>(c);
            }
            return version;
        }
        at += length;
    }
    return "";
}

void _add_builds(const fs::path& directory, std::map<uint32_t, Build>& builds)
{
    std::error_code error;
    // The error_code form makes a missing directory yield no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".bird" || !entry.is_regular_file(error)) {
            continue;
        }
        const std::optional<uint32_t> number = parseDigits(path.stem().string(), 10, 10);
        if (number) {
            // A later call overwrites an earlier entry of the same number, so builds lists the
            // generic directory first and the device's own files win.
            builds[*number] = Build{*number, _version(path.string()), path.string()};
        }
    }
}

} // namespace

FirmwareDirectory::FirmwareDirectory(std::string root) : root_(std::move(root))
{
    std::error_code error;
    if (!fs::is_directory(root_, error)) {
        throw std::runtime_error("no firmware directory at " + root_);
    }
}

std::map<uint32_t, Build> FirmwareDirectory::builds(uint32_t serial) const
{
    std::map<uint32_t, Build> builds;
    // The recovery serial is offered recovery images and nothing else.
    if (serial == RECOVERY_SERIAL) {
        _add_builds(fs::path(root_) / "recovery", builds);
        return builds;
    }
    _add_builds(fs::path(root_) / "generic", builds);
    _add_builds(fs::path(root_) / "devices" / serialText(serial), builds);
    return builds;
}

std::optional<Recovery> FirmwareDirectory::recovery(const std::array<uint32_t, 4>& fingerprint) const
{
    // The table is opened on every call; if it is missing, getline fails at once and no entry is
    // found.
    std::ifstream table(fs::path(root_) / RECOVERY_TABLE);
    std::string line;
    // Every line is counted, blank and comment lines included, so the reported number matches the
    // file.
    for (size_t number = 1; std::getline(table, line); number++) {
        const size_t comment = line.find('#');
        std::istringstream fields(line.substr(0, comment));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (words.empty()) {
            continue;
        }
        std::array<uint32_t, 4> chip{};
        // Any word count other than five or six makes the line fail, and a bad fingerprint word
        // skips the parsing of the serial.
        bool parsed = words.size() == 5 || words.size() == 6;
        for (size_t i = 0; parsed && i < 4; i++) {
            const std::optional<uint32_t> word = parseDigits(words[i], 16, 8);
            parsed = word.has_value();
            chip[i] = word.value_or(0);
        }
        const std::optional<uint32_t> serial = parsed ? parseDigits(words[4], 16, 8) : std::nullopt;
        const std::optional<uint32_t> build = words.size() == 6 ? parseDigits(words[5], 10, 10) : std::nullopt;
        if (!serial || (words.size() == 6 && !build)) {
            std::fprintf(stderr, "update-server: %s line %zu: expected four fingerprint words, a serial number and "
                                 "an optional build\n", RECOVERY_TABLE, number);
            continue;
        }
        // The first matching line wins; lines that fail are reported and skipped without ending
        // the scan.
        if (chip == fingerprint) {
            return Recovery{*serial, build};
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> FirmwareDirectory::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Read in blocks, not character by character: a test's file of tens of MiB is read at once.
    std::vector<uint8_t> bytes;
    std::array<char, 65536> block;
    // A short final block sets the fail bit but leaves gcount above zero, so its bytes are still
    // appended; the next read returns none and ends the loop.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        bytes.insert(bytes.end(), block.begin(), block.begin() + in.gcount());
    }
    // Only bad() marks a real read error; the fail bit left by reaching end of file is expected.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace userver
