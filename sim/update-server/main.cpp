// update-server: serves the update server's query protocol from a firmware directory on a loopback port, prints its URL, then takes fault commands on standard input until told to stop.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/common/CommandInput.h"
#include "sim/common/Text.h"
#include "sim/update-server/Faults.h"
#include "sim/update-server/FirmwareDirectory.h"
#include "sim/update-server/UpdateServer.h"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as a shared library built without ThreadSanitizer: its request threads hand
// data over through synchronisation the sanitizer cannot see, so it would report the library's
// own copies of that data as races. Races in this program's code are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

// Status for a bad command line or an unknown operation in --fail; failures to use the signals,
// the log, the directory, the address or the certificate return 1 instead.
constexpr int EXIT_USAGE = 2;
// Longest delay a slow answer may be given, so that no wait is without end.
constexpr long MAX_DELAY_MS = 600000;

// Printed to standard output for -h or --help. main looks for those anywhere in the arguments
// before parsing, so help wins even next to a bad flag.
const char* const USAGE =
    "Usage: update-server --root DIR [FLAG]...\n"
    "       update-server -h | --help\n"
    "\n"
    "Serves the update server's query protocol (op=hi, qu, builds, bird, fix, ent_jwt)\n"
    "at /cgi/u from a directory of BIRD files. Prints the URL it serves, then \"ready\".\n"
    "\n"
    "  --root DIR              the firmware directory (required):\n"
    "                            DIR/devices/SERIAL/BUILD.bird  builds for one device\n"
    "                            DIR/generic/BUILD.bird         builds for every device\n"
    "                            DIR/recovery/BUILD.bird        recovery images (serial DEADDEAD)\n"
    "                            DIR/fix.txt                    W0 W1 W2 W3 SERIAL [BUILD] per line\n"
    "  --listen ADDRESS:PORT   where to listen (IPv4; port 0: any free port) [127.0.0.1:0]\n"
    "  --log FILE              one line per request, method and target [standard output]\n"
    "  --fail [OP:]MODE        misbehave for OP (hi, qu, builds, bird, fix, ent_jwt) or for\n"
    "                          all of them; give it once per operation. Modes: status500,\n"
    "                          not-ok, truncated, bad-base64 (these two change BIRD answers),\n"
    "                          slow (answer after the delay), hang (never answer)\n"
    "  --delay MS              the delay of slow answers, 0-600000 ms [2000]\n"
    "  --cert FILE --key FILE  serve HTTPS with this PEM certificate and key\n"
    "\n"
    "Commands on standard input, one per line: fail OP MODE (OP may be all; MODE none\n"
    "restores the real answers and lets hung requests go), answer OP TEXT (answer OP with\n"
    "exactly TEXT from now on; \\n, \\r, \\t and \\\\ are escapes), delay MS, clear (all back\n"
    "to the real answers), quit. Each command is answered \"NAME done\" on standard output.\n"
    "SIGINT and SIGTERM also stop it. Exit status: 0 when stopped, 1 when the directory,\n"
    "the address or the certificate cannot be used, 2 for a bad command line.\n";

// Its own type so that main's first handler and _command's handler catch only command-line and
// command mistakes. Any other std::runtime_error still reaches main's outer handler and ends with
// status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Filled by _options. An empty log means standard output, and an unset delay leaves the Faults
// object's own delay untouched. Fault pairs are kept in command-line order, and main applies them
// in that order.
struct Options {
    std::string root;
    userver::ServerConfig server;
    std::string log;
    std::vector<std::pair<std::string, userver::Fault>> faults;
    std::optional<long> delay;
};

// Accepts decimal text in 0..max only. For example, "--delay 600001" fails and throws "bad value
// '600001' for --delay". The cast to long loses nothing because every max passed here is at most
// 600000.
long _number(const std::string& text, long max, const std::string& flag)
{
    const std::optional<int64_t> value = ksim::parseNumber(text, 0, max, ksim::Radix::Decimal);
    if (!value) {
        throw UsageError("bad value '" + text + "' for " + flag);
    }
    return static_cast<long>(*value);
}

// Only the mode is checked here. The operation name is checked later by Faults::set, in main and
// in _command, each with its own message.
std::pair<std::string, userver::Fault> _fault(const std::string& operation, const std::string& mode)
{
    const std::optional<userver::Fault> fault = userver::Faults::parse(mode);
    if (!fault) {
        throw UsageError("unknown fault '" + mode + "'");
    }
    return {operation, *fault};
}

// Every argument is read as a flag followed by its value, and repeating a scalar flag keeps the
// last value. A lone trailing word is reported as "--root needs a value" when it starts with "--",
// otherwise as "unknown argument 'word'".
Options _options(const std::vector<std::string>& args)
{
    Options options;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) {
            throw UsageError(flag.rfind("--", 0) == 0 ? flag + " needs a value" : "unknown argument '" + flag + "'");
        }
        const std::string& value = args[++i];
        if (flag == "--root") {
            options.root = value;
        } else if (flag == "--listen") {
            const size_t colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                throw UsageError("--listen takes ADDRESS:PORT, not '" + value + "'");
            }
            options.server.address = value.substr(0, colon);
            options.server.port = static_cast<int>(_number(value.substr(colon + 1), 65535, "--listen"));
        } else if (flag == "--log") {
            options.log = value;
        } else if (flag == "--fail") {
            // Splits at the first colon: "qu:slow" gives operation "qu" and mode "slow". A bare
            // "hang" applies to "all".
            const size_t colon = value.find(':');
            options.faults.push_back(colon == std::string::npos ? _fault("all", value)
                                                                : _fault(value.substr(0, colon), value.substr(colon + 1)));
        } else if (flag == "--delay") {
            options.delay = _number(value, MAX_DELAY_MS, flag);
        } else if (flag == "--cert") {
            options.server.certificate = value;
        } else if (flag == "--key") {
            options.server.key = value;
        } else {
            throw UsageError("unknown flag '" + flag + "'");
        }
    }
    // These checks run after the loop, so the order of the flags does not matter.
    if (options.root.empty()) {
        throw UsageError("--root is required");
    }
    // HTTPS needs both files; one without the other is a usage error rather than a fallback to
    // plain HTTP.
    if (options.server.certificate.empty() != options.server.key.empty()) {
        throw UsageError("--cert and --key go together");
    }
    return options;
}

