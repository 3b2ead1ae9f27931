// kestrelon-sim: starts the virtual modules from flags or a config file, prints their endpoints, and takes commands on standard input until told to stop.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bootrom/BootRoms.h"
#include "sim/common/CommandInput.h"
#include "sim/common/Text.h"
#include "sim/module/ModuleConfig.h"
#include "sim/module/Simulator.h"
#include "sim/usb/BusCommand.h"
#include "sim/usb/UsbServer.h"

namespace {

// The status for a bad command line or config file, as the usage text says.
constexpr int EXIT_USAGE = 2;
// How long a command run on the bus has to end after SIGTERM when the simulator is stopped first.
constexpr std::chrono::milliseconds COMMAND_GRACE{5000};

// Printed to standard output for -h or --help.
const char* const USAGE =
    "Usage: kestrelon-sim [MODULE FLAG]... [-- COMMAND [ARG]...]\n"
    "       kestrelon-sim --config FILE [-- COMMAND [ARG]...]\n"
    "       kestrelon-sim -h | --help\n"
    "\n"
    "Runs virtual Kestrelon modules that answer the module protocol on TCP ports and\n"
    "pseudo-terminals. Prints one line per endpoint, then \"ready\".\n"
    "\n"
    "Module flags (one module; defaults in brackets):\n"
    "  --serial HEX          serial number [5EED0001]\n"
    "  --model NUMBER        model code 0-255 [27]\n"
    "  --version TEXT        firmware version MAJOR.MINOR.PATCH [2.11.5]\n"
    "  --build NUMBER        build number [1]\n"
    "  --name TEXT           name, at most 64 bytes [kestrelon-sim]\n"
    "  --address NUMBER      module address, even 2-254 [2]\n"
    "  --router NUMBER       router address, even 0-254 [0]\n"
    "  --heartbeat MS        heartbeat interval, 0-2550 ms, 0 for none [0]\n"
    "  --features NUMBER     protocol features word [0]\n"
    "  --tcp ADDRESS:PORT    listen there (IPv4; port 0: any free port)\n"
    "  --pty                 open a pseudo-terminal as a serial line\n"
    "  --log FILE            write a line per packet to FILE\n"
    "  --discovery ANSWER    the answer to the host's TCP/IP discovery query: yes, no,\n"
    "                        short (without the model) or twice (sent twice) [yes]\n"
    "  --usb                 also put the module on the virtual USB bus\n"
    "  --usb-product NUMBER  USB product id [the model code]\n"
    "  --usb-serial TEXT     USB serial-number string, served as given [serial as %08X]\n"
    "  --usb-max-packet N    bulk endpoints' maximum packet size, 1-1024 [512]\n"
    "  --usb-in yes|no       whether the interface has its bulk IN endpoint [yes]\n"
    "  --usb-interface C:S:P interface class, subclass, protocol [0xFF:0x88:0x10]\n"
    "  --state DIR           keep the loader's flash image in DIR/SERIAL.flash [memory only]\n"
    "  --flash BASE:SIZE     the flash the loader writes, SIZE at most 64 MiB [0:0x100000]\n"
    "  --load-base ADDRESS   the loader's load base, answered to INIT [0x20000000]\n"
    "  --block-size N        the block size PREPARE announces, 0-65535 [1024]\n"
    "  --data-uei yes|no     whether the loader takes DATA_UEI (option 10) [yes]\n"
    "  --mode firmware|loader what the module runs at start [firmware]\n"
    "  --restart-delay MS    how long a USB module is gone after LOAD [500]\n"
    "  --reboot-delay MS     how long the link is down after REBOOT [1000]\n"
    "  --entity TEXT         declare a UEI value: COMMAND:INDEX:OPTION WIDTH ACCESS [VALUE]\n"
    "                        (WIDTH 8, 16, 32, bytes or bytes:CAPACITY; ACCESS get, set or\n"
    "                        get,set) or COMMAND:INDEX:OPTION call\n"
    "  --i2c TEXT            an I2C device: INDEX:ADDRESS [BYTES]\n"
    "  --slot TEXT           a store slot: STORE:SLOT CAPACITY [BYTES]\n"
    "  --factory TEXT        factory data: INDEX BYTES\n"
    "  --fault TEXT          a request that goes wrong: TARGET error CODE | silent |\n"
    "                        out-of-sequence | out-of-order | bad-checksum; for the loader\n"
    "                        (95:OPTION) also ignored | bad-checksum [N] | wrong-count |\n"
    "                        vanish [N] | stay-away | late MS [N] | drops-link |\n"
    "                        orderly-close | old-build\n"
    "  --fingerprint W,W,W,W the chip fingerprint of system option 39, hexadecimal [0,0,0,0]\n"
    "  --bus-module A:SERIAL a module on the I2C bus at address A, defaults otherwise\n"
    "The last seven may be given more than once, except --fingerprint. BYTES are\n"
    "hexadecimal pairs or a \"quoted text\".\n"
    "Without --tcp, --pty and --usb the module listens on 127.0.0.1, any free port.\n"
    "\n"
    "--config FILE reads one or more [module] sections of KEY = VALUE lines with the keys\n"
    "serial, model, version, build, name, address, router, heartbeat, features, tcp, pty\n"
    "(yes or no), log, discovery, usb (yes or no), usb-product, usb-serial, usb-max-packet,\n"
    "usb-in, usb-interface, state, flash, load-base, block-size, data-uei, mode, restart-delay\n"
    "and reboot-delay, and the keys entity, i2c, slot, factory and fault, each as often as\n"
    "needed, and fingerprint. A [bus-module] section is a module on the I2C bus of the\n"
    "[module] named by its key router-serial, at its address, without endpoints.\n"
    "\n"
    "USB modules print \"module SERIAL usb BUS/DEVICE\", then the two variables a program\n"
    "needs to see the bus (export UMOCKDEV_DIR=..., export LD_PRELOAD=...); then, as a\n"
    "module's loader takes it off the bus and back, \"module SERIAL usb gone\" and\n"
    "\"module SERIAL usb BUS/DEVICE\". With -- COMMAND, the simulator runs COMMAND on the\n"
    "bus instead and exits with its status (127 when it cannot be started).\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal; serial numbers are always hexadecimal.\n"
    "Commands on standard input, one per line: reset (abort the TCP connections; answered\n"
    "\"reset done\"), set SERIAL COMMAND INDEX OPTION VALUE (change a module's value as the\n"
    "world would, a number or BYTES; \"set done\"), quit; for USB modules unplug SERIAL\n"
    "(\"unplug done\"), replug SERIAL [NEWSERIAL] (answered with the module's new line),\n"
    "fault SERIAL in|out stall|timeout|io [COUNT] and fault SERIAL claim busy [COUNT]\n"
    "(\"fault done\").\n"
    "\n"
    "Boot ROMs (instead of or besides modules):\n"
    "  --lpc-rom             an NXP LPC17xx ISP boot ROM on a pseudo-terminal; the other\n"
    "                        --lpc-* flags imply it\n"
    "  --lpc-state DIR       keep its 512 KiB flash image in DIR/flash.bin [memory only]\n"
    "  --lpc-serial W,W,W,W  device serial number of the N command, hexadecimal\n"
    "  --lpc-part N          part identification of the J command [0x26013F37]\n"
    "  --lpc-boot-version M.N boot code version of the K command [4.1]\n"
    "  --lpc-fault TEXT      resend:COUNT | reply:LETTER:CODE[:COUNT] (repeatable)\n"
    "  --imx-rom pty|hid|pty,hid  an i.MX RT1050 serial download ROM on a pseudo-terminal,\n"
    "                        on the virtual HID bus (1FC9:0130), or both\n"
    "  --imx-ocotp W,W       its OCOTP unique-ID words CFG0,CFG1, hexadecimal\n"
    "  --imx-fault TEXT      answer-bytes:N | talk-during-write | write-status:HEX (repeatable)\n"
    "  --imx-loader-state DIR keep the recovery loader's flash in DIR/DEADDEAD.flash [memory only]\n"
    "  --rom-config FILE     [lpc-rom] and [imx-rom] sections with the same keys (state,\n"
    "                        serial, part, boot-version, fault; transport, ocotp, fault,\n"
    "                        loader-state)\n"
    "ROMs print \"lpc-rom pty PATH\", \"imx-rom pty PATH\", \"imx-rom hid 1FC9:0130\" and the\n"
    "variables a program needs to see the HID bus (export KESTRELON_HID_SOCKET=...,\n"
    "export LD_PRELOAD=...); then, as they happen, \"lpc go ADDRESS\" and \"imx jumped ADDRESS\".\n"
    "An i.MX ROM that jumped to a loader image leaves the HID bus, and its recovery loader\n"
    "appears on the virtual USB bus (\"module DEADDEAD usb BUS/DEVICE\"), serving the chip's\n"
    "identifier words CFG0,CFG1,0,0 on system option 39 and taking the firmware phase.\n"
    "The command lpc reset (\"lpc reset done\") powers the LPC ROMs up again.\n"
    "\n"
    "SIGINT and SIGTERM also stop it. Exit status: 0 when stopped,\n"
    "1 when an endpoint cannot be opened, 2 for a bad command line or config file.\n";

// Only "quit" gives Quit; every other line, even a bad one, keeps the input loop running.
enum class Turn { Continue, Quit };

// Checks each top-level module, then the modules on its I2C bus, and returns the first whose
// serial matches. When two share a serial, the earlier one wins. Returns null when none does.
ksim::VirtualModule* _find(ksim::Simulator& simulator, uint32_t serial)
{
    for (size_t i = 0; i < simulator.moduleCount(); ++i) {
        ksim::VirtualModule& module = simulator.module(i);
        if (module.serialNumber() == serial) {
            return &module;
        }
        for (ksim::VirtualModule* bus : module.busModules()) {
            if (bus->serialNumber() == serial) {
                return bus;
            }
        }
    }
    return nullptr;
}

// set SERIAL COMMAND INDEX OPTION VALUE: the module's value changes as the world would change it,
// so a streamed value sends its sample. Answered "set done", or a message on standard error.
void _set(const std::string& arguments, ksim::Simulator& simulator)
{
    using Contents = ksim::ModuleContents;
    // Fields are read with >>, and VALUE is the rest of the line after blanks, so a quoted text
    // with spaces stays whole. A missing field leaves its string empty, which parseNumber rejects.
    std::istringstream in(arguments);
    std::string serialText, target[3], value;
    in >> serialText >> target[0] >> target[1] >> target[2];
    std::getline(in >> std::ws, value);
    // The serial is always hexadecimal ("0x" allowed). Command 0-255, index 0-31 and option 0-63
    // take decimal or 0x-prefixed hexadecimal. For example: set 5EED0001 12 0 3 0x40.
    const std::optional<int64_t> serial = ksim::parseNumber(serialText, 0, 0xFFFFFFFF, ksim::Radix::Hexadecimal);
    const std::optional<int64_t> command = ksim::parseNumber(target[0], 0, 255);
    const std::optional<int64_t> index = ksim::parseNumber(target[1], 0, 31);
    const std::optional<int64_t> option = ksim::parseNumber(target[2], 0, 63);
    if (!serial || !command || !index || !option || value.empty()) {
        std::fprintf(stderr, "kestrelon-sim: set: expected set SERIAL COMMAND INDEX OPTION VALUE\n");
        return;
    }
    ksim::VirtualModule* module = _find(simulator, static_cast<uint32_t>(*serial));
    if (module == nullptr) {
        std::fprintf(stderr, "kestrelon-sim: set: no module %08X\n", static_cast<unsigned>(*serial));
        return;
    }
    // The ranges checked above make these uint8_t casts lossless.
    const auto c = static_cast<uint8_t>(*command), i = static_cast<uint8_t>(*index), o = static_cast<uint8_t>(*option);
    aErr result = aErrNone;
    // When the option holds bytes, VALUE is read as BYTES of at most MAX_ARRAY; otherwise it is
    // read as a number.
    if (module->bytes(c, i, o)) {
        try {
            result = module->setBytes(c, i, o, Contents::parseBytes(value, Contents::MAX_ARRAY));
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "kestrelon-sim: set: %s\n", e.what());
            return;
        }
    } else {
        // Accepts -2^31 through 2^32-1 so that signed and unsigned 32-bit values can both be
        // given. The cast keeps the bit pattern: -1 becomes 0xFFFFFFFF.
        const std::optional<int64_t> number = ksim::parseNumber(value, INT32_MIN, UINT32_MAX);
        if (!number) {
            std::fprintf(stderr, "kestrelon-sim: set: not a 32-bit number: '%s'\n", value.c_str());
            return;
        }
        result = module->setValue(c, i, o, static_cast<uint32_t>(*number));
    }
    // Four error codes get their own message; any other error code gets "out of range for the
    // option".
    const char* problem = result == aErrNone           ? nullptr
                          : result == aErrNotFound     ? "the module has no such value"
                          : result == aErrMode         ? "that option is a call"
                          : result == aErrPermission   ? "the module works that value out itself"
                          : result == aErrSize         ? "longer than the option holds"
                                                       : "out of range for the option";
    if (problem != nullptr) {
        std::fprintf(stderr, "kestrelon-sim: set: %s\n", problem);
        return;
    }
    // Printed only on success and flushed at once, so a program reading standard output through a
    // pipe sees the answer without delay.
    std::printf("set done\n");
    std::fflush(stdout);
}

