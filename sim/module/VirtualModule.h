// VirtualModule: the protocol side of one virtual Kestrelon module, as its firmware answers the host; it does no I/O of its own.
#ifndef SIM_MODULE_VIRTUALMODULE_H
#define SIM_MODULE_VIRTUALMODULE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "sim/module/ArrayRun.h"
#include "sim/module/EntityTable.h"
#include "sim/module/FactoryData.h"
#include "sim/module/FirmwareLoader.h"
#include "sim/module/I2CBus.h"
#include "sim/module/ModuleConfig.h"
#include "sim/module/Packet.h"
#include "sim/module/StoreSlots.h"
#include "sim/module/StreamTable.h"
#include "sim/module/WireLog.h"

namespace ksim {

// Safe to use from several endpoint threads at once: all of them feed the same module. A router
// owns the modules on its I2C bus (config().busModules): once a host has asked it to route to
// it (system option 20), packets for their addresses go to them, and what they send comes back
// from their own addresses.
class VirtualModule {
public:
    // Framed packets the record keeps; older ones make way, so a long run stays bounded.
    static constexpr size_t RECORD_LIMIT = 65536;
    static constexpr uint8_t CMD_SYSTEM = 3;
    static constexpr uint8_t CMD_SLOT = 4;
    static constexpr uint8_t CMD_I2C = 8;
    static constexpr uint8_t CMD_ECHO = 23;
    static constexpr uint8_t CMD_QUERY = 73;
    static constexpr uint8_t CMD_STREAM = 93;
    static constexpr uint8_t CMD_FACTORY = 0x5E;
    static constexpr uint8_t CMD_LOADER = FirmwareLoader::COMMAND;
    // The serial number a module reports while it runs its recovery loader.
    static constexpr uint32_t RECOVERY_SERIAL = 0xDEADDEAD;

    // Receives the packets the module sends on its own (stream samples, and what the modules on
    // a router's bus send while it routes). Called without the module's state lock; it must not
    // call back into the module.
    using Sink = std::function<void(const Packet&)>;

    // Told when the loader takes the module away (LOAD, REBOOT, a vanishing fault), on the thread
    // that handled the request, before its answers are sent: the transports act on it once they
    // have sent them. It must not call back into the module.
    using Departure = FirmwareLoader::Departure;
    using DepartureListener = std::function<void(const Departure&)>;

    // Opens the packet log of config.logPath, if given. std::runtime_error for a configuration
    // no module could have (odd address, version that does not pack, name too long, a bus
    // module at a taken address), or a log or flash image that cannot be opened.
    explicit VirtualModule(ModuleConfig config);
    // Writes to a log shared with other modules (or to none); config.logPath is not opened.
    // The modules on the bus write to the same log.
    VirtualModule(ModuleConfig config, std::shared_ptr<WireLog> log);
    // Answers still held back by a late fault are dropped.
    ~VirtualModule();
    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;

    // The configuration the module started with; values the host can set are read below.
    const ModuleConfig& config() const { return config_; }
    // What the module reports now: the configured identity, or that of the firmware it flashed
    // and rebooted into (a recovery loader takes that firmware's serial number too).
    uint32_t serialNumber() const { return serialNumber_; }
    uint32_t build() const { return build_; }
    std::string version() const;
    uint32_t packedVersion() const { return packedVersion_; }
    // Running its loader: after LOAD (or from the start in `mode = loader`) until REBOOT.
    bool inLoader() const;
    // Force route (AF 01 / AF 00).
    bool routed() const { return routed_; }
    // Route-to-me (system option 20): the module passes its bus modules' traffic.
    bool routing() const { return routing_; }
    uint8_t routerAddress() const;
    uint32_t heartbeatMs() const { return heartbeatMs_; }
    std::string name() const;

    // One packet framed from the host: recorded, logged, answered. Returns the packets to send
    // back, in order (none, one, or a byte-array sequence).
    std::vector<Packet> handle(const Packet& packet);

    // The "up" heartbeat the module sends on its own.
    Packet heartbeat() const { return Packet{config_.moduleAddress, {0, 0}}; }

    // Writes a line to the packet log, if there is one (endpoints log what they send).
    void log(const char* direction, const Bytes& bytes) const;

    // UEI values as the world changes them (a sample follows when the value is streamed). A
    // number is taken as its bits, or as a negative number sign-extended to 32 bits (-1 sets an
    // 8-bit value to 0xFF). aErrNotFound for no such option, aErrMode for the wrong kind (a
    // number for an array or a call, bytes for a number), aErrRange for a number too wide or an
    // odd router address, aErrSize for an array past its capacity, aErrPermission for the module
    // address, the uptime and the fingerprint (the module works those out itself).
    aErr setValue(uint8_t command, uint8_t index, uint8_t option, uint32_t value);
    aErr setBytes(uint8_t command, uint8_t index, uint8_t option, const Bytes& value);
    std::optional<uint32_t> value(uint8_t command, uint8_t index, uint8_t option) const;
    std::optional<Bytes> bytes(uint8_t command, uint8_t index, uint8_t option) const;

    // Faults: a fault replaces one of the same target.
    void setFault(const ModuleContents::Fault& fault);
    void clearFaults();

