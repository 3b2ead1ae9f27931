// Parameters: the option table of the Updater and the rules that turn each option into settings.
#include "app/Parameters.h"

#include <algorithm>
#include <cstring>

#include "app/Log.h"
#include "app/OptionParser.h"

namespace {

// Option ids in the table: a help option ends parsing, and the other two kinds are both passed to
// _apply by name.
enum OptionKind {
    KIND_HELP = 0,
    KIND_COMMAND = 1,
    KIND_PARAMETER = 2,
};

// Each row gives an id, the option text and whether the option takes an argument; the row with a
// null name ends the table. "-Y" has a row but no action, so _apply refuses it.
const OptionSpec _options[] = {
    {KIND_COMMAND, "-B", OptionArgument::None},
    {KIND_COMMAND, "-L", OptionArgument::None},
    {KIND_COMMAND, "-D", OptionArgument::None},
    {KIND_COMMAND, "-G", OptionArgument::None},
    {KIND_COMMAND, "-I", OptionArgument::None},
    {KIND_COMMAND, "-U", OptionArgument::None},
    {KIND_COMMAND, "-OVERRIDE", OptionArgument::None},
    {KIND_COMMAND, "-N", OptionArgument::None},
    {KIND_COMMAND, "-Y", OptionArgument::None},
    {KIND_COMMAND, "-C", OptionArgument::None},
    {KIND_COMMAND, "-J", OptionArgument::None},
    {KIND_HELP, "-h", OptionArgument::None},
    {KIND_HELP, "-H", OptionArgument::None},
    {KIND_PARAMETER, "-n", OptionArgument::None},
    {KIND_PARAMETER, "-X", OptionArgument::Required},
    {KIND_PARAMETER, "-Z", OptionArgument::Required},
    {KIND_PARAMETER, "-m", OptionArgument::Required},
    {KIND_PARAMETER, "-i", OptionArgument::Required},
    {KIND_PARAMETER, "-b", OptionArgument::Required},
    {KIND_PARAMETER, "-d", OptionArgument::Required},
    {KIND_PARAMETER, "-t", OptionArgument::Required},
    {KIND_PARAMETER, "-f", OptionArgument::Required},
    {KIND_PARAMETER, "-r", OptionArgument::Required},
    {KIND_PARAMETER, "-s", OptionArgument::Required},
    {KIND_PARAMETER, "-o", OptionArgument::Required},
    {KIND_PARAMETER, "-e", OptionArgument::None},
    {KIND_PARAMETER, "-l", OptionArgument::Required},
    {KIND_PARAMETER, "-k", OptionArgument::Required},
    {KIND_PARAMETER, "-u", OptionArgument::Required},
    {KIND_PARAMETER, "--jobs", OptionArgument::Required},
    {KIND_PARAMETER, "--json", OptionArgument::None},
    {KIND_HELP, "--help", OptionArgument::None},
    {-1, nullptr, OptionArgument::None},
};

// Reads the digits of one base, saturating at 0xFFFFFFFF; 0 unless every character is a digit.
uint32_t _get_digits_arg(const char* text, char** end, const char* digits, unsigned base)
{
    if (end == nullptr || text == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(text);
    // The whole text must come from `digits`, else the result is 0. An empty text passes and reads
    // 0, as do "0" and "00".
    if (std::strspn(text, digits) != length) {
        return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // Letters are folded to lower case through the 0x20 bit, so 'B' and 'b' both give 11. This
        // relies on `digits` admitting only characters that are valid for `base`.
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * base + digit;
        // Checking after each step keeps the 64-bit value from overflowing, since it is at most
        // 0xFFFFFFFF before each multiply. For example, "4294967296" saturates to 4294967295.
        if (value > 0xFFFFFFFFu) {
            value = 0xFFFFFFFFu;
            break;
        }
    }
    *end = const_cast<char*>(text + length);
    return static_cast<uint32_t>(value);
}

// "-X": hexadecimal after a "0x" prefix, decimal otherwise. Returns the text the number did not
// use; the mask counts only when that is empty.
std::string _read_mask(const std::string& text, uint32_t* mask)
{
    // The text is read as hexadecimal only when a digit follows the prefix. "0x" alone, or "0xg",
    // is read as decimal: it gives 0, with "x" or "xg" left over.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                     std::strchr("0123456789ABCDEFabcdef", text[2]) != nullptr;
    const size_t start = hex ? 2 : 0;
    const char* digits = hex ? "0123456789ABCDEFabcdef" : "0123456789";
    const size_t stop = text.find_first_not_of(digits, start);
    const std::string number = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    char* end = nullptr;
    *mask = number.empty() ? 0 : _get_digits_arg(number.c_str(), &end, digits, hex ? 16 : 10);
    return stop == std::string::npos ? std::string() : text.substr(stop);
}

// "-d" and "-r": one "0x" prefix is dropped, the rest must be a non-zero hexadecimal number.
bool _serial_arg(UpdaterDisplayInterface& display, std::string text, const char* prefixNote,
                 const char* invalidFormat, uint32_t* serial)
{
    // Only one prefix is dropped: "0x0x12" leaves "0x12", whose 'x' makes it invalid.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
        Log::log(DEBUG_Updater, "%s", prefixNote);
    }
    char* end = nullptr;
    *serial = _get_hex_arg(text.c_str(), &end);
    // Zero is refused because it is also what any malformed text reads as, so "0" and "" are
    // errors too.
    if (*serial == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, invalidFormat, text.c_str());
        return false;
    }
    return true;
}