// Prints the answer of a command the boot ROMs or the USB bus took, or its error; false when it
// was not theirs.
template <typename Outcome>
bool _reported(const Outcome& outcome)
{
    // Outcome needs handled, error and answer members. A handled command prints either its answer
    // on standard output or its error on standard error.
    if (!outcome.handled) {
        return false;
    }
    if (outcome.error.empty()) {
        std::printf("%s\n", outcome.answer.c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "kestrelon-sim: %s\n", outcome.error.c_str());
    }
    return true;
}

Turn _command(const std::string& line, ksim::Simulator& simulator, ksim::UsbServer* usb, ksim::BootRoms* roms)
{
    // Blank lines are ignored without a message.
    if (line.empty()) {
        return Turn::Continue;
    }
    if (line == "quit") {
        return Turn::Quit;
    }
    if (line == "reset") {
        simulator.resetConnections();
        std::printf("reset done\n");
        std::fflush(stdout);
        return Turn::Continue;
    }
    // rfind at position 0 is a prefix test. "set" alone, without a space, falls through to the
    // unknown-command message.
    if (line.rfind("set ", 0) == 0) {
        _set(line.substr(4), simulator);
        return Turn::Continue;
    }
    // The boot ROMs are asked first, and the USB bus only when they did not take the line, so a
    // command both know goes to the ROMs.
    if ((roms != nullptr && _reported(roms->command(line))) || (usb != nullptr && _reported(usb->command(line)))) {
        return Turn::Continue;
    }
    // An unknown command only prints a message; the loop goes on.
    std::fprintf(stderr, "kestrelon-sim: unknown command '%s' (commands: reset, quit)\n", line.c_str());
    return Turn::Continue;
}

