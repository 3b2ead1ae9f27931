// VirtualModule: answers sync, force route, the module queries, the echo, UEI entities (the system entity and declared ones), streams, I2C, store slots, factory data and the firmware loader as a module's firmware does, and routes to the modules on its bus.
#include "sim/module/VirtualModule.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "sim/common/Text.h"

namespace ksim {

namespace {

using Width = ModuleContents::Width;
using Key = EntityTable::Key;
using FaultKind = ModuleContents::FaultKind;

constexpr uint8_t OP_MASK = 0xC0;
constexpr uint8_t OP_GET = 0x40;
constexpr uint8_t OP_SET = 0x80;
constexpr uint8_t OPTION_MASK = 0x3F;
constexpr uint8_t INDEX_MASK = 0x1F;
constexpr uint8_t SPEC_ERROR = 0x80;
// Data bytes per packet of an array get answer. Three header bytes, 24 data bytes and the sequence
// byte make 28.
constexpr size_t ARRAY_CHUNK = 24;

// Query kinds for command CMD_QUERY: 0xFF build, 1 UEI support, 4 class count, 5 subclass, 6
// group.
constexpr uint8_t QUERY_BUILD = 0xFF;
constexpr uint8_t QUERY_UEI = 1;
constexpr uint8_t QUERY_CLASS = 4;
constexpr uint8_t QUERY_SUBCLASS = 5;
constexpr uint8_t QUERY_GROUP = 6;

// System options with behaviour of their own.
constexpr uint8_t SYS_ADDRESS = 1;
constexpr uint8_t SYS_VERSION = 7;
constexpr uint8_t SYS_SERIAL = 9;
constexpr uint8_t SYS_BUILD = 43;
constexpr uint8_t SYS_ROUTER = 2;
constexpr uint8_t SYS_HEARTBEAT = 3;
constexpr uint8_t SYS_SAVE = 10;
constexpr uint8_t SYS_RESET = 11;
constexpr uint8_t SYS_ROUTE_TO_ME = 20;
constexpr uint8_t SYS_UPTIME = 22;
constexpr uint8_t SYS_NAME = 32;
constexpr uint8_t SYS_FACTORY_ENTITY = 36;
constexpr uint8_t SYS_FACTORY_DEVICE = 37;
constexpr uint8_t SYS_FINGERPRINT = 39;
constexpr size_t POWER_CONFIG_CAPACITY = 64;

// Command bytes whose packets carry no UEI payload.
constexpr uint8_t NON_UEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// Key order is command, index, option, and the system entity is index 0.
constexpr Key _system(uint8_t option)
{
    return Key{VirtualModule::CMD_SYSTEM, 0, option};
}

// The word goes out most significant byte first: 0x01020304 appends 01 02 03 04.
void _appendWord(Bytes& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t _checkedVersion(const ModuleConfig& config)
{
    // The address must be even and non-zero: 4 passes, 3 and 0 throw.
    if (config.moduleAddress == 0 || (config.moduleAddress & 1) != 0) {
        throw std::runtime_error("module address " + std::to_string(config.moduleAddress) + " is not even and non-zero");
    }
    if (config.name.size() > ModuleConfig::MAX_NAME) {
        throw std::runtime_error("module name longer than " + std::to_string(ModuleConfig::MAX_NAME) + " bytes");
    }
    // A version that does not pack throws here, so every constructed module has a valid
    // packedVersion_.
    const std::optional<uint32_t> packed = ModuleConfig::packVersion(config.version);
    if (!packed) {
        throw std::runtime_error("module version '" + config.version + "' is not MAJOR.MINOR.PATCH that packs");
    }
    return *packed;
}

// Firmware before 2.10.4 has no name option.
bool _hasName(uint32_t packed)
{
    // Two packings. Legacy applies when the top byte is not 0x2F and the top nibble is at most 2:
    // major in bits 28-31, minor in bits 24-27, patch in the low 24 bits. Otherwise major, minor
    // and patch sit in bytes 2, 1 and 0. Example: 0x2F020A04 reads 2.10.4 and has the name option,
    // while legacy 0x2A000003 reads 2.10.3 and does not.
    const bool legacy = (packed >> 24) != 0x2F && (packed >> 28) <= 2;
    const uint32_t major = legacy ? packed >> 28 : (packed >> 16) & 0xFF;
    const uint32_t minor = legacy ? (packed >> 24) & 0x0F : (packed >> 8) & 0xFF;
    const uint32_t patch = legacy ? packed & 0xFFFFFF : packed & 0xFF;
    return major > 2 || (major == 2 && (minor > 10 || (minor == 10 && patch >= 4)));
}

// The capacity is the width's byte size, and the starting value is encoded in that width.
ModuleContents::Entity _option(uint8_t option, Width width, bool get, bool set, uint32_t value = 0)
{
    ModuleContents::Entity entity;
    entity.command = VirtualModule::CMD_SYSTEM;
    entity.option = option;
    entity.width = width;
    entity.get = get;
    entity.set = set;
    entity.capacity = EntityTable::widthSize(width);
    entity.value = EntityTable::encode(value, width);
    return entity;
}

// Array options can be read and set, and their capacity is given explicitly rather than taken from
// the width.
ModuleContents::Entity _array(uint8_t option, const std::string& value, size_t capacity)
{
    ModuleContents::Entity entity = _option(option, Width::Array, true, true);
    entity.capacity = capacity;
    entity.value.assign(value.begin(), value.end());
    return entity;
}

// The system entity as the module starts: identity from the configuration, the rest plain
// values a declaration may replace.
std::vector<ModuleContents::Entity> _systemEntity(const ModuleConfig& config, uint32_t packed)
{
    // The heartbeat option counts tens of milliseconds, capped at 255: 1000 ms gives 100, and 5000
    // ms gives 255.
    const uint8_t heartbeat = static_cast<uint8_t>(std::min<uint32_t>(config.heartbeatMs / 10, 255));
    std::vector<ModuleContents::Entity> options = {
        _option(SYS_ADDRESS, Width::U8, true, false, config.moduleAddress),
        _option(SYS_ROUTER, Width::U8, true, true, config.routerAddress),
        _option(SYS_HEARTBEAT, Width::U8, true, true, heartbeat),
        _option(4, Width::U8, true, true, 0),         // LED
        _option(6, Width::U8, true, true, 0),         // boot slot
        _option(SYS_VERSION, Width::U32, true, false, packed),
        _option(8, Width::U8, true, false, config.model),
        _option(SYS_SERIAL, Width::U32, true, false, config.serialNumber),
        _option(SYS_SAVE, Width::Call, false, true),
        _option(SYS_RESET, Width::Call, false, true),
        _option(12, Width::U32, true, false, 5000000), // input voltage, microvolts
        _option(13, Width::U8, true, false, 0),        // hardware address offset
        _option(14, Width::U8, true, false, config.moduleAddress), // base address
        _option(15, Width::U8, true, true, 0),         // software address offset
        _option(16, Width::U8, true, false, config.routerAddress), // router address setting
        _option(SYS_ROUTE_TO_ME, Width::U8, false, true, 0),
        _option(21, Width::U32, true, false, 250000),  // input current, microamperes
        _option(SYS_UPTIME, Width::U32, true, false),
        _option(23, Width::U32, true, false, 45000000), // maximum temperature, micro-degrees C
        _option(24, Width::Call, false, true),          // log events
        _option(25, Width::U32, true, false, 5000000),  // unregulated voltage
        _option(26, Width::U32, true, false, 250000),   // unregulated current
        _option(27, Width::U32, true, false, 35000000), // temperature
        _option(28, Width::U32, true, false, 20000000), // minimum temperature
        _option(29, Width::U8, true, false, 0),         // input power source
        _option(30, Width::U8, true, true, 0),          // input power behaviour
        _array(31, "", POWER_CONFIG_CAPACITY),          // input power behaviour config
        _option(33, Width::U32, true, false, 15000000), // power limit, microwatts
        _option(34, Width::U32, true, true, 15000000),  // power limit maximum
        _option(35, Width::U32, true, false, 0),        // power limit state
        _option(SYS_FACTORY_ENTITY, Width::Call, false, true),
        _option(SYS_FACTORY_DEVICE, Width::Call, false, true),
        _option(38, Width::U8, true, true, 0),          // link interface
        _option(SYS_FINGERPRINT, Width::U32, true, false),
        _option(40, Width::U32, true, false, 1),        // hardware version
        _option(41, Width::U32, true, false, 0),        // errors
        _option(42, Width::U8, true, true, 255),        // LED maximum brightness
        _option(SYS_BUILD, Width::U32, true, false, config.build),
        _option(45, Width::U32, true, false, config.protocolFeatures),
    };
    // The name option exists only for firmware new enough. Without it, name() falls back to the
    // configured name.
    if (_hasName(packed)) {
        options.push_back(_array(SYS_NAME, config.name, ModuleConfig::MAX_NAME));
    }
    return options;
}

// A number fits a narrower width as an unsigned value, or as a negative one sign-extended to 32 bits.
bool _fits(uint32_t number, size_t size)
{
    // Example for one byte: 0x7F fits and 0x100 does not. 0xFFFFFF80 (-128) fits, since the upper
    // 24 bits are all ones and bit 7 is set. 0xFFFFFF7F does not.
    const uint32_t above = number >> (8 * size);
    return above == 0 || (above == (0xFFFFFFFFu >> (8 * size)) && ((number >> (8 * size - 1)) & 1) != 0);
}

std::shared_ptr<WireLog> _openLog(const ModuleConfig& config)
{
    // A module built without a log given opens its own, which no other module shares.
    return config.logPath.empty() ? nullptr : std::make_shared<WireLog>(config.logPath);
}

} // namespace

VirtualModule::VirtualModule(ModuleConfig config) : VirtualModule(config, _openLog(config)) {}

VirtualModule::VirtualModule(ModuleConfig config, std::shared_ptr<WireLog> log)
    : config_(std::move(config)),
      packedVersion_(_checkedVersion(config_)),
      serialNumber_(config_.serialNumber),
      build_(config_.build),
      log_(std::move(log)),
      start_(std::chrono::steady_clock::now()),
      heartbeatMs_(config_.heartbeatMs),
      i2c_(config_.contents.i2c),
      slots_(config_.contents.slots),
      factory_(config_.contents.factory),
      loader_(config_.loader, flashPath(config_)),
      version_(config_.version)
{
    // System options go in first so that configured entities declared after them can replace the
    // plain ones. Those the module serves itself are refused below.
    for (const ModuleContents::Entity& option : _systemEntity(config_, packedVersion_)) {
        entities_.declare(option);
    }
    for (const ModuleContents::Entity& entity : config_.contents.entities) {
        if (ModuleContents::servedByModule(entity.command, entity.index, entity.option)) {
            throw std::runtime_error("entity " + std::to_string(entity.command) + ":" + std::to_string(entity.index) + ":" +
                                     std::to_string(entity.option) + " is served by the module itself");
        }
        entities_.declare(entity);
    }
    faults_ = config_.contents.faults;
    // A module that starts in its firmware runs what its flash holds.
    if (!loader_.inLoader()) {
        // Only version and build come from the flash here. The configured serial number is kept,
        // since serialToo is false.
        if (const std::optional<FlashImage::Identity> identity = loader_.flash().identity()) {
            adopt(*identity, false);
        }
    }
    // Each bus address must differ from this module's own address, from every other bus address
    // and from every device on I2C bus 0.
    std::set<uint8_t> taken{config_.moduleAddress};
    for (const ModuleConfig& busConfig : config_.busModules) {
        const uint8_t address = busConfig.moduleAddress;
        if (!taken.insert(address).second || i2c_.hasDevice(0, address)) {
            throw std::runtime_error("bus address " + std::to_string(address) + " is taken");
        }
        // Bus modules write to this module's log.
        bus_.push_back(std::make_unique<VirtualModule>(busConfig, log_));
        // What a bus module sends on its own reaches the host only while this module routes.
        bus_.back()->addSink([this](const Packet& packet) {
            if (routing_) {
                emit(packet);
            }
        });
    }
}

// The late thread checks lateStopping_ under lateMutex_ and wakes on lateChanged_. Joining it here
// keeps it from emitting through a module being destroyed.
VirtualModule::~VirtualModule()
{
    {
        const std::lock_guard<std::mutex> lock(lateMutex_);
        lateStopping_ = true;
    }
    lateChanged_.notify_all();
    if (lateThread_.joinable()) {
        lateThread_.join();
    }
}

uint8_t VirtualModule::routerAddress() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    // The router option is declared for every module in _systemEntity, so the lookup is
    // dereferenced directly.
    return static_cast<uint8_t>(EntityTable::decode(entities_.find(_system(SYS_ROUTER))->value));
}

std::string VirtualModule::name() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    const EntityTable::Entry* name = entities_.find(_system(SYS_NAME));
    // Firmware without the name option reports the configured name.
    return name == nullptr ? config_.name : std::string(name->value.begin(), name->value.end());
}

