// birdtool: writes BIRD firmware files from images and identity fields, and prints what an existing one holds.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Log.h"
#include "sim/birdtool/BirdWriter.h"
#include "sim/common/Text.h"
#include "updater/BirdFile.h"

namespace {

// Exit status for a file that cannot be read, written or loaded, and also for any other
// std::exception that reaches main.
constexpr int EXIT_FILE = 1;
// Exit status for a bad command line, and also for running birdtool with no arguments at all.
constexpr int EXIT_USAGE = 2;

// Printed on standard output for -h or --help, and on standard error when no argument is given.
const char* const USAGE =
    "Usage: birdtool write -o FILE [BLOCK OPTION]...\n"
    "       birdtool show [-v] FILE\n"
    "       birdtool --help\n"
    "\n"
    "Writes a BIRD firmware file from images and fields, or prints the header, blocks,\n"
    "identity and serial-number offsets of an existing one as the Updater reads them.\n"
    "\n"
    "write: the blocks are written in the order their options appear; the identity block\n"
    "stands where the first of --build, --version, --serial and --model appears.\n"
    "  -o, --output FILE              the file to write (required)\n"
    "  --loader ADDRESS:IMAGE[:FLAGS] a loader block: load address, image file, flags 0-7\n"
    "  --firmware ADDRESS:IMAGE[:FLAGS]\n"
    "                                 a firmware block; give it once per image\n"
    "  --build NUMBER                 identity: the build number\n"
    "  --version TEXT                 identity: the version text (readers stop at a space)\n"
    "  --serial HEX                   identity: the serial number of the one device the\n"
    "                                 file is built for\n"
    "  --model NAME                   identity: the model name (at most 16 characters)\n"
    "  --serial-offsets SERIAL:DESCRIPTOR\n"
    "                                 device addresses of the serial-number word and of the\n"
    "                                 first character of the serial-number string\n"
    "                                 descriptor, 0 for absent; makes the file generic\n"
    "  --loader-start ADDRESS         where the recovery loader is started\n"
    "  --scramble K0:K1:K2:K3         store the firmware images scrambled with this key of\n"
    "                                 four hexadecimal words (a chip's fingerprint)\n"
    "  --signature TEXT               header signature, 4 characters [bird]\n"
    "  --format-version NUMBER        header format version, 16 bits [0x0101]\n"
    "  --payload-only                 write the bare payload, neither compressed nor with\n"
    "                                 a header (seeds for fuzzing the payload scan)\n"
    "\n"
    "show:\n"
    "  -v                             also print the reader's diagnostics on standard error\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Exit status: 0 on success, 1 when a\n"
    "file cannot be read, written or loaded, 2 for a bad command line.\n";

// Thrown for a bad command line. main turns it into EXIT_USAGE and a hint to --help; its catch
// clause comes before the std::exception one, which would otherwise take it too.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a file cannot be read or written. main reaches it through its std::exception clause
// and returns EXIT_FILE.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// The number the text writes in the radix, at most max; UsageError naming `what` otherwise.
static uint32_t _number(const std::string& text, ksim::Radix radix, uint32_t max, const char* what)
{
    // parseNumber bounds the value to 0..max, so the cast below loses no bits; any text it
    // rejects, out of range included, becomes a UsageError naming `what`.
    const std::optional<int64_t> value = ksim::parseNumber(text, 0, max, radix);
    if (!value) {
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    }
    return static_cast<uint32_t>(*value);
}

static uint32_t _address(const std::string& text)
{
    // Addresses take either radix over the full 32-bit range, so 0x20000400 and 536871936 give the
    // same address.
    return _number(text, ksim::Radix::Either, UINT32_MAX, "address");
}

static std::vector<uint8_t> _read(const std::string& path)
{
    // Reads the whole file as raw bytes; an empty file gives an empty image, not an error.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileError("cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static void _add_image(BirdWriter& writer, const std::string& option, const std::string& value)
{
    // Only the first colon ends the address; with three parts or more the last one is the
    // flags, so an image path holding colons is given with its flags.
    std::vector<std::string> parts = ksim::split(value, ':');
    // A value with no colon, such as 'image.bin' alone, has no address and is refused.
    if (parts.size() < 2) {
        throw UsageError(option + " needs ADDRESS:IMAGE[:FLAGS]");
    }
    uint8_t flags = 0;
    // Example: '0x1000:a:b:3' splits into four parts, so 3 becomes the flags and 'a:b' the path.
    // '0x1000:a:b' instead takes 'b' as the flags and fails, because flags must be decimal 0 to 7.
    if (parts.size() > 2) {
        flags = static_cast<uint8_t>(_number(parts.back(), ksim::Radix::Decimal, 7, "flags"));
        parts.pop_back();
    }
    const uint32_t address = _address(parts[0]);
    std::string path = parts[1];
    // Rejoins the parts between the address and the flags, putting back the colons that split
    // removed.
    for (size_t i = 2; i < parts.size(); i++) {
        path += ":" + parts[i];
    }
    // _write_step sends only --loader and --firmware here, so any option but --loader makes a
    // firmware block.
    if (option == "--loader") {
        writer.AddLoader(address, _read(path), flags);
    } else {
        writer.AddFirmware(address, _read(path), flags);
    }
}

using Steps = std::vector<std::pair<std::string, std::string>>;

// What write is to do: the output, the options with their values in order, the header fields.
struct WriteJob {
    // Empty until _write meets -o or --output in the steps; a later one replaces an earlier one.
    std::string output;
    bool payloadOnly = false;
    // Every other option with the argument after it, in command-line order; that order is the
    // order of the blocks.
    Steps steps;
    // Starts as a default BirdHeader; only --signature and --format-version change it.
    BirdHeader header;
};

// UsageError for an option without its value.
static WriteJob _write_job(const std::vector<std::string>& args)
{
    WriteJob job;
    // Each option but --payload-only takes the next argument, whatever it looks like, so '-o
    // --loader' names the output '--loader'. Unknown options are not caught here but only when
    // _write_step reaches them.
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& option = args[i];
        if (option == "--payload-only") {
            job.payloadOnly = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw UsageError(option + " needs a value");
        }
        job.steps.emplace_back(option, args[++i]);
    }
    return job;
}

// The identity fields are gathered first, so that the block written where the first of them
// appears holds them all. UsageError for a field that cannot be used.
static BirdIdentity _identity(const Steps& steps)
{
    // A later --build, --version, --serial or --model replaces the earlier value of the same
    // field; a field never given stays as BirdIdentity leaves it.
    BirdIdentity identity;
    for (const auto& [option, value] : steps) {
        if (option == "--build") {
            // Checked as a decimal 32-bit number but stored as text, so '0042' is stored as '42'.
            identity.build = std::to_string(_number(value, ksim::Radix::Decimal, UINT32_MAX, "build number"));
        } else if (option == "--version") {
            identity.version = value;
        } else if (option == "--serial") {
            // Read as hexadecimal and stored as the text serialText makes of that number.
            identity.serial = ksim::serialText(_number(value, ksim::Radix::Hexadecimal, UINT32_MAX, "serial number"));
        } else if (option == "--model") {
            // Longer names are refused rather than cut; a name of exactly IDENTITY_FIELD_SIZE
            // characters passes.
            if (value.size() > BirdWriter::IDENTITY_FIELD_SIZE) {
                throw UsageError("model name '" + value + "' is longer than 16 characters");
            }
            identity.model = value;
        }
    }
    return identity;
}

static bool _is_identity(const std::string& option)
{
    // These options feed the single identity block instead of making blocks of their own.
    return option == "--build" || option == "--version" || option == "--serial" || option == "--model";
}

// --scramble K0:K1:K2:K3, four hexadecimal words; UsageError otherwise.
static std::array<uint32_t, 4> _scramble_key(const std::string& value)
{
    // Example: '1:2:3:4' gives the key {1, 2, 3, 4}, each word read as hexadecimal; three or five
    // words are refused.
    const std::vector<std::string> parts = ksim::split(value, ':');
    if (parts.size() != 4) {
        throw UsageError("--scramble needs four words K0:K1:K2:K3");
    }
    std::array<uint32_t, 4> key{};
    for (size_t w = 0; w < 4; w++) {
        key[w] = _number(parts[w], ksim::Radix::Hexadecimal, UINT32_MAX, "key word");
    }
    return key;
}

// One option that is neither the output nor an identity field, in its place among the blocks;
// UsageError for an unknown option or a value that cannot be used, FileError for an image
// that cannot be read.
static void _write_step(BirdWriter& writer, BirdHeader& header, const std::string& option, const std::string& value)
{
    if (option == "--loader" || option == "--firmware") {
        _add_image(writer, option, value);
    } else if (option == "--serial-offsets") {
        // Both addresses take either radix; 0 in either place stands for absent.
        const std::vector<std::string> parts = ksim::split(value, ':');
        if (parts.size() != 2) {
            throw UsageError("--serial-offsets needs SERIAL:DESCRIPTOR");
        }
        writer.AddSerialOffsets(_address(parts[0]), _address(parts[1]));
    } else if (option == "--loader-start") {
        writer.AddLoaderStart(_address(value));
    } else if (option == "--scramble") {
        // Handed to the writer at this option's place in the sequence, like the block options.
        writer.Scramble(_scramble_key(value));
    } else if (option == "--signature") {
        if (value.size() != 4) {
            throw UsageError("the signature must have 4 characters");
        }
        // Exactly four characters, copied byte for byte over the header's signature.
        std::copy(value.begin(), value.end(), header.signature.begin());
    } else if (option == "--format-version") {
        const uint32_t version = _number(value, ksim::Radix::Either, 0xFFFF, "format version");
        // Stored high byte first, so 0x0102 becomes {0x01, 0x02}; anything above 0xFFFF has
        // already been refused by _number.
        header.version = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
    } else {
        // Only options that are neither the output nor an identity field get here, and every step
        // before this one has already run.
        throw UsageError("unknown option " + option);
    }
}

static int _write(const std::vector<std::string>& args)
{
    // Both parsing and gathering the identity finish before any block is added, so a too-long
    // --model fails before any image is read.
    WriteJob job = _write_job(args);
    const BirdIdentity identity = _identity(job.steps);
    BirdWriter writer;
    bool identityPlaced = false;
    for (const auto& [option, value] : job.steps) {
        // The output is picked up in the same pass as the blocks, so -o may stand anywhere among
        // them; the last one wins.
        if (option == "-o" || option == "--output") {
            job.output = value;
        } else if (_is_identity(option)) {
            if (!identityPlaced) {
                writer.AddIdentity(identity);
                identityPlaced = true;
            }
        } else {
            _write_step(writer, job.header, option, value);
        }
    }
    // Checked only after every step has run, so a missing -o is reported after the images were
    // read.
    if (job.output.empty()) {
        throw UsageError("write needs -o FILE");
    }
    const std::vector<uint8_t> payload = writer.Payload();
    // --payload-only writes the blocks exactly as Payload returns them; otherwise PackBird wraps
    // them with the header.
    const std::vector<uint8_t> file = job.payloadOnly ? payload : PackBird(payload, job.header);
    // WriteBird reports failure by its return value, which becomes a FileError and exit status 1.
    if (!WriteBird(job.output, file)) {
        throw FileError("cannot write " + job.output);
    }
    return 0;
}

static std::string _trimmed(const uint8_t* field)
{
    // The 16-byte field may lack a terminating zero, so strnlen stops at 16. Trailing spaces are
    // then dropped; an all-space field gives npos, and npos + 1 wraps to 0, leaving an empty
    // string.
    std::string text(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), 16));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