// "-d": one serial number or a comma-separated list of them, each read as a lone one. Every item
// is checked, so that one run reports each bad one; a device listed twice would be updated by two
// threads at once.
bool _serial_list_arg(UpdaterDisplayInterface& display, const std::string& text, Parameters* params)
{
    params->serialNumbers.clear();
    bool valid = true;
    size_t start = 0;
    // The loop runs once more after the last comma, so "12," ends with an empty item, which reads
    // 0 and is refused.
    for (size_t comma = text.find(','); ; comma = text.find(',', start)) {
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t serial = 0;
        // Each item goes through _serial_arg on its own, so each may carry its own "0x" prefix and
        // each failure is reported. "0x12,12" passes both items and then fails the duplicate
        // check.
        if (!_serial_arg(display, item, "Discarding '0x' serial number prefix\n",
                         "Invalid serial number obtained from argument [%s]", &serial)) {
            valid = false;
        } else if (std::find(params->serialNumbers.begin(), params->serialNumbers.end(), serial)
                   != params->serialNumbers.end()) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Device %08X is listed more than once", serial);
            valid = false;
        } else {
            params->serialNumbers.push_back(serial);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // A valid list always holds at least one entry, since every item was added. On any failure
    // both fields end empty or 0, so no partial list survives.
    params->serialNumber = valid ? params->serialNumbers.front() : 0;
    if (!valid) {
        params->serialNumbers.clear();
    }
    return valid;
}

// "--jobs": a decimal number of at least 1.
bool _jobs_arg(UpdaterDisplayInterface& display, const std::string& text, Parameters* params)
{
    char* end = nullptr;
    // Non-digit text and "0" both give 0 and are refused; without "--jobs" the default 0 stays.
    params->jobs = _get_int_arg(text.c_str(), &end);
    if (params->jobs == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid number of jobs obtained from argument [%s]",
                        text.c_str());
        return false;
    }
    return true;
}

bool _transport_arg(UpdaterDisplayInterface& display, const std::string& text, Parameters* params)
{
    params->transportGiven = true;
    // Matching is by prefix: "TCPIP" and "TCP" both give 2, "USB2" gives 1, and only text starting
    // "RECOVER" gives TRANSPORT_RECOVER. Case matters, so "usb" is refused.
    if (text.compare(0, 3, "USB") == 0) {
        params->transport = 1;
    } else if (text.compare(0, 3, "TCP") == 0) {
        params->transport = 2;
    } else if (text.compare(0, 7, "RECOVER") == 0) {
        params->transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        text.c_str());
        params->transport = 0;
        return false;
    }
    return true;
}

void _debug_mask_arg(UpdaterDisplayInterface& display, const std::string& text, Parameters* params)
{
    params->debugMaskGiven = true;
    // The mask is stored even when leftover text makes the option invalid, but then no package is
    // activated.
    const std::string rest = _read_mask(text, &params->debugMask);
    if (!rest.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest.c_str());
        return;
    }
    // At once, so that the options after it already log under the new packages.
    Log::ActivatePackage(params->debugMask);
}

uint32_t _decimal_arg(const std::string& text)
{
    char* end = nullptr;
    return _get_int_arg(text.c_str(), &end);
}

