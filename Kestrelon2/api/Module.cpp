// Module: connecting a device by discovery, specifier or another module's link, learning its module address, and the module-level queries.
#include "Kestrelon2/api/Module.h"

#include <cstring>

#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aUEI.h"

namespace Tessmark::Kestrelon {

// kCmdQuery carries the sub-requests that the kQuery constants select in the first request byte.
// kCmdEcho is the echo command that debug uses.
static constexpr uint8_t kCmdQuery = 73;
static constexpr uint8_t kCmdEcho = 23;
static constexpr uint8_t kQueryBuild = 0xFF;
static constexpr uint8_t kQueryUEI = 1;
static constexpr uint8_t kQueryClass = 4;
static constexpr uint8_t kQuerySubClass = 5;
static constexpr uint8_t kQueryGroup = 6;
// hasUEI accepts flags that hold at most one of these two bits.
static constexpr uint8_t kFlagGet = 0x40;
static constexpr uint8_t kFlagSet = 0x80;
// An echo answer has one byte ahead of the echoed bytes, so the echo payload is one byte short of
// the packet maximum.
static constexpr uint8_t kMaxEcho = aPACKET_MAX_DATA - 1;
// _autoNetwork asks for the address at most this many times, handing kAddressPauseMS to
// awaitStatus after each aErrNotReady.
static constexpr int kAddressTries = 4;
static constexpr uint32_t kAddressPauseMS = 5;
// Debug category of module-address learning.
static constexpr uint32_t kDebugNetworking = 0x40;

// Networking mode defaults to on, so connecting learns the module address from the device.
Module::Module(uint8_t moduleAddress, uint8_t model) : Module(moduleAddress, true, model) {}

// Each module owns a Link of its own, created here and deleted in the destructor.
Module::Module(uint8_t moduleAddress, bool networkingMode, uint8_t model)
    : link(new Link("Link")), moduleAddress(moduleAddress), networkingMode(networkingMode), model(model)
{
}

Module::~Module()
{
    delete link;
}

// A serial number of 0 is refused with aErrParam before any discovery.
aErr Module::connect(linkType type, uint32_t serialNumber)
{
    if (serialNumber == 0) {
        return aErrParam;
    }
    return discoverAndConnect(type, serialNumber);
}

// After a successful connection the module address is learned through _autoNetwork, and its result
// is returned.
aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    if (link == nullptr) {
        return aErrInitialization;
    }
    const aErr result = link->discoverAndConnect(type, serialNumber, model);
    return result == aErrNone ? _autoNetwork() : result;
}

// Refuses with aErrBusy while connected, so the specifier of a live link is never replaced.
aErr Module::connectFromSpec(linkSpec spec)
{
    if (link == nullptr) {
        return aErrInitialization;
    }
    if (link->isConnected()) {
        return aErrBusy;
    }
    aErr result = link->setLinkSpecifier(spec);
    if (result == aErrNone) {
        result = link->connect();
    }
    return result == aErrNone ? _autoNetwork() : result;
}

// Being already connected counts as success. Copies the other module's specifier and
// configuration; when that configuration is enabled, the specifier is rewritten to the server's
// interface and port. Success turns networking mode off and skips _autoNetwork, so a later
// reconnect keeps the current address.
aErr Module::connectThroughLinkModule(Module* other)
{
    if (link == nullptr) {
        return aErrInitialization;
    }
    if (link->isConnected()) {
        return aErrNone;
    }
    linkSpec spec{};
    if (other == nullptr || other->link == nullptr || other->link->getLinkSpecifier(&spec) != aErrNone) {
        return aErrInitialization;
    }
    aNexusConfig config;
    other->link->getConfig(&config);
    aErr result = link->setConfig(config);
    if (result != aErrNone) {
        return result;
    }
    if (config.enabled) {
        // The other module's device is served: this one is reached through the same server.
        spec.type = kLinkTypeNexus;
        spec.ipAddress = config.networkInterface;
        spec.ipPort = config.serverPort;
    }
    result = link->setLinkSpecifier(spec);
    if (result == aErrNone) {
        result = link->connectThroughLinkModule(*other->link);
    }
    if (result == aErrNone) {
        networkingMode = false;
    }
    return result;
}