std::string VirtualModule::flashPath(const ModuleConfig& config)
{
    // With no state directory the flash path is empty. Otherwise it is DIRECTORY/SERIAL.flash,
    // from the configured serial number.
    if (config.loader.stateDirectory.empty()) {
        return "";
    }
    return config.loader.stateDirectory + "/" + serialText(config.serialNumber) + ".flash";
}

std::string VirtualModule::version() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return version_;
}

bool VirtualModule::inLoader() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return loader_.inLoader();
}

void VirtualModule::log(const char* direction, const Bytes& bytes) const
{
    if (log_) {
        log_->write(serialNumber_, direction, bytes);
    }
}

// Order: log, then route or answer under stateMutex_, then record, emit unsolicited packets and
// notify departure listeners. The last three run after stateMutex_ is released, so sinks and
// listeners may call back into the module.
std::vector<Packet> VirtualModule::handle(const Packet& packet)
{
    log("rx", packet.wire());
    // Only while routing does a packet for another address go to the bus module with that address.
    // One for an unknown address falls to answer(), which drops it.
    VirtualModule* target = routing_ && packet.address != config_.moduleAddress ? busModule(packet.address) : nullptr;
    std::vector<Packet> answers;
    std::vector<Packet> unsolicited;
    std::optional<Departure> departure;
    if (target != nullptr) {
        answers = target->handle(packet);
    } else {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        answers = answer(packet, unsolicited);
        // The departure answer() set is taken out under the lock, so each one is reported only
        // once.
        departure.swap(departure_);
    }
    // Recorded once its effect is in place: whoever awaits a packet sees the state it left.
    record(packet);
    for (const Packet& sent : unsolicited) {
        emit(sent);
    }
    if (departure) {
        const std::lock_guard<std::mutex> lock(departureMutex_);
        for (const auto& [id, listener] : departureListeners_) {
            listener(*departure);
        }
    }
    return answers;
}

