// Link: connecting and disconnecting, the packet log, raw packets and UEI exchanges over a link-engine link.
#include "Kestrelon2/api/Link.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Kestrelon2/api/LinkImpl.h"
#include "Kestrelon2/common/aDebug.h"
#include "Kestrelon2/common/aPacketLog.h"
#include "Kestrelon2/common/aUEI.h"

namespace Tessmark::Kestrelon {

// Standard wait for an answer, and the longer wait used for large byte arrays.
static constexpr uint32_t kAnswerMS = 1000;
static constexpr uint32_t kLargeAnswerMS = 4000;
// Byte arrays longer than this take the device long enough to warrant the longer wait.
static constexpr uint32_t kLargeArray = 1000;
static constexpr uint32_t kLogWaitMS = 100;
// Entry type used for text entries in the packet log. sPacketLogLine writes such entries as
// characters.
static constexpr uint8_t kLogText = 3;
// The longest packet-log entry there can be (its length is one byte).
static constexpr size_t kLogEntryMax = 255;
// Most data bytes after the command byte of a raw packet.
static constexpr uint8_t kMaxRawData = aPACKET_MAX_DATA - 1;

// No specifier is stored, so getLinkSpecifier gives aErrNotFound until setLinkSpecifier is called.
Link::Link(const char* name) : pimpl(new impl(*this, name)) {}

Link::Link(linkSpec spec, const char* name) : pimpl(new impl(*this, name))
{
    pimpl->spec = aLinkSpec_Copy(spec);
}

Link::~Link() = default;

aErr Link::getConfig(aNexusConfig* config) const
{
    if (config == nullptr) {
        return aErrParam;
    }
    *config = pimpl->config;
    return aErrNone;
}

// The configuration can change only while the link is not connected.
aErr Link::setConfig(aNexusConfig config)
{
    if (pimpl->connected()) {
        return aErrMode;
    }
    pimpl->config = config;
    return aErrNone;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    const aErr first = pimpl->discoveryAndConnectHelper(type, serialNumber, model);
    // The retry happens only when all three conditions hold. For example, USB failing with
    // aErrNotFound while fallback is set is retried over aNexus, and the second attempt's result
    // is returned.
    const bool retry = (first == aErrNotFound || first == aErrInitialization || first == aErrConnection) &&
                       (type == kLinkTypeUSB || type == kLinkTypeNexus) && pimpl->config.fallback;
    if (!retry) {
        return first;
    }
    aDebug_Printf(aDEBUG_LINK, "Executing Fallback: %s\n", type == kLinkTypeNexus ? "USB" : "aNexus");
    return pimpl->discoveryAndConnectHelper(type == kLinkTypeUSB ? kLinkTypeNexus : kLinkTypeUSB, serialNumber,
                                            model);
}

aErr Link::connect()
{
    // A link that already holds a handle must be disconnected first.
    if (pimpl->handle != 0) {
        return aErrConnection;
    }
    return pimpl->connectHelper();
}

// Both Links then use the other's link-engine handle.
aErr Link::connectThroughLinkModule(Link& other)
{
    if (other.pimpl == nullptr || other.pimpl->handle == 0) {
        return aErrInitialization;
    }
    // A use this link still holds would never be given back once the handle is replaced.
    pimpl->releaseLink();
    pimpl->handle = other.pimpl->handle;
    return pimpl->connectHelper();
}

bool Link::isConnected() const
{
    return pimpl->connected();
}

// A Link without a handle always reports kLinkFault and does not ask the link engine.
aLinkStatus Link::getStatus() const
{
    return pimpl->handle != 0 ? aLink_GetStatus(pimpl->handle) : kLinkFault;
}

aLinkStatus Link::awaitStatus(bool running, uint32_t msTimeout) const
{
    return pimpl->handle != 0 ? aLink_AwaitStatus(pimpl->handle, running, msTimeout) : kLinkFault;
}

aErr Link::disconnect()
{
    pimpl->releaseLink();
    return aErrNone;
}

aErr Link::reset()
{
    aLink_Reset(pimpl->handle);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable)
{
    return aLink_EnablePooledPackets(pimpl->handle, enable);
}

// Takes any packet with no data bytes, which is the form the SYNC answer has.
static int sEmptyPayloadFilter(const aPacket* packet, void*)
{
    return packet->dataSize == 0 ? 1 : 0;
}

aErr Link::getModuleAddress(uint8_t* address)
{
    if (address == nullptr) {
        return aErrParam;
    }
    *address = 0;
    if (!isConnected()) {
        return aErrNotReady;
    }
    aDebug_Printf(aDEBUG_LINK, "getModuleAddress\n");
    static const uint8_t kNoData = 0;
    aPacket* query = aPacket_CreateWithData(cmdSYNC, 0, &kNoData);
    if (query == nullptr) {
        return aErrResource;
    }
    aLink_PutPacket(pimpl->handle, query);
    aPacket_Destroy(&query);
    aDebug_Printf(aDEBUG_LINK, "getModuleAddress wait\n");
    // Waits at most one second for the answer. Its source address is this module's address.
    aPacket* answer = aLink_AwaitFirst(pimpl->handle, sEmptyPayloadFilter, nullptr, kAnswerMS);
    if (answer == nullptr) {
        return aErrNotReady;
    }
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

// The pointer stays valid while this Link lives.
const char* Link::getName() const
{
    return pimpl->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* spec) const
{
    if (spec == nullptr) {
        return aErrParam;
    }
    if (pimpl->spec == nullptr) {
        return aErrNotFound;
    }
    std::memcpy(spec, pimpl->spec, sizeof(linkSpec));
    return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec)
{
    return pimpl->storeSpecifier(spec);
}

// ---- packet log ----

// One line per log entry: count, direction, then the bytes (text entries as characters).
static void sPacketLogLine(aFile* file, int32_t logRef)
{
    // On input, length is the entry buffer's capacity; on output it is the length of the entry
    // read.
    uint8_t type = 0;
    size_t length = kLogEntryMax;
    uint8_t entry[kLogEntryMax];
    if (aLink_PacketDebug_Read(static_cast<aLinkId>(logRef), &type, &length, entry) != aErrNone) {
        // Nothing to write: sleep until the link logs a packet. The bound lets the logger see
        // that it is being stopped.
        aLink_PacketDebug_Await(static_cast<aLinkId>(logRef), kLogWaitMS);
        return;
    }
    // For example, a sent entry of bytes 1, 2 and 10 becomes "3 > 0x1 0x2 0xA " followed by CR LF.
    std::string line = std::to_string(length) + (type == aPACKETLOG_SENT ? " > " : " < ");
    for (size_t i = 0; i < length; i++) {
        if (type == kLogText) {
            line.push_back(static_cast<char>(entry[i]));
        } else {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "0x%X ", entry[i]);
            line += byte;
        }
    }
    line += "\r\n";
    size_t written = 0;
    aFile_Write(file, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &written);
}

aErr Link::enablePacketLog(const char* fileName)
{
    const aLinkId handle = pimpl->handle;
    if (handle == 0) {
        return aErrConfiguration;
    }
    const aErr enabled = aLink_PacketDebug_Enable(handle);
    if (enabled != aErrNone) {
        return enabled;
    }
    // The logger is bound to the handle it was created with, so it is reused only while this Link
    // keeps that handle.
    if (pimpl->logger != nullptr && pimpl->loggerHandle != handle) {
        // Made for a link this Link has since left: it would read a log nobody writes.
        aLogger_Destroy(&pimpl->logger);
    }
    if (pimpl->logger == nullptr) {
        pimpl->logger = aLogger_Create(static_cast<int32_t>(handle), sPacketLogLine, fileName);
        pimpl->loggerHandle = handle;
    }
    const aErr result = aLogger_Enable(pimpl->logger);
    if (result == aErrNone) {
        static const uint8_t kStart[] = "START";
        // sizeof counts the string's terminating NUL, so the marker entry is six bytes long.
        aLink_PacketDebug_Write(handle, kLogText, sizeof(kStart), kStart);
    }
    return result;
}

// Disables the link engine's logging, then stops the logger. A missing handle gives
// aErrConfiguration.
aErr Link::disablePacketLog()
{
    if (pimpl->handle == 0) {
        return aErrConfiguration;
    }
    aLink_PacketDebug_Disable(pimpl->handle);
    return aLogger_Disable(pimpl->logger);
}

// ---- raw packets ----

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    // The command takes the first payload byte, which leaves at most kMaxRawData bytes for the
    // data.
    if (length > kMaxRawData || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    uint8_t payload[aPACKET_MAX_DATA];
    payload[0] = command;
    if (length > 0) {
        std::memcpy(payload + 1, data, length);
    }
    const aErr put = pimpl->put(module, static_cast<uint8_t>(length + 1), payload);
    // Only aErrResource from put reaches the caller. Every other result is turned into aErrNone.
    return put == aErrResource ? aErrResource : aErrNone;
}

struct sCommandMatch {
    uint8_t length;
    const uint8_t* bytes;
};

// A prefix match. A length of 0 matches every packet.
static int sCommandFilter(const aPacket* packet, void* ref)
{
    const auto* match = static_cast<const sCommandMatch*>(ref);
    return packet->dataSize >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0 ? 1 : 0;
}

// Takes the first answer the filter selects, waiting at most a second: its payload goes to buffer
// and its length to *length. aErrTimeout when none comes.
static aErr sTakeAnswer(aLinkId handle, aPacketFilter filter, void* ref, uint8_t* length, uint8_t* buffer)
{
    aPacket* packet = aLink_AwaitFirst(handle, filter, ref, kAnswerMS);
    if (packet == nullptr) {
        return aErrTimeout;
    }
    // The buffer must hold a whole packet's data, up to aPACKET_MAX_DATA bytes.
    std::memcpy(buffer, packet->data, packet->dataSize);
    *length = packet->dataSize;
    aPacket_Destroy(&packet);
    return aErrNone;
}

// The target's check, then the arguments of a receive by match bytes.
static aErr sCheckMatch(aErr target, const uint8_t* match, const uint8_t* length, const uint8_t* buffer)
{
    if (target != aErrNone) {
        return target;
    }
    // On entry, length is the number of match bytes, which can be at most one packet's worth.
    if (length == nullptr || buffer == nullptr || *length > aPACKET_MAX_DATA || (match == nullptr && *length > 0)) {
        return aErrParam;
    }
    return aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    const aErr checked = sCheckMatch(pimpl->checkTarget(module), match, length, buffer);
    if (checked != aErrNone) {
        return checked;
    }
    // This filter does not look at the packet's address, so an answer from any module can match.
    // receiveFrom adds the address check.
    sCommandMatch context{*length, match};
    return sTakeAnswer(pimpl->handle, sCommandFilter, &context, length, buffer);
}

// The caller's filter, offered only the packets from one module.
struct sModuleMatch {
    uint8_t module;
    aPacketFilter filter;
    void* ref;
};

// Packets from other addresses are never passed to the caller's filter.
static int sModuleFilter(const aPacket* packet, void* ref)
{
    const auto* match = static_cast<const sModuleMatch*>(ref);
    return packet->address == match->module ? match->filter(packet, match->ref) : 0;
}

aErr Link::receiveMatching(uint8_t module, aPacketFilter filter, void* ref, uint8_t* length, uint8_t* buffer)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    if (filter == nullptr || length == nullptr || buffer == nullptr) {
        return aErrParam;
    }
    sModuleMatch match{module, filter, ref};
    return sTakeAnswer(pimpl->handle, sModuleFilter, &match, length, buffer);
}

