// Entity: EntityClass's get, set and call exchanges, byte arrays in sequenced packets, unsolicited values and the entity's streams.
#include "Kestrelon2/api/Entity.h"

#include <algorithm>
#include <utility>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/common/aUEI.h"

namespace Tessmark::Kestrelon {

// Binding state of one entity. Module stays null until init, and every operation checks it through
// link() first. Command and index are copied into the header of every exchange this entity makes.
struct EntityClass::impl {
    explicit impl(EntityClass& owner) : owner(owner) {}

    // A null module and a module without a link both give null, which every caller turns into
    // aErrResource.
    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }

    EntityClass& owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

EntityClass::EntityClass() : pimpl(new impl(*this)) {}

EntityClass::~EntityClass() = default;

// Rebinding is allowed. Only the pointer is stored, so the module must stay alive for as long as
// the entity uses it.
void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    pimpl->module = module;
    pimpl->command = command;
    pimpl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    return pimpl->index;
}

// The module's address is added here. The Link checks the length and the data.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->sendPacket(pimpl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->receivePacket(pimpl->module->getModuleAddress(), match, length, buffer);
}

// The record's value as wide as its type says; 0 for a record without a value.
static uint32_t sValue(const uei& value)
{
    // Widens the record's value to 32 bits. A void or byte-array record gives 0.
    switch (value.type) {
    case kUEIByte: return value.v.byteVal;
    case kUEIShort: return value.v.shortVal;
    case kUEIInt: return value.v.intVal;
    default: return 0;
    }
}

// Answers with this flag set carry their aErr code in v.byteVal, as both UEI filters store it.
static bool sIsErrorAnswer(const uei& value)
{
    return (value.specifier & aUEI_SPECIFIER_ERROR) != 0;
}

// A stream already holding this option and index answers without any packet being sent. Only
// aErrNotFound from the stream lookup falls through to the request and answer exchange.
aErr EntityClass::getUEI(uint8_t option, uei* value)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    if (value == nullptr) {
        return aErrParam;
    }
    const uint8_t module = pimpl->module->getModuleAddress();
    // A byte-typed request carries a subindex for the stream lookup. A void request looks up
    // subindex 0.
    const uint8_t subindex = value->type == kUEIByte ? value->v.byteVal : 0;
    uint32_t streamed = 0;
    const aErr stream = link->getStreamValue(module, pimpl->command, option, pimpl->index, subindex, &streamed);
    if (stream != aErrNotFound) {
        // A stale streamed value is still delivered, together with aErrStreamStale, so the caller
        // can decide whether to use it. Any other stream error is returned as it is.
        if (stream == aErrNone || stream == aErrStreamStale) {
            // Streamed values always come back typed as int, whatever their width on the device.
            value->type = kUEIInt;
            value->v.intVal = streamed;
        }
        return stream;
    }
    value->module = module;
    value->command = pimpl->command;
    // The request flags go only on the outgoing packet. They are cleared before the receive
    // because sUEIFilter compares the answer's option as it is, and its specifier masked to the
    // index, against these record fields.
    value->option = static_cast<uint8_t>(option | aUEI_OPERATION_GET);
    value->specifier = static_cast<uint8_t>(pimpl->index | aUEI_SPECIFIER_REQUEST);
    aErr result = link->sendUEI(*value);
    if (result != aErrNone) {
        return result;
    }
    value->option = option;
    value->specifier = pimpl->index;
    // The filter writes the answer's type and value into the same record that held the request.
    result = link->receiveUEI(module, value->command, value->option, value->specifier, value);
    if (result == aErrNone && sIsErrorAnswer(*value)) {
        // For example, an error answer carrying 5 in its value byte makes this get return
        // aErrParam-or-whatever aErr has code 5, and the record's value is not a real reading.
        return static_cast<aErr>(value->v.byteVal);
    }
    return result;
}

// The set exchange, with a subindex before the value when one is given.
static aErr sSet(Link* link, Module* module, uint8_t command, uint8_t index, uint8_t option, const uint8_t* subindex,
                 uei* value)
{
    // The module pointer is dereferenced only after this check: link() is null whenever the module
    // is null, so a non-null link means the module is bound.
    if (link == nullptr) {
        return aErrResource;
    }
    if (value == nullptr) {
        return aErrParam;
    }
    value->module = module->getModuleAddress();
    value->command = command;
    value->option = static_cast<uint8_t>(option | aUEI_OPERATION_SET);
    value->specifier = static_cast<uint8_t>(index | aUEI_SPECIFIER_REQUEST);
    // The subindex overload of sendUEI has no byte-array case, so a kUEIBytes record sent with a
    // subindex gives aErrParam.
    aErr result = subindex != nullptr ? link->sendUEI(*value, *subindex) : link->sendUEI(*value);
    if (result != aErrNone) {
        return result;
    }
    // The answer to a set is matched with the set-reply bits in its option and the plain index as
    // its specifier.
    value->option = static_cast<uint8_t>(option | aUEI_OPERATION_SET_REPLY);
    value->specifier = index;
    result = link->receiveUEI(value->module, command, value->option, value->specifier, value);
    if (result == aErrNone && sIsErrorAnswer(*value)) {
        return static_cast<aErr>(value->v.byteVal);
    }
    return result;
}