void VirtualModule::record(const Packet& packet)
{
    {
        const std::lock_guard<std::mutex> lock(recordMutex_);
        // received_ keeps at most RECORD_LIMIT packets and drops the oldest, while recordedTotal_
        // counts every packet.
        received_.push_back(packet.wire());
        ++recordedTotal_;
        if (received_.size() > RECORD_LIMIT) {
            received_.pop_front();
        }
    }
    recordChanged_.notify_all();
}

void VirtualModule::emit(const Packet& packet)
{
    // Sinks run under sinkMutex_, which is not recursive, so a sink must not add or remove sinks.
    const std::lock_guard<std::mutex> lock(sinkMutex_);
    for (const auto& [id, sink] : sinks_) {
        sink(packet);
    }
}

size_t VirtualModule::addSink(Sink sink)
{
    const std::lock_guard<std::mutex> lock(sinkMutex_);
    sinks_[nextSink_] = std::move(sink);
    // Ids come from a counter that only grows, so a removed id is never handed out again.
    return nextSink_++;
}

void VirtualModule::removeSink(size_t id)
{
    const std::lock_guard<std::mutex> lock(sinkMutex_);
    sinks_.erase(id);
}

size_t VirtualModule::addDepartureListener(DepartureListener listener)
{
    const std::lock_guard<std::mutex> lock(departureMutex_);
    departureListeners_[nextDepartureListener_] = std::move(listener);
    return nextDepartureListener_++;
}

