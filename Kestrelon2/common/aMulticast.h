// aMulticast: one IPv4 UDP multicast socket that only sends to a group or only receives from it, a receiver holding its port exclusively.
#ifndef KESTRELON2_COMMON_AMULTICAST_H
#define KESTRELON2_COMMON_AMULTICAST_H

#include <cstddef>
#include <cstdint>

// Only this module sees inside it. A record is used by one thread.
typedef struct aMulticast aMulticast;

// Results of the operations besides byte counts.
inline constexpr int32_t aMULTICAST_FAILED = -1;   // send failed; nothing arrived in time, or receive failed
inline constexpr int32_t aMULTICAST_NO_RECORD = -2;
inline constexpr int32_t aMULTICAST_WRONG_WAY = -3; // send on a receiver, receive on a sender

// How long a receive waits for a datagram.
inline constexpr uint32_t aMULTICAST_RECEIVE_MS = 1000;

// A socket on the group (addresses in network byte order) through the interface (0 stands for
// 127.0.0.1), with TTL 1 and loopback on. A receiver binds the port on every address without
// address reuse, so only one receiver per port exists on the host at a time: null when another
// holds the port, as on any other failure. A sender binds nothing and sends to the group's port.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender);

// Sends the bytes as one datagram to the group: the count sent, or aMULTICAST_FAILED (also for
// null data), aMULTICAST_NO_RECORD, aMULTICAST_WRONG_WAY.
int32_t aMulticast_Send(aMulticast* multicast, const uint8_t* data, size_t length);

// Waits up to aMULTICAST_RECEIVE_MS for one datagram and stores it, cut to the buffer's size:
// the count stored, or aMULTICAST_FAILED (also for a null buffer), aMULTICAST_NO_RECORD,
// aMULTICAST_WRONG_WAY. The sender's address is not reported.
int32_t aMulticast_Receive(aMulticast* multicast, uint8_t* buffer, size_t size);

// Closes the socket, frees the record and clears the caller's pointer: 0, or aMULTICAST_NO_RECORD
// when there is no record.
int32_t aMulticast_Destroy(aMulticast** multicast);

#endif