// The text of an answer command: the escapes \n, \r, \t and \\ stand for their characters.
std::optional<std::string> _unescape(const std::string& text)
{
    // A trailing lone backslash or any escape other than n, r, t or backslash makes the result
    // nullopt. For example, a, backslash, t, b becomes "a", TAB, "b".
    std::string body;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            body += text[i];
            continue;
        }
        // Steps onto the escaped character; the loop's increment then moves past it.
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case 'n': body += '\n'; break;
        case 'r': body += '\r'; break;
        case 't': body += '\t'; break;
        case '\\': body += '\\'; break;
        default: return std::nullopt;
        }
    }
    return body;
}

// Flushed at once so a process reading a pipe sees the acknowledgement immediately, not when the
// buffer fills.
void _done(const std::string& command)
{
    std::printf("%s done\n", command.c_str());
    std::fflush(stdout);
}

enum class Turn { Continue, Quit };

// A blank line is ignored and gets no answer, and quit ends the loop without a "done" line. A
// failed command prints its reason to standard error and gets no "done", so the absence of "done"
// marks it. Only UsageError is caught here.
Turn _command(const std::string& line, userver::Faults& faults)
{
    std::istringstream words(line);
    std::string command;
    std::string operation;
    // The second word serves as the operation for fail and answer, and as the number for delay.
    // clear ignores it.
    words >> command >> operation;
    if (command.empty()) {
        return Turn::Continue;
    }
    if (command == "quit") {
        return Turn::Quit;
    }
    try {
        if (command == "fail") {
            std::string mode;
            words >> mode;
            // The mode is parsed first, so "fail bogus junk" reports the unknown fault rather than
            // the unknown operation.
            const auto [name, fault] = _fault(operation, mode);
            if (!faults.set(name, fault)) {
                throw UsageError("unknown operation '" + operation + "'");
            }
        } else if (command == "answer") {
            // The text is everything after the one blank that follows the operation.
            const size_t start = line.find(operation, line.find(command) + command.size()) + operation.size();
            // start points just past the operation word, and substr(start + 1) drops exactly one
            // blank. For example, "answer qu  hi" yields " hi" with one leading blank kept. A line
            // that ends right after the operation yields an empty body.
            const std::optional<std::string> body = _unescape(start < line.size() ? line.substr(start + 1) : "");
            if (!body) {
                throw UsageError("bad escape in '" + line + "'");
            }
            if (!faults.answer(operation, *body)) {
                throw UsageError("unknown operation '" + operation + "'");
            }
        } else if (command == "delay") {
            // The operation word is read as milliseconds in 0..600000.
            faults.setDelay(std::chrono::milliseconds(_number(operation, MAX_DELAY_MS, "delay")));
        } else if (command == "clear") {
            faults.clear();
        } else {
            throw UsageError("unknown command '" + command + "' (commands: fail, answer, delay, clear, quit)");
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "update-server: %s\n", e.what());
        return Turn::Continue;
    }
    _done(command);
    return Turn::Continue;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for before parsing, so "--root --help" prints help instead of taking "--help"
    // as the directory.
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
    }
    Options options;
    try {
        options = _options(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "update-server: %s\n", e.what());
        return EXIT_USAGE;
    }

    userver::Faults faults;
    // Applied before the server starts, so even the first request sees these faults. An operation
    // name that _options accepted can still be rejected here, with status 2.
    for (const auto& [operation, fault] : options.faults) {
        if (!faults.set(operation, fault)) {
            std::fprintf(stderr, "update-server: unknown operation '%s'\n", operation.c_str());
            return EXIT_USAGE;
        }
    }
    if (options.delay) {
        faults.setDelay(std::chrono::milliseconds(*options.delay));
    }

    // Before any other thread starts, so that all of them inherit the blocked stop signals.
    const int signals = ksim::CommandInput::stopSignals();
    if (signals < 0) {
        std::perror("update-server: signalfd");
        return 1;
    }

    // Append mode adds to an existing log. On failure, the signal descriptor opened above is
    // closed before returning.
    FILE* log = stdout;
    if (!options.log.empty()) {
        log = std::fopen(options.log.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "update-server: cannot open the log %s\n", options.log.c_str());
            close(signals);
            return 1;
        }
    }
    int status = 0;
    try {
        // Both objects live inside the try block, so failures to read the root, bind the address
        // or load the certificate give status 1. The server is destroyed before the directory it
        // refers to, and both go before the log is closed.
        const userver::FirmwareDirectory directory(options.root);
        userver::UpdateServer server(directory, faults, log, options.server);
        // The URL line comes just before "ready", so a parent waiting for "ready" already has the
        // URL.
        std::printf("%s\nready\n", server.url().c_str());
        std::fflush(stdout);
        // Serves commands until SIGINT or SIGTERM.
        ksim::CommandInput::serve({signals}, [&](const std::string& line) { return _command(line, faults) != Turn::Quit; });
        // Releases hung requests and waits for every request thread before the log can be closed
        // under them.
        server.stop();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "update-server: %s\n", e.what());
        status = 1;
    }
    // Standard output is never closed.
    if (log != stdout) {
        std::fclose(log);
    }
    close(signals);
    return status;
}
