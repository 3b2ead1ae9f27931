// BirdFile: loading, inflating and scanning firmware release files, and the queries and patches on their blocks.
#include "updater/BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "Kestrelon2/unix/unix_file.h"
#include "app/Log.h"

namespace {

// Six bytes: the 4-byte big-endian signature followed by the 2-byte format version, both read by
// LoadBytes and checked by VerifyFile.
constexpr size_t HEADER_SIZE = 6;
constexpr size_t RECORD_HEADER_SIZE = 5; // type and flags byte, 4-byte length
constexpr uint32_t ADDRESS_SIZE = 4;
// Two 4-byte addresses, the serial number's and the descriptor's, read by FindSerialNumberOffsets.
constexpr uint32_t SERIAL_OFFSETS_SIZE = 8;
// Eight 4-byte words; ReplaceVectorChecksum needs this many image bytes before it sums them.
constexpr uint32_t VECTOR_TABLE_SIZE = 32;
constexpr uint32_t DESCRIPTOR_SPAN = 16; // 8 UTF-16LE code units
// Held as 64 bits so that an address plus a span can be compared with 2^32 without wrapping.
constexpr uint64_t ADDRESS_SPACE = uint64_t(1) << 32;

} // namespace

// Big-endian, as every header and record field is stored: bytes 12 34 56 78 give 0x12345678.
static uint32_t _GetInt(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

static uint32_t _GetShort(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 8 | uint32_t(bytes[1]);
}

// Little-endian, the order of words inside firmware images: bytes 12 34 56 78 give 0x78563412.
static uint32_t _get_le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

static void _put_le32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The fewest data bytes a block of this type must hold for its readers to stay inside it.
static uint32_t _minimum_length(uint8_t type)
{
    // Any type not listed, including the loader start, has no minimum, so a zero-length record of
    // that type is accepted.
    switch (type) {
    case BirdFile::BLOCK_LOADER:
    case BirdFile::BLOCK_FIRMWARE:
        return ADDRESS_SIZE;
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return SERIAL_OFFSETS_SIZE;
    case BirdFile::BLOCK_IDENTITY:
        return BirdFile::IDENTITY_SIZE;
    default:
        return 0;
    }
}

// One field of the identity block as a terminated text.
static std::string _field(const uint8_t* identity, uint32_t offset, size_t size)
{
    // strnlen bounds the text at the field size, so a field filled to the brim without a
    // terminator still yields at most `size` characters.
    const char* text = reinterpret_cast<const char*>(identity + offset);
    return std::string(text, strnlen(text, size));
}

BirdFile::BirdFile() = default;

// A null path is kept as an empty one. Every failure ends in the throw, so a constructed object
// always holds a scanned payload.
BirdFile::BirdFile(const char* path, bool followLinks) : path(path != nullptr ? path : "")
{
    if (!Load(followLinks)) {
        throw BirdFileError("Failed to load bird data", this->path + ": " + problem);
    }
}

// The members start from their defaults, and the move assignment then swaps in the source's state.
BirdFile::BirdFile(BirdFile&& other) noexcept
{
    *this = std::move(other);
}

// The payload buffer itself changes hands, so the moved blocks keep pointing into it; the
// source is left empty.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    if (this != &other) {
        path = std::exchange(other.path, std::string());
        signature = std::exchange(other.signature, 0);
        formatVersion = std::exchange(other.formatVersion, 0);
        fileChecksum = std::exchange(other.fileChecksum, 0);
        blockCount = std::exchange(other.blockCount, 0);
        blocks = std::exchange(other.blocks, std::vector<BirdBlock>());
        serialOffsetsPresent = std::exchange(other.serialOffsetsPresent, false);
        serialNumberAddress = std::exchange(other.serialNumberAddress, 0);
        descriptorAddress = std::exchange(other.descriptorAddress, 0);
        payload = std::move(other.payload);
        payloadSize = std::exchange(other.payloadSize, 0);
        problem = std::exchange(other.problem, std::string());
    }
    return *this;
}

// Clears only what the block scan derives. The payload, path, signature and version stay, so a
// scan can be rerun over the same buffer.
void BirdFile::ForgetBlocks()
{
    fileChecksum = 0;
    blockCount = 0;
    blocks.clear();
    serialOffsetsPresent = false;
    serialNumberAddress = 0;
    descriptorAddress = 0;
}

