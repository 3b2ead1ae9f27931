// I2CBus: checking I2C requests and answering them from the devices and modules on the bus.
#include "sim/module/I2CBus.h"

#include <algorithm>

namespace ksim {

namespace {

// Bit 0 of the address byte marks a read, and the device is looked up with that bit cleared. An
// address byte of 0xA1 therefore reads device 0xA0.
constexpr uint8_t READ_BIT = 0x01;
constexpr uint8_t PULLUP_ADDRESS = 0x01;
constexpr uint8_t STATUS_FAILED = 0x80;

} // namespace

// Contents are keyed by (bus index, address), and a later device with the same key replaces an
// earlier one. busCount_ ends one past the highest index, so a single device on index 2 gives
// three buses.
I2CBus::I2CBus(const std::vector<ModuleContents::I2CDevice>& devices)
{
    for (const ModuleContents::I2CDevice& device : devices) {
        devices_[{device.index, device.address}] = device.contents;
        busCount_ = std::max(busCount_, device.index + 1u);
    }
}

std::optional<Bytes> I2CBus::failure(const Bytes& request, aErr code)
{
    if (request.size() < 3) {
        return std::nullopt;
    }
    // Echoes the command, bus index and address byte, and reports zero data bytes. The code's low
    // seven bits go under bit 7, so a code of 5 gives status 0x85.
    return Bytes{request[0], request[1], request[2], 0, static_cast<uint8_t>(STATUS_FAILED | (code & 0x7F))};
}

std::optional<Bytes> I2CBus::answer(const Bytes& request, const std::function<bool(uint8_t)>& moduleAt)
{
    if (request.size() < 3) {
        return std::nullopt;
    }
    const uint8_t index = request[1];
    const uint8_t target = request[2];
    if (index >= busCount_) {
        return failure(request, aErrInvalidEntity);
    }
    // Only a four-byte request to address byte 0x01 sets a pull-up. A longer request goes on
    // through the read and write checks.
    if (target == PULLUP_ADDRESS && request.size() == 4) {
        if (request[3] > 1) {
            return failure(request, aErrRange);
        }
        pullups_[index] = request[3] == 1;
        return Bytes{request[0], index, target, 0, 0};
    }
    if (request.size() < 5) {
        return failure(request, aErrShortCommand);
    }
    const uint8_t count = request[3];
    const bool read = (target & READ_BIT) != 0;
    // A read carries no data and must be exactly 5 bytes long. A write must carry its count of
    // data bytes, so count 3 means an 8-byte request.
    if (count > MAX_TRANSFER || request.size() != (read ? 5u : 5u + count)) {
        return failure(request, aErrSize);
    }
    if (request[4] > MAX_SPEED) {
        return failure(request, aErrRange);
    }
    const uint8_t address = target & static_cast<uint8_t>(~READ_BIT);
    const auto device = devices_.find({index, address});
    // Modules answer only on bus 0 and never at address 0, and moduleAt is called only in that
    // case.
    const bool module = index == 0 && address != 0 && moduleAt(address);
    if (device == devices_.end() && !module) {
        // Nobody acknowledged the address.
        return failure(request, aErrNotFound);
    }
    if (!read) {
        // A module on the bus takes the bytes (the bus scan's probe) and keeps nothing.
        if (device != devices_.end()) {
            device->second.assign(request.begin() + 5, request.end());
        }
        return Bytes{request[0], index, target, 0, 0};
    }
    Bytes reply{request[0], index, target, 0, 0};
    if (device != devices_.end()) {
        // A read gives at most `count` bytes, fewer when the device holds fewer. A module with no
        // device entry acknowledges with no data.
        const size_t size = std::min<size_t>(count, device->second.size());
        reply[3] = static_cast<uint8_t>(size);
        reply.insert(reply.end(), device->second.begin(), device->second.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return reply;
}

bool I2CBus::pullup(uint8_t index) const
{
    const auto found = pullups_.find(index);
    return found != pullups_.end() && found->second;
}

std::optional<Bytes> I2CBus::contents(uint8_t index, uint8_t address) const
{
    const auto found = devices_.find({index, address});
    if (found == devices_.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace ksim
