// aStream_ZeroMQClient: the byte stream of a client link to a link-sharing server: each packet written goes to the server as one ZeroMQ frame, and the bytes of the server's frames are read back one by one.
#ifndef KESTRELON2_COMMON_ASTREAM_ZEROMQCLIENT_H
#define KESTRELON2_COMMON_ASTREAM_ZEROMQCLIENT_H

#include <cstdint>

#include "Kestrelon2/common/aStream.h"

// A stream to the server at ipAddress (IPv4, network byte order) and port, in *stream. ZeroMQ
// connects in the background: a server that is not there yet still gives a stream, whose
// requests then go unanswered. aErrParam for a null out pointer, aErrMemory when the record or a
// socket cannot be made, aErrConnection when a socket cannot be joined, aErrResource when the
// task thread or the stream cannot be made.
//
// get delivers the bytes of the server's frames in order, waiting up to 1000 ms for a frame
// when none is there (aErrNotReady when none came); wait blocks until a frame arrives, at most
// its time-out; put is aErrUnimplemented; write sends every whole packet of the data as a frame
// of its own (a pooled write of several packets too).
// Reading and writing may run on two threads; the stream's task thread owns the connection.
aErr aStream_CreateClient(uint32_t ipAddress, uint32_t port, aStream** stream);

#endif
