// BootRomConfig: which virtual boot ROMs kestrelon-sim runs, from its --lpc-*, --imx-* and --rom-config flags or a ROM config file.
#ifndef SIM_BOOTROM_BOOTROMCONFIG_H
#define SIM_BOOTROM_BOOTROMCONFIG_H

#include <string>
#include <vector>

#include "sim/bootrom/ImxSdpRom.h"
#include "sim/bootrom/LpcIspRom.h"
#include "sim/common/IniFile.h"

namespace ksim {

struct ImxRomSpec {
    ImxRomConfig rom;
    bool pty = false;
    bool hid = false;
    // Where the recovery loader the ROM starts keeps its flash (DEADDEAD.flash); empty: in memory.
    std::string loaderState;
};

// Every error is a ksim::ConfigError naming the flag, or the file, line and key.
struct BootRomConfig {
    std::vector<LpcRomConfig> lpc;
    std::vector<ImxRomSpec> imx;

    bool empty() const { return lpc.empty() && imx.empty(); }

    // Takes the boot-ROM flags out of args, wherever they stand, and leaves the module flags:
    // any --lpc-* flag makes one LPC ROM; --imx-rom makes one i.MX ROM; --rom-config reads a file
    // and may not go with the others.
    static BootRomConfig takeArguments(std::vector<std::string>& args);
    // [lpc-rom] and [imx-rom] sections of KEY = VALUE lines; # and ; start comments.
    static BootRomConfig parseText(const std::string& text, const std::string& origin);
    static BootRomConfig parseFile(const std::string& path);

    // One key of a section, as a flag without its prefix (--lpc-state is "state" of [lpc-rom]);
    // std::invalid_argument saying what is wrong with the value, false for an unknown key.
    static bool applyLpc(LpcRomConfig& config, const std::string& key, const std::string& value);
    static bool applyImx(ImxRomSpec& spec, const std::string& key, const std::string& value);
};

} // namespace ksim

#endif