// Keeps the reason and returns false, so callers can report and fail in one `return Fail(...)`.
bool BirdFile::Fail(std::string what)
{
    problem = std::move(what);
    return false;
}

// Why a file could not be opened, in words for the user.
static std::string _open_problem(aErr err, int error)
{
    if (err == aErrNotFound) {
        return "there is no such file";
    }
    if (err == aErrMode) {
        return "it is not a regular file";
    }
    return std::string("it cannot be opened (") + strerror(error) + ")";
}

// Reads the whole file; false with the reason in `problem` when it cannot be had in full.
static bool _read_whole(aFile* file, const char* name, std::unique_ptr<uint8_t[]>& bytes, size_t& size,
                        std::string& problem)
{
    // Before allocating, the reported size is checked against an upper bound, so a huge file is
    // refused without reading it.
    aErr err = aFile_GetSize(file, &size);
    // The largest payload compresses to hardly fewer bytes; a larger file cannot be one.
    const size_t largest = size_t(BirdFile::MAX_PAYLOAD_SIZE) + HEADER_SIZE + (BirdFile::MAX_PAYLOAD_SIZE >> 6);
    if (err == aErrNone && size > largest) {
        err = aErrRange;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", static_cast<int>(err), name);
        problem = err == aErrRange ? "it is larger than any BIRD file" : "its size cannot be read";
        return false;
    }
    // At least one byte is allocated even for an empty file. The nothrow form turns a failed
    // allocation into a null pointer instead of an exception.
    bytes.reset(new (std::nothrow) uint8_t[std::max<size_t>(size, 1)]);
    if (bytes == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(aErrMemory), name);
        problem = "there is no memory to read it";
        return false;
    }
    size_t got = 0;
    err = aErrNone;
    // A read may return fewer bytes than asked, so the loop keeps going until the whole size is in
    // hand or the first error or end of file occurs.
    while (got < size && err == aErrNone) {
        size_t count = 0;
        err = aFile_Read(file, bytes.get() + got, size - got, &count);
        got += count;
    }
    if (err != aErrNone && err != aErrEOF) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), name);
    }
    // Only the byte count decides success, so an end of file reached early is reported here as a
    // short read.
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name, got, size);
        problem = "only " + std::to_string(got) + " of its " + std::to_string(size) + " bytes could be read";
        return false;
    }
    return true;
}

bool BirdFile::Load(bool followLinks)
{
    const char* name = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    aFile* file = nullptr;
    // errno is passed on below so the message can name the system's reason for a failed open.
    const aErr opened = aFile_OpenRegular(name, followLinks, &file);
    if (opened == aErrNotFound) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
    } else if (opened != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
    }
    if (opened != aErrNone) {
        return Fail(_open_problem(opened, errno));
    }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    const bool read = _read_whole(file, name, bytes, size, problem);
    // The file is closed whether or not the read succeeded; only a full read goes on to parsing.
    aFile_Close(&file);
    return read && LoadBytes(bytes.get(), size);
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t size)
{
    // The earlier state is dropped first, so a failed load never leaves blocks or a payload from a
    // previous file behind.
    ForgetBlocks();
    payload.reset();
    payloadSize = 0;
    // At least one byte must follow the six header bytes. A null buffer is reported as zero bytes
    // long.
    if (bytes == nullptr || size <= HEADER_SIZE) {
        return Fail("it is " + std::to_string(bytes == nullptr ? 0 : size)
                    + " bytes long, too short for a header and a payload");
    }
    // DecompressData takes a 32-bit length, so a larger body is refused here rather than truncated
    // by the cast.
    if (size - HEADER_SIZE > UINT32_MAX) {
        return Fail("it is larger than any BIRD file");
    }
    signature = _GetInt(bytes);
    formatVersion = _GetShort(bytes + 4);
    // ScanBlocks is handed the object's own buffer, so it scans in place without copying.
    if (!DecompressData(bytes + HEADER_SIZE, static_cast<uint32_t>(size - HEADER_SIZE))
        || !ScanBlocks(payload.get(), payloadSize)) {
        return false;
    }
    // The same block list drives both steps: the flag records whether the block exists, and
    // FindSerialNumberOffsets reads its two addresses.
    serialOffsetsPresent = !FindBlocks(BLOCK_SERIAL_OFFSETS).empty();
    FindSerialNumberOffsets();
    problem.clear();
    return true;
}