void VirtualModule::removeDepartureListener(size_t id)
{
    const std::lock_guard<std::mutex> lock(departureMutex_);
    departureListeners_.erase(id);
}

std::vector<Bytes> VirtualModule::received() const
{
    const std::lock_guard<std::mutex> lock(recordMutex_);
    return {received_.begin(), received_.end()};
}

bool VirtualModule::awaitReceived(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(recordMutex_);
    size_t next = 0; // counted over the module's life, so dropping old entries does not shift it
    for (;;) {
        // first is the lifetime number of the oldest kept packet. Example: with 105 recorded and
        // 100 kept, first is 5. With next at 103, entries 103 and 104 are tested at positions 98
        // and 99.
        const size_t first = recordedTotal_ - received_.size();
        for (size_t i = std::max(next, first); i < recordedTotal_; ++i) {
            if (match(received_[i - first])) {
                return true;
            }
        }
        next = recordedTotal_;
        // A timeout ends the wait only when nothing new came in. A packet recorded just before the
        // deadline is still tested.
        if (recordChanged_.wait_until(lock, deadline) == std::cv_status::timeout && recordedTotal_ == next) {
            return false;
        }
    }
}

void VirtualModule::clearReceived()
{
    const std::lock_guard<std::mutex> lock(recordMutex_);
    received_.clear();
    // The lifetime count restarts too, so numbering begins again at 0.
    recordedTotal_ = 0;
}

VirtualModule* VirtualModule::busModule(uint8_t address) const
{
    for (const std::unique_ptr<VirtualModule>& module : bus_) {
        if (module->config().moduleAddress == address) {
            return module.get();
        }
    }
    return nullptr;
}

std::vector<VirtualModule*> VirtualModule::busModules() const
{
    std::vector<VirtualModule*> modules;
    for (const std::unique_ptr<VirtualModule>& module : bus_) {
        modules.push_back(module.get());
    }
    return modules;
}

std::vector<Packet> VirtualModule::answer(const Packet& packet, std::vector<Packet>& unsolicited)
{
    if (packet.address == Packet::SYNC) {
        // A sync with an empty payload is answered with an empty reply. Any other sync gets no
        // answer.
        if (packet.data.empty()) {
            return {reply({})};
        }
        return {};
    }
    if (packet.address == Packet::FORCE_ROUTE) {
        // Force route takes a single byte, 0 or 1. Any other payload is ignored.
        if (packet.data.size() == 1 && packet.data[0] <= 1) {
            routed_ = packet.data[0] == 1;
        }
        return {};
    }
    // Packets for other addresses (bus modules while not routing among them) fall away.
    if (packet.address != config_.moduleAddress || packet.data.empty()) {
        // An empty payload names no command and gets no answer.
        return {};
    }
    const Bytes& request = packet.data;
    const uint8_t command = request[0];
    if (command == CMD_QUERY) {
        return answerQuery(request);
    }
    if (command == CMD_ECHO) {
        return {reply(request)};
    }
    if (command == CMD_LOADER) {
        return answerLoader(request);
    }
    if (command == CMD_SLOT || command == CMD_I2C || command == CMD_FACTORY) {
        // Slot, I2C and factory requests get one reply or none.
        const std::optional<Bytes> payload = answerRaw(request);
        return payload ? std::vector<Packet>{reply(*payload)} : std::vector<Packet>{};
    }
    // Other non-UEI packets (heartbeat replies among them) need no answer.
    if (std::find(std::begin(NON_UEI), std::end(NON_UEI), command) != std::end(NON_UEI)) {
        return {};
    }
    // Too short to name an entity, or not a request (answer-form option bytes): nothing to say.
    const uint8_t operation = request.size() >= 3 ? request[1] & OP_MASK : 0;
    if (operation != OP_GET && operation != OP_SET) {
        return {};
    }
    return answerUei(request, unsolicited);
}

std::vector<Packet> VirtualModule::answerQuery(const Bytes& request) const
{
    const size_t size = request.size();
    const uint8_t query = size >= 2 ? request[1] : 0;
    // The build query must be exactly two bytes, and the 32-bit build follows big-endian.
    if (query == QUERY_BUILD && size == 2) {
        Bytes payload{CMD_QUERY, QUERY_BUILD};
        _appendWord(payload, build_);
        return {reply(payload)};
    }
    if (query == QUERY_UEI && size == 6) {
        const aErr result = ueiSupport(request[2], request[3], request[4], request[5]);
        // The answer echoes command, option and index, and the result takes the place of the
        // direction byte.
        return {reply({CMD_QUERY, QUERY_UEI, request[2], request[3], request[4], static_cast<uint8_t>(result)})};
    }
    if (query == QUERY_CLASS && size == 3) {
        const uint8_t command = request[2];
        // For I2C the count is the number of buses. Stream and loader each count 1, and any other
        // command counts its declared entities.
        const uint8_t count = command == CMD_I2C                                 ? i2c_.busCount()
                              : command == CMD_STREAM || command == CMD_LOADER ? 1
                                                                               : entities_.entityCount(command);
        return {reply({CMD_QUERY, QUERY_CLASS, command, count})};
    }
    if ((query == QUERY_SUBCLASS || query == QUERY_GROUP) && size == 4) {
        // Subclass and group queries always answer 0.
        return {reply({CMD_QUERY, query, request[2], request[3], 0})};
    }
    // A query of unknown kind or wrong length has no answer form the host could match.
    return {};
}

