// FlashImage: a virtual module's flash, the bytes its firmware loader writes, kept in memory and, with a state directory, in a file there; and the identity record that says which firmware the flash holds.
#ifndef SIM_MODULE_FLASHIMAGE_H
#define SIM_MODULE_FLASHIMAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/module/Packet.h"

namespace ksim {

class FlashImage {
public:
    static constexpr uint8_t ERASED = 0xFF;
    // An identity record: this mark, then a BIRD identity block's 64 bytes (build, version,
    // serial number and model, 16 text bytes each).
    static constexpr char IDENTITY_MARK[] = "KESTRELON-IDENTITY";
    static constexpr size_t MARK_SIZE = sizeof IDENTITY_MARK - 1;
    static constexpr size_t FIELD_SIZE = 16;
    static constexpr size_t RECORD_SIZE = MARK_SIZE + 4 * FIELD_SIZE;

    // What the firmware in the flash says it is.
    struct Identity {
        uint32_t build = 0;
        std::string version;
        std::optional<uint32_t> serialNumber; // when the field holds 8 hexadecimal digits

        bool operator==(const Identity&) const = default;
    };

    // `size` bytes from `base`. With a path the flash is that file: read when it exists (it must
    // be `size` bytes long), else made erased. std::runtime_error when it cannot be.
    FlashImage(uint32_t base, uint32_t size, const std::string& path);
    ~FlashImage();
    FlashImage(const FlashImage&) = delete;
    FlashImage& operator=(const FlashImage&) = delete;

    uint32_t base() const { return base_; }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool contains(uint32_t address, size_t length) const;

    // False, writing nothing, when the bytes do not lie inside the flash or the file refuses them.
    bool write(uint32_t address, const Bytes& bytes);
    std::optional<Bytes> read(uint32_t address, size_t length) const;

    // The first identity record whose version is MAJOR.MINOR.PATCH that packs.
    std::optional<Identity> identity() const;
    // The record an image carries to come back as this firmware (fields padded with spaces).
    static Bytes identityRecord(uint32_t build, const std::string& version, const std::string& serial = "",
                                const std::string& model = "");

private:
    uint32_t base_;
    Bytes bytes_;
    int file_ = -1;
};

} // namespace ksim

#endif