aErr Link::receiveFrom(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    const aErr checked = sCheckMatch(pimpl->checkTarget(module), match, length, buffer);
    if (checked != aErrNone) {
        return checked;
    }
    sCommandMatch context{*length, match};
    sModuleMatch fromModule{module, sCommandFilter, &context};
    return sTakeAnswer(pimpl->handle, sModuleFilter, &fromModule, length, buffer);
}

// Returns how many packets were discarded. It is 0 for a bad target or a null filter.
size_t Link::dropPackets(uint8_t module, aPacketFilter filter, void* ref)
{
    if (pimpl->checkTarget(module) != aErrNone || filter == nullptr) {
        return 0;
    }
    sModuleMatch match{module, filter, ref};
    return aLink_DrainPackets(pimpl->handle, sModuleFilter, &match);
}

// ---- UEI ----

aErr Link::sendUEI(uei value)
{
    const aErr target = pimpl->checkTarget(value.module);
    if (target != aErrNone) {
        return target;
    }
    uint8_t payload[aPACKET_MAX_DATA] = {value.command, value.option, value.specifier};
    // The type fixes the packet's length: 3 header bytes, plus 1, 2 or 4 value bytes for byte,
    // short and int.
    switch (value.type) {
    case kUEIVoid:
        return pimpl->put(value.module, 3, payload);
    case kUEIByte:
        payload[aUEI_VALUE_BYTE] = value.v.byteVal;
        return pimpl->put(value.module, 4, payload);
    case kUEIShort:
        aUEI_StoreShort(payload + aUEI_VALUE_BYTE, value.v.shortVal);
        return pimpl->put(value.module, 5, payload);
    case kUEIInt:
        aUEI_StoreInt(payload + aUEI_VALUE_BYTE, value.v.intVal);
        return pimpl->put(value.module, 7, payload);
    case kUEIBytes:
        break;
    default:
        return aErrParam;
    }
    if (value.v.bytes == nullptr && value.length > 0) {
        return aErrParam;
    }
    uint32_t sent = 0;
    uint8_t sequence = 0;
    // Each packet carries one chunk followed by a sequence byte: the count masked to its bits,
    // plus the continue bit while data remains. For example, an array one byte longer than two
    // chunks goes as three packets numbered 0, 1 and 2, with the continue bit on the first two.
    // The do loop sends a single packet for an empty array.
    do {
        const uint32_t remaining = value.length - sent;
        const uint8_t chunk =
            static_cast<uint8_t>(remaining > aUEI_SEQUENCE_VALUE_BYTES ? aUEI_SEQUENCE_VALUE_BYTES : remaining);
        if (chunk > 0) {
            std::memcpy(payload + aUEI_VALUE_BYTE, value.v.bytes + sent, chunk);
        }
        const bool more = sent + chunk < value.length;
        payload[aUEI_VALUE_BYTE + chunk] =
            static_cast<uint8_t>((sequence & aUEI_SEQUENCE_NUMBER_MASK) | (more ? aUEI_SEQUENCE_CONTINUE : 0));
        const aErr put = pimpl->put(value.module, static_cast<uint8_t>(aUEI_VALUE_BYTE + chunk + 1), payload);
        if (put != aErrNone) {
            return put;
        }
        sent += chunk;
        sequence++;
    } while (sent < value.length);
    return aErrNone;
}