// What the i.MX chip runs after its ROM jumps to a loader image: the ROM leaves the HID bus (as
// the real device leaves USB) and the recovery loader enumerates on the USB bus, serving the
// chip's identifier words and taking the firmware phase. Runs on the ROM's thread.
void _attachRecoveryLoader(ksim::BootRoms& roms, size_t index, const ksim::ImxRomSpec& spec, ksim::UsbServer& usb)
{
    // The words served on system option 39: CFG0, CFG1, 0, 0.
    const std::array<uint32_t, 4> identifier{spec.rom.cfg0, spec.rom.cfg1, 0, 0};
    ksim::ModuleConfig base;
    // Only the loader's state directory is set; every other setting keeps ModuleConfig's default.
    base.loader.stateDirectory = spec.loaderState;
    // Null when this ROM is not on the HID bus, so there is nothing to take off it.
    ksim::HidBus* hid = spec.hid ? roms.hidBus() : nullptr;
    // hid, identifier and base are captured by value and usb by reference. usb must outlive the
    // ROMs; in _run, roms is declared after usb and so is destroyed first.
    roms.imxRom(index).onJump([hid, identifier, base, &usb](uint32_t address) {
        if (hid != nullptr) {
            // The ROM leaves the HID bus before the loader is plugged, so a host never sees both
            // at once.
            hid->vanish();
        }
        std::printf("imx jumped 0x%08X\n", address);
        std::fflush(stdout);
        try {
            // The loader's line is printed only when plugging works. A runtime_error is printed on
            // standard error after the jump line has already gone out.
            std::printf("%s\n", usb.plugRecoveryLoader(identifier, base).c_str());
            std::fflush(stdout);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "kestrelon-sim: the recovery loader: %s\n", e.what());
        }
    });
}

