// HID_SDPLoader: the serial download protocol's USB HID transport, through hidapi.
#ifndef UPDATER_HID_SDPLOADER_H
#define UPDATER_HID_SDPLOADER_H

#include <cstdint>
#include <vector>

#include "updater/SDPLoader_Interface.h"

typedef struct hid_device_ hid_device;

// Reports go out as built (report ID first). An answer is report 3 (the security-mode word)
// followed by report 4; it is kept as report 3's ID and word, then report 4 whole: 70 bytes.
class HID_SDPLoader : public SDPLoader_Interface {
public:
    // The size of an answer as collected.
    static constexpr size_t ANSWER_BYTES = 70;

    HID_SDPLoader(uint16_t vendorID, uint16_t productID);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // Opens the first device with the vendor and product IDs.
    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    ssize_t readData(std::vector<uint8_t>& answer, int timeoutMs) override;
    // The word is the little-endian one after report 4's ID (bytes 6 to 9), offset further on.
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value) override;

private:
    hid_device* handle = nullptr;
    uint16_t vendorID;
    uint16_t productID;
};

#endif