aErr Link::sendUEI(uei value, uint8_t subindex)
{
    const aErr target = pimpl->checkTarget(value.module);
    if (target != aErrNone) {
        return target;
    }
    // The subindex takes byte 3, and the value follows it. Byte arrays are refused with aErrParam.
    uint8_t payload[8] = {value.command, value.option, value.specifier, subindex};
    uint8_t length = 0;
    switch (value.type) {
    case kUEIVoid:
        length = 4;
        break;
    case kUEIByte:
        payload[4] = value.v.byteVal;
        length = 5;
        break;
    case kUEIShort:
        aUEI_StoreShort(payload + 4, value.v.shortVal);
        length = 6;
        break;
    case kUEIInt:
        aUEI_StoreInt(payload + 4, value.v.intVal);
        length = 8;
        break;
    default:
        return aErrParam;
    }
    return pimpl->put(value.module, length, payload);
}

// Stores an error answer's specifier and code in the record.
static void sStoreError(const aPacket* packet, uei* record)
{
    record->specifier = packet->data[aUEI_SPECIFIER_BYTE];
    // An error answer that ends at its specifier has no code byte, so aErrPacket stands for it.
    record->v.byteVal = packet->dataSize > aUEI_VALUE_BYTE ? packet->data[aUEI_VALUE_BYTE] : static_cast<uint8_t>(aErrPacket);
}