static int _show(const std::vector<std::string>& args)
{
    std::string path;
    // -v may stand before or after the file and may repeat. A second file name, or any other
    // argument that starts with a dash, is a usage error.
    for (const std::string& arg : args) {
        if (arg == "-v") {
            // Sends logging to standard error and turns on the BirdFile debug package, so the
            // reader's diagnostics appear.
            Log::SetOutput(stderr);
            Log::ActivatePackage(DEBUG_BirdFile);
        } else if (path.empty() && (arg.empty() || arg[0] != '-')) {
            path = arg;
        } else {
            throw UsageError("show takes [-v] FILE");
        }
    }
    if (path.empty()) {
        throw UsageError("show needs a FILE");
    }
    // The header check runs on its own and is only reported; Load below decides whether the file
    // can be shown at all.
    const bool verified = BirdFile::VerifyFile(path.c_str());
    BirdFile bird;
    bird.path = path;
    if (!bird.Load()) {
        throw FileError(path + " does not load as a BIRD file: " + bird.problem);
    }
    char signature[5];
    for (int i = 0; i < 4; i++) {
        // bird.signature holds the four characters highest byte first. Byte i is shifted down by
        // 24 - 8i, so i = 0 takes bits 31..24; an unprintable byte shows as a dot.
        const char c = static_cast<char>(bird.signature >> (24 - 8 * i));
        signature[i] = isprint(static_cast<unsigned char>(c)) ? c : '.';
    }
    signature[4] = '\0';
    printf("File: %s\n", path.c_str());
    printf("Header: signature \"%s\", format version 0x%04X, %s\n", signature, bird.formatVersion,
           verified ? "accepted" : "rejected by the header check");
    // The first four payload bytes read big-endian are the block count the payload declares. It is
    // printed beside the count of blocks found, so a mismatch shows; a payload shorter than four
    // bytes shows 0.
    const uint32_t declared =
        bird.payloadSize >= 4 ? uint32_t(bird.payload[0]) << 24 | uint32_t(bird.payload[1]) << 16 |
                                    uint32_t(bird.payload[2]) << 8 | uint32_t(bird.payload[3])
                              : 0;
    printf("Payload: %u bytes, %d blocks (%u declared), checksum %08X\n", bird.payloadSize, bird.blockCount,
           declared, bird.fileChecksum);
    printf("Blocks:\n");
    printf("   #  type               flags     length  address\n");
    for (size_t i = 0; i < bird.blocks.size(); i++) {
        const BirdBlock& block = bird.blocks[i];
        printf("  %2zu  %2u %-14s  %5u %10u", i, block.type, BirdFile::TypeName(block.type), block.flags, block.length);
        // Only loader and firmware blocks have a load address to print.
        if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE) {
            printf("  0x%08X", block.address);
        }
        printf("\n");
    }
    // The model comes from the first identity block's raw field; build, version and serial come
    // from the BirdFile getters.
    const std::vector<BirdBlock> identity = bird.FindBlocks(BirdFile::BLOCK_IDENTITY);
    if (identity.empty()) {
        printf("Identity: none\n");
    } else {
        printf("Identity: build %u, version \"%s\", serial %08X, model \"%s\"\n", bird.GetBuild(),
               bird.GetVersion().c_str(), bird.GetSerialNumber(),
               _trimmed(identity[0].data + BirdFile::IDENTITY_MODEL).c_str());
    }
    if (bird.serialOffsetsPresent) {
        printf("Serial offsets: serial number 0x%08X, descriptor 0x%08X (generic file)\n", bird.serialNumberAddress,
               bird.descriptorAddress);
    } else {
        printf("Serial offsets: none\n");
    }
    const std::vector<BirdBlock> start = bird.FindBlocks(BirdFile::BLOCK_LOADER_START);
    // A loader-start block shorter than four bytes is shown as none. Its bytes are printed in
    // stored order as one hexadecimal word.
    if (!start.empty() && start[0].length >= 4) {
        printf("Loader start: 0x%02X%02X%02X%02X\n", start[0].data[0], start[0].data[1], start[0].data[2],
               start[0].data[3]);
    } else {
        printf("Loader start: none\n");
    }
    return 0;
}


int main(int argc, char** argv)
{
    // The program name is dropped; args[0] is the command word.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument is checked for help. With no arguments, the usage goes to standard
    // error with exit status 2; when help is asked for, it goes to standard output with status 0.
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        fputs(USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? EXIT_USAGE : 0;
    }
    // write and show see only the arguments after the command word.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (args[0] == "write") {
            return _write(rest);
        }
        if (args[0] == "show") {
            return _show(rest);
        }
        throw UsageError("unknown command " + args[0]);
    } catch (const UsageError& e) {
        fprintf(stderr, "birdtool: %s\n(birdtool --help shows the usage)\n", e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        fprintf(stderr, "birdtool: %s\n", e.what());
        return EXIT_FILE;
    }
}
