// BootRomConfig: reading the boot-ROM flags and sections, their values and faults.
#include "sim/bootrom/BootRomConfig.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "sim/common/IniFile.h"
#include "sim/common/Text.h"

namespace ksim {

namespace {

// Keys that may be given more than once in a section, or flags more than once.
const std::set<std::string> REPEATABLE = {"fault"};

// Gives IniFile the section names lpc-rom and imx-rom, and a test that lets REPEATABLE keys appear
// more than once; parseText and parseFile both use it.
const IniFile::Rules RULES{{"lpc-rom", "imx-rom"}, [](const std::string& key) { return REPEATABLE.count(key) > 0; }};

uint32_t _number(const std::string& text, int64_t max = UINT32_MAX)
{
    // The error text names the range: max 255 gives 'a number from 0 to 255'.
    return static_cast<uint32_t>(requireNumber(text, 0, max, "a number from 0 to " + std::to_string(max)));
}

uint32_t _hexWord(const std::string& text)
{
    // Used for serial and OCOTP words and the write status, so these are always read as
    // hexadecimal.
    return static_cast<uint32_t>(requireNumber(text, 0, UINT32_MAX, "a hexadecimal 32-bit word", Radix::Hexadecimal));
}

// One section's keys through `apply`; "rom" is a flag's word only, an unknown key in a file.
template <typename Config, typename Apply>
Config _section(const IniFile& file, const IniSection& section, Apply apply)
{
    Config config;
    for (const IniEntry& entry : section.entries) {
        bool known = false;
        try {
            // 'rom' is refused in a file although applyLpc and applyImx accept it, because there
            // the section's name already makes the ROM; a rom line is reported as an unknown key.
            known = entry.key != "rom" && apply(config, entry.key, entry.value);
        } catch (const std::invalid_argument& e) {
            // A value error from apply is reported at the entry's line, prefixed by its key.
            file.fail(entry.line, entry.key + ": " + e.what());
        }
        if (!known) {
            file.fail(entry.line, entry.key + ": unknown key");
        }
    }
    return config;
}

// What no single section shows: a transport named in every [imx-rom], state directories and the
// HID bus not shared, and at least one ROM.
void _checkTogether(const BootRomConfig& config, const IniFile& file)
{
    // Goes by the section's raw entries: an [imx-rom] without a transport line fails even when its
    // other keys are valid.
    for (const IniSection& section : file.sections()) {
        const auto transport = [](const IniEntry& entry) { return entry.key == "transport"; };
        if (section.name == "imx-rom" && std::none_of(section.entries.begin(), section.entries.end(), transport)) {
            file.fail("an [imx-rom] section names no transport");
        }
    }
    std::set<std::string> states;
    for (const LpcRomConfig& lpc : config.lpc) {
        // Sections without a state key are not compared; of two sections with the same directory,
        // the second one fails.
        if (!lpc.stateDirectory.empty() && !states.insert(lpc.stateDirectory).second) {
            file.fail("two [lpc-rom] sections share the state directory " + lpc.stateDirectory);
        }
    }
    // At most one i.MX ROM may use HID, since BootRoms keeps a single HidBus.
    if (std::count_if(config.imx.begin(), config.imx.end(), [](const ImxRomSpec& imx) { return imx.hid; }) > 1) {
        file.fail("the HID bus serves one [imx-rom]");
    }
    // A file with only comments or blank lines makes no ROM and is refused.
    if (config.empty()) {
        file.fail("no [lpc-rom] or [imx-rom] section");
    }
}

BootRomConfig _fromFile(const IniFile& file)
{
    BootRomConfig config;
    for (const IniSection& section : file.sections()) {
        // Each list keeps file order. Any section not named lpc-rom is read as [imx-rom], leaving
        // it to RULES to admit only those two names.
        if (section.name == "lpc-rom") {
            config.lpc.push_back(_section<LpcRomConfig>(file, section, BootRomConfig::applyLpc));
        } else {
            config.imx.push_back(_section<ImxRomSpec>(file, section, BootRomConfig::applyImx));
        }
    }
    // The checks across sections run only after every section has been read.
    _checkTogether(config, file);
    return config;
}

} // namespace

bool BootRomConfig::applyLpc(LpcRomConfig& config, const std::string& key, const std::string& value)
{
    if (key == "rom") {
        // --lpc-rom takes no value, so value is empty; the word 'yes' is accepted too.
        if (!value.empty() && value != "yes") {
            throw std::invalid_argument("takes no value");
        }
    } else if (key == "state") {
        if (value.empty()) {
            throw std::invalid_argument("names no directory");
        }
        config.stateDirectory = value;
    } else if (key == "serial") {
        // Example: '1,2,3,A' sets the four serial words to 0x1, 0x2, 0x3 and 0xA; any other number
        // of words is refused.
        const std::vector<std::string> words = split(value, ',');
        if (words.size() != 4) {
            throw std::invalid_argument("expected four hexadecimal words W,W,W,W");
        }
        for (size_t i = 0; i < 4; i++) {
            config.serial[i] = _hexWord(words[i]);
        }
    } else if (key == "part") {
        config.partId = _number(value);
    } else if (key == "boot-version") {
        // Example: '2.13' gives major 2 and minor 13, each part bounded to 255; '2' and '2.1.0'
        // are refused.
        const std::vector<std::string> parts = split(value, '.');
        if (parts.size() != 2) {
            throw std::invalid_argument("expected MAJOR.MINOR");
        }
        config.bootMajor = _number(parts[0], 255);
        config.bootMinor = _number(parts[1], 255);
    } else if (key == "fault") {
        const std::vector<std::string> parts = split(value, ':');
        if (parts.size() == 2 && parts[0] == "resend") {
            // Resend counts add up: resend:2 and then resend:3 raise config.resends by 5.
            config.resends += _number(parts[1]);
        } else if ((parts.size() == 3 || parts.size() == 4) && parts[0] == "reply" && parts[1].size() == 1) {
            LpcRomConfig::ReplyFault fault;
            fault.code = _number(parts[2]);
            fault.count = parts.size() == 4 ? _number(parts[3]) : 1;
            // emplace keeps an existing entry and returns false, so a second fault for the same
            // letter is refused instead of replacing the first.
            if (!config.replyFaults.emplace(parts[1][0], fault).second) {
                throw std::invalid_argument("the command " + parts[1] + " has a fault already");
            }
        } else {
            throw std::invalid_argument("expected resend:COUNT or reply:LETTER:CODE[:COUNT]");
        }
    } else {
        return false;
    }
    return true;
}

bool BootRomConfig::applyImx(ImxRomSpec& spec, const std::string& key, const std::string& value)
{
    if (key == "rom" || key == "transport") {
        // Both flags are cleared first, so a later rom or transport value replaces the earlier one
        // instead of adding to it; 'hid,pty' means the same as 'pty,hid'.
        spec.pty = false;
        spec.hid = false;
        for (const std::string& transport : split(value, ',')) {
            if (transport == "pty") {
                spec.pty = true;
            } else if (transport == "hid") {
                spec.hid = true;
            } else {
                throw std::invalid_argument("expected pty, hid or pty,hid");
            }
        }
        // Catches a value that named no transport at all.
        if (!spec.pty && !spec.hid) {
            throw std::invalid_argument("expected pty, hid or pty,hid");
        }
    } else if (key == "ocotp") {
        const std::vector<std::string> words = split(value, ',');
        if (words.size() != 2) {
            throw std::invalid_argument("expected two hexadecimal words CFG0,CFG1");
        }
        spec.rom.cfg0 = _hexWord(words[0]);
        spec.rom.cfg1 = _hexWord(words[1]);
    } else if (key == "loader-state") {
        if (value.empty()) {
            throw std::invalid_argument("names no directory");
        }
        spec.loaderState = value;
    } else if (key == "fault") {
        const std::vector<std::string> parts = split(value, ':');
        if (parts.size() == 2 && parts[0] == "answer-bytes") {
            // Bounded to 4096 by _number and to at least 6 just below.
            spec.rom.answerBytes = _number(parts[1], 4096);
            if (spec.rom.answerBytes < 6) {
                throw std::invalid_argument("an answer holds at least 6 bytes");
            }
        } else if (parts.size() == 1 && parts[0] == "talk-during-write") {
            spec.rom.talkDuringWrite = true;
        } else if (parts.size() == 2 && parts[0] == "write-status") {
            spec.rom.writeStatus = _hexWord(parts[1]);
        } else {
            throw std::invalid_argument("expected answer-bytes:N, talk-during-write or write-status:HEX");
        }
    } else {
        return false;
    }
    return true;
}

BootRomConfig BootRomConfig::takeArguments(std::vector<std::string>& args)
{
    BootRomConfig config;
    LpcRomConfig lpc;
    ImxRomSpec imx;
    bool lpcGiven = false;
    bool imxGiven = false;
    bool imxDetails = false;
    std::string file;
    std::set<std::string> seen;
    std::vector<std::string> rest;
    // Each argument is looked at once, in order; anything that is not a boot-ROM flag is kept in
    // rest, in its original order.
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& flag = args[i];
        const bool isLpc = flag.rfind("--lpc-", 0) == 0;
        const bool isImx = flag.rfind("--imx-", 0) == 0;
        if (!isLpc && !isImx && flag != "--rom-config") {
            rest.push_back(flag);
            continue;
        }
        // '--lpc-' and '--imx-' are both six characters long, so '--lpc-state' gives the key
        // 'state' and '--imx-rom' the key 'rom'; --rom-config has the empty key.
        const std::string key = flag == "--rom-config" ? "" : flag.substr(6);
        // seen holds whole flags, so a flag may repeat only when its key is in REPEATABLE:
        // '--lpc-fault' twice is allowed, '--lpc-state' twice is not.
        if (!seen.insert(flag).second && !REPEATABLE.count(key)) {
            throw ConfigError(flag + ": given twice");
        }
        std::string value;
        // --lpc-rom is the only flag without a value; every other one takes the next argument,
        // even one that starts with dashes.
        if (flag != "--lpc-rom") {
            if (i + 1 >= args.size()) {
                throw ConfigError(flag + ": needs a value");
            }
            value = args[++i];
        }
        try {
            if (flag == "--rom-config") {
                file = value;
            } else if (isLpc) {
                if (!applyLpc(lpc, key, value)) {
                    throw ConfigError(flag + ": unknown flag");
                }
                // Any accepted --lpc-* flag makes the LPC ROM, whether or not --lpc-rom itself is
                // given.
                lpcGiven = true;
            } else {
                if (!applyImx(imx, key, value)) {
                    throw ConfigError(flag + ": unknown flag");
                }
                // Only --imx-rom makes the i.MX ROM; --imx-transport and the other keys count only
                // as details.
                imxGiven = imxGiven || key == "rom";
                imxDetails = imxDetails || key != "rom";
            }
        } catch (const std::invalid_argument& e) {
            throw ConfigError(flag + ": " + e.what());
        }
    }
    if (imxDetails && !imxGiven) {
        throw ConfigError("--imx-rom: the i.MX flags need it to say which transports");
    }
    // The file is read only after every flag has passed, and only when no ROM was made from flags;
    // i.MX details without --imx-rom have already failed above.
    if (!file.empty()) {
        if (lpcGiven || imxGiven) {
            throw ConfigError("--rom-config: no other boot-ROM flag may go with it");
        }
        config = parseFile(file);
    }
    if (lpcGiven) {
        config.lpc.push_back(lpc);
    }
    if (imxGiven) {
        config.imx.push_back(imx);
    }
    // args is replaced only when nothing was thrown, so after a ConfigError the caller's arguments
    // are unchanged.
    args = rest;
    return config;
}

BootRomConfig BootRomConfig::parseText(const std::string& text, const std::string& origin)
{
    return _fromFile(IniFile::parse(text, origin, RULES));
}

BootRomConfig BootRomConfig::parseFile(const std::string& path)
{
    return _fromFile(IniFile::read(path, RULES));
}

} // namespace ksim