static bool sMatchesHeader(const aPacket* packet, const uei* record)
{
    // The specifier's flag bits are masked off, so a plain index in the record matches answers
    // that carry flags.
    return packet->address == record->module && packet->dataSize > 2 &&
           packet->data[aUEI_CMD_BYTE] == record->command && packet->data[aUEI_OPTION_BYTE] == record->option &&
           (packet->data[aUEI_SPECIFIER_BYTE] & aUEI_INDEX_MASK) == record->specifier;
}

static int sUEIFilter(const aPacket* packet, void* ref)
{
    auto* record = static_cast<uei*>(ref);
    if (!sMatchesHeader(packet, record)) {
        return 0;
    }
    if ((packet->data[aUEI_SPECIFIER_BYTE] & aUEI_SPECIFIER_ERROR) != 0) {
        sStoreError(packet, record);
        return 1;
    }
    const uint8_t* value = packet->data + aUEI_VALUE_BYTE;
    // The packet's length decides the value's type. A length outside 3, 4, 5 and 7 is still
    // consumed, but it leaves the record's type and value as they were.
    switch (packet->dataSize) {
    case 3:
        record->type = kUEIVoid;
        break;
    case 4:
        record->type = kUEIByte;
        record->v.byteVal = value[0];
        break;
    case 5:
        record->type = kUEIShort;
        record->v.shortVal = aUEI_RetrieveShort(value);
        break;
    case 7:
        record->type = kUEIInt;
        record->v.intVal = aUEI_RetrieveInt(value);
        break;
    default:
        break;
    }
    return 1;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value)
{
    return receiveUEI(module, command, option, specifier, value, sUEIFilter);
}