// Applies one command or parameter option; false when it is refused.
bool _apply(UpdaterDisplayInterface& display, const ParsedOption& option, Parameters* params)
{
    const std::string& name = option.name;
    const std::string& arg = option.argument;
    // Command options only set their bit and return. "-Z" is found here first, so its required
    // argument is never read.
    static const struct {
        const char* name;
        COMMANDS command;
    } commandOptions[] = {
        {"-B", COMMAND_LIST_BUILDS}, {"-L", COMMAND_LIST_LOCAL_BUILDS}, {"-D", COMMAND_DISCOVER},
        {"-G", COMMAND_GET_FIRMWARE}, {"-I", COMMAND_VIEW_INFO},         {"-U", COMMAND_UPDATE},
        {"-N", COMMAND_FINGERPRINT}, {"-C", COMMAND_CHECK_BIRDFILE},    {"-J", COMMAND_GET_JWT},
        {"-Z", COMMAND_OPTION_Z},
    };
    for (const auto& entry : commandOptions) {
        if (name == entry.name) {
            params->commands.Set(entry.command);
            return true;
        }
    }

    if (name == "-OVERRIDE") {
        params->override = true;
    } else if (name == "-n") {
        params->optionN = true;
    } else if (name == "-e") {
        params->echo = true;
    } else if (name == "-X") {
        _debug_mask_arg(display, arg, params);
    } else if (name == "-m") {
        // True when the text starts with "1" or "true", so "10" and "trueish" count and "yes" does
        // not.
        params->ueiBytes = arg.compare(0, 1, "1") == 0 || arg.compare(0, 4, "true") == 0;
    } else if (name == "-i") {
        params->storeDirectory = arg;
    } else if (name == "-b") {
        // The build is normalised through a number: "007" becomes "7", and any text with a
        // non-digit becomes "0".
        params->build = std::to_string(_decimal_arg(arg));
    } else if (name == "-o") {
        // Bad text sets the baud rate to 0 rather than keeping the 115200 default.
        params->baudRate = _decimal_arg(arg);
    } else if (name == "-d") {
        // The handlers from here on return their own verdict; the simple settings above fall
        // through to true.
        return _serial_list_arg(display, arg, params);
    } else if (name == "--jobs") {
        return _jobs_arg(display, arg, params);
    } else if (name == "--json") {
        params->json = true;
    } else if (name == "-r") {
        return _serial_arg(display, arg, "Discarding '0x' router serial number prefix\n",
                           "Invalid router serial number obtained from argument [%s]", &params->routerSerialNumber);
    } else if (name == "-t") {
        return _transport_arg(display, arg, params);
    } else if (name == "-f") {
        params->birdFile = arg;
    } else if (name == "-s") {
        params->serialPort = arg;
    } else if (name == "-l") {
        params->logMessage = arg;
    } else if (name == "-k") {
        params->logFile = arg;
    } else if (name == "-u") {
        params->serverUrl = arg;
    } else {
        // A row of the table without an action of its own ("-Y").
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", option.text.c_str());
        return false;
    }
    return true;
}

std::string _program_name(const char* path)
{
    const std::string text = path != nullptr ? path : "";
    const size_t slash = text.find_last_of("/\\");
    // Splits on either kind of slash, so dir\prog and /usr/bin/prog both give prog; a null path
    // gives an empty name.
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

bool CommandsClass::Set(uint32_t bits)
{
    // The result tells whether any command is set at all, not whether these bits were new.
    commands |= bits;
    return commands != 0;
}

bool CommandsClass::IsSet(uint32_t bits) const
{
    // For example, IsSet(COMMAND_UPDATE | COMMAND_DISCOVER) is true when either command was
    // requested.
    return (commands & bits) != 0;
}

uint32_t _get_hex_arg(const char* text, char** end)
{
    return _get_digits_arg(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return _get_digits_arg(text, end, "0123456789", 10);
}

int _validate_params(Parameters*)
{
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv, Parameters* params)
{
    *params = Parameters();
    params->programName = _program_name(argc > 0 ? argv[0] : nullptr);

    bool failed = false;
    OptionParser parser(argc, argv, _options);
    ParsedOption option;
    while (parser.Next(option)) {
        // Options that the parser flags as erroneous are skipped here and do not make the parse
        // fail.
        if (option.error != OptionError::None) {
            continue;
        }
        if (option.id == KIND_HELP) {
            // Help wins at once: later options are not read, earlier ones stay applied, and the
            // arguments are not logged.
            params->commands.Set(COMMAND_HELP);
            params->helpRequested = true;
            return 0;
        }
        // Go on after a failure, so that one run reports every bad option.
        if (!_apply(display, option, params)) {
            failed = true;
        }
    }

    // This is logged after the loop, so a "-X" anywhere on the command line already decides
    // whether these lines appear.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    for (int i = 0; i < argc; ++i) {
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    }
    // _validate_params runs only when every option was accepted.
    return failed ? 1 : _validate_params(params);
}
