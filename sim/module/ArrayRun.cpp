// ArrayRun: following a byte-array set through its packets.
#include "sim/module/ArrayRun.h"

namespace ksim {

// Only the last byte is read for sequencing, so a request must hold the 3 header bytes plus that
// byte; anything shorter also closes an open run.
ArrayRun::Step ArrayRun::push(const Bytes& request, size_t capacity)
{
    if (request.size() < 4) {
        // Not even a sequence byte: the packet ends whatever run was open.
        active_ = false;
        error_ = aErrSize;
        return Step::Failed;
    }
    const uint8_t sequence = request.back() & SEQ_MASK;
    const bool more = (request.back() & SEQ_MORE) != 0;
    // A packet that continues the open run at the expected number skips this block; otherwise only
    // a packet numbered 0 may open a run, replacing any open one.
    if (!(active_ && sequence == expected_)) {
        if (sequence == 0) {
            active_ = true;
            bytes_.clear();
            error_ = aErrNone;
        } else if (active_) {
            active_ = false;
            error_ = aErrPacket;
            return Step::Failed;
        } else {
            return Step::Dropped;
        }
    }
    // A 28-byte request carries 24 value bytes, copied from index 3 to index 26.
    const size_t chunk = request.size() - 4;
    // After aErrSize the rest of the run is still consumed but not stored, so the error is
    // answered only after the last packet.
    if (error_ == aErrNone) {
        if (bytes_.size() + chunk > capacity) {
            error_ = aErrSize;
            bytes_.clear();
        } else {
            bytes_.insert(bytes_.end(), request.begin() + 3, request.end() - 1);
        }
    }
    // Number 127 is followed by 0.
    expected_ = static_cast<uint8_t>((sequence + 1) & SEQ_MASK);
    if (more) {
        return Step::More;
    }
    active_ = false;
    return error_ == aErrNone ? Step::Complete : Step::Failed;
}

} // namespace ksim
