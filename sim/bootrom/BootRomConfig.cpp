// BootRomConfig: reading the boot-ROM flags and sections, their values and faults.
#include "sim/bootrom/BootRomConfig.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/module/ModuleConfig.h"
#include "sim/module/ModuleContents.h"

namespace ksim {

namespace {

// Keys that may be given more than once in a section, or flags more than once.
const std::set<std::string> REPEATABLE = {"fault"};

uint32_t _number(const std::string& text, int64_t max = UINT32_MAX)
{
    const std::optional<int64_t> value = ModuleContents::parseNumber(text, 0, max);
    if (!value) {
        throw std::invalid_argument("not a number from 0 to " + std::to_string(max) + ": '" + text + "'");
    }
    return static_cast<uint32_t>(*value);
}

uint32_t _hexWord(const std::string& text)
{
    const std::optional<int64_t> value = ModuleContents::parseNumber(text, 0, UINT32_MAX, true);
    if (!value) {
        throw std::invalid_argument("not a hexadecimal 32-bit word: '" + text + "'");
    }
    return static_cast<uint32_t>(*value);
}

std::vector<std::string> _split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

std::string _trim(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return "";
    }
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

} // namespace

bool BootRomConfig::applyLpc(LpcRomConfig& config, const std::string& key, const std::string& value)
{
    if (key == "rom") {
        if (!value.empty() && value != "yes") {
            throw std::invalid_argument("takes no value");
        }
    } else if (key == "state") {
        if (value.empty()) {
            throw std::invalid_argument("names no directory");
        }
        config.stateDirectory = value;
    } else if (key == "serial") {
        const std::vector<std::string> words = _split(value, ',');
        if (words.size() != 4) {
            throw std::invalid_argument("expected four hexadecimal words W,W,W,W");
        }
        for (size_t i = 0; i < 4; i++) {
            config.serial[i] = _hexWord(words[i]);
        }
    } else if (key == "part") {
        config.partId = _number(value);
    } else if (key == "boot-version") {
        const std::vector<std::string> parts = _split(value, '.');
        if (parts.size() != 2) {
            throw std::invalid_argument("expected MAJOR.MINOR");
        }
        config.bootMajor = _number(parts[0], 255);
        config.bootMinor = _number(parts[1], 255);
    } else if (key == "fault") {
        const std::vector<std::string> parts = _split(value, ':');
        if (parts.size() == 2 && parts[0] == "resend") {
            config.resends += _number(parts[1]);
        } else if ((parts.size() == 3 || parts.size() == 4) && parts[0] == "reply" && parts[1].size() == 1) {
            LpcRomConfig::ReplyFault fault;
            fault.code = _number(parts[2]);
            fault.count = parts.size() == 4 ? _number(parts[3]) : 1;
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
        spec.pty = false;
        spec.hid = false;
        for (const std::string& transport : _split(value, ',')) {
            if (transport == "pty") {
                spec.pty = true;
            } else if (transport == "hid") {
                spec.hid = true;
            } else {
                throw std::invalid_argument("expected pty, hid or pty,hid");
            }
        }
        if (!spec.pty && !spec.hid) {
            throw std::invalid_argument("expected pty, hid or pty,hid");
        }
    } else if (key == "ocotp") {
        const std::vector<std::string> words = _split(value, ',');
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
        const std::vector<std::string> parts = _split(value, ':');
        if (parts.size() == 2 && parts[0] == "answer-bytes") {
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
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& flag = args[i];
        const bool isLpc = flag.rfind("--lpc-", 0) == 0;
        const bool isImx = flag.rfind("--imx-", 0) == 0;
        if (!isLpc && !isImx && flag != "--rom-config") {
            rest.push_back(flag);
            continue;
        }
        const std::string key = flag == "--rom-config" ? "" : flag.substr(6);
        if (!seen.insert(flag).second && !REPEATABLE.count(key)) {
            throw ConfigError(flag + ": given twice");
        }
        std::string value;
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
                lpcGiven = true;
            } else {
                if (!applyImx(imx, key, value)) {
                    throw ConfigError(flag + ": unknown flag");
                }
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
    args = rest;
    return config;
}

BootRomConfig BootRomConfig::parseText(const std::string& text, const std::string& origin)
{
    BootRomConfig config;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    enum class Section { None, Lpc, Imx } section = Section::None;
    std::set<std::string> keys;
    std::vector<bool> transportGiven;
    while (std::getline(in, raw)) {
        number++;
        const std::string line = _trim(raw);
        const auto fail = [&](const std::string& what) {
            throw ConfigError(origin + ":" + std::to_string(number) + ": " + what);
        };
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            keys.clear();
            if (line == "[lpc-rom]") {
                section = Section::Lpc;
                config.lpc.emplace_back();
            } else if (line == "[imx-rom]") {
                section = Section::Imx;
                config.imx.emplace_back();
                transportGiven.push_back(false);
            } else {
                fail("unknown section " + line + " (only [lpc-rom] and [imx-rom] are known)");
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            fail("expected KEY = VALUE");
        }
        const std::string key = _trim(line.substr(0, equals));
        const std::string value = _trim(line.substr(equals + 1));
        if (section == Section::None) {
            fail(key + ": outside a [lpc-rom] or [imx-rom] section");
        }
        if (!keys.insert(key).second && !REPEATABLE.count(key)) {
            fail(key + ": given twice in one section");
        }
        try {
            const bool known = section == Section::Lpc ? key != "rom" && applyLpc(config.lpc.back(), key, value)
                                                       : key != "rom" && applyImx(config.imx.back(), key, value);
            if (!known) {
                fail(key + ": unknown key");
            }
        } catch (const std::invalid_argument& e) {
            fail(key + ": " + e.what());
        }
        if (section == Section::Imx && key == "transport") {
            transportGiven.back() = true;
        }
    }
    for (const bool given : transportGiven) {
        if (!given) {
            throw ConfigError(origin + ": an [imx-rom] section names no transport");
        }
    }
    std::set<std::string> states;
    for (const LpcRomConfig& lpc : config.lpc) {
        if (!lpc.stateDirectory.empty() && !states.insert(lpc.stateDirectory).second) {
            throw ConfigError(origin + ": two [lpc-rom] sections share the state directory " + lpc.stateDirectory);
        }
    }
    size_t hid = 0;
    for (const ImxRomSpec& imx : config.imx) {
        hid += imx.hid ? 1 : 0;
    }
    if (hid > 1) {
        throw ConfigError(origin + ": the HID bus serves one [imx-rom]");
    }
    if (config.empty()) {
        throw ConfigError(origin + ": no [lpc-rom] or [imx-rom] section");
    }
    return config;
}

BootRomConfig BootRomConfig::parseFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw ConfigError(path + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseText(text.str(), path);
}

} // namespace ksim
