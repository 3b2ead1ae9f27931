// FirmwareLoader: the module side of the firmware loader (command 95): transfers and their sums, blocks written to flash, the loader's faults, and what the module's link does after LOAD, REBOOT or a vanishing fault.
#ifndef SIM_MODULE_FIRMWARELOADER_H
#define SIM_MODULE_FIRMWARELOADER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/ArrayRun.h"
#include "sim/module/FlashImage.h"
#include "sim/module/ModuleConfig.h"
#include "sim/module/ModuleContents.h"
#include "sim/module/Packet.h"

namespace ksim {

// Not locked: the module calls it under its own state lock.
class FirmwareLoader {
public:
    static constexpr uint8_t COMMAND = ModuleContents::CMD_LOADER;
    static constexpr uint8_t INIT = 0;
    static constexpr uint8_t DATA = 1;
    static constexpr uint8_t LOAD = 2;
    static constexpr uint8_t PREPARE = 3;
    static constexpr uint8_t SUM = 4;
    static constexpr uint8_t WRITE = 5;
    static constexpr uint8_t REBOOT = 6;
    static constexpr uint8_t STATUS = 7;
    static constexpr uint8_t DATA_UEI = 10;
    // What a block, or the RAM images together, may hold: a host cannot grow the module past it.
    static constexpr size_t HOLD_LIMIT = 16u << 20;
    // The longest DATA_UEI array.
    static constexpr size_t UEI_CAPACITY = 65536;

    // What the module's link does once the answers are out: the module restarts into its loader
    // (LOAD), reboots into the firmware in its flash (REBOOT), or vanishes (a fault). `away`
    // is how long it is gone; none for good. A restart keeps a TCP or pty link unless
    // `dropsLink`; a connection that drops ends in order (FIN) when `orderly`, else it is aborted.
    struct Departure {
        enum class Kind { Restart, Reboot, Vanish };
        Kind kind = Kind::Restart;
        std::optional<std::chrono::milliseconds> away;
        bool dropsLink = false;
        bool orderly = false;

        bool operator==(const Departure&) const = default;
    };

    struct Outcome {
        std::vector<Bytes> answers; // payloads, in order
        std::optional<Departure> departure;
        // The answers go this much later, while the module takes further requests.
        std::optional<std::chrono::milliseconds> late;
    };

    // The flash is kept in `flashPath` when it is not empty. std::runtime_error when it cannot be.
    FirmwareLoader(const LoaderOptions& options, const std::string& flashPath);

    // One request of command 95 (its payload); `fault` is a fault on its option, or null.
    Outcome answer(const Bytes& request, const ModuleContents::Fault* fault);
    // The command-73 UEI-support answer for an option of command 95.
    aErr ueiSupport(uint8_t option, uint8_t index, uint8_t direction) const;
    // A fault was set or cleared: the requests it counts are counted from now on.
    void restartCounts();

    // True after LOAD (or from the start in `mode = loader`) until REBOOT.
    bool inLoader() const { return inLoader_; }
    const FlashImage& flash() const { return flash_; }
    // What arrived after each PREPARE since INIT, by the PREPARE's address: loader images in RAM.
    const std::map<uint32_t, Bytes>& images() const { return images_; }

private:
    // The raw options, one each; `fault` is a fault on the option, or null. A request that cannot
    // be carried out is answered with its status code, as the loader does.
    Bytes init();
    Bytes prepare(const Bytes& request, const ModuleContents::Fault* fault);
    Outcome data(const Bytes& request, const ModuleContents::Fault* fault);
    Bytes sum(const ModuleContents::Fault* fault);
    Bytes write(const Bytes& request, const ModuleContents::Fault* fault);
    Outcome load(const ModuleContents::Fault* fault);
    Outcome reboot(const ModuleContents::Fault* fault);
    Outcome answerUei(const Bytes& request, const ModuleContents::Fault* fault);
    // Bytes of a DATA or DATA_UEI: into the block, the RAM image and the sum. False when past HOLD_LIMIT.
    bool take(const Bytes::const_iterator& first, const Bytes::const_iterator& last);
    // Forgets the transfer under way (the sum, the block, a DATA_UEI run).
    void abandon();
    Bytes status(uint8_t code, const Bytes& tail = {}) const;
    std::optional<std::chrono::milliseconds> delay(uint32_t ms, const ModuleContents::Fault* fault) const;

    const LoaderOptions options_;
    FlashImage flash_;
    bool inLoader_;
    uint32_t sum_ = 0;
    Bytes block_;
    uint32_t writeAddress_ = 0;
    std::optional<uint32_t> image_; // the address of the RAM image the last PREPARE began
    std::map<uint32_t, Bytes> images_;
    size_t imageBytes_ = 0;
    ArrayRun run_;
    uint32_t sums_ = 0;    // SUMs answered since the counts started
    uint32_t packets_ = 0; // DATA and DATA_UEI packets since the counts started
    uint32_t lateCount_ = 0; // requests of a late fault's option since the counts started
};

} // namespace ksim

#endif
