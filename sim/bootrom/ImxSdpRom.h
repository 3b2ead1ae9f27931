// ImxSdpRom: a virtual i.MX RT1050 serial download ROM: the SDP commands over UART bytes or HID reports, a RAM model, the fuse words, the jump.
#ifndef SIM_BOOTROM_IMXSDPROM_H
#define SIM_BOOTROM_IMXSDPROM_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ksim {

struct ImxRomConfig {
    // The two OCOTP words that identify the chip: CFG0 at 0x401F4410, CFG1 at 0x401F4420.
    uint32_t cfg0 = 0x0D1E2F30;
    uint32_t cfg1 = 0x41526374;
    // Answers to ERROR_STATUS resized to this many bytes as the host's transport collects them
    // (HID: report 3 as ID and word, then report 4; UART: the two words); 0 for the right size.
    uint32_t answerBytes = 0;
    // The ROM speaks up in the middle of a write file, when its first data comes.
    bool talkDuringWrite = false;
    // The status a completed write file reports instead of 0x88888888.
    std::optional<uint32_t> writeStatus;
};

// One chip: the UART and HID sides may both be served, as the real ROM listens on both. Every
// answer is the security-mode word followed, for most commands, by a status or data; the
// transport turns them into bytes or reports. Thread-safe; sinks are called under the ROM's
// lock and must not call back into it. A jump to a valid image vector table (tag 0xD1, length
// 0x0020, version 0x40-0x4F) makes the ROM vanish: it answers nothing more, and onJump's callback
// runs (outside the lock) with the address.
class ImxSdpRom {
public:
    static constexpr uint32_t HAB_OPEN = 0x56787856;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t NO_ERROR = 0xF0F0F0F0;
    // What ERROR_STATUS reports after a command that failed.
    static constexpr uint32_t FAILED = 0x33333333;
    static constexpr uint32_t OCOTP_CFG0 = 0x401F4410;
    static constexpr uint32_t OCOTP_CFG1 = 0x401F4420;
    static constexpr size_t COMMAND_BYTES = 16;

    struct Answer {
        enum Kind { Security, Status, Data } kind;
        std::vector<uint8_t> bytes;
        // For a status: the bytes the host is to collect for the whole answer (security word
        // included) when a fault resizes it; 0 otherwise.
        uint32_t wireBytes = 0;
    };
    using Sink = std::function<void(const Answer&)>;

    // The RAM the chip lets a host write: ITCM, DTCM and OCRAM.
    struct Region {
        uint32_t base;
        uint32_t size;
    };
    static constexpr Region REGIONS[] = {{0x00000000, 0x20000}, {0x20000000, 0x20000}, {0x20200000, 0x80000}};

    explicit ImxSdpRom(const ImxRomConfig& config);

    // UART: a 16-byte command, then for a write file its data, byte by byte as they come.
    void receiveUart(const uint8_t* bytes, size_t count, const Sink& sink);
    // HID: report 1 carries a command, report 2 data.
    void receiveReport(uint8_t id, const uint8_t* payload, size_t count, const Sink& sink);

    void onJump(std::function<void(uint32_t)> callback);
    bool jumped() const;
    std::optional<uint32_t> jumpAddress() const;
    // The RAM as the chip holds it, zeros where nothing was written; empty outside the regions.
    std::vector<uint8_t> memory(uint32_t address, uint32_t count) const;
    // Every command as received, 16 bytes each.
    std::vector<std::array<uint8_t, COMMAND_BYTES>> commands() const;
    // The data bytes of each HID data report, in order.
    std::vector<size_t> dataReports() const;
    void setConfig(const ImxRomConfig& config);

private:
    void command(const uint8_t* bytes, const Sink& sink, std::optional<uint32_t>& jump);
    void data(const uint8_t* bytes, size_t count, const Sink& sink);
    void finishJump(std::optional<uint32_t> jump);
    uint8_t* ram(uint32_t address, uint32_t count);
    static Answer word(Answer::Kind kind, uint32_t value);

    mutable std::mutex mutex_;
    ImxRomConfig config_;
    std::map<uint32_t, std::vector<uint8_t>> ram_; // by region base
    std::vector<uint8_t> uartCommand_;
    std::vector<std::array<uint8_t, COMMAND_BYTES>> commands_;
    std::vector<size_t> dataReports_;
    uint32_t errorStatus_ = NO_ERROR;
    // The write file under way: where its next byte goes and how many are still to come.
    uint32_t writeAddress_ = 0;
    uint32_t writeLeft_ = 0;
    bool writeValid_ = true;
    bool talked_ = false;
    std::optional<uint32_t> jumped_;
    std::function<void(uint32_t)> onJump_;
};

} // namespace ksim

#endif