// Command, option and specifier are not used here. Matching rests on the filter and the record
// fields it reads.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* value, aPacketFilter filter)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    if (value == nullptr || filter == nullptr) {
        return aErrParam;
    }
    uint32_t timeout = kAnswerMS;
    // For example, a byte-array record with length 1500 waits 4 seconds, while one with length
    // 1000 waits 1 second.
    if (value->type == kUEIBytes && value->length > kLargeArray) {
        timeout = kLargeAnswerMS;
        aDebug_Printf(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                      static_cast<unsigned long>(timeout));
    }
    aPacket* packet = aLink_AwaitFirst(pimpl->handle, filter, value, timeout);
    if (packet == nullptr) {
        return aErrTimeout;
    }
    // The filter has already copied what it needs into the record, so the packet is only
    // destroyed.
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier)
{
    const aErr target = pimpl->checkTarget(module);
    if (target != aErrNone) {
        return target;
    }
    // sUEIFilter writes the type, value and error fields into this scratch record as it matches,
    // and the record is discarded after the drain.
    uei header{};
    header.module = module;
    header.command = command;
    header.option = option;
    header.specifier = specifier;
    aLink_DrainPackets(pimpl->handle, sUEIFilter, &header);
    return aErrNone;
}

} // namespace Tessmark::Kestrelon