aErr VirtualModule::ueiSupport(uint8_t command, uint8_t option, uint8_t index, uint8_t direction) const
{
    // The direction byte may ask for get and set at once, and both are then checked.
    const bool get = (direction & OP_GET) != 0;
    const bool set = (direction & OP_SET) != 0;
    if (command == CMD_LOADER) {
        // The loader gets option and index unmasked.
        return loader_.ueiSupport(option, index, direction);
    }
    option &= OPTION_MASK;
    index &= INDEX_MASK;
    if (command == CMD_STREAM) {
        if (index != 0) {
            return aErrInvalidEntity;
        }
        if (option != StreamTable::OPTION_STATUS && option != StreamTable::OPTION_DISABLE) {
            return aErrInvalidOption;
        }
        return get && option != StreamTable::OPTION_STATUS ? aErrPermission : aErrNone;
    }
    if (!entities_.hasEntity(command, index)) {
        return aErrInvalidEntity;
    }
    const EntityTable::Entry* entry = entities_.find(Key{command, index, option});
    if (entry == nullptr) {
        return aErrInvalidOption;
    }
    if ((get && !entry->get) || (set && !entry->set)) {
        return aErrPermission;
    }
    return aErrNone;
}

const ModuleContents::Fault* VirtualModule::findFault(uint8_t command, uint8_t index, uint8_t option) const
{
    for (const ModuleContents::Fault& fault : faults_) {
        if (fault.command == command && fault.index == index && fault.option == option) {
            return &fault;
        }
    }
    return nullptr;
}

std::optional<Bytes> VirtualModule::answerRaw(const Bytes& request)
{
    const uint8_t command = request[0];
    // A slot fault names the sub-command, so a fault on sub 3 hits every open for reading. A
    // factory fault matches the low four bits of the second byte.
    const uint8_t second = request.size() >= 2 ? request[1] : 0;
    // A slot fault names the sub-command; an I2C or factory fault the bus or entity index.
    const ModuleContents::Fault* fault = command == CMD_SLOT      ? findFault(command, 0, second)
                                         : command == CMD_FACTORY ? findFault(command, second & 0x0F, 0)
                                                                  : findFault(command, second, 0);
    // Silent gives no answer and Error the command's own error form. BadChecksum only affects slot
    // writes.
    if (fault != nullptr && fault->kind == FaultKind::Silent) {
        return std::nullopt;
    }
    if (fault != nullptr && fault->kind == FaultKind::Error) {
        return command == CMD_SLOT  ? StoreSlots::failure(request, fault->code)
               : command == CMD_I2C ? I2CBus::failure(request, fault->code)
                                    : FactoryData::failure(request, fault->code);
    }
    if (command == CMD_SLOT) {
        return slots_.answer(request, fault != nullptr && fault->kind == FaultKind::BadChecksum);
    }
    if (command == CMD_I2C) {
        // The callback tells the I2C bus which addresses have a bus module.
        return i2c_.answer(request, [this](uint8_t address) { return busModule(address) != nullptr; });
    }
    return factory_.answer(request);
}

std::vector<Packet> VirtualModule::answerUei(const Bytes& request, std::vector<Packet>& unsolicited)
{
    const bool get = (request[1] & OP_MASK) == OP_GET;
    // The index is the low five bits of byte 2, and the option the low six bits of byte 1.
    const Key key{request[0], static_cast<uint8_t>(request[2] & INDEX_MASK), static_cast<uint8_t>(request[1] & OPTION_MASK)};
    const EntityTable::Entry* entry = entities_.find(key);
    // A byte-array set is answered once, after its last packet, whatever goes wrong before.
    const bool midRun = !get && entry != nullptr && entry->width == Width::Array && request.size() >= 4 &&
                        (request.back() & ArrayRun::SEQ_MORE) != 0;
    // Faults are found by the masked key, so a fault matches both gets and sets of that option.
    const ModuleContents::Fault* fault = findFault(key.command, key.index, key.option);
    if (fault != nullptr && fault->kind == FaultKind::Silent) {
        return {};
    }
    if (fault != nullptr && fault->kind == FaultKind::Error) {
        return midRun ? std::vector<Packet>{} : std::vector<Packet>{errorAnswer(request, fault->code)};
    }
    // Stream requests are served before the entity lookup, since stream options are not declared
    // entities.
    if (key.command == CMD_STREAM) {
        Bytes payload;
        const aErr result = streams_.serve(request, config_.moduleAddress, payload);
        return {result == aErrNone ? reply(payload) : errorAnswer(request, result)};
    }
    if (entry == nullptr) {
        // aErrInvalidOption when the entity index exists, otherwise aErrInvalidEntity.
        return {errorAnswer(request, entities_.hasEntity(key.command, key.index) ? aErrInvalidOption : aErrInvalidEntity)};
    }
    if (!(get ? entry->get : entry->set)) {
        return midRun ? std::vector<Packet>{} : std::vector<Packet>{errorAnswer(request, aErrPermission)};
    }
    return get ? answerGet(key, *entry, request, fault) : answerSet(key, *entry, request, unsolicited);
}

