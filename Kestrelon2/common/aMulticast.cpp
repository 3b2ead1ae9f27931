// aMulticast: the multicast helper's record and result codes over the socket layer of unix_discovery.
#include "Kestrelon2/common/aMulticast.h"

#include <cstdio>
#include <new>

#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/unix/unix_discovery.h"

// Private record: the socket, and a sender flag of 1 for a sending record or 0 for a receiving
// one.
struct aMulticast {
    aMulticastSocket* socket = nullptr;
    uint8_t sender = 0;
};

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender)
{
    auto* record = new (std::nothrow) aMulticast;
    if (record == nullptr) {
        return nullptr;
    }
    // Reduced to 0 or 1, so the direction checks in Send and Receive only compare it with 0.
    record->sender = sender != 0 ? 1 : 0;
    const uint32_t through = interfaceAddress == 0 ? aDISCOVERY_LOOPBACK : interfaceAddress;
    char interfaceText[16];
    char groupText[16];
    // Six bytes hold the largest port, 65535, plus the terminating zero.
    char portText[6];
    std::snprintf(portText, sizeof(portText), "%d", port);
    if (aDiscovery_ConvertIPv4Interface(through, interfaceText, sizeof(interfaceText)) == 0 ||
        aDiscovery_ConvertIPv4Interface(groupAddress, groupText, sizeof(groupText)) == 0) {
        delete record;
        return nullptr;
    }
    // Only a socket that opens leaves the record alive; on any conversion or open failure the
    // record is freed and null returned.
    record->socket = _aMulticast_Open(interfaceText, groupText, portText, record->sender != 0, aMULTICAST_RECEIVE_MS);
    if (record->socket == nullptr) {
        delete record;
        return nullptr;
    }
    return record;
}

int32_t aMulticast_Send(aMulticast* multicast, const uint8_t* data, size_t length)
{
    if (multicast == nullptr) {
        return aMULTICAST_NO_RECORD;
    }
    if (multicast->sender == 0) {
        return aMULTICAST_WRONG_WAY;
    }
    if (data == nullptr) {
        return aMULTICAST_FAILED;
    }
    return _aMulticast_SendTo(multicast->socket, data, length);
}

int32_t aMulticast_Receive(aMulticast* multicast, uint8_t* buffer, size_t size)
{
    if (multicast == nullptr) {
        return aMULTICAST_NO_RECORD;
    }
    if (multicast->sender != 0) {
        return aMULTICAST_WRONG_WAY;
    }
    if (buffer == nullptr) {
        return aMULTICAST_FAILED;
    }
    return _aMulticast_ReceiveFrom(multicast->socket, buffer, size);
}

int32_t aMulticast_Destroy(aMulticast** multicast)
{
    if (multicast == nullptr || *multicast == nullptr) {
        return aMULTICAST_NO_RECORD;
    }
    // The socket layer is given the field's address. The record is then freed and the caller's
    // pointer cleared, so a second Destroy returns aMULTICAST_NO_RECORD.
    _aMulticast_Close(&(*multicast)->socket);
    delete *multicast;
    *multicast = nullptr;
    return 0;
}
