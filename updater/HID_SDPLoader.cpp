// HID_SDPLoader: opening the chip's HID device, writing reports and collecting the input reports of one answer.
#include "updater/HID_SDPLoader.h"

#include <hidapi.h>

#include "app/Log.h"

// The largest input report read: its ID and 64 bytes.
static constexpr size_t MAX_READ_BYTES = 65;
static constexpr uint8_t _SECURITY_REPORT = 3;
static constexpr uint8_t _STATUS_REPORT = 4;
// Report 3's ID and its security-mode word.
static constexpr size_t _SECURITY_BYTES = 5;
// A device that never stops sending cannot hold the reader: no answer is near this long.
static constexpr ssize_t _MAX_ANSWER_BYTES = 16 * MAX_READ_BYTES;

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendorID(vendor), productID(product) {}

HID_SDPLoader::~HID_SDPLoader()
{
    if (handle != nullptr) {
        hid_close(handle);
        handle = nullptr;
    }
    hid_exit();
}

bool HID_SDPLoader::init()
{
    if (handle != nullptr) {
        return true;
    }
    if (hid_init() != 0) {
        Log::log(DEBUG_iMXSerial, "hid_init failed\n");
        return false;
    }
    handle = hid_open(vendorID, productID, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (handle == nullptr || packet.empty()) {
        return -1;
    }
    return hid_write(handle, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs)
{
    if (handle == nullptr) {
        return -1;
    }
    ssize_t total = 0;
    while (total < _MAX_ANSWER_BYTES) {
        unsigned char report[MAX_READ_BYTES];
        const int got = hid_read_timeout(handle, report, sizeof report, timeoutMs);
        if (got <= 0) {
            break;
        }
        // Report 3 may come padded to the longest input report; only its word counts.
        const size_t length = report[0] == _SECURITY_REPORT && static_cast<size_t>(got) >= _SECURITY_BYTES
                                  ? _SECURITY_BYTES
                                  : static_cast<size_t>(got);
        answer.insert(answer.end(), report, report + length);
        total += static_cast<ssize_t>(length);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value)
{
    constexpr size_t word = _SECURITY_BYTES + 1;
    if (answer.size() != ANSWER_BYTES || answer[0] != _SECURITY_REPORT || answer[_SECURITY_BYTES] != _STATUS_REPORT ||
        offset > ANSWER_BYTES - word - 4) {
        return false;
    }
    const size_t at = word + offset;
    value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
             static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