// Inflation grows its buffer as the payload needs it, up to one byte past the ceiling: a
// payload that fills that byte is too large.
static constexpr size_t _FIRST_CAPACITY = size_t(1) << 20;
static constexpr size_t _LAST_CAPACITY = size_t(BirdFile::MAX_PAYLOAD_SIZE) + 1;

// A larger buffer holding the `used` bytes of the old one; null when memory is short.
static std::unique_ptr<uint8_t[]> _grow(std::unique_ptr<uint8_t[]> old, size_t used, size_t& capacity)
{
    // Doubling is capped at the last capacity; for example 1 MiB grows to 2 MiB and then 4 MiB,
    // until the cap is reached.
    const size_t larger = std::min(capacity * 2, _LAST_CAPACITY);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[larger]);
    if (buffer != nullptr) {
        // Only the produced bytes are copied. The old buffer is freed when `old` goes out of
        // scope, whether or not the new allocation succeeded.
        memcpy(buffer.get(), old.get(), used);
        capacity = larger;
    }
    return buffer;
}

bool BirdFile::DecompressData(const uint8_t* data, uint32_t len)
{
    ForgetBlocks();
    payload.reset();
    payloadSize = 0;
    // Zero-initialising leaves zalloc, zfree and opaque null, which tells zlib to use its default
    // allocators.
    z_stream stream{};
    // A null input short-circuits before inflateInit, so no zlib state exists that inflateEnd
    // would have to free.
    if (data == nullptr || inflateInit(&stream) != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_STREAM_ERROR);
        return Fail("its payload cannot be inflated");
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = len;
    // Four-fold is what firmware usually compresses by; padding with erased bytes compresses far more.
    size_t capacity = std::clamp(size_t(len) * 4, _FIRST_CAPACITY, _LAST_CAPACITY);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
    int err = buffer != nullptr ? Z_OK : Z_MEM_ERROR;
    while (err == Z_OK) {
        // The buffer grows only once it is full, so avail_out is never zero when inflate is
        // called.
        if (stream.total_out == capacity) {
            if (capacity == _LAST_CAPACITY) {
                // Leaving the loop with err still Z_OK marks a payload that filled every byte up
                // to one past the ceiling; the check below reports it as too large.
                break;
            }
            buffer = _grow(std::move(buffer), stream.total_out, capacity);
            if (buffer == nullptr) {
                err = Z_MEM_ERROR;
                break;
            }
        }
        stream.next_out = buffer.get() + stream.total_out;
        stream.avail_out = static_cast<uInt>(capacity - stream.total_out);
        // Z_BUF_ERROR: no input left before the stream's end, which was cut short.
        err = inflate(&stream, Z_NO_FLUSH);
    }
    const size_t produced = stream.total_out;
    const uInt left = stream.avail_in;
    inflateEnd(&stream);
    // The size check also catches a stream whose end falls exactly on the extra byte.
    if (err == Z_OK || produced > MAX_PAYLOAD_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: The payload inflates to more than %u bytes.\n", MAX_PAYLOAD_SIZE);
        return Fail("its payload inflates to more than " + std::to_string(MAX_PAYLOAD_SIZE >> 20) + " MiB");
    }
    if (err != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", err);
        return Fail(err == Z_BUF_ERROR ? "its compressed payload is cut short"
                                       : "its compressed payload is damaged (zlib error " + std::to_string(err) + ")");
    }
    // Bytes left after the stream's end are refused, so the payload must be the last thing in the
    // file.
    if (left > 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: %u bytes follow the compressed payload.\n", left);
        return Fail(std::to_string(left) + " bytes follow its compressed payload");
    }
    // The buffer is kept at its full capacity; only payloadSize says how much of it holds data.
    payload = std::move(buffer);
    payloadSize = static_cast<uint32_t>(produced);
    return true;
}

const char* BirdFile::TypeName(uint8_t type)
{
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial offsets";
    case BirdFile::BLOCK_IDENTITY:
        return "identity";
    case BirdFile::BLOCK_LOADER_START:
        return "loader start";
    default:
        return "unknown";
    }
}

