// BootRoms: wiring each ROM to its pseudo-terminal or the HID bus, the events they raise, and the simulator's commands for them.
#include "sim/bootrom/BootRoms.h"

#include <cstdio>

namespace ksim {

namespace {

std::string _event(const char* what, uint32_t address)
{
    char text[64];
    // Example: "lpc go" with address 0 gives 'lpc go 0x00000000'; snprintf cuts anything longer
    // than the 64-byte buffer.
    std::snprintf(text, sizeof text, "%s 0x%08X", what, address);
    return text;
}

} // namespace

std::vector<uint8_t> BootRoms::uartBytes(const ImxSdpRom::Answer& answer)
{
    std::vector<uint8_t> bytes = answer.bytes;
    // Only a status answer with wireBytes above 4 is resized: wireBytes 10 leaves 6 bytes, padded
    // with zeros or cut; every other answer goes out as it is.
    if (answer.kind == ImxSdpRom::Answer::Status && answer.wireBytes > 4) {
        bytes.resize(answer.wireBytes - 4, 0);
    }
    return bytes;
}

BootRoms::BootRoms(const BootRomConfig& config, Listener listener) : listener_(std::move(listener))
{
    for (const LpcRomConfig& lpcConfig : config.lpc) {
        Lpc lpc{std::make_unique<LpcIspRom>(lpcConfig), std::make_unique<RomLine>()};
        // Captures this, which stays in place because BootRoms can be neither copied nor moved.
        lpc.rom->onGo([this](uint32_t address) { listener_(_event("lpc go", address)); });
        // These raw pointers stay valid after lpc moves into lpc_, because moving a unique_ptr
        // leaves the object it owns where it is.
        LpcIspRom* rom = lpc.rom.get();
        RomLine* line = lpc.line.get();
        line->start([rom, line](const uint8_t* bytes, size_t count) {
            rom->receive(bytes, count, [line](const std::string& out) { line->send(out); });
        });
        lpc_.push_back(std::move(lpc));
    }
    for (const ImxRomSpec& spec : config.imx) {
        Imx imx{std::make_unique<ImxSdpRom>(spec.rom), nullptr};
        ImxSdpRom* rom = imx.rom.get();
        if (spec.hid) {
            // Each spec with hid makes a new HidBus on its own ROM and replaces any earlier one; a
            // file's check allows only one such spec.
            hid_ = std::make_unique<HidBus>(*rom);
        }
        HidBus* bus = spec.hid ? hid_.get() : nullptr;
        // On a jump, the ROM's HID device vanishes before the event is reported; a ROM only on a
        // pty just reports.
        rom->onJump([this, bus](uint32_t address) {
            if (bus != nullptr) {
                bus->vanish();
            }
            listener_(_event("imx jumped", address));
        });
        if (spec.pty) {
            imx.line = std::make_unique<RomLine>();
            RomLine* line = imx.line.get();
            line->start([rom, line](const uint8_t* bytes, size_t count) {
                rom->receiveUart(bytes, count, [line](const ImxSdpRom::Answer& answer) {
                    const std::vector<uint8_t> out = uartBytes(answer);
                    line->send(out.data(), out.size());
                });
            });
        }
        imx_.push_back(std::move(imx));
    }
}

BootRoms::~BootRoms()
{
    // The threads go before the ROMs they feed.
    for (Lpc& lpc : lpc_) {
        lpc.line->stop();
    }
    for (Imx& imx : imx_) {
        if (imx.line) {
            imx.line->stop();
        }
    }
    // The HID bus, made on an i.MX ROM, is released while the ROMs still exist.
    hid_.reset();
}

std::vector<std::string> BootRoms::lines() const
{
    std::vector<std::string> lines;
    for (const Lpc& lpc : lpc_) {
        lines.push_back("lpc-rom pty " + lpc.line->path());
    }
    for (const Imx& imx : imx_) {
        if (imx.line) {
            lines.push_back("imx-rom pty " + imx.line->path());
        }
    }
    if (hid_) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", HidBus::VENDOR, HidBus::PRODUCT);
        lines.push_back(std::string("imx-rom hid ") + ids);
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> BootRoms::environment() const
{
    return hid_ ? hid_->environment() : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<std::string> BootRoms::exportLines() const
{
    std::vector<std::string> lines;
    for (const auto& [name, value] : environment()) {
        lines.push_back("export " + name + "=" + value);
    }
    return lines;
}

BootRoms::Outcome BootRoms::command(const std::string& line)
{
    Outcome outcome;
    // Only the exact text 'lpc reset' is handled; any other line comes back with handled false,
    // for the caller to deal with.
    if (line != "lpc reset") {
        return outcome;
    }
    outcome.handled = true;
    if (lpc_.empty()) {
        outcome.error = "lpc reset: no LPC ROM is running";
        return outcome;
    }
    for (Lpc& lpc : lpc_) {
        lpc.rom->reset();
    }
    outcome.answer = "lpc reset done";
    return outcome;
}

} // namespace ksim
