// BirdFile: one firmware release file held in memory: its inflated payload, its typed blocks, the identity they carry and the patches made to them.
#ifndef UPDATER_BIRDFILE_H
#define UPDATER_BIRDFILE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// One block of the payload. `data` points into the payload of the BirdFile it came from and is
// valid while that object lives; for loader and firmware blocks it is the first address byte,
// the image starting 4 bytes later.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0; // load address of loader and firmware blocks; 0 for every other type
    uint8_t* data = nullptr;
};

// What the path constructor throws: what() is "Failed to load bird data", cause() the file's
// path and what is wrong with it, for the line a caller shows after its own message.
class BirdFileError : public std::runtime_error {
public:
    BirdFileError(const std::string& what, std::string cause) : std::runtime_error(what), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

class BirdFile {
public:
    static constexpr char BIRD_FILE_SIGNATURE[4] = {'b', 'i', 'r', 'd'};
    // What current writers put in the header; nothing compares a file's version against it.
    static constexpr uint8_t BIRD_FILE_VERSION[2] = {0x01, 0x01};
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_IDENTITY = 4,
        BLOCK_LOADER_START = 5,
    };

    // The identity block: four text fields of IDENTITY_FIELD_SIZE bytes, in this order.
    static constexpr uint32_t IDENTITY_FIELD_SIZE = 16;
    static constexpr uint32_t IDENTITY_SIZE = 4 * IDENTITY_FIELD_SIZE;
    static constexpr uint32_t IDENTITY_BUILD = 0;
    static constexpr uint32_t IDENTITY_VERSION = 16;
    static constexpr uint32_t IDENTITY_SERIAL = 32;
    static constexpr uint32_t IDENTITY_MODEL = 48;

    // The largest payload inflated: far beyond any module's flash, small enough for any host.
    static constexpr uint32_t MAX_PAYLOAD_SIZE = 64u << 20;

    BirdFile();
    // Loads the file; throws BirdFileError("Failed to load bird data") when it does not load.
    // followLinks false refuses a symbolic link at the path, as the store does for its files.
    explicit BirdFile(const char* path, bool followLinks = true);
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile() = default;

    // Reads, inflates and scans the file named by `path`, which must be a regular file. Only a
    // whole file loads: one zlib stream and nothing after it, a payload whose blocks end exactly
    // at the checksum word, as many as it declares, each as long as its type needs. On failure
    // `problem` says what is wrong and the result is false.
    bool Load(bool followLinks = true);
    // Loads the bytes of a whole file (header and compressed payload) as Load does; `path` only
    // names them in messages.
    bool LoadBytes(const uint8_t* bytes, size_t size);
    // Inflates into a new payload of at most MAX_PAYLOAD_SIZE bytes; the old blocks are dropped.
    // False, with `problem` set, for a stream that is damaged, cut short, too large or followed
    // by further bytes.
    bool DecompressData(const uint8_t* data, uint32_t len);
    // Splits the bytes into blocks; true only when they parse exactly, else `problem` says where
    // they do not. Bytes other than the object's own payload are copied into it first, so that
    // every block points into the payload.
    bool ScanBlocks(const uint8_t* bytes, uint32_t len);

    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();
    bool ReplaceSerialNumber(uint32_t serial);
    bool ReplaceVectorChecksum();
    // key: four words, the first one's most significant byte leading the key stream. A null key
    // changes nothing and gives false.
    bool DecodeFirmwareBlocks(const uint32_t* key);
    bool ValidateData(const uint8_t* pattern, uint32_t len);
    bool ValidateModel(const char* model);
    uint32_t GetSerialNumber();
    bool ValidateSerialNumber(uint32_t serial);
    uint32_t GetBuild();
    std::string GetVersion();
    bool DumpBlocks(BLOCK_TYPE type);

    // The block type's name in words ("firmware"); "unknown" for a type without a meaning.
    static const char* TypeName(uint8_t type);

    // A cheap look at the 6-byte header of a regular file, without loading the file.
    static bool VerifyFile(const char* path, bool followLinks = true);

    std::string path;
    uint32_t signature = 0;
    uint32_t formatVersion = 0;
    uint32_t fileChecksum = 0;
    int32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool serialOffsetsPresent = false;
    uint32_t serialNumberAddress = 0;
    uint32_t descriptorAddress = 0;
    std::unique_ptr<uint8_t[]> payload;
    uint32_t payloadSize = 0;
    // What kept the last load, inflation or scan from succeeding; empty after a success.
    std::string problem;

private:
    // The first identity block, or null when the file has none.
    const uint8_t* Identity() const;
    void ForgetBlocks();
    bool Fail(std::string what);
    bool ScanBlock(size_t& position, uint32_t len, uint32_t index);
};

#endif