// Parses the record at `position` and moves past it; false, with `problem` set, for a record
// that runs past the payload or is shorter than its type needs.
bool BirdFile::ScanBlock(size_t& position, uint32_t len, uint32_t index)
{
    BirdBlock block;
    // The low bits masked by BIRD_FILE_TYPE_MASK give the type; the flag bits are shifted down by
    // five so they start at bit zero.
    block.type = payload[position] & BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((payload[position] & BIRD_FILE_FLAG_MASK) >> 5);
    // The length is read before the bounds check. These five bytes still lie inside the buffer,
    // because position is below len and the four checksum bytes follow len.
    block.length = _GetInt(payload.get() + position + 1);
    const size_t start = position + RECORD_HEADER_SIZE;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(block.length));
    // A record's 5-byte header must fit before the checksum. For example, with len 100 and
    // position 97 the header would end at 102.
    if (start > len) {
        return Fail("the last " + std::to_string(len - position) + " bytes before its checksum hold no whole block");
    }
    const std::string name = "block " + std::to_string(index) + " (" + TypeName(block.type) + ")";
    // Where the next record would start is unknown once a length overruns, so the scan stops.
    if (block.length > len - start) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block at offset %zu runs past the end of the data (%zu bytes left)\n",
                 position, len - start);
        return Fail(name + " is " + std::to_string(block.length) + " bytes long, more than the "
                    + std::to_string(len - start) + " left before its checksum");
    }
    if (block.length < _minimum_length(block.type)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Skipping malformed block at offset %zu: type %02X needs %u bytes\n",
                 position, block.type, _minimum_length(block.type));
        return Fail(name + " holds " + std::to_string(block.length) + " bytes, fewer than the "
                    + std::to_string(_minimum_length(block.type)) + " it needs");
    }
    // block.data points into payload. It stays valid as long as that buffer is not replaced, which
    // includes moves of the whole object.
    position = start + block.length;
    block.data = payload.get() + start;
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
        // Loader and firmware records begin with their big-endian load address; the image bytes
        // follow it.
        block.address = _GetInt(block.data);
    }
    if (block.type == BLOCK_IDENTITY) {
        // The identity block is logged as 16-character fields, up to IDENTITY_SIZE.
        for (uint32_t field = 0; field < IDENTITY_SIZE; field += IDENTITY_FIELD_SIZE) {
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + field));
        }
    }
    blockCount++;
    blocks.push_back(block);
    return true;
}

bool BirdFile::ScanBlocks(const uint8_t* bytes, uint32_t len)
{
    // A null source is treated as empty, which then fails the length check below.
    if (bytes == nullptr) {
        len = 0;
    }
    // The source is copied unless it already is the object's own buffer and lies within it, so a
    // caller's buffer never has to outlive the object.
    if (bytes != payload.get() || len > payloadSize) {
        std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
        if (copy == nullptr) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: No memory for %u bytes of bird data\n", len);
            return Fail("there is no memory to scan it");
        }
        if (len > 0) {
            memcpy(copy.get(), bytes, len);
        }
        payload = std::move(copy);
        payloadSize = len;
    }
    // This runs after the copy so that the blocks are cleared even when the payload was kept in
    // place.
    ForgetBlocks();
    // The payload must hold at least a 4-byte block count and a 4-byte checksum word.
    if (len < 8) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: %u bytes of bird data hold no block count\n", len);
        return Fail("its payload of " + std::to_string(len) + " bytes holds no block count and checksum");
    }

    const uint32_t declared = _GetInt(payload.get());
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    // The checksum word closes the payload: the records fill exactly what lies before it.
    const uint32_t recordsEnd = len - 4;
    size_t position = 4;
    while (position < recordsEnd) {
        // The index is one-based and is used only to name the record in error messages.
        if (!ScanBlock(position, recordsEnd, static_cast<uint32_t>(blockCount) + 1)) {
            ForgetBlocks();
            return false;
        }
    }
    // The checksum is stored for callers; it is not compared with the data here.
    fileChecksum = _GetInt(payload.get() + recordsEnd);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    // On any failure the parsed blocks are dropped again, so callers never see a partial list.
    if (static_cast<uint32_t>(blockCount) != declared) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", blockCount,
                 static_cast<int>(declared));
        const std::string parsed = std::to_string(blockCount);
        ForgetBlocks();
        return Fail("it declares " + std::to_string(declared) + " blocks but holds " + parsed);
    }
    return true;
}

// The blocks are returned as copies, but their data pointers still point into this object's
// payload.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks) {
        if (block.type == type) {
            found.push_back(block);
        }
    }
    return found;
}

