// Module: one device at one module address, with the Link it owns, the steps that follow a connection, and the module-level queries.
#ifndef KESTRELON2_API_MODULE_H
#define KESTRELON2_API_MODULE_H

#include <cstdint>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/common/aLink.h"

namespace Tessmark::Kestrelon {

class Module {
public:
    // Learns the device's module address after every connection.
    explicit Module(uint8_t moduleAddress, uint8_t model = 0);
    // There is no default model here: Module(address, 5) must never be read as a mode.
    Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // aErrParam for serial number 0, else discoverAndConnect.
    aErr connect(linkType type, uint32_t serialNumber);
    // Serial number 0 takes the first device of the module's model (any model for 0).
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // aErrBusy while connected.
    aErr connectFromSpec(linkSpec spec);
    // Shares the other module's connection (a module behind a router on the same link); the
    // module address stays what the caller set.
    aErr connectThroughLinkModule(Module* other);
    // After a lost connection the caller disconnects first.
    aErr reconnect();
    bool isConnected() const;
    aLinkStatus getStatus() const;
    aErr disconnect();

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(aNexusConfig* config) const;
    aErr setConfig(aNexusConfig config);
    Link* getLink() const;
    void setNetworkingMode(bool networkingMode);
    aErr enablePacketLog(const char* fileName);
    aErr disablePacketLog();

    // Module-level queries; each waits 1000 ms for its answer (aErrTimeout).

    // aErrSize for an answer of the wrong length.
    aErr getBuild(uint32_t* build);
    // The device's own answer as an aErr: 0 when it serves the option in the direction asked
    // (flags: 0x40 get or 0x80 set). aErrUnknown for an answer that does not fit the question.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t entityClass, uint8_t* quantity);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity);
    aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
    // Echo test of up to 27 bytes; aErrIO when the echo differs.
    aErr debug(const uint8_t* bytes, uint8_t count);

private:
    aErr _autoNetwork();
    // Sends the query to the module's address and takes the answer that starts with its
    // command byte.
    aErr _query(uint8_t command, const uint8_t* request, uint8_t length, uint8_t* answer, uint8_t* answerLength);

    Link* link;
    uint8_t moduleAddress;
    bool networkingMode;
    uint8_t model;
};

} // namespace Tessmark::Kestrelon

#endif