// Reconnects with the specifier that is already set.
aErr Module::reconnect()
{
    if (link == nullptr) {
        return aErrInitialization;
    }
    const aErr result = link->connect();
    return result == aErrNone ? _autoNetwork() : result;
}

bool Module::isConnected() const
{
    return link != nullptr && link->isConnected();
}

aLinkStatus Module::getStatus() const
{
    // Without a link the status is kLinkFault.
    return link != nullptr ? link->getStatus() : kLinkFault;
}

aErr Module::disconnect()
{
    if (link == nullptr) {
        return aErrInitialization;
    }
    return link->disconnect();
}

uint8_t Module::getModuleAddress() const
{
    return moduleAddress;
}

// _query sends every module query to this address.
void Module::setModuleAddress(uint8_t address)
{
    moduleAddress = address;
}

// Without a link these accessors return aErrNotReady, while the connection calls return
// aErrInitialization and the packet-log calls return aErrConfiguration.
aErr Module::getLinkSpecifier(linkSpec* spec) const
{
    if (link == nullptr) {
        return aErrNotReady;
    }
    return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aNexusConfig* config) const
{
    if (link == nullptr) {
        return aErrNotReady;
    }
    if (config == nullptr) {
        return aErrParam;
    }
    return link->getConfig(config);
}

aErr Module::setConfig(aNexusConfig config)
{
    if (link == nullptr) {
        return aErrNotReady;
    }
    return link->setConfig(config);
}

Link* Module::getLink() const
{
    return link;
}

// Decides whether discoverAndConnect, connectFromSpec and reconnect learn the address through
// _autoNetwork.
void Module::setNetworkingMode(bool mode)
{
    networkingMode = mode;
}

aErr Module::enablePacketLog(const char* fileName)
{
    if (link == nullptr) {
        return aErrConfiguration;
    }
    return link->enablePacketLog(fileName);
}

aErr Module::disablePacketLog()
{
    if (link == nullptr) {
        return aErrConfiguration;
    }
    return link->disablePacketLog();
}

// Does nothing when networking mode is off. Only aErrNotReady is retried; any other error ends the
// loop and is returned. An address of 0, or one equal to the current value, leaves moduleAddress
// unchanged.
aErr Module::_autoNetwork()
{
    if (!networkingMode || link == nullptr) {
        return aErrNone;
    }
    aErr result = aErrNotReady;
    uint8_t address = 0;
    for (int tries = 0; tries < kAddressTries && result == aErrNotReady; tries++) {
        result = link->getModuleAddress(&address);
        // A link that is not running yet is given a moment to come up; an unanswered query has
        // waited its second already.
        if (result == aErrNotReady) {
            link->awaitStatus(true, kAddressPauseMS);
        }
    }
    if (result == aErrNotReady) {
        // Reached after four aErrNotReady replies; aErrNotReady is then returned.
        aDebug_Printf(kDebugNetworking, "BOO! Failed to autoNetwork\n");
    }
    if (result == aErrNone && address != 0 && address != moduleAddress) {
        moduleAddress = address;
    }
    return result;
}

// Needs a connection, else aErrConnection. answerLength works both ways: going into receiveFrom it
// holds how many match bytes apply (2 for the build query, 1 otherwise), and the callers then read
// it as the answer's length.
aErr Module::_query(uint8_t command, const uint8_t* request, uint8_t length, uint8_t* answer, uint8_t* answerLength)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    const aErr sent = link->sendPacket(moduleAddress, command, length, request);
    if (sent != aErrNone) {
        return sent;
    }
    // The build query is told apart by its second byte; every other answer by its command.
    const uint8_t match[2] = {command, length > 0 ? request[0] : uint8_t{0}};
    *answerLength = command == kCmdQuery && length > 0 && request[0] == kQueryBuild ? 2 : 1;
    // For getBuild the match is {kCmdQuery, kQueryBuild} with count 2. For hasUEI only kCmdQuery
    // is compared.
    return link->receiveFrom(moduleAddress, match, answerLength, answer);
}

