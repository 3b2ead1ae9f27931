// LpcIspRom: synchronisation, the command interpreter, uuencoded W and R transfers, and the flash image in its state file.
#include "sim/bootrom/LpcIspRom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "sim/common/Text.h"

namespace ksim {

namespace {

// The ISP return codes the ROM gives.
enum Code : uint32_t {
    // Simulates an ISP boot ROM on a byte stream. receive() drives a state machine from autobaud
    // ('?') through the synchronisation text and the crystal frequency to a line-based command
    // loop, echoing bytes while echo is on. Command lines are dispatched through COMMANDS to
    // handlers that return an ISP code. W and R then switch to data states that move uuencoded
    // lines, with a decimal checksum after every 20 lines or at the transfer's end. Flash starts
    // erased as 0xFF and, when a state directory is given, is mirrored to the state file on each
    // erase and copy. Output and any go callback leave after the lock is released.
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// Flow-control bytes are dropped in every state and are never echoed.
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint32_t LINES_PER_CHECKSUM = 20;
constexpr uint32_t BYTES_PER_LINE = 45;
// A longer line is noise, not a command: it is dropped as it grows.
constexpr size_t MAX_LINE = 256;
// Kept for looking at; the oldest go first.
constexpr size_t MAX_COMMANDS = 4096;

// Sectors 0 to 15 are 4 KiB each; sectors from 16 on are 32 KiB each, starting at 0x10000. For
// example, sector 17 starts at 0x18000.
uint32_t _sectorStart(uint32_t sector)
{
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t _sectorOf(uint32_t address)
{
    // This is the inverse of _sectorStart: 0x0FFF is in sector 0, and 0x18004 is in sector 17.
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// The ROM reads decimal numbers of at most ten digits.
std::optional<uint32_t> _number(const std::string& text)
{
    return parseDigits(text, 10, 10);
}

// Whether count bytes from address lie inside the memory at base of size bytes.
bool _within(uint32_t address, uint32_t count, uint32_t base, uint32_t size)
{
    // The check never forms address + count, so a huge count cannot wrap.
    return address >= base && address - base <= size && size - (address - base) >= count;
}

// W and R move whole words from a word address: ADDR_ERROR or COUNT_ERROR otherwise.
uint32_t _wordRange(uint32_t address, uint32_t count)
{
    // For example, address 6 gives ADDR_ERROR. Address 8 with count 0 or count 6 gives
    // COUNT_ERROR.
    if (address % 4 != 0) {
        return ADDR_ERROR;
    }
    return count == 0 || count % 4 != 0 ? COUNT_ERROR : CMD_SUCCESS;
}

// Whether FIRST LAST name sectors of the flash, in order.
bool _sectorRange(const std::vector<uint32_t>& numbers, uint32_t sectors)
{
    // The caller must pass at least two numbers; the argument count check in command() makes sure
    // of that.
    return numbers[0] < sectors && numbers[1] < sectors && numbers[1] >= numbers[0];
}

uint8_t _six(char c)
{
    // Subtracting 32 and masking to six bits makes '`' (96) decode as 0, the same as a space.
    return static_cast<uint8_t>((static_cast<uint8_t>(c) - 32u) & 0x3Fu);
}

char _uuChar(uint8_t six)
{
    six &= 0x3F;
    // Zero is written as '`' rather than a space, so an encoded line has no spaces.
    return six == 0 ? '`' : static_cast<char>(six + 32);
}

// A whole data line or nothing: its length must be the count's groups exactly.
bool _uudecode(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.empty()) {
        return false;
    }
    // For example, a first character of 'M' (77) announces 45 bytes, which is 15 groups, so the
    // line must be 61 characters long.
    const size_t count = _six(text[0]);
    const size_t groups = (count + 2) / 3;
    if (count == 0 || count > BYTES_PER_LINE || text.size() != 1 + groups * 4) {
        return false;
    }
    for (size_t i = 1; i < text.size(); i++) {
        if (text[i] < 32 || text[i] > 96) {
            return false;
        }
    }
    for (size_t g = 0; g < groups; g++) {
        const char* in = text.data() + 1 + g * 4;
        const uint8_t three[3] = {static_cast<uint8_t>(_six(in[0]) << 2 | _six(in[1]) >> 4),
                                  static_cast<uint8_t>(_six(in[1]) << 4 | _six(in[2]) >> 2),
                                  static_cast<uint8_t>(_six(in[2]) << 6 | _six(in[3]))};
        // In the last group, bytes past the announced count are padding and are dropped.
        for (size_t i = 0; i < 3 && bytes.size() < count; i++) {
            bytes.push_back(three[i]);
        }
    }
    return true;
}

std::string _uuencode(const uint8_t* bytes, size_t count)
{
    std::string text(1, _uuChar(static_cast<uint8_t>(count)));
    for (size_t i = 0; i < count; i += 3) {
        const uint8_t a = bytes[i];
        // A short last group is padded with zero bytes.
        const uint8_t b = i + 1 < count ? bytes[i + 1] : 0;
        const uint8_t c = i + 2 < count ? bytes[i + 2] : 0;
        text += _uuChar(a >> 2);
        text += _uuChar(static_cast<uint8_t>(a << 4 | b >> 4));
        text += _uuChar(static_cast<uint8_t>(b << 2 | c >> 6));
        text += _uuChar(c);
    }
    return text;
}

uint32_t _sum(const uint8_t* bytes, size_t count)
{
    uint32_t total = 0;
    for (size_t i = 0; i < count; i++) {
        // The sum is of unsigned bytes in 32 bits, so it wraps only past 2^32.
        total += bytes[i];
    }
    return total;
}

} // namespace

LpcIspRom::LpcIspRom(const LpcRomConfig& config)
    : config_(config), flash_(FLASH_SIZE, 0xFF), localRam_(LOCAL_RAM_SIZE, 0), ahbRam_(AHB_RAM_SIZE, 0)
{
    if (config_.stateDirectory.empty()) {
        return;
    }
    std::error_code made;
    // A failure here is ignored; open() below reports any problem.
    std::filesystem::create_directories(config_.stateDirectory, made);
    const std::string path = (std::filesystem::path(config_.stateDirectory) / STATE_FILE).string();
    stateFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (stateFd_ < 0) {
        throw std::runtime_error("cannot open the LPC flash image " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    fstat(stateFd_, &status);
    // A new, empty file gets the erased image written, so it always holds the whole flash.
    if (status.st_size == 0) {
        persist(0, FLASH_SIZE);
        return;
    }
    // A file of another size, or a short read, throws after closing the descriptor.
    if (status.st_size != FLASH_SIZE ||
        pread(stateFd_, flash_.data(), FLASH_SIZE, 0) != static_cast<ssize_t>(FLASH_SIZE)) {
        close(stateFd_);
        throw std::runtime_error("the LPC flash image " + path + " is not " + std::to_string(FLASH_SIZE) +
                                 " bytes long");
    }
}

LpcIspRom::~LpcIspRom()
{
    if (stateFd_ >= 0) {
        close(stateFd_);
    }
}

void LpcIspRom::persist(uint32_t address, uint32_t count)
{
    if (stateFd_ < 0) {
        return;
    }
    size_t done = 0;
    while (done < count) {
        // Partial writes are resumed at the offset reached; an error or a zero-byte write stops
        // silently.
        const ssize_t written = pwrite(stateFd_, flash_.data() + address + done, count - done, address + done);
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

void LpcIspRom::reset()
{
    // A reset keeps the flash, its state file, the configuration and the command log.
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Autobaud;
    echo_ = true;
    unlocked_ = false;
    prepared_.fill(false);
    pending_.clear();
    started_.reset();
    std::fill(localRam_.begin(), localRam_.end(), 0);
    std::fill(ahbRam_.begin(), ahbRam_.end(), 0);
}

void LpcIspRom::onGo(std::function<void(uint32_t)> callback)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    onGo_ = std::move(callback);
}

void LpcIspRom::addReplyFault(char letter, uint32_t code, uint32_t count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second fault for the same letter replaces the first one.
    config_.replyFaults[letter] = {code, count};
}

void LpcIspRom::addResends(uint32_t count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    config_.resends += count;
}

std::vector<uint8_t> LpcIspRom::flash() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return flash_;
}

std::vector<std::string> LpcIspRom::commands() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<uint32_t> LpcIspRom::checksumPoints() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return checksumPoints_;
}

std::optional<uint32_t> LpcIspRom::started() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

bool LpcIspRom::echo() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return echo_;
}

void LpcIspRom::receive(const uint8_t* bytes, size_t count, const Output& output)
{
    std::string out;
    std::optional<uint32_t> went;
    std::function<void(uint32_t)> callback;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count; i++) {
            const uint8_t byte = bytes[i];
            // Once running, the ROM ignores every further byte.
            if (byte == XON || byte == XOFF || state_ == State::Running) {
                continue;
            }
            if (state_ == State::Autobaud) {
                // In autobaud, bytes other than '?' are dropped without echo.
                if (byte == '?') {
                    out += "Synchronized\r\n";
                    state_ = State::SyncText;
                    pending_.clear();
                }
                continue;
            }
            // Echo happens before buffering, so the host sees the whole line back, CR and LF
            // included.
            if (echo_) {
                out += static_cast<char>(byte);
            }
            if (byte != '\n') {
                // Bytes past MAX_LINE are dropped, but the newline still ends the line.
                if (pending_.size() < MAX_LINE) {
                    pending_ += static_cast<char>(byte);
                }
                continue;
            }
            std::string text;
            text.swap(pending_);
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            // The state is compared before and after the line, so the go callback fires only on
            // the change into Running.
            const bool running = state_ == State::Running;
            line(text, out);
            if (!running && state_ == State::Running) {
                went = started_;
                callback = onGo_;
            }
        }
    }
    if (!out.empty()) {
        output(out);
    }
    if (went && callback) {
        callback(*went);
    }
}

void LpcIspRom::line(const std::string& text, std::string& out)
{
    switch (state_) {
    case State::SyncText:
        // Any other text sends the ROM back to autobaud.
        if (text == "Synchronized") {
            out += "OK\r\n";
            state_ = State::Crystal;
        } else {
            state_ = State::Autobaud;
        }
        return;
    case State::Crystal: {
        const std::optional<uint32_t> kHz = _number(text);
        // A zero or non-numeric frequency also sends the ROM back to autobaud.
        if (kHz && *kHz > 0) {
            out += "OK\r\n";
            state_ = State::Command;
        } else {
            state_ = State::Autobaud;
        }
        return;
    }
    case State::Command:
        command(text, out);
        return;
    case State::WriteData:
        writeDataLine(text, out);
        return;
    case State::ReadAck:
        // OK moves on by the block just sent, and RESEND sends the same block again. Any other
        // line abandons the read.
        if (text == "OK") {
            confirmed_ += static_cast<uint32_t>(block_.size());
        } else if (text != "RESEND") {
            state_ = State::Command;
            return;
        }
        if (confirmed_ >= transferCount_) {
            state_ = State::Command;
        } else {
            sendReadBlock(out);
        }
        return;
    case State::Autobaud:
    case State::Running:
        return;
    }
}

// Each entry gives the letter, the count of numbers it takes, whether a mode word follows them,
// and the handler.
const LpcIspRom::Command LpcIspRom::COMMANDS[] = {
    {'U', 1, false, &LpcIspRom::unlock},      {'A', 1, false, &LpcIspRom::setEcho},
    {'B', 2, false, &LpcIspRom::setBaudRate}, {'P', 2, false, &LpcIspRom::prepare},
    {'E', 2, false, &LpcIspRom::erase},       {'W', 2, false, &LpcIspRom::write},
    {'R', 2, false, &LpcIspRom::read},        {'C', 3, false, &LpcIspRom::copy},
    {'G', 1, true, &LpcIspRom::go},           {'N', 0, false, &LpcIspRom::serialNumber},
    {'J', 0, false, &LpcIspRom::partId},      {'K', 0, false, &LpcIspRom::bootVersion},
};

const LpcIspRom::Command* LpcIspRom::find(char letter)
{
    const Command* found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                        [letter](const Command& command) { return command.letter == letter; });
    return found != std::end(COMMANDS) ? found : nullptr;
}

