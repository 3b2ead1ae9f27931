// ImxSdpRom: command decoding, the write-file data phase into the RAM model, register reads, and the jump's image check.
#include "sim/bootrom/ImxSdpRom.h"

#include <algorithm>
#include <iterator>

namespace ksim {

namespace {

// Implements the simulated serial download ROM. UART bytes and HID reports both reach command()
// and data() under one mutex, and the answers leave through the caller's sink as Answer values.
// RAM is modelled per region as one vector, made at full region size the first time ram() touches
// the region; memory() gives zeros for a region never touched. A valid jump records its address,
// blocks all further input, and fires the onJump callback once the lock is released.
constexpr uint8_t READ_REGISTER = 0x01;
constexpr uint8_t WRITE_FILE = 0x04;
constexpr uint8_t ERROR_STATUS = 0x05;
constexpr uint8_t JUMP_ADDRESS = 0x0B;
constexpr uint8_t COMMAND_REPORT = 1;
constexpr uint8_t DATA_REPORT = 2;
// A register read longer than this is cut: the host asked for more than any answer holds.
constexpr uint32_t MAX_READ = 0x10000;
constexpr uint8_t IVT_TAG = 0xD1;

// Reads four bytes big-endian. For example, 12 34 56 78 gives 0x12345678.
uint32_t _be32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

} // namespace

ImxSdpRom::ImxSdpRom(const ImxRomConfig& config) : config_(config) {}

ImxSdpRom::Answer ImxSdpRom::word(Answer::Kind kind, uint32_t value)
{
    // Sends the word least significant byte first. For example, 0x11223344 goes out as 44 33 22
    // 11.
    return {kind,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
             static_cast<uint8_t>(value >> 24)},
            0};
}

void ImxSdpRom::setConfig(const ImxRomConfig& config)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

void ImxSdpRom::onJump(std::function<void(uint32_t)> callback)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    onJump_ = std::move(callback);
}

bool ImxSdpRom::jumped() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return jumped_.has_value();
}

std::optional<uint32_t> ImxSdpRom::jumpAddress() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return jumped_;
}

std::vector<std::array<uint8_t, ImxSdpRom::COMMAND_BYTES>> ImxSdpRom::commands() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<size_t> ImxSdpRom::dataReports() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return dataReports_;
}

std::vector<uint8_t> ImxSdpRom::memory(uint32_t address, uint32_t count) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Region& region : REGIONS) {
        // The range check never forms address + count, so it cannot overflow. With base 0x20000000
        // and size 0x20000, address 0x2001FFFC passes with count 4 and fails with count 5.
        if (address >= region.base && address - region.base <= region.size && region.size - (address - region.base) >= count) {
            const auto found = ram_.find(region.base);
            if (found == ram_.end()) {
                // memory() is const and does not create a region, so an untouched region reads as
                // zeros.
                return std::vector<uint8_t>(count, 0);
            }
            const auto start = found->second.begin() + (address - region.base);
            return std::vector<uint8_t>(start, start + count);
        }
    }
    return {};
}

uint8_t* ImxSdpRom::ram(uint32_t address, uint32_t count)
{
    for (const Region& region : REGIONS) {
        if (address >= region.base && address - region.base <= region.size && region.size - (address - region.base) >= count) {
            // operator[] creates the region's entry on first use. The resize fills it to full size
            // only that first time.
            std::vector<uint8_t>& bytes = ram_[region.base];
            bytes.resize(region.size, 0);
            return bytes.data() + (address - region.base);
        }
    }
    return nullptr;
}

void ImxSdpRom::receiveUart(const uint8_t* bytes, size_t count, const Sink& sink)
{
    std::optional<uint32_t> jump;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        size_t at = 0;
        // Input stops at a jump, so any bytes after it in the same chunk are discarded.
        while (at < count && !jumped_) {
            // While a write file is under way, incoming bytes count as its data, not as command
            // bytes.
            if (writeLeft_ > 0) {
                const size_t length = std::min<size_t>(writeLeft_, count - at);
                data(bytes + at, length, sink);
                at += length;
                continue;
            }
            // Command bytes collect across calls until 16 have arrived.
            uartCommand_.push_back(bytes[at++]);
            if (uartCommand_.size() == COMMAND_BYTES) {
                command(uartCommand_.data(), sink, jump);
                uartCommand_.clear();
            }
        }
    }
    finishJump(jump);
}

void ImxSdpRom::receiveReport(uint8_t id, const uint8_t* payload, size_t count, const Sink& sink)
{
    std::optional<uint32_t> jump;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (jumped_) {
            return;
        }
        // A command report shorter than 16 bytes is ignored, and bytes past the sixteenth are not
        // read.
        if (id == COMMAND_REPORT && count >= COMMAND_BYTES) {
            // A new command abandons a write file that did not get all its data.
            writeLeft_ = 0;
            command(payload, sink, jump);
        } else if (id == DATA_REPORT && writeLeft_ > 0) {
            dataReports_.push_back(count);
            // The report's full length is recorded, but at most the bytes still due are stored.
            data(payload, std::min<size_t>(count, writeLeft_), sink);
        }
    }
    finishJump(jump);
}