// What the command line asks for: the modules, the boot ROMs and the command to run on the bus.
struct Setup {
    // Empty when only boot ROMs were asked for.
    std::vector<ksim::ModuleConfig> modules;
    ksim::BootRomConfig roms;
    // The words after "--"; empty when there is none.
    std::vector<std::string> command;
    // An i.MX ROM's recovery loader appears on the USB bus once the ROM has jumped to it.
    bool usbBus = false;
};

// Reads the command line; nothing once it has printed the usage or an error, with the exit
// status in `status`.
std::optional<Setup> _setup(int argc, char** argv, int& status)
{
    Setup setup;
    // The program name is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    // What follows "--" is the command to run on the bus, not the simulator's.
    if (const auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
        // Only the first "--" splits. Any later "--" belongs to the command: "--pty -- prog -- x"
        // gives the command prog, --, x.
        setup.command.assign(dashes + 1, args.end());
        args.erase(dashes, args.end());
        if (setup.command.empty()) {
            std::fprintf(stderr, "kestrelon-sim: --: no command after it\n");
            status = EXIT_USAGE;
            return std::nullopt;
        }
    }
    // Help anywhere before "--" wins over every other flag, even a bad one. After "--" it is the
    // command's.
    if (std::find_if(args.begin(), args.end(), [](const std::string& arg) { return arg == "-h" || arg == "--help"; }) !=
        args.end()) {
        std::fputs(USAGE, stdout);
        status = 0;
        return std::nullopt;
    }
    try {
        // With no arguments at all, setup.roms is empty, so fromArguments still runs and, as the
        // usage says, gives the default module.
        setup.roms = ksim::BootRomConfig::takeArguments(args);
        // Boot ROMs alone run without the default module.
        if (!args.empty() || setup.roms.empty()) {
            setup.modules = ksim::ModuleConfig::fromArguments(args);
        }
    } catch (const ksim::ConfigError& e) {
        std::fprintf(stderr, "kestrelon-sim: %s\n", e.what());
        status = EXIT_USAGE;
        return std::nullopt;
    }
    // Any i.MX ROM needs the USB bus for its recovery loader, as does any module with usb set.
    setup.usbBus = !setup.roms.imx.empty() || std::any_of(setup.modules.begin(), setup.modules.end(),
                                                          [](const ksim::ModuleConfig& m) { return m.usb; });
    return setup;
}

