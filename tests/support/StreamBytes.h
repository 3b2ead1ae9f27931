// StreamBytes: a device-library stream read byte by byte within a time limit, for tests of the streams.
#ifndef TESTS_SUPPORT_STREAMBYTES_H
#define TESTS_SUPPORT_STREAMBYTES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kestrelon2/common/aStream.h"

// Reads count bytes from the stream one by one, waiting on it between bytes; returns what came
// before the limit passed.
inline std::vector<uint8_t> ReadStream(aStream* stream, size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (aStream_Wait(stream, 100) != aErrNone) {
            continue;
        }
        uint8_t byte = 0;
        if (aStream_Read(stream, &byte, 1) == aErrNone) {
            bytes.push_back(byte);
        }
    }
    return bytes;
}

#endif
