// BootRoms: the virtual boot ROMs kestrelon-sim runs: LPC ISP ROMs and i.MX serial download ROMs on pseudo-terminals, and the i.MX ROM on the virtual HID bus.
#ifndef SIM_BOOTROM_BOOTROMS_H
#define SIM_BOOTROM_BOOTROMS_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/bootrom/BootRomConfig.h"
#include "sim/bootrom/HidBus.h"
#include "sim/bootrom/ImxSdpRom.h"
#include "sim/bootrom/LpcIspRom.h"
#include "sim/bootrom/RomLine.h"

namespace ksim {

// Events are one-line texts ("lpc go 0x00000000", "imx jumped 0x20000400") handed to the
// listener from the ROM's thread; the i.MX ROM's own onJump stays free for whoever brings up
// what the chip runs next (call imxRom(i).onJump, which replaces the event's).
class BootRoms {
public:
    using Listener = std::function<void(const std::string& event)>;

    // Opens every line and the HID bus; std::runtime_error when one cannot be had.
    BootRoms(const BootRomConfig& config, Listener listener);
    ~BootRoms();
    BootRoms(const BootRoms&) = delete;
    BootRoms& operator=(const BootRoms&) = delete;

    // One line per endpoint: "lpc-rom pty PATH", "imx-rom pty PATH", "imx-rom hid 1FC9:0130".
    std::vector<std::string> lines() const;
    // "export NAME=VALUE" for what a program needs to see the HID bus; none without it.
    std::vector<std::string> exportLines() const;
    std::vector<std::pair<std::string, std::string>> environment() const;

    // Commands on the simulator's standard input: "lpc reset" puts every LPC ROM back to its
    // power-on state ("lpc reset done"). handled is false for a line that is not one of these.
    struct Outcome {
        bool handled = false;
        std::string answer;
        std::string error;
    };
    Outcome command(const std::string& line);

    size_t lpcCount() const { return lpc_.size(); }
    LpcIspRom& lpcRom(size_t i) { return *lpc_[i].rom; }
    const std::string& lpcPath(size_t i) const { return lpc_[i].line->path(); }
    size_t imxCount() const { return imx_.size(); }
    ImxSdpRom& imxRom(size_t i) { return *imx_[i].rom; }
    // Empty for a ROM not on a pty.
    std::string imxPath(size_t i) const { return imx_[i].line ? imx_[i].line->path() : std::string(); }
    HidBus* hidBus() { return hid_.get(); }

    // The bytes an answer is on the UART: the words little-endian, data as it is; a resized
    // status (a fault) makes the whole answer that many bytes.
    static std::vector<uint8_t> uartBytes(const ImxSdpRom::Answer& answer);

private:
    struct Lpc {
        std::unique_ptr<LpcIspRom> rom;
        std::unique_ptr<RomLine> line;
    };
    struct Imx {
        std::unique_ptr<ImxSdpRom> rom;
        std::unique_ptr<RomLine> line;
    };

    Listener listener_;
    std::vector<Lpc> lpc_;
    std::vector<Imx> imx_;
    std::unique_ptr<HidBus> hid_;
};

} // namespace ksim

#endif