    // The flash's bytes at an address (nothing outside the flash), and the loader images that
    // arrived after each PREPARE since the last INIT, by address.
    std::optional<Bytes> flashed(uint32_t address, size_t length) const;
    std::map<uint32_t, Bytes> loadedImages() const;
    // Where a module keeps its flash: DIR/SERIAL.flash of its state directory; empty without one.
    static std::string flashPath(const ModuleConfig& config);

    std::optional<Bytes> slotContents(uint8_t store, uint8_t slot) const;
    Bytes factoryData(uint8_t index) const;
    std::optional<Bytes> i2cContents(uint8_t index, uint8_t address) const;
    bool pullup(uint8_t index) const;
    bool streaming() const;

    // The module at a bus address of this router, or null.
    VirtualModule* busModule(uint8_t address) const;
    std::vector<VirtualModule*> busModules() const;

    // Returns an id for removeSink().
    size_t addSink(Sink sink);
    void removeSink(size_t id);
    // Returns an id for removeDepartureListener().
    size_t addDepartureListener(DepartureListener listener);
    void removeDepartureListener(size_t id);

    // Wire bytes of every framed packet received, oldest first.
    std::vector<Bytes> received() const;
    // True as soon as a received packet (already recorded or arriving within `limit`) matches;
    // a packet counts once the module has acted on it. `match` runs under the record's lock and
    // must not call back into the module.
    bool awaitReceived(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds limit) const;
    void clearReceived();

private:
    using Key = EntityTable::Key;
    using Width = ModuleContents::Width;

    void record(const Packet& packet);
    void emit(const Packet& packet);
    // Everything the module answers goes through here, under stateMutex_; packets it sends on
    // its own as a result go to `unsolicited`, sent once the lock is released.
    std::vector<Packet> answer(const Packet& packet, std::vector<Packet>& unsolicited);
    std::vector<Packet> answerQuery(const Bytes& request) const;
    std::vector<Packet> answerUei(const Bytes& request, std::vector<Packet>& unsolicited);
    std::vector<Packet> answerGet(const Key& key, const EntityTable::Entry& entry, const Bytes& request,
                                  const ModuleContents::Fault* fault) const;
    std::vector<Packet> answerSet(const Key& key, const EntityTable::Entry& entry, const Bytes& request,
                                  std::vector<Packet>& unsolicited);
    std::vector<Packet> arrayAnswer(const Bytes& header, const Bytes& value, const ModuleContents::Fault* fault) const;
    std::optional<Bytes> answerRaw(const Bytes& request);
    aErr ueiSupport(uint8_t command, uint8_t option, uint8_t index, uint8_t direction) const;
    const ModuleContents::Fault* findFault(uint8_t command, uint8_t index, uint8_t option) const;

    // Checks and stores a value, and follows the change: timers, routing, samples.
    aErr assign(const Key& key, Bytes value, std::vector<Packet>& unsolicited);
    void changed(const Key& key, std::vector<Packet>& unsolicited);
    void call(uint8_t option, std::vector<Packet>& unsolicited);
    void restart();
    std::vector<Packet> answerLoader(const Bytes& request);
    // Sends the answers `delay` from now, through the sinks, as the module does on its own.
    void holdBack(std::vector<Packet> answers, std::chrono::milliseconds delay);
    // The thread that sends held-back answers when they are due.
    void sendLate();
    // Takes on the identity of the firmware in the flash.
    void adopt(const FlashImage::Identity& identity, bool serialToo);
    uint64_t microseconds() const;

    Packet reply(Bytes payload) const { return Packet{config_.moduleAddress, std::move(payload)}; }
    Packet errorAnswer(const Bytes& request, aErr code) const;

    const ModuleConfig config_;
    std::atomic<uint32_t> packedVersion_;
    std::atomic<uint32_t> serialNumber_;
    std::atomic<uint32_t> build_;
    const std::shared_ptr<WireLog> log_;
    const std::chrono::steady_clock::time_point start_;

    mutable std::mutex stateMutex_;
    std::atomic<bool> routed_{false};
    std::atomic<bool> routing_{false};
    std::atomic<uint32_t> heartbeatMs_;
    EntityTable entities_;
    std::map<Key, ArrayRun> runs_;
    std::vector<ModuleContents::Fault> faults_;
    StreamTable streams_;
    I2CBus i2c_;
    StoreSlots slots_;
    FactoryData factory_;
    FirmwareLoader loader_;
    std::string version_;
    // Set by the request that takes the module away; announced once the request is handled.
    std::optional<Departure> departure_;

    mutable std::mutex recordMutex_;
    mutable std::condition_variable recordChanged_;
    std::deque<Bytes> received_;
    size_t recordedTotal_ = 0;

    std::mutex sinkMutex_;
    std::map<size_t, Sink> sinks_;
    size_t nextSink_ = 1;

    std::mutex departureMutex_;
    std::map<size_t, DepartureListener> departureListeners_;
    size_t nextDepartureListener_ = 1;

    // Answers a late fault holds back, by when they are due; started with the first of them.
    std::mutex lateMutex_;
    std::condition_variable lateChanged_;
    std::multimap<std::chrono::steady_clock::time_point, Packet> late_;
    bool lateStopping_ = false;
    std::thread lateThread_;

    // Last, so the bus modules (whose sinks point back here) go first.
    std::vector<std::unique_ptr<VirtualModule>> bus_;
};

} // namespace ksim

#endif