std::vector<Packet> VirtualModule::answerGet(const Key& key, const EntityTable::Entry& entry, const Bytes& request,
                                             const ModuleContents::Fault* fault) const
{
    Bytes payload{key.command, key.option, key.index};
    if (entry.width == Width::Array) {
        // Array gets ignore everything after the entity bytes and answer in chunks.
        return arrayAnswer(payload, entry.value, fault);
    }
    Bytes value = entry.value;
    if (key == _system(SYS_UPTIME)) {
        const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
        // Uptime is computed at each get, in whole seconds since construction.
        value = EntityTable::encode(static_cast<uint32_t>(up.count()), Width::U32);
    } else if (key == _system(SYS_FINGERPRINT)) {
        // The sub-index rides in the request's value byte; the answer is the bare word.
        if (request.size() < 4) {
            // The fingerprint get needs a fourth byte choosing the word, and one beyond the
            // configured list gets aErrIndexRange.
            return {errorAnswer(request, aErrShortCommand)};
        }
        if (request[3] >= config_.contents.fingerprint.size()) {
            return {errorAnswer(request, aErrIndexRange)};
        }
        value = EntityTable::encode(config_.contents.fingerprint[3 - request[3]], Width::U32);
    }
    payload.insert(payload.end(), value.begin(), value.end());
    return {reply(payload)};
}