std::optional<LpcIspRom::Arguments> LpcIspRom::readArguments(std::istringstream& words, const Command* command)
{
    Arguments arguments;
    bool usable = true;
    // A mode word is taken only after all the numbers and only once. For example, in "G 0 T", 0 is
    // the number and T is the mode; "G T 0" is unusable.
    for (std::string word; words >> word;) {
        if (const std::optional<uint32_t> number = _number(word)) {
            arguments.numbers.push_back(*number);
        } else if (command != nullptr && command->modeWord && arguments.mode.empty() &&
                   arguments.numbers.size() == command->numbers) {
            arguments.mode = word;
        } else {
            usable = false;
        }
    }
    return usable ? std::optional<Arguments>(arguments) : std::nullopt;
}

// A line that is not a single letter is an unknown command; an injected reply fault answers
// before anything runs; then a word that is neither a number nor G's mode word is a parameter
// error before the letter is looked at.
void LpcIspRom::command(const std::string& text, std::string& out)
{
    if (text.empty()) {
        return;
    }
    // The log keeps the newest MAX_COMMANDS lines by dropping the oldest one.
    if (commands_.size() == MAX_COMMANDS) {
        commands_.erase(commands_.begin());
    }
    commands_.push_back(text);
    std::istringstream words(text);
    std::string name;
    words >> name;
    if (name.size() != 1) {
        out += std::to_string(INVALID_COMMAND) + "\r\n";
        return;
    }
    const Command* known = find(name[0]);
    // Arguments are parsed before the fault check, but an injected fault answers whatever they
    // are.
    const std::optional<Arguments> given = readArguments(words, known);
    const auto fault = config_.replyFaults.find(name[0]);
    if (fault != config_.replyFaults.end() && fault->second.count > 0) {
        fault->second.count--;
        out += std::to_string(fault->second.code) + "\r\n";
        return;
    }
    std::string reply;
    // An unusable word outranks an unknown letter. For example, "X 1" gives INVALID_COMMAND, while
    // "X y" gives PARAM_ERROR. The handler's reply is appended only on success.
    const uint32_t code = !given                                   ? PARAM_ERROR
                          : known == nullptr                       ? INVALID_COMMAND
                          : given->numbers.size() != known->numbers ? PARAM_ERROR
                                                                   : (this->*known->handler)(*given, reply);
    out += std::to_string(code) + "\r\n";
    if (code == CMD_SUCCESS) {
        out += reply;
    }
}

