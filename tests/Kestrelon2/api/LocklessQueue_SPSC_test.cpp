// Tests of the lock-free single-producer single-consumer ring: its capacity rule and a producer and a consumer thread at full speed.
#include "Kestrelon2/api/LocklessQueue_SPSC.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

// A ring of capacity 3 holds two values, then refuses the third.
TEST(LocklessQueueSPSC, HoldsOneLessThanItsCapacity)
{
    Tessmark::LocklessQueue_SPSC<int> ring(3);
    int out = 0;
    EXPECT_FALSE(ring.pop(out));
    EXPECT_TRUE(ring.push(1));
    EXPECT_TRUE(ring.push(2));
    EXPECT_FALSE(ring.push(3));
    EXPECT_TRUE(ring.pop(out));
    EXPECT_EQ(out, 1);
    // Popping 1 frees a slot, so 4 fits and the ring wraps while keeping the order 2, 4.
    EXPECT_TRUE(ring.push(4));
    EXPECT_FALSE(ring.push(5));
    EXPECT_TRUE(ring.pop(out));
    EXPECT_EQ(out, 2);
    EXPECT_TRUE(ring.pop(out));
    EXPECT_EQ(out, 4);
    // A failed pop leaves out as it was.
    EXPECT_FALSE(ring.pop(out));
    EXPECT_EQ(out, 4);
}

TEST(LocklessQueueSPSC, DegenerateCapacitiesHoldNothing)
{
    // Capacities 0 and 1 refuse every push and pop, and out keeps its 7.
    for (uint32_t capacity : {0u, 1u}) {
        SCOPED_TRACE(capacity);
        Tessmark::LocklessQueue_SPSC<int> ring(capacity);
        int out = 7;
        EXPECT_FALSE(ring.push(1));
        EXPECT_FALSE(ring.pop(out));
        EXPECT_EQ(out, 7);
    }
}

TEST(LocklessQueueSPSC, CapacityStopsWhereTheIndicesCanCount)
{
    Tessmark::LocklessQueue_SPSC<uint8_t> ring(100000);
    // A request for 100000 is cut to MAX_CAPACITY, and the ring then holds MAX_CAPACITY - 1
    // elements.
    EXPECT_EQ(ring.capacity(), Tessmark::LocklessQueue_SPSC<uint8_t>::MAX_CAPACITY);
    uint32_t pushed = 0;
    while (ring.push(1)) {
        pushed++;
    }
    EXPECT_EQ(pushed, Tessmark::LocklessQueue_SPSC<uint8_t>::MAX_CAPACITY - 1);
}

TEST(LocklessQueueSPSC, RefusedValueStaysWithTheCaller)
{
    Tessmark::LocklessQueue_SPSC<std::unique_ptr<int>> ring(2);
    EXPECT_TRUE(ring.push(std::make_unique<int>(1)));
    auto kept = std::make_unique<int>(2);
    // Capacity 2 holds one element, so this push fails and kept still owns its int: a refused push
    // does not move from its argument.
    EXPECT_FALSE(ring.push(std::move(kept)));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, 2);
}

// Elements that own memory show torn or reordered hand-overs as wrong text (and as races under
// the thread sanitizer).
TEST(LocklessQueueSPSC, ProducerAndConsumerThreadsKeepOrder)
{
    constexpr int kCount = 200000;
    // 64 slots against 200000 strings make both the full case and the empty case happen often, and
    // each is answered with a yield.
    Tessmark::LocklessQueue_SPSC<std::string> ring(64);
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            if (ring.push(std::to_string(i))) {
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int expected = 0;
    std::string out;
    while (expected < kCount) {
        if (ring.pop(out)) {
            ASSERT_EQ(out, std::to_string(expected));
            expected++;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    // After the producer joins, every string has been taken, so nothing is left.
    EXPECT_FALSE(ring.pop(out));
}

} // namespace