void _print(const std::string& line)
{
    // Each line is flushed at once. The same function is handed to UsbServer and BootRoms as their
    // printer.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The endpoints, the USB modules, the ROMs and, for the user's shell, the buses' variables (the
// HID bus's last: its LD_PRELOAD holds both preload libraries); then "ready".
void _announce(const ksim::Simulator& simulator, const ksim::UsbServer* usb, const ksim::BootRoms* roms, bool exports)
{
    // exports is false when a command runs on the bus: the command gets the variables through
    // _busEnvironment, so no export lines are printed.
    std::vector<std::string> lines = simulator.endpointLines();
    const auto add = [&lines](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
    if (usb != nullptr) {
        add(usb->lines());
        add(exports ? usb->exportLines() : std::vector<std::string>{});
    }
    if (roms != nullptr) {
        add(roms->lines());
        add(exports ? roms->exportLines() : std::vector<std::string>{});
    }
    // "ready" always comes last, after every endpoint and variable line.
    lines.push_back("ready");
    for (const std::string& line : lines) {
        _print(line);
    }
}

// The variables of the command run on the buses; the HID bus's LD_PRELOAD holds the USB bus's too
// (this process runs under it), so its entries win.
std::vector<std::pair<std::string, std::string>> _busEnvironment(const ksim::UsbServer* usb, const ksim::BootRoms* roms)
{
    // Starts from the USB bus's variables. Each ROM variable removes any entry with the same name
    // and is then appended. For example, USB giving UMOCKDEV_DIR and LD_PRELOAD=a, with the ROMs
    // giving LD_PRELOAD=b and a socket variable, ends as UMOCKDEV_DIR, LD_PRELOAD=b and the socket
    // variable.
    std::vector<std::pair<std::string, std::string>> environment;
    if (usb != nullptr) {
        environment = usb->bus().environment();
    }
    for (const auto& entry : roms != nullptr ? roms->environment() : std::vector<std::pair<std::string, std::string>>{}) {
        std::erase_if(environment, [&entry](const auto& kept) { return kept.first == entry.first; });
        environment.push_back(entry);
    }
    return environment;
}

// Runs the virtual hardware, and the command on its buses, until stopped; the exit status.
// std::runtime_error when an endpoint, a bus or a ROM cannot be opened.
int _run(const Setup& setup, int signals)
{
    // The simulator comes first, since UsbServer is built on it.
    ksim::Simulator simulator(setup.modules);
    std::unique_ptr<ksim::UsbServer> usb;
    if (setup.usbBus) {
        usb = std::make_unique<ksim::UsbServer>(simulator, _print);
    }
    std::unique_ptr<ksim::BootRoms> roms;
    if (!setup.roms.empty()) {
        roms = std::make_unique<ksim::BootRoms>(setup.roms, _print);
        // Dereferences usb, which relies on _setup setting usbBus whenever there is an i.MX ROM.
        for (size_t i = 0; i < roms->imxCount(); ++i) {
            _attachRecoveryLoader(*roms, i, setup.roms.imx[i], *usb);
        }
    }
    // Everything is announced before the command starts.
    _announce(simulator, usb.get(), roms.get(), setup.command.empty());
    std::unique_ptr<ksim::BusCommand> running;
    if (!setup.command.empty()) {
        try {
            // A command that cannot be started gives BusCommand::NOT_STARTED, the 127 the usage
            // names.
            running = std::make_unique<ksim::BusCommand>(setup.command, _busEnvironment(usb.get(), roms.get()));
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "kestrelon-sim: %s\n", e.what());
            return ksim::BusCommand::NOT_STARTED;
        }
    }
    // Serves commands until SIGINT or SIGTERM, or the end of the command run on the bus.
    ksim::CommandInput::serve({signals, running != nullptr ? running->descriptor() : -1}, [&](const std::string& line) {
        return _command(line, simulator, usb.get(), roms.get()) != Turn::Quit;
    });
    // With a command, its exit status after stop, which allows COMMAND_GRACE after SIGTERM;
    // otherwise 0.
    return running != nullptr ? running->stop(COMMAND_GRACE) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // _setup sets status for help (0) and usage errors (2).
    int status = 0;
    const std::optional<Setup> setup = _setup(argc, argv, status);
    if (!setup) {
        return status;
    }
    // umockdev's testbed announces USB devices through its preload library.
    if (setup->usbBus) {
        // May run this executable again under the preload library, as Preload::enter does. It
        // therefore comes before signals are blocked and before any thread starts, and the command
        // line is read again in the new run.
        ksim::UsbBus::enterPreload(argv);
    }
    // Before any other thread starts, so that all of them inherit the blocked stop signals.
    const int signals = ksim::CommandInput::stopSignals();
    if (signals < 0) {
        std::perror("kestrelon-sim: signalfd");
        return 1;
    }
    try {
        // An endpoint, bus or ROM that cannot be opened ends with status 1, as the usage says.
        status = _run(*setup, signals);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "kestrelon-sim: %s\n", e.what());
        status = 1;
    }
    // Closed only after _run has returned and all its objects are gone.
    close(signals);
    return status;
}
