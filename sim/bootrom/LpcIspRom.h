// LpcIspRom: a virtual NXP LPC17xx ISP boot ROM: the text protocol on a byte stream, its flash, RAM and sector rules, with injectable faults.
#ifndef SIM_BOOTROM_LPCISPROM_H
#define SIM_BOOTROM_LPCISPROM_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ksim {

struct LpcRomConfig {
    // The unique device serial number the N command reports, word 0 first.
    std::array<uint32_t, 4> serial = {0x1A2B3C4D, 0x5E6F7081, 0x92A3B4C5, 0xD6E7F809};
    uint32_t partId = 0x26013F37; // LPC1768
    uint32_t bootMajor = 4;
    uint32_t bootMinor = 1;
    // Where the flash image lives between runs (flash.bin); empty: in memory only.
    std::string stateDirectory;
    // The next this many W checksums are answered RESEND whatever they are.
    uint32_t resends = 0;
    // Command letter to the return code it gets instead of running, for its next `count` uses.
    struct ReplyFault {
        uint32_t code = 0;
        uint32_t count = 1;
    };
    std::map<char, ReplyFault> replyFaults;
};

// Everything the host writes goes through receive(); what the ROM says goes to the output given
// there, in the same call. Thread-safe: a line's thread feeds it while tests or the simulator's
// commands look at it. Follows NXP's published ISP behaviour: autobaud on "?", echo on after
// synchronisation, commands locked until "U 23130", a sector prepared before each erase or copy
// (and protected again after it), flash bits only cleared by a copy and set by an erase. XON and
// XOFF bytes are flow control and never data.
class LpcIspRom {
public:
    using Output = std::function<void(const std::string&)>;
    static constexpr uint32_t FLASH_SIZE = 512 * 1024;
    static constexpr uint32_t SECTORS = 30;
    static constexpr uint32_t UNLOCK_CODE = 23130;
    static constexpr uint32_t LOCAL_RAM = 0x10000000;
    static constexpr uint32_t LOCAL_RAM_SIZE = 32 * 1024;
    static constexpr uint32_t AHB_RAM = 0x2007C000;
    static constexpr uint32_t AHB_RAM_SIZE = 32 * 1024;
    static constexpr const char* STATE_FILE = "flash.bin";

    // Loads the flash image from the state directory, or makes an erased one there.
    // std::runtime_error when the directory or its image cannot be used.
    explicit LpcIspRom(const LpcRomConfig& config);
    ~LpcIspRom();
    LpcIspRom(const LpcIspRom&) = delete;
    LpcIspRom& operator=(const LpcIspRom&) = delete;

    void receive(const uint8_t* bytes, size_t count, const Output& output);

    // Power-on: autobaud, echo on, locked, nothing prepared; flash kept, RAM cleared.
    void reset();
    // Called (outside the ROM's lock) with the address of a successful G.
    void onGo(std::function<void(uint32_t)> callback);

    void addReplyFault(char letter, uint32_t code, uint32_t count);
    void addResends(uint32_t count);

    std::vector<uint8_t> flash() const;
    // Every command line the ROM ran or refused, as received (without CR LF).
    std::vector<std::string> commands() const;
    // For each W checksum exchange, how many data lines came before it.
    std::vector<uint32_t> checksumPoints() const;
    // Where G started the code; nothing while the ROM still runs.
    std::optional<uint32_t> started() const;
    bool echo() const;

private:
    enum class State { Autobaud, SyncText, Crystal, Command, WriteData, ReadAck, Running };

    // What follows a command's letter: its decimal numbers and, for G, the mode word after them.
    struct Arguments {
        std::vector<uint32_t> numbers;
        std::string mode;
    };
    // One ISP command: its letter, how many numbers it takes, whether a mode word follows them,
    // and its handler. A handler returns the command's return code; on success the "0" line goes
    // out first, then what the handler put in `reply`.
    struct Command {
        char letter;
        size_t numbers;
        bool modeWord;
        uint32_t (LpcIspRom::*handler)(const Arguments& arguments, std::string& reply);
    };
    static const Command COMMANDS[];
    // The command a letter names; null for one the ROM does not know.
    static const Command* find(char letter);
    // The words after the letter; nothing when one is neither a number nor the command's mode word.
    static std::optional<Arguments> readArguments(std::istringstream& words, const Command* command);

    void line(const std::string& text, std::string& out);
    void command(const std::string& text, std::string& out);
    uint32_t unlock(const Arguments& arguments, std::string& reply);
    uint32_t setEcho(const Arguments& arguments, std::string& reply);
    uint32_t setBaudRate(const Arguments& arguments, std::string& reply);
    uint32_t prepare(const Arguments& arguments, std::string& reply);
    uint32_t erase(const Arguments& arguments, std::string& reply);
    uint32_t write(const Arguments& arguments, std::string& reply);
    uint32_t read(const Arguments& arguments, std::string& reply);
    uint32_t copy(const Arguments& arguments, std::string& reply);
    uint32_t go(const Arguments& arguments, std::string& reply);
    uint32_t serialNumber(const Arguments& arguments, std::string& reply);
    uint32_t partId(const Arguments& arguments, std::string& reply);
    uint32_t bootVersion(const Arguments& arguments, std::string& reply);
    void writeDataLine(const std::string& text, std::string& out);
    void sendReadBlock(std::string& out);
    bool inRam(uint32_t address, uint32_t count) const;
    uint8_t* memory(uint32_t address, uint32_t count);
    bool allPrepared(uint32_t first, uint32_t last) const;
    void persist(uint32_t address, uint32_t count);

    mutable std::mutex mutex_;
    LpcRomConfig config_;
    int stateFd_ = -1;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> localRam_;
    std::vector<uint8_t> ahbRam_;
    State state_ = State::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    std::array<bool, SECTORS> prepared_{};
    std::string pending_;
    std::vector<std::string> commands_;
    std::vector<uint32_t> checksumPoints_;
    std::optional<uint32_t> started_;
    std::function<void(uint32_t)> onGo_;
    // The W or R transfer under way.
    uint32_t transferAddress_ = 0;
    uint32_t transferCount_ = 0;
    uint32_t confirmed_ = 0;
    uint32_t blockLines_ = 0;
    uint32_t blockAnnounced_ = 0;
    bool blockBad_ = false;
    std::vector<uint8_t> block_;
};

} // namespace ksim

#endif
