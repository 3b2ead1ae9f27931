// LocklessQueue_SPSC: a fixed ring that one producer thread and one consumer thread share without a lock.
#ifndef KESTRELON2_API_LOCKLESSQUEUE_SPSC_H
#define KESTRELON2_API_LOCKLESSQUEUE_SPSC_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tessmark {

// Holds at most capacity - 1 elements: one slot always stays free so that a full ring and an
// empty one look different. Only the producer pushes and only the consumer pops; the element is
// written before the index that publishes it and read after the index that claims it.
template <typename T>
class LocklessQueue_SPSC {
public:
    // The indices are 16 bits wide, so the ring never grows past what they can address.
    static constexpr uint32_t MAX_CAPACITY = 0x10000;
    static_assert(std::atomic<uint16_t>::is_always_lock_free, "the ring's indices must need no lock");

    explicit LocklessQueue_SPSC(uint32_t capacity)
        : _capacity(capacity < MAX_CAPACITY ? capacity : MAX_CAPACITY),
          _buffer(std::make_unique<T[]>(_capacity))
    {
    }
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    uint32_t capacity() const { return _capacity; }

    // Producer side: false when the ring is full; the value is then left as it was, so the
    // caller still owns whatever it holds.
    bool push(const T& value)
    {
        const uint16_t next = _increment(_write.load());
        if (next == _read.load()) {
            return false;
        }
        _buffer[next] = value;
        _write.store(next);
        return true;
    }
    bool push(T&& value)
    {
        const uint16_t next = _increment(_write.load());
        if (next == _read.load()) {
            return false;
        }
        _buffer[next] = std::move(value);
        _write.store(next);
        return true;
    }

    // Consumer side: false, with the output untouched, when the ring is empty. The element is
    // moved out, so the ring keeps no copy of what it handed over.
    bool pop(T& output)
    {
        const uint16_t read = _read.load();
        if (read == _write.load()) {
            return false;
        }
        const uint16_t next = _increment(read);
        _read.store(next);
        output = std::move(_buffer[next]);
        return true;
    }

private:
    uint16_t _increment(uint16_t i) const
    {
        const uint32_t next = static_cast<uint32_t>(i) + 1;
        return next >= _capacity ? 0 : static_cast<uint16_t>(next);
    }

    const uint32_t _capacity;
    const std::unique_ptr<T[]> _buffer;
    std::atomic<uint16_t> _write{0};
    std::atomic<uint16_t> _read{0};
};

} // namespace Tessmark

#endif
