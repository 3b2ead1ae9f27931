// WireBytes: a test's bytes read from or written to a descriptor, every read bounded in time, and the loopback connection they often go over.
#ifndef TESTS_SUPPORT_WIREBYTES_H
#define TESTS_SUPPORT_WIREBYTES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// A TCP connection to the port on 127.0.0.1; -1 when nothing listens there.
int ConnectToLoopback(uint16_t port);

// Reads until count bytes have come, the limit has passed or the descriptor ends (a socket, a
// pseudo-terminal, a pipe); returns what came. *error gets the errno of a failed read, 0 else.
std::vector<uint8_t> ReadBytes(int fd, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(2),
                               int* error = nullptr);

// Writes every byte (a socket never raises SIGPIPE), waiting up to `limit` for room where the
// descriptor does not block; false when the descriptor refuses them or has no room in time.
bool WriteBytes(int fd, const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit = std::chrono::seconds(2));

#endif