aErr EntityClass::setUEI(uint8_t option, uei* value)
{
    return sSet(pimpl->link(), pimpl->module, pimpl->command, pimpl->index, option, nullptr, value);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value)
{
    return sSet(pimpl->link(), pimpl->module, pimpl->command, pimpl->index, option, &subindex, value);
}

// A void set sends only the three header bytes. It is the form used to invoke an action.
aErr EntityClass::callUEI(uint8_t option)
{
    uei value{};
    value.type = kUEIVoid;
    return setUEI(option, &value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t byte)
{
    uei value{};
    value.type = kUEIByte;
    value.v.byteVal = byte;
    return setUEI(option, &value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t byte)
{
    uei value{};
    value.type = kUEIByte;
    value.v.byteVal = byte;
    return setUEI(option, subindex, &value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t word)
{
    uei value{};
    value.type = kUEIShort;
    value.v.shortVal = word;
    return setUEI(option, &value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t word)
{
    uei value{};
    value.type = kUEIShort;
    value.v.shortVal = word;
    return setUEI(option, subindex, &value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t word)
{
    uei value{};
    value.type = kUEIInt;
    value.v.intVal = word;
    return setUEI(option, &value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t word)
{
    uei value{};
    value.type = kUEIInt;
    value.v.intVal = word;
    return setUEI(option, subindex, &value);
}

// sendUEI splits the array into sequenced packets. A length of 0 still sends one packet, carrying
// no data bytes.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length)
{
    uei value{};
    value.type = kUEIBytes;
    // Sending only reads the data; the record's pointer is shared with receiving, which writes.
    value.v.bytes = const_cast<uint8_t*>(data);
    value.length = length;
    return setUEI(option, &value);
}

// A get whose request is the record (void, or a byte carrying the subindex); the output takes
// the answer's value when it is usable.
template <typename T>
static aErr sGet(EntityClass& entity, uint8_t option, uei request, T* output)
{
    // The request is passed by value, so the answer overwrites only this copy and the caller sees
    // nothing but the output.
    if (output == nullptr) {
        return aErrParam;
    }
    const aErr result = entity.getUEI(option, &request);
    if (result == aErrNone || result == aErrStreamStale) {
        *output = static_cast<T>(sValue(request));
    }
    return result;
}

// A subindex travels as a byte-typed request, which getUEI reads back as its subindex.
static uei sRequest(const uint8_t* subindex)
{
    uei request{};
    request.type = subindex != nullptr ? kUEIByte : kUEIVoid;
    if (subindex != nullptr) {
        request.v.byteVal = *subindex;
    }
    return request;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    return sGet(*this, option, sRequest(nullptr), value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    return sGet(*this, option, sRequest(&subindex), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return sGet(*this, option, sRequest(nullptr), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return sGet(*this, option, sRequest(&subindex), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    return sGet(*this, option, sRequest(nullptr), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    return sGet(*this, option, sRequest(&subindex), value);
}

// Takes the packets of a byte array in order into the buffer the record points into.
static int sUEIBytesFilter(const aPacket* packet, void* ref)
{
    // The record serves as the read's context. v.bytes is the write position, length is the
    // capacity, count is the running total and sequence is the number expected next.
    auto* record = static_cast<uei*>(ref);
    if (packet->address != record->module || packet->dataSize <= 2 || packet->data[aUEI_CMD_BYTE] != record->command ||
        packet->data[aUEI_OPTION_BYTE] != record->option ||
        (packet->data[aUEI_SPECIFIER_BYTE] & aUEI_INDEX_MASK) != record->specifier) {
        return 0;
    }
    // An error answer ends the read. Its code is stored where getUEIBytes reads it.
    if ((packet->data[aUEI_SPECIFIER_BYTE] & aUEI_SPECIFIER_ERROR) != 0) {
        record->specifier = packet->data[aUEI_SPECIFIER_BYTE];
        record->v.byteVal =
            packet->dataSize > aUEI_VALUE_BYTE ? packet->data[aUEI_VALUE_BYTE] : static_cast<uint8_t>(aErrPacket);
        return 1;
    }
    // Without a sequence byte the packet belongs to no byte array.
    if (packet->dataSize <= aUEI_VALUE_BYTE || aUEI_getBytesSequence(packet) != record->sequence) {
        return 0;
    }
    // The last byte of each packet is its sequence byte, so it is not part of the data.
    const uint32_t length = packet->dataSize - aUEI_VALUE_BYTE - 1u;
    // The whole running total is compared with the capacity. A packet that would overflow the
    // buffer ends the read with aErrMemory and is consumed. The bytes already copied stay in the
    // buffer.
    if (*record->count + length > record->length) {
        record->specifier |= aUEI_SPECIFIER_ERROR;
        record->v.byteVal = aErrMemory;
        return 1;
    }
    std::copy(packet->data + aUEI_VALUE_BYTE, packet->data + aUEI_VALUE_BYTE + length, record->v.bytes);
    // The pointer moves on so the next packet lands after this one. This is why getUEIBytes keeps
    // no pointer of its own.
    record->v.bytes += length;
    *record->count += length;
    record->sequence = aUEI_getBytesSequence(packet);
    // A cleared continue bit marks the last packet of the array.
    record->continueFlag = aUEI_getBytesContinue(packet) ? 1 : 0;
    return 1;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* count)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    if (buffer == nullptr || count == nullptr || capacity == 0) {
        return aErrParam;
    }
    *count = 0;
    const uint8_t module = pimpl->module->getModuleAddress();
    uei request{};
    request.module = module;
    request.command = pimpl->command;
    request.option = static_cast<uint8_t>(option | aUEI_OPERATION_GET);
    request.specifier = static_cast<uint8_t>(pimpl->index | aUEI_SPECIFIER_REQUEST);
    request.type = kUEIVoid;
    aErr result = link->sendUEI(request);
    if (result != aErrNone) {
        return result;
    }
    uei context{};
    context.module = module;
    context.command = pimpl->command;
    context.option = option;
    context.specifier = pimpl->index;
    context.v.bytes = buffer;
    context.length = capacity;
    context.count = count;
    // The record is typed void, so receiveUEI uses its standard one-second wait for each packet.
    context.type = kUEIVoid;
    // Each pass waits for one packet. The zeroed context expects sequence 0 first, the same number
    // the sender starts from.
    for (;;) {
        result = link->receiveUEI(module, context.command, context.option, context.specifier, &context,
                                  sUEIBytesFilter);
        if (result != aErrNone) {
            return result;
        }
        if (sIsErrorAnswer(context)) {
            return static_cast<aErr>(context.v.byteVal);
        }
        if (context.continueFlag == 0) {
            return aErrNone;
        }
        // The expected number wraps through the sequence mask, just as the sender's counter does.
        context.sequence = static_cast<uint8_t>((context.sequence + 1) & aUEI_SEQUENCE_NUMBER_MASK);
    }
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet)
{
    return aUEI_getBytesSequence(packet);
}

bool EntityClass::getUEIBytesContinue(const aPacket* packet)
{
    return aUEI_getBytesContinue(packet);
}

// For example, a count of 12 with an elementSize of 4 becomes 3, while a count of 10 gives
// aErrMemory.
aErr EntityClass::getUEIBytesCheck(uint32_t* count, uint32_t elementSize)
{
    if (count == nullptr || elementSize == 0) {
        return aErrParam;
    }
    if (*count % elementSize != 0) {
        return aErrMemory;
    }
    *count /= elementSize;
    return aErrNone;
}

// No request is sent. This takes the first queued or arriving packet that matches the plain option
// and index. A void answer gives 0.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t)
{
    if (value == nullptr) {
        return aErrParam;
    }
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    uei record{};
    record.module = pimpl->module->getModuleAddress();
    record.command = pimpl->command;
    record.option = option;
    record.specifier = pimpl->index;
    const aErr result = link->receiveUEI(record.module, record.command, record.option, record.specifier, &record);
    if (result != aErrNone) {
        return result;
    }
    if (sIsErrorAnswer(record)) {
        return static_cast<aErr>(record.v.byteVal);
    }
    *value = sValue(record);
    return aErrNone;
}

// Discards the queued packets that match this option and index, so a later awaitUEI32Val sees only
// packets that arrive after this call.
aErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->dropMatchingUEIPackets(pimpl->module->getModuleAddress(), pimpl->command, option, pimpl->index);
}

// The wildcard option switches the streams of every option of this entity at once.
aErr EntityClass::setStreamEnabled(bool enable)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->enableStream(pimpl->module->getModuleAddress(), pimpl->command, Link::STREAM_WILDCARD, pimpl->index,
                              enable);
}

// The callback is registered for one option of this entity. The enable flag decides whether it is
// added or removed.
aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* reference)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->registerStreamCallback(pimpl->module->getModuleAddress(), pimpl->command, option, pimpl->index,
                                        enable, std::move(callback), reference);
}

// Both the option and the last selector are wildcards, so every stream entry of this entity's
// command and index is listed.
aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    Link* link = pimpl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->getStreamStatus(pimpl->module->getModuleAddress(), pimpl->command, Link::STREAM_WILDCARD,
                                 pimpl->index, Link::STREAM_WILDCARD, entries, capacity, count);
}

} // namespace Tessmark::Kestrelon
