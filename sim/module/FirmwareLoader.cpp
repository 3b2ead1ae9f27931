// FirmwareLoader: INIT, PREPARE, DATA, DATA_UEI, SUM, WRITE, LOAD and REBOOT as a module's loader answers them, and the loader's faults.
#include "sim/module/FirmwareLoader.h"

namespace ksim {

namespace {

using FaultKind = ModuleContents::FaultKind;

constexpr uint8_t OP_MASK = 0xC0;
constexpr uint8_t OP_GET = 0x40;
constexpr uint8_t OP_SET = 0x80;
constexpr uint8_t OPTION_MASK = 0x3F;
constexpr uint8_t INDEX_MASK = 0x1F;
constexpr uint8_t SPEC_ERROR = 0x80;

// PREPARE: option, flags, address; WRITE: option, count.
constexpr size_t PREPARE_SIZE = 7;
constexpr size_t WRITE_SIZE = 4;

// This reads four bytes big-endian starting at `at`. The caller must have checked that they exist;
// prepare() does so through its fixed size of 7, which puts the address in bytes 3-6.
uint32_t _word(const Bytes& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

Bytes _bigEndian(uint32_t value, size_t size)
{
    Bytes bytes;
    for (size_t i = size; i-- > 0;) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

bool _is(const ModuleContents::Fault* fault, FaultKind kind)
{
    return fault != nullptr && fault->kind == kind;
}

} // namespace

FirmwareLoader::FirmwareLoader(const LoaderOptions& options, const std::string& flashPath)
    : options_(options), flash_(options.flashBase, options.flashSize, flashPath), inLoader_(options.startInLoader)
{
}

Bytes FirmwareLoader::status(uint8_t code, const Bytes& tail) const
{
    Bytes payload{COMMAND, STATUS, code};
    payload.insert(payload.end(), tail.begin(), tail.end());
    return payload;
}

std::optional<std::chrono::milliseconds> FirmwareLoader::delay(uint32_t ms, const ModuleContents::Fault* fault) const
{
    // With StayAway the departure has no `away`, which means the module is gone for good.
    if (_is(fault, FaultKind::StayAway)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

void FirmwareLoader::restartCounts()
{
    sums_ = 0;
    packets_ = 0;
    lateCount_ = 0;
}

// The RAM images and the write address survive this, so a later WRITE or image still continues
// where the last PREPARE left it.
void FirmwareLoader::abandon()
{
    sum_ = 0;
    block_.clear();
    run_ = ArrayRun();
}

bool FirmwareLoader::take(const Bytes::const_iterator& first, const Bytes::const_iterator& last)
{
    const size_t count = static_cast<size_t>(last - first);
    // Both limits are checked before anything changes, so a refused packet leaves the block, the
    // image and the sum as they were. The image limit counts all RAM images together through
    // imageBytes_.
    if (block_.size() + count > HOLD_LIMIT || (image_ && imageBytes_ + count > HOLD_LIMIT)) {
        return false;
    }
    block_.insert(block_.end(), first, last);
    if (image_) {
        Bytes& image = images_[*image_];
        image.insert(image.end(), first, last);
        imageBytes_ += count;
    }
    for (auto at = first; at != last; ++at) {
        sum_ += *at;
    }
    return true;
}

FirmwareLoader::Outcome FirmwareLoader::answer(const Bytes& request, const ModuleContents::Fault* fault)
{
    if (request.size() < 2) {
        return {};
    }
    const uint8_t option = request[1];
    // A UEI get or set has its own fault handling, so it is routed before the Ignored check that
    // applies to raw options.
    if ((option & OP_MASK) != 0) {
        return answerUei(request, fault);
    }
    if (_is(fault, FaultKind::Ignored)) {
        return {};
    }
    Outcome outcome;
    switch (option) {
    case INIT:
        outcome.answers.push_back(init());
        break;
    case PREPARE:
        outcome.answers.push_back(prepare(request, fault));
        break;
    case DATA:
        outcome = data(request, fault);
        break;
    case SUM:
        outcome.answers.push_back(sum(fault));
        break;
    case WRITE:
        outcome.answers.push_back(write(request, fault));
        break;
    // LOAD and REBOOT return at once and skip the Silent and Late steps below; load() applies
    // Silent itself.
    case LOAD:
        return load(fault);
    case REBOOT:
        return reboot(fault);
    default:
        // Other raw options have no answer form.
        return {};
    }
    if (_is(fault, FaultKind::Silent)) {
        outcome.answers.clear();
    }
    // The counter only advances while a Late fault is set, because && short-circuits. With nth 3,
    // the third such request is answered delayMs later.
    if (_is(fault, FaultKind::Late) && ++lateCount_ == fault->nth) {
        outcome.late = std::chrono::milliseconds(fault->delayMs);
    }
    return outcome;
}

// INIT forgets every transfer and image and answers with the load base as four big-endian bytes.
Bytes FirmwareLoader::init()
{
    abandon();
    images_.clear();
    imageBytes_ = 0;
    image_.reset();
    writeAddress_ = 0;
    Bytes answer{COMMAND, INIT};
    const Bytes base = _bigEndian(options_.loadBase, 4);
    answer.insert(answer.end(), base.begin(), base.end());
    return answer;
}

// The loader writes flash; the running firmware takes loader images into RAM anywhere.
Bytes FirmwareLoader::prepare(const Bytes& request, const ModuleContents::Fault* fault)
{
    // Every status PREPARE answers, success or failure, carries the block size as two bytes.
    const Bytes blockSize = _bigEndian(options_.blockSize, 2);
    if (request.size() != PREPARE_SIZE) {
        return status(aErrSize, blockSize);
    }
    const uint32_t address = _word(request, 3);
    if (fault != nullptr && fault->kind == FaultKind::Error) {
        return status(static_cast<uint8_t>(fault->code), blockSize);
    }
    // Only the loader checks the address against flash; the running firmware accepts any address
    // for a RAM image.
    if (inLoader_ && !flash_.contains(address, 1)) {
        return status(aErrRange, blockSize);
    }
    abandon();
    writeAddress_ = address;
    image_ = address;
    // A new PREPARE at an address that already has an image replaces it. Its bytes are taken off
    // the total first, so imageBytes_ stays the sum of all images.
    imageBytes_ -= images_[address].size();
    images_[address].clear();
    return status(aErrNone, blockSize);
}

FirmwareLoader::Outcome FirmwareLoader::data(const Bytes& request, const ModuleContents::Fault* fault)
{
    // The count is the payload after the command and option bytes; answer() has already ensured at
    // least two bytes.
    const uint8_t count = static_cast<uint8_t>(request.size() - 2);
    ++packets_;
    // A Vanish fault fires on the nth DATA or DATA_UEI packet. It drops the transfer, sends no
    // answer and departs for rebootDelayMs.
    if (_is(fault, FaultKind::Vanish) && packets_ == fault->nth) {
        abandon();
        return {{}, Departure{Departure::Kind::Vanish, std::chrono::milliseconds(options_.rebootDelayMs)}, {}};
    }
    Outcome outcome;
    if (_is(fault, FaultKind::WrongCount)) {
        // WrongCount reports one byte fewer than arrived (1 for an empty packet) and takes
        // nothing.
        outcome.answers.push_back({COMMAND, DATA, static_cast<uint8_t>(count == 0 ? 1 : count - 1)});
        return outcome;
    }
    const bool taken = take(request.begin() + 2, request.end());
    // A packet that take() refuses is answered with a count of 0.
    outcome.answers.push_back({COMMAND, DATA, taken ? count : uint8_t{0}});
    return outcome;
}

Bytes FirmwareLoader::sum(const ModuleContents::Fault* fault)
{
    ++sums_;
    uint32_t reported = sum_;
    // An nth of 0 makes every SUM wrong by one; otherwise only the nth SUM is off.
    if (_is(fault, FaultKind::BadChecksum) && (fault->nth == 0 || fault->nth == sums_)) {
        ++reported;
    }
    const uint8_t code = fault != nullptr && fault->kind == FaultKind::Error ? static_cast<uint8_t>(fault->code) : 0;
    // Each SUM resets the sum, so it covers the bytes since the previous SUM, PREPARE or INIT.
    sum_ = 0;
    return status(code, _bigEndian(reported, 4));
}

Bytes FirmwareLoader::write(const Bytes& request, const ModuleContents::Fault* fault)
{
    if (request.size() != WRITE_SIZE) {
        return status(aErrSize);
    }
    // The count in bytes 2 and 3 must equal the block held. The block is cleared and the address
    // advanced only on success, so consecutive WRITEs fill flash contiguously. After a PREPARE at
    // 0x8000, two 256-byte blocks land at 0x8000 and 0x8100.
    const size_t count = static_cast<size_t>(request[2]) << 8 | request[3];
    uint8_t code = aErrNone;
    if (fault != nullptr && fault->kind == FaultKind::Error) {
        code = static_cast<uint8_t>(fault->code);
    } else if (count != block_.size()) {
        code = aErrSize;
    } else if (!flash_.write(writeAddress_, block_)) {
        code = aErrRange;
    } else {
        writeAddress_ += static_cast<uint32_t>(count);
        block_.clear();
    }
    return status(code);
}

FirmwareLoader::Outcome FirmwareLoader::load(const ModuleContents::Fault* fault)
{
    abandon();
    // The module counts as in its loader from the moment LOAD is answered, before the restart is
    // carried out.
    inLoader_ = true;
    Outcome outcome;
    if (!_is(fault, FaultKind::Silent)) {
        outcome.answers.push_back({COMMAND, LOAD});
    }
    outcome.departure = Departure{Departure::Kind::Restart, delay(options_.restartDelayMs, fault),
                                  _is(fault, FaultKind::DropsLink), _is(fault, FaultKind::OrderlyClose)};
    return outcome;
}

FirmwareLoader::Outcome FirmwareLoader::reboot(const ModuleContents::Fault* fault)
{
    abandon();
    // REBOOT leaves the loader, discards the RAM images and sends no answer.
    inLoader_ = false;
    images_.clear();
    imageBytes_ = 0;
    image_.reset();
    return {{},
            Departure{Departure::Kind::Reboot, delay(options_.rebootDelayMs, fault), false,
                      _is(fault, FaultKind::OrderlyClose)},
            {}};
}

FirmwareLoader::Outcome FirmwareLoader::answerUei(const Bytes& request, const ModuleContents::Fault* fault)
{
    const uint8_t operation = request[1] & OP_MASK;
    // Only a get (0x40) or a set (0x80) is handled; both bits together, or a request with no index
    // byte, get no answer.
    if (request.size() < 3 || (operation != OP_GET && operation != OP_SET)) {
        return {};
    }
    const uint8_t option = request[1] & OPTION_MASK;
    const uint8_t index = request[2] & INDEX_MASK;
    const bool set = operation == OP_SET;
    // A set's error echoes the option with both top bits (0xC0) and a get's echoes it bare. Either
    // way the index carries 0x80, followed by the code.
    const auto failure = [&](aErr code) {
        return Outcome{{{COMMAND, static_cast<uint8_t>(set ? option | OP_MASK : option),
                         static_cast<uint8_t>(index | SPEC_ERROR), static_cast<uint8_t>(code)}},
                       std::nullopt, std::nullopt};
    };
    // The checks run entity, then option, then permission, as ueiSupport() does; a get of DATA_UEI
    // is always refused.
    if (index != 0) {
        return failure(aErrInvalidEntity);
    }
    if (option != DATA_UEI || !options_.dataUei) {
        return failure(aErrInvalidOption);
    }
    if (!set) {
        return failure(aErrPermission);
    }
    if (_is(fault, FaultKind::Ignored)) {
        return {};
    }
    ++packets_;
    if (_is(fault, FaultKind::Vanish) && packets_ == fault->nth) {
        abandon();
        return {{}, Departure{Departure::Kind::Vanish, std::chrono::milliseconds(options_.rebootDelayMs)}, {}};
    }
    // No answer goes out while the run reports More or Dropped. An Error fault or a failed run
    // only shows once the run has finished.
    const ArrayRun::Step step = run_.push(request, UEI_CAPACITY);
    if (step == ArrayRun::Step::More || step == ArrayRun::Step::Dropped || _is(fault, FaultKind::Silent)) {
        return {};
    }
    if (fault != nullptr && fault->kind == FaultKind::Error) {
        return failure(fault->code);
    }
    if (step == ArrayRun::Step::Failed) {
        return failure(run_.error());
    }
    // A completed array's bytes go through take() like DATA bytes, so they count toward the block,
    // the image and the sum.
    if (!take(run_.bytes().begin(), run_.bytes().end())) {
        return failure(aErrSize);
    }
    return {{{COMMAND, static_cast<uint8_t>(DATA_UEI | OP_MASK), 0}}, std::nullopt, std::nullopt};
}

aErr FirmwareLoader::ueiSupport(uint8_t option, uint8_t index, uint8_t direction) const
{
    if ((index & INDEX_MASK) != 0) {
        return aErrInvalidEntity;
    }
    if ((option & OPTION_MASK) != DATA_UEI || !options_.dataUei) {
        return aErrInvalidOption;
    }
    // A direction that includes the get bit is refused; a set alone is allowed.
    return (direction & OP_GET) != 0 ? aErrPermission : aErrNone;
}

} // namespace ksim