// The answer must be 6 bytes long, with the 4-byte build starting at byte 2.
aErr Module::getBuild(uint32_t* build)
{
    if (build == nullptr) {
        return aErrParam;
    }
    if (link == nullptr) {
        return aErrInitialization;
    }
    const uint8_t request[] = {kQueryBuild};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdQuery, request, sizeof(request), answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != 6) {
        return aErrSize;
    }
    *build = aUEI_RetrieveInt(answer + 2);
    return aErrNone;
}

// flags may hold no bits but kFlagGet and kFlagSet, and not both. So 0x40 passes, 0xC0 and 0x41
// give aErrParam, and 0 passes too. The answer must echo the query code, command, option and index
// in bytes 1 to 4, else aErrUnknown. Byte 5 is returned as the aErr.
aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    const uint8_t direction = flags & (kFlagGet | kFlagSet);
    if (flags != direction || direction == (kFlagGet | kFlagSet)) {
        return aErrParam;
    }
    const uint8_t request[] = {kQueryUEI, command, option, index, flags};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdQuery, request, sizeof(request), answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != 6 || answer[1] != kQueryUEI || answer[2] != command || answer[3] != option || answer[4] != index) {
        return aErrUnknown;
    }
    return static_cast<aErr>(answer[5]);
}

// quantity is zeroed first, so every failure leaves it 0. The 4-byte answer must echo the query
// code and class ahead of the count in byte 3.
aErr Module::classQuantity(uint8_t entityClass, uint8_t* quantity)
{
    if (quantity == nullptr) {
        return aErrParam;
    }
    *quantity = 0;
    const uint8_t request[] = {kQueryClass, entityClass};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdQuery, request, sizeof(request), answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != 4 || answer[1] != kQueryClass || answer[2] != entityClass) {
        return aErrUnknown;
    }
    *quantity = answer[3];
    return aErrNone;
}

// Same pattern, with a 5-byte answer that echoes class and subclass and holds the count in byte 4.
aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity)
{
    if (quantity == nullptr) {
        return aErrParam;
    }
    *quantity = 0;
    const uint8_t request[] = {kQuerySubClass, entityClass, subClass};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdQuery, request, sizeof(request), answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != 5 || answer[1] != kQuerySubClass || answer[2] != entityClass || answer[3] != subClass) {
        return aErrUnknown;
    }
    *quantity = answer[4];
    return aErrNone;
}

// Same pattern: the 5-byte answer echoes class and index and carries the group in byte 4.
aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group)
{
    if (group == nullptr) {
        return aErrParam;
    }
    *group = 0;
    const uint8_t request[] = {kQueryGroup, entityClass, index};
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdQuery, request, sizeof(request), answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != 5 || answer[1] != kQueryGroup || answer[2] != entityClass || answer[3] != index) {
        return aErrUnknown;
    }
    *group = answer[4];
    return aErrNone;
}

// Sends the bytes as an echo and checks them back. For count 3 the answer must be 4 bytes long
// with bytes 1 to 3 equal to the sent ones, else aErrIO. Null bytes are allowed only with count 0.
aErr Module::debug(const uint8_t* bytes, uint8_t count)
{
    if (count > kMaxEcho || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    uint8_t answer[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr result = _query(kCmdEcho, bytes, count, answer, &length);
    if (result != aErrNone) {
        return result;
    }
    if (length != count + 1 || (count > 0 && std::memcmp(answer + 1, bytes, count) != 0)) {
        return aErrIO;
    }
    return aErrNone;
}

} // namespace Tessmark::Kestrelon
