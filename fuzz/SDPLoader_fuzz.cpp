// SDPLoader_fuzz: the i.MX serial download client taking arbitrary chip answers through both transports' answer checks, and the checks themselves.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "updater/HID_SDPLoader.h"
#include "updater/SDPLoader.h"
#include "updater/Serial_SDPLoader_unix.h"

namespace {

void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// A transport whose chip answers come from the input: each read takes a length byte and that
// many bytes; the answers are checked by the real transport's rules (HID or serial).
class ScriptedTransport : public SDPLoader_Interface {
public:
    ScriptedTransport(const uint8_t* bytes, size_t size, bool hid) : bytes_(bytes), size_(size), hid_(hid) {}
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override { return static_cast<ssize_t>(packet.size()); }
    ssize_t readData(std::vector<uint8_t>& answer, int) override
    {
        if (at_ >= size_) {
            return 0;
        }
        const size_t wanted = bytes_[at_];
        at_++;
        const size_t length = std::min(wanted, size_ - at_);
        answer.insert(answer.end(), bytes_ + at_, bytes_ + at_ + length);
        at_ += length;
        return static_cast<ssize_t>(length);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, size_t offset, uint32_t& value) override
    {
        return hid_ ? hidRules_.getDataFromBuffer(answer, offset, value)
                    : serialRules_.getDataFromBuffer(answer, offset, value);
    }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
    bool hid_;
    HID_SDPLoader hidRules_{0, 0};
    Serial_SDPLoader serialRules_{""};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool hid = (bytes[0] & 1) != 0;
    SDPLoader loader;
    _require(loader.setLoader(std::make_unique<ScriptedTransport>(bytes + 1, size - 1, hid)));
    _require(loader.init() == 0);
    const int written = loader.writeLoader(std::vector<uint8_t>(2500, 0x5A), 0x20000000);
    _require(written == 0 || written == 2 || written == 3 || written == 4);
    uint64_t fingerprint = 0;
    const int read = loader.getFingerprint(fingerprint);
    _require(read == 0 || read == 2 || read == 7);
    loader.startLoader(0x20000400);

    // The answer checks on the input itself, at every offset a caller could pass.
    const std::vector<uint8_t> answer(bytes, bytes + size);
    HID_SDPLoader hidRules(0, 0);
    Serial_SDPLoader serialRules("");
    for (size_t offset = 0; offset <= 72; offset += 4) {
        uint32_t value = 0;
        const bool hidShape = hidRules.getDataFromBuffer(answer, offset, value);
        _require(!hidShape || (answer.size() == HID_SDPLoader::ANSWER_BYTES && offset + 10 <= answer.size()));
        value = 0;
        const bool serialShape = serialRules.getDataFromBuffer(answer, offset, value);
        _require(serialShape == (answer.size() >= 8 && offset + 8 <= answer.size()));
    }
    return 0;
}
