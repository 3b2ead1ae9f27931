// FlashImage: the flash in memory and in its state file, and finding the identity record in it.
#include "sim/module/FlashImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sim/module/ModuleConfig.h"

namespace ksim {

namespace {

// A text field of the record as the BIRD reader takes it: the bytes up to the first space or NUL.
std::string _word(const uint8_t* field)
{
    // The bytes are copied one at a time, stopping at FIELD_SIZE, a space or a NUL.
    std::string text;
    for (size_t i = 0; i < FlashImage::FIELD_SIZE && field[i] != ' ' && field[i] != '\0'; ++i) {
        text.push_back(static_cast<char>(field[i]));
    }
    return text;
}

// Leading blanks skipped, digits up to the first other byte; 0 without digits.
uint32_t _build(const uint8_t* field)
{
    size_t i = 0;
    // For example, "  123x" gives 123.
    while (i < FlashImage::FIELD_SIZE && field[i] == ' ') {
        ++i;
    }
    uint64_t value = 0;
    for (; i < FlashImage::FIELD_SIZE && field[i] >= '0' && field[i] <= '9'; ++i) {
        // The value is held in 64 bits and capped at UINT32_MAX at each step, so a long run of
        // digits cannot overflow.
        value = std::min<uint64_t>(value * 10 + (field[i] - '0'), UINT32_MAX);
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> _serial(const uint8_t* field)
{
    uint32_t value = 0;
    // Exactly eight hex digits in either case are required; any other byte gives no serial.
    // "0000002A" gives 42.
    for (size_t i = 0; i < 8; ++i) {
        const char c = static_cast<char>(field[i]);
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

[[noreturn]] void _fail(const std::string& what, const std::string& path)
{
    // errno is read while the exception is built, so its text describes the call that just failed.
    throw std::runtime_error("flash image " + path + ": " + what + ": " + std::strerror(errno));
}

} // namespace

// The flash starts fully erased; with an empty path it lives in memory only.
FlashImage::FlashImage(uint32_t base, uint32_t size, const std::string& path) : base_(base), bytes_(size, ERASED)
{
    if (path.empty()) {
        return;
    }
    std::error_code made;
    // Any error in creating the directories is ignored here; open() then reports the failure.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (file_ < 0) {
        _fail("cannot be opened", path);
    }
    struct stat status {};
    if (fstat(file_, &status) != 0) {
        close(file_);
        _fail("cannot be read", path);
    }
    // A new or empty file gets the erased image written to it, so from then on the file's size
    // equals the flash size.
    if (status.st_size == 0) {
        if (pwrite(file_, bytes_.data(), bytes_.size(), 0) != static_cast<ssize_t>(bytes_.size())) {
            close(file_);
            _fail("cannot be written", path);
        }
        return;
    }
    // A file of another size is refused rather than truncated or padded.
    if (status.st_size != static_cast<off_t>(size)) {
        close(file_);
        throw std::runtime_error("flash image " + path + " has " + std::to_string(status.st_size) +
                                 " bytes; the module's flash has " + std::to_string(size));
    }
    if (pread(file_, bytes_.data(), bytes_.size(), 0) != static_cast<ssize_t>(bytes_.size())) {
        close(file_);
        _fail("cannot be read", path);
    }
}

FlashImage::~FlashImage()
{
    if (file_ >= 0) {
        close(file_);
    }
}

bool FlashImage::contains(uint32_t address, size_t length) const
{
    // Checking address >= base_ first keeps the subtraction from wrapping. Comparing length with
    // the room left avoids computing address + length. An address just past the end with length 0
    // still counts as contained.
    return address >= base_ && address - base_ <= bytes_.size() && length <= bytes_.size() - (address - base_);
}

bool FlashImage::write(uint32_t address, const Bytes& bytes)
{
    if (!contains(address, bytes.size())) {
        return false;
    }
    const size_t offset = address - base_;
    // The file is written first. On a failed or short write the memory copy is left unchanged and
    // false is returned.
    if (file_ >= 0 && !bytes.empty() &&
        pwrite(file_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

std::optional<Bytes> FlashImage::read(uint32_t address, size_t length) const
{
    if (!contains(address, length)) {
        return std::nullopt;
    }
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(address - base_);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(length));
}

std::optional<FlashImage::Identity> FlashImage::identity() const
{
    const auto mark = reinterpret_cast<const uint8_t*>(IDENTITY_MARK);
    // Each occurrence of the mark is tried in turn, starting the next search one byte later. A
    // record that would run past the end stops the search, since any later mark is closer still to
    // the end.
    for (auto at = bytes_.begin(); (at = std::search(at, bytes_.end(), mark, mark + MARK_SIZE)) != bytes_.end(); ++at) {
        if (static_cast<size_t>(bytes_.end() - at) < RECORD_SIZE) {
            break;
        }
        const uint8_t* fields = &*at + MARK_SIZE;
        Identity identity{_build(fields), _word(fields + FIELD_SIZE), _serial(fields + 2 * FIELD_SIZE)};
        // The first record whose version ModuleConfig::packVersion accepts wins.
        if (ModuleConfig::packVersion(identity.version)) {
            return identity;
        }
    }
    return std::nullopt;
}

Bytes FlashImage::identityRecord(uint32_t build, const std::string& version, const std::string& serial,
                                 const std::string& model)
{
    // The record is the mark followed by four fields of FIELD_SIZE bytes each: build in decimal,
    // version, serial and model. Each is cut or space-padded to fit, and identity() reads the
    // first three back.
    Bytes record(IDENTITY_MARK, IDENTITY_MARK + MARK_SIZE);
    for (const std::string& field : {std::to_string(build), version, serial, model}) {
        std::string padded = field.substr(0, FIELD_SIZE);
        padded.resize(FIELD_SIZE, ' ');
        record.insert(record.end(), padded.begin(), padded.end());
    }
    return record;
}

} // namespace ksim
