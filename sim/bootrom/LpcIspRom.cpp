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

namespace ksim {

namespace {

// The ISP return codes the ROM gives.
enum Code : uint32_t {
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

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint32_t LINES_PER_CHECKSUM = 20;
constexpr uint32_t BYTES_PER_LINE = 45;
// A longer line is noise, not a command: it is dropped as it grows.
constexpr size_t MAX_LINE = 256;
// Kept for looking at; the oldest go first.
constexpr size_t MAX_COMMANDS = 4096;

uint32_t _sectorStart(uint32_t sector)
{
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t _sectorOf(uint32_t address)
{
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

bool _number(const std::string& text, uint32_t& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long parsed = std::stoull(text);
    if (parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

uint8_t _six(char c)
{
    return static_cast<uint8_t>((static_cast<uint8_t>(c) - 32u) & 0x3Fu);
}

char _uuChar(uint8_t six)
{
    six &= 0x3F;
    return six == 0 ? '`' : static_cast<char>(six + 32);
}

// A whole data line or nothing: its length must be the count's groups exactly.
bool _uudecode(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.empty()) {
        return false;
    }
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
    std::filesystem::create_directories(config_.stateDirectory, made);
    const std::string path = (std::filesystem::path(config_.stateDirectory) / STATE_FILE).string();
    stateFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (stateFd_ < 0) {
        throw std::runtime_error("cannot open the LPC flash image " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    fstat(stateFd_, &status);
    if (status.st_size == 0) {
        persist(0, FLASH_SIZE);
        return;
    }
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
        const ssize_t written = pwrite(stateFd_, flash_.data() + address + done, count - done, address + done);
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

void LpcIspRom::reset()
{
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
            if (byte == XON || byte == XOFF || state_ == State::Running) {
                continue;
            }
            if (state_ == State::Autobaud) {
                if (byte == '?') {
                    out += "Synchronized\r\n";
                    state_ = State::SyncText;
                    pending_.clear();
                }
                continue;
            }
            if (echo_) {
                out += static_cast<char>(byte);
            }
            if (byte != '\n') {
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
        if (text == "Synchronized") {
            out += "OK\r\n";
            state_ = State::Crystal;
        } else {
            state_ = State::Autobaud;
        }
        return;
    case State::Crystal: {
        uint32_t kHz = 0;
        if (_number(text, kHz) && kHz > 0) {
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

void LpcIspRom::command(const std::string& text, std::string& out)
{
    if (text.empty()) {
        return;
    }
    if (commands_.size() == MAX_COMMANDS) {
        commands_.erase(commands_.begin());
    }
    commands_.push_back(text);
    std::istringstream words(text);
    std::string name;
    words >> name;
    std::vector<uint32_t> args;
    std::string word;
    std::string mode;
    bool parsed = true;
    while (words >> word) {
        uint32_t value = 0;
        if (_number(word, value)) {
            args.push_back(value);
        } else if (name == "G" && mode.empty() && args.size() == 1) {
            mode = word;
        } else {
            parsed = false;
        }
    }
    if (name.size() != 1) {
        out += std::to_string(INVALID_COMMAND) + "\r\n";
        return;
    }
    const char letter = name[0];
    const auto fault = config_.replyFaults.find(letter);
    if (fault != config_.replyFaults.end() && fault->second.count > 0) {
        fault->second.count--;
        out += std::to_string(fault->second.code) + "\r\n";
        return;
    }
    const uint32_t code = parsed ? run(letter, args, mode, out) : PARAM_ERROR;
    if (code != CMD_SUCCESS) {
        out += std::to_string(code) + "\r\n";
    }
}

// Runs a command; on success it has written the reply itself (a return code of 0 and what
// follows), otherwise the caller writes the failing code.
uint32_t LpcIspRom::run(char letter, const std::vector<uint32_t>& args, const std::string& mode, std::string& out)
{
    const auto arity = [&args](size_t n) { return args.size() == n; };
    switch (letter) {
    case 'U':
        if (!arity(1)) {
            return PARAM_ERROR;
        }
        if (args[0] != UNLOCK_CODE) {
            return INVALID_CODE;
        }
        unlocked_ = true;
        out += "0\r\n";
        return CMD_SUCCESS;
    case 'A':
        if (!arity(1) || args[0] > 1) {
            return PARAM_ERROR;
        }
        echo_ = args[0] == 1;
        out += "0\r\n";
        return CMD_SUCCESS;
    case 'B': {
        static constexpr uint32_t RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        if (!arity(2)) {
            return PARAM_ERROR;
        }
        if (std::find(std::begin(RATES), std::end(RATES), args[0]) == std::end(RATES)) {
            return INVALID_BAUD_RATE;
        }
        if (args[1] != 1 && args[1] != 2) {
            return INVALID_STOP_BIT;
        }
        out += "0\r\n";
        return CMD_SUCCESS;
    }
    case 'P':
    case 'E':
        if (!arity(2)) {
            return PARAM_ERROR;
        }
        if (args[0] >= SECTORS || args[1] >= SECTORS || args[1] < args[0]) {
            return INVALID_SECTOR;
        }
        if (letter == 'P') {
            std::fill(prepared_.begin() + args[0], prepared_.begin() + args[1] + 1, true);
        } else {
            if (!unlocked_) {
                return CMD_LOCKED;
            }
            if (!allPrepared(args[0], args[1])) {
                return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
            }
            const uint32_t start = _sectorStart(args[0]);
            const uint32_t end = args[1] + 1 < SECTORS ? _sectorStart(args[1] + 1) : FLASH_SIZE;
            std::fill(flash_.begin() + start, flash_.begin() + end, 0xFF);
            persist(start, end - start);
            prepared_.fill(false);
        }
        out += "0\r\n";
        return CMD_SUCCESS;
    case 'W':
        if (!arity(2)) {
            return PARAM_ERROR;
        }
        if (args[0] % 4 != 0) {
            return ADDR_ERROR;
        }
        if (args[1] == 0 || args[1] % 4 != 0) {
            return COUNT_ERROR;
        }
        if (!inRam(args[0], args[1])) {
            return ADDR_NOT_MAPPED;
        }
        transferAddress_ = args[0];
        transferCount_ = args[1];
        confirmed_ = 0;
        blockLines_ = 0;
        blockAnnounced_ = 0;
        blockBad_ = false;
        block_.clear();
        state_ = State::WriteData;
        out += "0\r\n";
        return CMD_SUCCESS;
    case 'R':
        if (!arity(2)) {
            return PARAM_ERROR;
        }
        if (args[0] % 4 != 0) {
            return ADDR_ERROR;
        }
        if (args[1] == 0 || args[1] % 4 != 0) {
            return COUNT_ERROR;
        }
        if (memory(args[0], args[1]) == nullptr) {
            return ADDR_NOT_MAPPED;
        }
        transferAddress_ = args[0];
        transferCount_ = args[1];
        confirmed_ = 0;
        out += "0\r\n";
        sendReadBlock(out);
        return CMD_SUCCESS;
    case 'C': {
        if (!arity(3)) {
            return PARAM_ERROR;
        }
        if (!unlocked_) {
            return CMD_LOCKED;
        }
        const uint32_t to = args[0];
        const uint32_t from = args[1];
        const uint32_t count = args[2];
        if (to % 256 != 0) {
            return DST_ADDR_ERROR;
        }
        if (from % 4 != 0) {
            return SRC_ADDR_ERROR;
        }
        if (count != 256 && count != 512 && count != 1024 && count != 4096) {
            return COUNT_ERROR;
        }
        if (to >= FLASH_SIZE || FLASH_SIZE - to < count) {
            return DST_ADDR_NOT_MAPPED;
        }
        if (!inRam(from, count)) {
            return SRC_ADDR_NOT_MAPPED;
        }
        if (!allPrepared(_sectorOf(to), _sectorOf(to + count - 1))) {
            return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
        }
        // Programming only clears bits; an erase is what sets them.
        const uint8_t* source = memory(from, count);
        for (uint32_t i = 0; i < count; i++) {
            flash_[to + i] &= source[i];
        }
        persist(to, count);
        prepared_.fill(false);
        out += "0\r\n";
        return CMD_SUCCESS;
    }
    case 'G':
        if (!arity(1)) {
            return PARAM_ERROR;
        }
        if (!unlocked_) {
            return CMD_LOCKED;
        }
        // A Cortex-M3 runs Thumb code only.
        if (mode != "T") {
            return PARAM_ERROR;
        }
        if (args[0] >= FLASH_SIZE && memory(args[0], 4) == nullptr) {
            return ADDR_NOT_MAPPED;
        }
        out += "0\r\n";
        started_ = args[0];
        state_ = State::Running;
        return CMD_SUCCESS;
    case 'N':
        if (!arity(0)) {
            return PARAM_ERROR;
        }
        out += "0\r\n";
        for (const uint32_t word : config_.serial) {
            out += std::to_string(word) + "\r\n";
        }
        return CMD_SUCCESS;
    case 'J':
        if (!arity(0)) {
            return PARAM_ERROR;
        }
        out += "0\r\n" + std::to_string(config_.partId) + "\r\n";
        return CMD_SUCCESS;
    case 'K':
        if (!arity(0)) {
            return PARAM_ERROR;
        }
        out += "0\r\n" + std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) + "\r\n";
        return CMD_SUCCESS;
    default:
        return INVALID_COMMAND;
    }
}

void LpcIspRom::writeDataLine(const std::string& text, std::string& out)
{
    // A line counts the bytes its first character announces, whole or not, so a damaged line
    // does not move where the checksum is expected.
    const uint32_t received = confirmed_ + blockAnnounced_;
    if (blockLines_ < LINES_PER_CHECKSUM && received < transferCount_) {
        blockLines_++;
        const uint32_t announced = text.empty() ? 0 : _six(text[0]);
        blockAnnounced_ += std::min(announced, transferCount_ - received);
        std::vector<uint8_t> bytes;
        if (!_uudecode(text, bytes) || bytes.size() > transferCount_ - received) {
            blockBad_ = true;
            return;
        }
        block_.insert(block_.end(), bytes.begin(), bytes.end());
        return;
    }
    checksumPoints_.push_back(blockLines_);
    uint32_t checksum = 0;
    const bool good = !blockBad_ && _number(text, checksum) && checksum == _sum(block_.data(), block_.size());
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
    block_.clear();
    blockLines_ = 0;
    blockAnnounced_ = 0;
    blockBad_ = false;
}

void LpcIspRom::sendReadBlock(std::string& out)
{
    block_.clear();
    const uint8_t* source = memory(transferAddress_, transferCount_);
    uint32_t position = confirmed_;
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
    const auto within = [address, count](uint32_t base, uint32_t size) {
        return address >= base && address - base <= size && size - (address - base) >= count;
    };
    return within(LOCAL_RAM, LOCAL_RAM_SIZE) || within(AHB_RAM, AHB_RAM_SIZE);
}

uint8_t* LpcIspRom::memory(uint32_t address, uint32_t count)
{
    const auto within = [address, count](uint32_t base, uint32_t size) {
        return address >= base && address - base <= size && size - (address - base) >= count;
    };
    if (within(0, FLASH_SIZE)) {
        return flash_.data() + address;
    }
    if (within(LOCAL_RAM, LOCAL_RAM_SIZE)) {
        return localRam_.data() + (address - LOCAL_RAM);
    }
    if (within(AHB_RAM, AHB_RAM_SIZE)) {
        return ahbRam_.data() + (address - AHB_RAM);
    }
    return nullptr;
}

bool LpcIspRom::allPrepared(uint32_t first, uint32_t last) const
{
    for (uint32_t sector = first; sector <= last && sector < SECTORS; sector++) {
        if (!prepared_[sector]) {
            return false;
        }
    }
    return last < SECTORS;
}

} // namespace ksim