std::vector<Packet> VirtualModule::arrayAnswer(const Bytes& header, const Bytes& value,
                                               const ModuleContents::Fault* fault) const
{
    std::vector<Packet> packets;
    size_t offset = 0;
    do {
        // Example: 60 bytes give chunks of 24, 24 and 12 with sequence bytes 0|MORE, 1|MORE and 2.
        // An empty value still gives one packet, with sequence 0. The sequence number wraps at
        // SEQ_MASK.
        const size_t chunk = std::min(ARRAY_CHUNK, value.size() - offset);
        Bytes payload = header;
        payload.insert(payload.end(), value.begin() + static_cast<std::ptrdiff_t>(offset),
                       value.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        offset += chunk;
        const uint8_t sequence = static_cast<uint8_t>(packets.size() & ArrayRun::SEQ_MASK);
        payload.push_back(offset < value.size() ? static_cast<uint8_t>(sequence | ArrayRun::SEQ_MORE) : sequence);
        packets.push_back(reply(std::move(payload)));
    } while (offset < value.size());
    // OutOfSequence drops the second packet, the one numbered 1. OutOfOrder swaps the first two
    // and does nothing to a lone packet.
    if (fault != nullptr && fault->kind == FaultKind::OutOfSequence) {
        // Packet 1 never comes; a lone packet comes numbered 1.
        if (packets.size() == 1) {
            packets[0].data.back() = static_cast<uint8_t>(packets[0].data.back() + 1);
        } else {
            packets.erase(packets.begin() + 1);
        }
    } else if (fault != nullptr && fault->kind == FaultKind::OutOfOrder && packets.size() > 1) {
        std::swap(packets[0], packets[1]);
    }
    return packets;
}

std::vector<Packet> VirtualModule::answerSet(const Key& key, const EntityTable::Entry& entry, const Bytes& request,
                                             std::vector<Packet>& unsolicited)
{
    // The acknowledgement carries the option with both op bits set.
    const Bytes done{key.command, static_cast<uint8_t>(key.option | OP_MASK), key.index};
    if (entry.width == Width::Array) {
        ArrayRun& run = runs_[key];
        // More and Dropped send nothing yet, and Failed answers with the run's error. Complete
        // stores the collected bytes.
        switch (run.push(request, entry.capacity)) {
        case ArrayRun::Step::More:
        case ArrayRun::Step::Dropped:
            return {};
        case ArrayRun::Step::Failed:
            return {errorAnswer(request, run.error())};
        case ArrayRun::Step::Complete:
            break;
        }
        assign(key, run.bytes(), unsolicited);
        return {reply(done)};
    }
    if (entry.width == Width::Call) {
        // A call on any entity other than the system one is acknowledged with no effect.
        if (key.command == CMD_SYSTEM) {
            call(key.option, unsolicited);
        }
        return {reply(done)};
    }
    // The value must be exactly the width's size: a U32 set is a seven-byte request.
    if (request.size() - 3 != EntityTable::widthSize(entry.width)) {
        return {errorAnswer(request, aErrSize)};
    }
    const aErr result = assign(key, Bytes(request.begin() + 3, request.end()), unsolicited);
    if (result != aErrNone) {
        return {errorAnswer(request, result)};
    }
    Bytes payload = done;
    // The answer carries the value as now stored.
    const Bytes& value = entities_.find(key)->value;
    payload.insert(payload.end(), value.begin(), value.end());
    return {reply(payload)};
}

aErr VirtualModule::assign(const Key& key, Bytes value, std::vector<Packet>& unsolicited)
{
    // The router address must be even. An odd one gets aErrRange before anything changes.
    if (key == _system(SYS_ROUTER) && (value.at(0) & 1) != 0) {
        return aErrRange;
    }
    // changed() runs only when the table's assign returns true.
    if (entities_.assign(key, std::move(value))) {
        changed(key, unsolicited);
    }
    return aErrNone;
}

void VirtualModule::changed(const Key& key, std::vector<Packet>& unsolicited)
{
    const EntityTable::Entry& entry = *entities_.find(key);
    if (key == _system(SYS_HEARTBEAT)) {
        // Tens of milliseconds: a value of 100 gives 1000 ms.
        heartbeatMs_ = EntityTable::decode(entry.value) * 10;
    } else if (key == _system(SYS_ROUTE_TO_ME)) {
        // A non-zero route-to-me turns routing on, so handle() forwards packets for bus modules
        // and their own packets reach the sinks.
        routing_ = EntityTable::decode(entry.value) != 0;
    }
    if (streams_.streamed(key.command, key.option, key.index)) {
        // Only values of 1, 2 or 4 bytes produce a sample, and the microseconds since construction
        // are its timestamp.
        if (std::optional<Bytes> sample = StreamTable::sample(key.command, key.option, key.index, entry.value, microseconds())) {
            unsolicited.push_back(reply(std::move(*sample)));
        }
    }
}

void VirtualModule::call(uint8_t option, std::vector<Packet>& unsolicited)
{
    switch (option) {
    case SYS_SAVE:
        entities_.save();
        break;
    case SYS_RESET:
        restart();
        break;
    case SYS_FACTORY_ENTITY:
    case SYS_FACTORY_DEVICE:
        // The entity-level restore is limited to the system command, while the device-level
        // restore covers all. Each key it returns goes through changed(), so heartbeat and routing
        // follow and streamed values send samples.
        for (const Key& key : entities_.restoreFactory(option == SYS_FACTORY_ENTITY ? std::optional<uint8_t>(CMD_SYSTEM)
                                                                                    : std::nullopt)) {
            changed(key, unsolicited);
        }
        break;
    default:
        break;
    }
}

// A restart comes back with the saved values and without subscriptions, open slots, transfers
// under way or routing.
void VirtualModule::restart()
{
    // Subscriptions are cleared before the saved values come back, so their changes find nothing
    // streamed. Any packet would land in `none` anyway.
    streams_.clear();
    slots_.closeAll();
    factory_.abort();
    runs_.clear();
    std::vector<Packet> none;
    for (const Key& key : entities_.restoreSaved()) {
        changed(key, none);
    }
    // Routing is turned off through assign(), so changed() clears routing_ as well.
    assign(_system(SYS_ROUTE_TO_ME), {0}, none);
}

std::vector<Packet> VirtualModule::answerLoader(const Bytes& request)
{
    // Loader faults name the raw option, or option 10 for a DATA_UEI set.
    const uint8_t option = request.size() >= 2 ? request[1] & OPTION_MASK : 0;
    // The fault is looked up by the masked option.
    const ModuleContents::Fault* fault = findFault(CMD_LOADER, 0, option);
    const FirmwareLoader::Outcome outcome = loader_.answer(request, fault);
    std::vector<Packet> answers;
    for (const Bytes& payload : outcome.answers) {
        answers.push_back(reply(payload));
    }
    // A Vanish departure skips the restart.
    if (outcome.departure && outcome.departure->kind != Departure::Kind::Vanish) {
        restart();
        // With old-build the new firmware does not start: the module runs what it ran before.
        const bool oldBuild = fault != nullptr && fault->kind == FaultKind::OldBuild;
        if (outcome.departure->kind == Departure::Kind::Reboot && !oldBuild) {
            if (const std::optional<FlashImage::Identity> identity = loader_.flash().identity()) {
                // The serial number is taken from the flash only when the module currently carries
                // RECOVERY_SERIAL.
                adopt(*identity, serialNumber_ == RECOVERY_SERIAL);
            }
        }
    }
    // handle() takes departure_ under the same lock and notifies listeners once unlocked.
    departure_ = outcome.departure;
    if (outcome.late) {
        // Late answers are not returned now. The late thread emits them once the delay has passed.
        holdBack(std::move(answers), *outcome.late);
        return {};
    }
    return answers;
}

void VirtualModule::holdBack(std::vector<Packet> answers, std::chrono::milliseconds delay)
{
    {
        const std::lock_guard<std::mutex> lock(lateMutex_);
        const auto due = std::chrono::steady_clock::now() + delay;
        for (Packet& answer : answers) {
            late_.emplace(due, std::move(answer));
        }
        // The thread starts on first use and runs until the destructor stops it.
        if (!lateThread_.joinable()) {
            lateThread_ = std::thread([this] { sendLate(); });
        }
    }
    lateChanged_.notify_all();
}

void VirtualModule::sendLate()
{
    constexpr std::chrono::seconds IDLE{1};
    std::unique_lock<std::mutex> lock(lateMutex_);
    while (!lateStopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (late_.empty() || late_.begin()->first > now) {
            // The thread sleeps until the earliest due time, or up to IDLE when nothing is held.
            // Each wake rechecks lateStopping_.
            lateChanged_.wait_until(lock, late_.empty() ? now + IDLE : late_.begin()->first);
            continue;
        }
        const Packet packet = std::move(late_.begin()->second);
        late_.erase(late_.begin());
        // lateMutex_ is released during emit(), so a sink or a concurrent holdBack() does not wait
        // on it.
        lock.unlock();
        emit(packet);
        lock.lock();
    }
}

void VirtualModule::adopt(const FlashImage::Identity& identity, bool serialToo)
{
    // The dereference requires that the identity's version packs.
    const uint32_t packed = *ModuleConfig::packVersion(identity.version);
    version_ = identity.version;
    packedVersion_ = packed;
    build_ = identity.build;
    // Declaring the options again replaces their values.
    entities_.declare(_option(SYS_VERSION, Width::U32, true, false, packed));
    entities_.declare(_option(SYS_BUILD, Width::U32, true, false, identity.build));
    if (serialToo && identity.serialNumber) {
        serialNumber_ = *identity.serialNumber;
        entities_.declare(_option(SYS_SERIAL, Width::U32, true, false, *identity.serialNumber));
    }
}

uint64_t VirtualModule::microseconds() const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

Packet VirtualModule::errorAnswer(const Bytes& request, aErr code) const
{
    const uint8_t option = request[1] & OPTION_MASK;
    const bool set = (request[1] & OP_MASK) == OP_SET;
    // The option keeps both op bits for a set and stays plain for a get. The index byte gets bit
    // 7, then comes the code. Example: a refused set 05 81 02 gives 05 C1 82 code.
    return reply({request[0], static_cast<uint8_t>(set ? option | OP_MASK : option),
                  static_cast<uint8_t>((request[2] & INDEX_MASK) | SPEC_ERROR), static_cast<uint8_t>(code)});
}

aErr VirtualModule::setValue(uint8_t command, uint8_t index, uint8_t option, uint32_t number)
{
    std::vector<Packet> unsolicited;
    aErr result = aErrNone;
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        const Key key{command, index, option};
        const EntityTable::Entry* entry = entities_.find(key);
        // Widths of size 0 are refused with aErrMode below.
        const size_t size = entry == nullptr ? 0 : EntityTable::widthSize(entry->width);
        if (entry == nullptr) {
            result = aErrNotFound;
        } else if (key == _system(SYS_ADDRESS) || key == _system(SYS_UPTIME) || key == _system(SYS_FINGERPRINT)) {
            result = aErrPermission;
        } else if (size == 0) {
            result = aErrMode;
        } else if (size < 4 && !_fits(number, size)) {
            result = aErrRange;
        } else {
            result = assign(key, EntityTable::encode(number, entry->width), unsolicited);
        }
    }
    // Samples are emitted after stateMutex_ is released, as in handle().
    for (const Packet& sent : unsolicited) {
        emit(sent);
    }
    return result;
}