bool BirdFile::FindSerialNumberOffsets()
{
    if (blockCount == 0) {
        return false;
    }
    // Only the first serial offsets block is used, even if several are present.
    const auto block = std::find_if(blocks.begin(), blocks.end(),
                                    [](const BirdBlock& b) { return b.type == BLOCK_SERIAL_OFFSETS; });
    if (block == blocks.end() || block->data == nullptr) {
        return false;
    }
    serialNumberAddress = _GetInt(block->data);
    descriptorAddress = _GetInt(block->data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberAddress), static_cast<int>(descriptorAddress));
    return true;
}

// A span that runs past the top of the device's address space lies in no image.
static bool _wraps(const char* what, uint32_t address, uint32_t span)
{
    // An address of 0 means no address at all, so it never counts as wrapping. For example,
    // 0xFFFFFFFE with a span of 4 ends past 2^32 and wraps.
    if (address == 0 || uint64_t(address) + span <= ADDRESS_SPACE) {
        return false;
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s address %08X wraps around the address space\n", what, address);
    return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial)
{
    char digits[9];
    // Eight uppercase hex digits with zero padding: serial 0x1A2B becomes "00001A2B".
    snprintf(digits, sizeof digits, "%08X", serial);
    const uint64_t serialAt = serialNumberAddress;
    const uint64_t descriptorAt = descriptorAddress;
    const bool serialWraps = _wraps("serial number", serialNumberAddress, 4);
    const bool descriptorWraps = _wraps("descriptor", descriptorAddress, DESCRIPTOR_SPAN);
    bool result = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) {
            continue;
        }
        const uint64_t start = block.address;
        // end is one past the image's last byte, counted from the block address; it is computed in
        // 64 bits so it cannot wrap.
        const uint64_t end = start + block.length - ADDRESS_SIZE;
        uint8_t* image = block.data + ADDRESS_SIZE;
        if (serialAt != 0) {
            // The serial word is patched only when all four of its bytes fall inside this block's
            // image.
            if (!serialWraps && serialAt >= start && serialAt + 4 <= end) {
                uint8_t* word = image + (serialAt - start);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", _get_le32(word),
                         serial);
                _put_le32(word, serial);
            }
            // This is set for every firmware block whenever a serial address is known, whether or
            // not the word fell inside that block.
            result = true;
        }
        if (descriptorAt != 0 && !descriptorWraps && descriptorAt >= start && descriptorAt + DESCRIPTOR_SPAN <= end) {
            uint8_t* units = image + (descriptorAt - start);
            // Only the low byte of each of the eight UTF-16LE code units is written; the high
            // bytes are left as found.
            for (size_t i = 0; i < 8; i++) {
                units[2 * i] = static_cast<uint8_t>(digits[i]);
            }
            result = true;
        }
    }
    return result;
}

