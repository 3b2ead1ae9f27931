// Link: one connection to a device — how to reach it, the link-engine link it runs on, and the packet, UEI, store-slot, factory-data and stream operations over it.
#ifndef KESTRELON2_API_LINK_H
#define KESTRELON2_API_LINK_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/aPacket.h"

namespace Tessmark::Kestrelon {

// Whether a USB device opened here is shared through a link-sharing server, whether a failed
// USB or aNexus connection is retried over the other, and where the server and discovery work.
struct aNexusConfig {
    bool enabled = true;
    bool fallback = true;
    bool localOnly = true;
    uint16_t serverPort = 0;
    // IPv4 address in network byte order; 127.0.0.1 by default.
    uint32_t networkInterface = std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

    bool operator==(const aNexusConfig&) const = default;
};

// What a UEI value is; the code travels nowhere, it only tells how many value bytes there are.
typedef enum ueiType : uint32_t {
    kUEIVoid = 0,
    kUEIByte = 1,
    kUEIShort = 2,
    kUEIInt = 4,
    kUEIBytes = 5,
} ueiType;

// One UEI exchange. The four header bytes form the first word, module address lowest. For byte
// arrays the value is the data (the write position while receiving), length the data length or
// the buffer's capacity, and count the running number of bytes received. After an error answer
// the specifier holds that answer's byte 2 (bit 7 set) and the value's low byte the aErr code.
typedef struct uei {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t specifier;
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;
    } v;
    uint8_t sequence;
    uint8_t continueFlag;
    uint32_t length;
    uint32_t* count;
    ueiType type;
} uei;

class Link {
public:
    // Elements of a stream key, by number.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE_ADDRESS = 0,
        STREAM_KEY_CMD = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Payload byte 3 of a stream packet; 0 is no stream packet.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7,
    };
    // The value 0xFF in an element of a registered key matches any value.
    static constexpr uint8_t STREAM_WILDCARD = 0xFF;

    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    // Runs on the link's callback worker with the sample packet and the reference given at
    // registration; the result is not used.
    using streamCallback = std::function<uint8_t(const aPacket*, void*)>;

    // Names longer than this are cut.
    static constexpr size_t MAX_NAME = 1024;

    explicit Link(const char* name);
    Link(linkSpec spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr getConfig(aNexusConfig* config) const;
    // aErrMode while connected.
    aErr setConfig(aNexusConfig config);

    // Finds the device (serial number 0: the first of the model, any model for 0) and connects,
    // retrying over the other of USB and aNexus when the configuration asks for it.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Connects by the stored specifier. aErrConnection while a link handle is held, even one
    // whose link has stopped: disconnect first.
    aErr connect();
    // Shares the other link's connection; the link engine counts one more user.
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    aLinkStatus getStatus() const;
    // Waits on the link's status, at most msTimeout: with `running` set until the link runs, else
    // until it no longer runs (a module that restarted, or closed its end). Returns the status it
    // ended with; kLinkFault at once without a link handle.
    aLinkStatus awaitStatus(bool running, uint32_t msTimeout) const;
    // Releases this link's use of the connection; always aErrNone.
    aErr disconnect();
    aErr reset();
    aErr enablePooledPackets(bool enable);
    // The address of the module at the other end; aErrNotReady when not connected or when no
    // answer comes within 1000 ms.
    aErr getModuleAddress(uint8_t* address);
    const char* getName() const;
    // aErrNotFound without a stored specifier.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(linkSpec spec);
    aErr enablePacketLog(const char* fileName);
    aErr disablePacketLog();

    // Raw packets and UEI exchanges. All give aErrConnection when not connected and aErrPacket
    // for a module address that is 0 or odd.

    // Puts a packet of the command and up to 27 data bytes on the link (aErrParam for more);
    // whether the put succeeded shows only as a missing answer.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // Takes the first packet, queued or arriving within 1000 ms, whose payload starts with the
    // *length match bytes; its whole payload goes to buffer (room for 28 bytes) and its length to
    // *length. aErrTimeout when none comes.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    // As receivePacket, but only a packet from the module is taken, so modules that share a link
    // (a router and those on its bus) never take each other's answers.
    aErr receiveFrom(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    // Takes the first packet from the module, queued or arriving within 1000 ms, that the filter
    // selects (a caller's own test of an answer's shape); packets it passes over stay queued.
    // Payload and length as for receivePacket; aErrParam for a null filter or output,
    // aErrTimeout when none comes.
    aErr receiveMatching(uint8_t module, aPacketFilter filter, void* ref, uint8_t* length, uint8_t* buffer);
    // Removes every queued packet from the module that the filter selects; how many went (0 when
    // not connected or for a null filter).
    size_t dropPackets(uint8_t module, aPacketFilter filter, void* ref);
    aErr sendUEI(uei value);
    // The subindex goes before the value (void, byte, short and int values only).
    aErr sendUEI(uei value, uint8_t subindex);
    // Waits for the answer whose header the record holds (1000 ms; 4000 ms for byte arrays
    // longer than 1000 bytes).
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value,
                    aPacketFilter filter);
    // Removes every queued UEI answer with that header.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);

    // Store slots and factory data.

    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint32_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size);
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length);
    // aErrOverrun, with the first capacity bytes read, when the slot holds more than the buffer.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t capacity,
                         uint32_t* count);
    // At most capacity - 1 bytes can be read: data that reaches the capacity is aErrOverrun.
    aErr getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, uint32_t capacity, uint32_t* count);
    aErr setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, uint32_t length);

    // Streams. A subscription names module, command, option and index, any of the last three
    // possibly the wildcard; samples of subscribed values are kept for getStreamValue and handed
    // to the callbacks on a worker thread of this link.

    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                streamCallback callback, void* reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // aErrNotFound when nothing was sampled for exactly that value; aErrStreamStale when the
    // sample was read before.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // The keys in the table whose elements equal the given ones, a wildcard argument matching
    // any value. Without `lock` the caller holds the stream lock.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    // The matching entries that name one value (no wildcard), in key order; aErrSize when more
    // than capacity of them exist (the first capacity are listed).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    aErr isLinkStreaming(uint8_t module, uint8_t* streaming);

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // 0 for an element number outside 0 to 4.
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    static bool isStreamPacket(const aPacket* packet);
    static bool isStreamSample(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    static bool isSubindexType(STREAM_PACKET type);
    // aErrPacket for anything but a sample, aErrSize for a byte-array packet; null outputs are
    // skipped.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // The link engine's user filter while streams are subscribed: takes every stream packet away
    // from the queue. Runs on the link's input thread.
    static int linkStreamFilter(const aPacket* packet, void* ref);

    // The private state; only the library's own sources see inside it.
    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

} // namespace Tessmark::Kestrelon

#endif