aErr VirtualModule::setBytes(uint8_t command, uint8_t index, uint8_t option, const Bytes& value)
{
    std::vector<Packet> unsolicited;
    const std::lock_guard<std::mutex> lock(stateMutex_);
    const Key key{command, index, option};
    const EntityTable::Entry* entry = entities_.find(key);
    if (entry == nullptr) {
        return aErrNotFound;
    }
    if (entry->width != Width::Array) {
        return aErrMode;
    }
    // The capacity limit holds for values set here as for arrays sent by the host.
    if (value.size() > entry->capacity) {
        return aErrSize;
    }
    // Arrays are not streamed, so nothing is sent.
    return assign(key, value, unsolicited);
}

std::optional<uint32_t> VirtualModule::value(uint8_t command, uint8_t index, uint8_t option) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    const EntityTable::Entry* entry = entities_.find(Key{command, index, option});
    // Widths of size 0 have no number to report.
    if (entry == nullptr || EntityTable::widthSize(entry->width) == 0) {
        return std::nullopt;
    }
    return EntityTable::decode(entry->value);
}

std::optional<Bytes> VirtualModule::bytes(uint8_t command, uint8_t index, uint8_t option) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    const EntityTable::Entry* entry = entities_.find(Key{command, index, option});
    if (entry == nullptr || entry->width != Width::Array) {
        return std::nullopt;
    }
    return entry->value;
}

void VirtualModule::setFault(const ModuleContents::Fault& fault)
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    // At most one fault per command, index and option: a new one replaces the old.
    std::erase_if(faults_, [&](const ModuleContents::Fault& other) {
        return other.command == fault.command && other.index == fault.index && other.option == fault.option;
    });
    faults_.push_back(fault);
    loader_.restartCounts();
}

void VirtualModule::clearFaults()
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    faults_.clear();
    loader_.restartCounts();
}

std::optional<Bytes> VirtualModule::flashed(uint32_t address, size_t length) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return loader_.flash().read(address, length);
}

std::map<uint32_t, Bytes> VirtualModule::loadedImages() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return loader_.images();
}

std::optional<Bytes> VirtualModule::slotContents(uint8_t store, uint8_t slot) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return slots_.contents(store, slot);
}

Bytes VirtualModule::factoryData(uint8_t index) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return factory_.data(index);
}

std::optional<Bytes> VirtualModule::i2cContents(uint8_t index, uint8_t address) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return i2c_.contents(index, address);
}

bool VirtualModule::pullup(uint8_t index) const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return i2c_.pullup(index);
}

bool VirtualModule::streaming() const
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    return streams_.any();
}

} // namespace ksim
