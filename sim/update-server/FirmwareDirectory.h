// FirmwareDirectory: the builds, recovery table and BIRD files an update server offers, read from a directory tree.
#ifndef SIM_UPDATE_SERVER_FIRMWAREDIRECTORY_H
#define SIM_UPDATE_SERVER_FIRMWAREDIRECTORY_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace userver {

// One BIRD file on offer. The version is the one its identity block names, empty when it has none.
struct Build {
    uint32_t number = 0;
    std::string version;
    std::string path;
};

// What the recovery table says about one chip.
struct Recovery {
    uint32_t serial = 0;
    std::optional<uint32_t> build; // none: the newest build offered to the serial number
};

// The tree, read afresh at every call so files can be added while the server runs:
//   ROOT/devices/SERIAL/BUILD.bird   builds for one device (SERIAL: 8 hexadecimal digits)
//   ROOT/generic/BUILD.bird          builds for every device
//   ROOT/recovery/BUILD.bird         recovery-loader images, offered to DEADDEAD alone
//   ROOT/fix.txt                     recovery table: "W0 W1 W2 W3 SERIAL [BUILD]" per line
// BUILD is a decimal build number; other file names are not builds and are passed over.
class FirmwareDirectory {
public:
    // The serial number of a module running its recovery loader.
    static constexpr uint32_t RECOVERY_SERIAL = 0xDEADDEAD;
    static constexpr const char* RECOVERY_TABLE = "fix.txt";

    // std::runtime_error when the root is not a directory.
    explicit FirmwareDirectory(std::string root);

    const std::string& root() const { return root_; }

    // The builds offered to the device, by number. DEADDEAD is offered the recovery images;
    // every other device its own builds and the generic ones, its own winning a shared number.
    std::map<uint32_t, Build> builds(uint32_t serial) const;

    // The recovery table's entry for the fingerprint. Lines that do not parse are reported on
    // standard error and passed over; "#" starts a comment.
    std::optional<Recovery> recovery(const std::array<uint32_t, 4>& fingerprint) const;

    // The file's bytes; nothing when it cannot be read.
    static std::optional<std::vector<uint8_t>> read(const std::string& path);

private:
    std::string root_;
};

} // namespace userver

#endif