void ImxSdpRom::finishJump(std::optional<uint32_t> jump)
{
    if (!jump) {
        return;
    }
    // The callback is copied under the lock and called after it is released, so it may call back
    // into the ROM.
    std::function<void(uint32_t)> callback;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        callback = onJump_;
    }
    if (callback) {
        callback(*jump);
    }
}

void ImxSdpRom::command(const uint8_t* bytes, const Sink& sink, std::optional<uint32_t>& jump)
{
    std::array<uint8_t, COMMAND_BYTES> copy;
    std::copy(bytes, bytes + COMMAND_BYTES, copy.begin());
    // Every command is recorded, malformed ones included.
    commands_.push_back(copy);
    const uint8_t type = bytes[0];
    // Command layout: the type at bytes 0 and 1, the address at bytes 2 to 5, and the count at
    // bytes 7 to 10, both big-endian.
    const uint32_t address = _be32(bytes + 2);
    const uint32_t count = _be32(bytes + 7);
    // A command whose two type bytes differ gets no answer, only a FAILED error status.
    if (bytes[1] != type) {
        errorStatus_ = FAILED;
        return;
    }
    switch (type) {
    case ERROR_STATUS: {
        sink(word(Answer::Security, HAB_OPEN));
        Answer status = word(Answer::Status, errorStatus_);
        status.wireBytes = config_.answerBytes;
        sink(status);
        return;
    }
    case READ_REGISTER: {
        const uint32_t length = std::min(count, MAX_READ);
        std::vector<uint8_t> value(length, 0);
        for (uint32_t i = 0; i < length; i++) {
            const uint32_t at = address + i;
            // The fuse words overlay the address space least significant byte first. For example,
            // OCOTP_CFG0 + 1 reads bits 8 to 15 of cfg0.
            if (at >= OCOTP_CFG0 && at < OCOTP_CFG0 + 4) {
                value[i] = static_cast<uint8_t>(config_.cfg0 >> (8 * (at - OCOTP_CFG0)));
            } else if (at >= OCOTP_CFG1 && at < OCOTP_CFG1 + 4) {
                value[i] = static_cast<uint8_t>(config_.cfg1 >> (8 * (at - OCOTP_CFG1)));
            } else if (const uint8_t* held = ram(at, 1)) {
                value[i] = *held;
            }
        }
        sink(word(Answer::Security, HAB_OPEN));
        sink({Answer::Data, value, 0});
        errorStatus_ = NO_ERROR;
        return;
    }
    case WRITE_FILE:
        writeAddress_ = address;
        writeLeft_ = count;
        // A write outside RAM still consumes its data but stores nothing, and it ends with FAILED.
        writeValid_ = ram(address, count) != nullptr;
        talked_ = false;
        // A zero-length write file completes at once with its final answers.
        if (count == 0) {
            data(nullptr, 0, sink);
        }
        return;
    case JUMP_ADDRESS: {
        sink(word(Answer::Security, HAB_OPEN));
        const uint8_t* ivt = ram(address, 4);
        // The image vector table header is checked as the tag, the length 0x0020 in bytes 1 and 2,
        // and a version whose high nibble is 4.
        if (ivt != nullptr && ivt[0] == IVT_TAG && ivt[1] == 0x00 && ivt[2] == 0x20 && (ivt[3] & 0xF0) == 0x40) {
            // A successful jump sends only the security word, with no status.
            jumped_ = address;
            jump = address;
            return;
        }
        errorStatus_ = FAILED;
        sink(word(Answer::Status, FAILED));
        return;
    }
    default:
        errorStatus_ = FAILED;
        return;
    }
}

void ImxSdpRom::data(const uint8_t* bytes, size_t count, const Sink& sink)
{
    if (writeValid_ && count > 0) {
        // writeValid_ means the whole range was checked when the command arrived, so each chunk's
        // lookup lands inside the same region.
        std::copy(bytes, bytes + count, ram(writeAddress_, static_cast<uint32_t>(count)));
    }
    writeAddress_ += static_cast<uint32_t>(count);
    writeLeft_ -= static_cast<uint32_t>(count);
    // The mid-write status is sent at most once per write file.
    if (config_.talkDuringWrite && !talked_) {
        talked_ = true;
        sink(word(Answer::Status, NO_ERROR));
    }
    if (writeLeft_ > 0) {
        return;
    }
    errorStatus_ = writeValid_ ? NO_ERROR : FAILED;
    sink(word(Answer::Security, HAB_OPEN));
    // A configured writeStatus replaces both the completion word and FAILED.
    sink(word(Answer::Status, config_.writeStatus.value_or(writeValid_ ? WRITE_COMPLETE : FAILED)));
}

} // namespace ksim