bool BirdFile::ReplaceVectorChecksum()
{
    for (const BirdBlock& block : blocks) {
        // Only the image loaded at address 0 carries the vector table.
        if (block.type != BLOCK_FIRMWARE || block.address != 0) {
            continue;
        }
        if (block.length - ADDRESS_SIZE < VECTOR_TABLE_SIZE) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: image of %u bytes at 0 holds no vector table\n",
                     block.length - ADDRESS_SIZE);
            continue;
        }
        uint8_t* vectors = block.data + ADDRESS_SIZE;
        uint32_t sum = 0;
        // Words 5 and 7 are left out of the sum.
        for (int i : {0, 1, 2, 3, 4, 6}) {
            sum += _get_le32(vectors + 4 * i);
        }
        // Storing the negated sum in word 7 makes words 0 to 4, 6 and 7 add up to zero modulo
        // 2^32. For example, a sum of 0x10 stores 0xFFFFFFF0.
        const uint32_t checksum = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", _get_le32(vectors + 28),
                 checksum);
        _put_le32(vectors + 28, checksum);
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key)
{
    if (key == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: No key to decode the firmware with\n");
        return false;
    }
    uint8_t stream[16];
    for (int word = 0; word < 4; word++) {
        for (int byte = 0; byte < 4; byte++) {
            // The four key words are laid out big-endian into a 16-byte repeating stream.
            stream[4 * word + byte] = static_cast<uint8_t>(key[word] >> (24 - 8 * byte));
        }
    }
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) {
            continue;
        }
        uint8_t* image = block.data + ADDRESS_SIZE;
        const uint32_t size = block.length - ADDRESS_SIZE;
        // Each firmware block restarts the chain with previous at 0 and the stream at its first
        // byte.
        uint8_t previous = 0;
        for (uint32_t i = 0; i < size; i++) {
            // Each byte is combined with the stream byte at its position and with the byte just
            // produced, so the result depends on every earlier byte of the block. The payload is
            // changed in place.
            image[i] = static_cast<uint8_t>(image[i] ^ stream[i % 16] ^ previous);
            previous = image[i];
        }
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t len)
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    for (const BirdBlock& block : blocks) {
        // The search starts at block.data, so it includes the 4-byte address. Blocks no longer
        // than the pattern are skipped.
        if (block.type != BLOCK_FIRMWARE || (pattern == nullptr && len > 0) || len >= block.length) {
            continue;
        }
        // Every match is logged, not just the first; the result is true if any firmware block held
        // one.
        for (uint32_t at = 0; at < block.length - len; at++) {
            if (std::equal(pattern, pattern + len, block.data + at)) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(at));
                found = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

const uint8_t* BirdFile::Identity() const
{
    const auto block =
        std::find_if(blocks.begin(), blocks.end(), [](const BirdBlock& b) { return b.type == BLOCK_IDENTITY; });
    // Only the first identity block is used.
    return block == blocks.end() ? nullptr : block->data;
}

bool BirdFile::ValidateModel(const char* model)
{
    const uint8_t* identity = Identity();
    if (identity == nullptr || model == nullptr) {
        return false;
    }
    char name[IDENTITY_FIELD_SIZE + 1];
    memcpy(name, identity + IDENTITY_MODEL, IDENTITY_FIELD_SIZE);
    name[IDENTITY_FIELD_SIZE] = '\0';
    // Trailing spaces are stripped from the field. For example, "ABC" padded with spaces becomes
    // "ABC".
    for (int i = IDENTITY_FIELD_SIZE - 1; i >= 0 && name[i] == ' '; i--) {
        name[i] = '\0';
    }
    // strncmp stops at the field's terminator, so a name longer than the field never matches.
    if (strncmp(name, model, strlen(model)) != 0) {
        return false;
    }
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", name, model);
    return true;
}

uint32_t BirdFile::GetSerialNumber()
{
    const uint8_t* identity = Identity();
    if (identity == nullptr) {
        return 0;
    }
    // Up to eight characters of the serial field are read as hex. Text with no hex digits gives 0,
    // the same as having no identity block.
    return static_cast<uint32_t>(strtoul(_field(identity, IDENTITY_SERIAL, 8).c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial)
{
    return serial == GetSerialNumber();
}

uint32_t BirdFile::GetBuild()
{
    const uint8_t* identity = Identity();
    if (identity == nullptr) {
        return 0;
    }
    // The build field is read as decimal; leading non-digits give 0.
    return static_cast<uint32_t>(strtoul(_field(identity, IDENTITY_BUILD, IDENTITY_FIELD_SIZE).c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion()
{
    const uint8_t* identity = Identity();
    if (identity == nullptr) {
        return std::string();
    }
    const std::string text = _field(identity, IDENTITY_VERSION, IDENTITY_FIELD_SIZE);
    // Everything up to the first space is kept; a field with no space is returned whole.
    return text.substr(0, text.find(' '));
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type)
{
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : FindBlocks(type)) {
        std::string text;
        for (uint32_t i = 0; i < block.length; i++) {
            // Every 50 bytes, the text of the previous line is printed and a new line starts with
            // its offset. At offset 0 the text is still empty.
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            const uint8_t byte = block.data[i];
            // Unprintable bytes show as spaces in the text column, so the columns line up with the
            // hex.
            text += isprint(byte) ? static_cast<char>(byte) : ' ';
            printf("%02X ", byte);
        }
        printf(" %s\n", text.c_str());
    }
    printf("\n");
    return true;
}

bool BirdFile::VerifyFile(const char* path, bool followLinks)
{
    aFile* file = nullptr;
    if (aFile_OpenRegular(path, followLinks, &file) != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path != nullptr ? path : "");
        return false;
    }
    // Only the 6-byte header is read; the payload is not inflated or scanned.
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    aErr err = aErrNone;
    while (got < HEADER_SIZE && err == aErrNone) {
        size_t count = 0;
        err = aFile_Read(file, header + got, HEADER_SIZE - got, &count);
        got += count;
    }
    aFile_Close(&file);
    // The file passes if it has the full header, the 4-byte signature matches, and neither version
    // byte is zero.
    return got == HEADER_SIZE && memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 && header[4] != 0 && header[5] != 0;
}