uint32_t LpcIspRom::unlock(const Arguments& arguments, std::string&)
{
    if (arguments.numbers[0] != UNLOCK_CODE) {
        return INVALID_CODE;
    }
    unlocked_ = true;
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::setEcho(const Arguments& arguments, std::string&)
{
    if (arguments.numbers[0] > 1) {
        return PARAM_ERROR;
    }
    echo_ = arguments.numbers[0] == 1;
    return CMD_SUCCESS;
}

// A pty has no baud rate: a valid request changes nothing.
uint32_t LpcIspRom::setBaudRate(const Arguments& arguments, std::string&)
{
    static constexpr uint32_t RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(RATES), std::end(RATES), arguments.numbers[0]) == std::end(RATES)) {
        return INVALID_BAUD_RATE;
    }
    if (arguments.numbers[1] != 1 && arguments.numbers[1] != 2) {
        return INVALID_STOP_BIT;
    }
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::prepare(const Arguments& arguments, std::string&)
{
    const std::vector<uint32_t>& sectors = arguments.numbers;
    if (!_sectorRange(sectors, SECTORS)) {
        return INVALID_SECTOR;
    }
    // Both ends of the range are prepared.
    std::fill(prepared_.begin() + sectors[0], prepared_.begin() + sectors[1] + 1, true);
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::erase(const Arguments& arguments, std::string&)
{
    const std::vector<uint32_t>& sectors = arguments.numbers;
    if (!_sectorRange(sectors, SECTORS)) {
        return INVALID_SECTOR;
    }
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (!allPrepared(sectors[0], sectors[1])) {
        return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    const uint32_t start = _sectorStart(sectors[0]);
    // The last sector ends at the end of the flash.
    const uint32_t end = sectors[1] + 1 < SECTORS ? _sectorStart(sectors[1] + 1) : FLASH_SIZE;
    std::fill(flash_.begin() + start, flash_.begin() + end, 0xFF);
    persist(start, end - start);
    // Every erase or copy clears all prepared flags, so each one needs a fresh P.
    prepared_.fill(false);
    return CMD_SUCCESS;
}

// W ADDRESS COUNT: the data lines that follow go to RAM.
uint32_t LpcIspRom::write(const Arguments& arguments, std::string&)
{
    const uint32_t address = arguments.numbers[0];
    const uint32_t count = arguments.numbers[1];
    if (const uint32_t code = _wordRange(address, count); code != CMD_SUCCESS) {
        return code;
    }
    // W only writes to RAM; flash is changed through C.
    if (!inRam(address, count)) {
        return ADDR_NOT_MAPPED;
    }
    transferAddress_ = address;
    transferCount_ = count;
    confirmed_ = 0;
    blockLines_ = 0;
    blockAnnounced_ = 0;
    blockBad_ = false;
    block_.clear();
    state_ = State::WriteData;
    return CMD_SUCCESS;
}

// R ADDRESS COUNT: flash or RAM goes out as data lines.
uint32_t LpcIspRom::read(const Arguments& arguments, std::string& reply)
{
    const uint32_t address = arguments.numbers[0];
    const uint32_t count = arguments.numbers[1];
    if (const uint32_t code = _wordRange(address, count); code != CMD_SUCCESS) {
        return code;
    }
    if (memory(address, count) == nullptr) {
        return ADDR_NOT_MAPPED;
    }
    transferAddress_ = address;
    transferCount_ = count;
    confirmed_ = 0;
    // The first block follows the success code in the same reply.
    sendReadBlock(reply);
    return CMD_SUCCESS;
}

// C FLASH RAM COUNT. Programming only clears bits; an erase is what sets them.
uint32_t LpcIspRom::copy(const Arguments& arguments, std::string&)
{
    const uint32_t to = arguments.numbers[0];
    const uint32_t from = arguments.numbers[1];
    const uint32_t count = arguments.numbers[2];
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (to % 256 != 0) {
        return DST_ADDR_ERROR;
    }
    if (from % 4 != 0) {
        return SRC_ADDR_ERROR;
    }
    if (count != 256 && count != 512 && count != 1024 && count != 4096) {
        return COUNT_ERROR;
    }
    // This form avoids overflow, like _within.
    if (to >= FLASH_SIZE || FLASH_SIZE - to < count) {
        return DST_ADDR_NOT_MAPPED;
    }
    if (!inRam(from, count)) {
        return SRC_ADDR_NOT_MAPPED;
    }
    // A copy can span sectors. For example, 512 bytes to 0xFF00 must have sectors 15 and 16
    // prepared.
    if (!allPrepared(_sectorOf(to), _sectorOf(to + count - 1))) {
        return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    const uint8_t* source = memory(from, count);
    for (uint32_t i = 0; i < count; i++) {
        // ANDing keeps bits an earlier copy cleared, as flash programming does.
        flash_[to + i] &= source[i];
    }
    persist(to, count);
    prepared_.fill(false);
    return CMD_SUCCESS;
}

// G ADDRESS T: a Cortex-M3 runs Thumb code only; the ROM is silent from then on.
uint32_t LpcIspRom::go(const Arguments& arguments, std::string&)
{
    const uint32_t address = arguments.numbers[0];
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (arguments.mode != "T") {
        return PARAM_ERROR;
    }
    // Flash addresses are taken unchecked; any other address must map 4 bytes.
    if (address >= FLASH_SIZE && memory(address, 4) == nullptr) {
        return ADDR_NOT_MAPPED;
    }
    started_ = address;
    state_ = State::Running;
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::serialNumber(const Arguments&, std::string& reply)
{
    for (const uint32_t word : config_.serial) {
        reply += std::to_string(word) + "\r\n";
    }
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::partId(const Arguments&, std::string& reply)
{
    reply += std::to_string(config_.partId) + "\r\n";
    return CMD_SUCCESS;
}

uint32_t LpcIspRom::bootVersion(const Arguments&, std::string& reply)
{
    reply += std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n";
    return CMD_SUCCESS;
}

void LpcIspRom::writeDataLine(const std::string& text, std::string& out)
{
    // A line counts the bytes its first character announces, whole or not, so a damaged line
    // does not move where the checksum is expected.
    const uint32_t received = confirmed_ + blockAnnounced_;
    // This is a data line while fewer than 20 lines have come in this block and the announced
    // bytes have not reached the count.
    if (blockLines_ < LINES_PER_CHECKSUM && received < transferCount_) {
        blockLines_++;
        const uint32_t announced = text.empty() ? 0 : _six(text[0]);
        // The clamp keeps blockAnnounced_ from passing the bytes still due.
        blockAnnounced_ += std::min(announced, transferCount_ - received);
        std::vector<uint8_t> bytes;
        // A bad line marks the block bad but still counts as a line, so the checksum line is
        // expected where the host sends it.
        if (!_uudecode(text, bytes) || bytes.size() > transferCount_ - received) {
            blockBad_ = true;
            return;
        }
        block_.insert(block_.end(), bytes.begin(), bytes.end());
        return;
    }
    // Otherwise this line is the block's checksum, and the number of lines before it is logged.
    checksumPoints_.push_back(blockLines_);
    const std::optional<uint32_t> checksum = _number(text);
    const bool good = !blockBad_ && checksum && *checksum == _sum(block_.data(), block_.size());
    // While injected resends remain, a good block also gets RESEND and uses one of them up.
    if (!good || config_.resends > 0) {
        if (good) {
            config_.resends--;
        }
        out += "RESEND\r\n";
    } else {
        std::copy(block_.begin(), block_.end(), memory(transferAddress_ + confirmed_, static_cast<uint32_t>(block_.size())));
        confirmed_ += static_cast<uint32_t>(block_.size());
        out += "OK\r\n";
        if (confirmed_ == transferCount_) {
            state_ = State::Command;
        }
    }
    // The block state is cleared either way, so after RESEND the host resends from confirmed_.
    block_.clear();
    blockLines_ = 0;
    blockAnnounced_ = 0;
    blockBad_ = false;
}

void LpcIspRom::sendReadBlock(std::string& out)
{
    block_.clear();
    // The range was checked by read(), so the pointer is valid for the whole transfer.
    const uint8_t* source = memory(transferAddress_, transferCount_);
    uint32_t position = confirmed_;
    // For example, with a count of 1000, the first block is 20 lines of 45 bytes (900 bytes), and
    // the next is 3 lines holding the last 100.
    for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < transferCount_; lines++) {
        const uint32_t length = std::min(BYTES_PER_LINE, transferCount_ - position);
        out += _uuencode(source + position, length) + "\r\n";
        block_.insert(block_.end(), source + position, source + position + length);
        position += length;
    }
    out += std::to_string(_sum(block_.data(), block_.size())) + "\r\n";
    state_ = State::ReadAck;
}

bool LpcIspRom::inRam(uint32_t address, uint32_t count) const
{
    return _within(address, count, LOCAL_RAM, LOCAL_RAM_SIZE) || _within(address, count, AHB_RAM, AHB_RAM_SIZE);
}

uint8_t* LpcIspRom::memory(uint32_t address, uint32_t count)
{
    // Flash is mapped from address 0 and is checked before either RAM.
    if (_within(address, count, 0, FLASH_SIZE)) {
        return flash_.data() + address;
    }
    if (_within(address, count, LOCAL_RAM, LOCAL_RAM_SIZE)) {
        return localRam_.data() + (address - LOCAL_RAM);
    }
    if (_within(address, count, AHB_RAM, AHB_RAM_SIZE)) {
        return ahbRam_.data() + (address - AHB_RAM);
    }
    return nullptr;
}

bool LpcIspRom::allPrepared(uint32_t first, uint32_t last) const
{
    // The loop stops at SECTORS, and the final test rejects a range whose last sector is beyond
    // the flash.
    for (uint32_t sector = first; sector <= last && sector < SECTORS; sector++) {
        if (!prepared_[sector]) {
            return false;
        }
    }
    return last < SECTORS;
}

} // namespace ksim
