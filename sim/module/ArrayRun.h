// ArrayRun: one byte array a host sets, packet by packet, with its sequence bytes checked.
#ifndef SIM_MODULE_ARRAYRUN_H
#define SIM_MODULE_ARRAYRUN_H

#include <cstddef>
#include <cstdint>

#include "Kestrelon2/common/aError.h"
#include "sim/module/Packet.h"

namespace ksim {

// A run is packets of 3 header bytes, up to 24 value bytes and a sequence byte (bit 7: more
// follow; bits 0-6: number from 0). The run gets exactly one answer, after its last packet, so
// no stray answer is left for a later exchange to pick up. A packet numbered 0 starts a run
// (replacing a broken one); a packet out of sequence ends the run with aErrPacket, and the rest
// of such a broken run (packets numbered 1 and up with no run open) is dropped unanswered. An
// array that would grow past its capacity is answered aErrSize at the end of its run.
class ArrayRun {
public:
    static constexpr uint8_t SEQ_MORE = 0x80;
    static constexpr uint8_t SEQ_MASK = 0x7F;

    enum class Step {
        More,     // wait for the next packet; no answer
        Complete, // take() holds the array; answer success
        Failed,   // answer error()
        Dropped,  // a stray packet of a broken run; no answer
    };

    // One set request (its whole UEI payload).
    Step push(const Bytes& request, size_t capacity);
    aErr error() const { return error_; }
    const Bytes& bytes() const { return bytes_; }

private:
    bool active_ = false;
    uint8_t expected_ = 0;
    Bytes bytes_;
    aErr error_ = aErrNone;
};

} // namespace ksim

#endif
