// Entity: EntityClass, the base of every entity class — one entity (command and index) of a Module's device, read and written through UEI get, set and call exchanges.
#ifndef KESTRELON2_API_ENTITY_H
#define KESTRELON2_API_ENTITY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aPacket.h"

namespace Tessmark::Kestrelon {

class Module;

// Every operation gives aErrResource until the entity is bound to a module with a link. The
// module is not owned and must outlive the entity.
class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // Raw packets to and from the module's address (Link::sendPacket, Link::receivePacket).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // A get answers from a fresh streamed value without asking the device; an error answer's
    // code is the result.
    aErr getUEI(uint8_t option, uei* value);
    aErr setUEI(uint8_t option, uei* value);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* value);
    aErr callUEI(uint8_t option);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length);
    // The output is written when the result is 0 or aErrStreamStale (a streamed value read
    // before).
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    // Reads a byte array of at most capacity bytes; aErrMemory when the device sends more.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* count);
    static uint8_t getUEIBytesSequence(const aPacket* packet);
    static bool getUEIBytesContinue(const aPacket* packet);
    // Turns a byte count into a count of elements of that size: aErrMemory, with the count
    // untouched, when the bytes are no whole number of elements.
    static aErr getUEIBytesCheck(uint32_t* count, uint32_t elementSize);
    // Waits for a value the device sends on its own (no flags in option and index); the third
    // argument takes no part.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    aErr drainUEI(uint8_t option);

    // Streams of this entity (Link::enableStream and the others, for its command and index).
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* reference);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};

} // namespace Tessmark::Kestrelon

#endif
