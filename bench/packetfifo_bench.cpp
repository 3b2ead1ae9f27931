// packetfifo_bench: a put and the filtered await that takes it back, on an empty queue and behind 999 packets the filter refuses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Kestrelon2/common/packetfifo.h"

static constexpr uint8_t kWanted = 4;
static constexpr uint8_t kOther = 6;

static int _addressedToWanted(const aPacket* packet, void*)
{
    return packet->address == kWanted;
}

// state.range(0) packets for another module wait in the queue; each iteration puts one packet
// for the wanted module and awaits it through the filter, which tests every waiting packet once
// first. 999 is the most that can wait: the put that would make 1001 empties the queue.
static void BM_PutAwaitFirst(benchmark::State& state)
{
    aPacketFifoHandle fifo = aPacketFifo_Create();
    const uint8_t data[4] = {0x17, 1, 2, 3};
    aPacket* other = aPacket_CreateWithData(kOther, sizeof(data), data);
    aPacket* wanted = aPacket_CreateWithData(kWanted, sizeof(data), data);
    for (int64_t i = 0; i < state.range(0); i++) {
        aPacketFifo_Put(fifo, other);
    }
    for (auto _ : state) {
        aPacketFifo_Put(fifo, wanted);
        aPacket* taken = aPacketFifo_AwaitFirst(fifo, _addressedToWanted, nullptr, 1000);
        if (taken == nullptr) {
            state.SkipWithError("the wanted packet was not found");
            break;
        }
        aPacket_Destroy(&taken);
    }
    if (aPacketFifo_GetLength(fifo) != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("the refused packets did not stay queued");
    }
    state.SetItemsProcessed(state.iterations());
    aPacket_Destroy(&other);
    aPacket_Destroy(&wanted);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_PutAwaitFirst)->ArgName("queued")->Arg(0)->Arg(999);

// The floor of the await above: the filter called once per packet over a plain array holding the
// same packets, the wanted one last, without queue, lock or copy.
static void BM_FilterScanFloor(benchmark::State& state)
{
    const uint8_t data[4] = {0x17, 1, 2, 3};
    std::vector<aPacket*> packets;
    for (int64_t i = 0; i < state.range(0); i++) {
        packets.push_back(aPacket_CreateWithData(kOther, sizeof(data), data));
    }
    packets.push_back(aPacket_CreateWithData(kWanted, sizeof(data), data));
    aPacketFilter filter = _addressedToWanted;
    benchmark::DoNotOptimize(filter);
    for (auto _ : state) {
        const aPacket* found = nullptr;
        for (const aPacket* packet : packets) {
            if (filter(packet, nullptr) != 0) {
                found = packet;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    for (aPacket*& packet : packets) {
        aPacket_Destroy(&packet);
    }
}
BENCHMARK(BM_FilterScanFloor)->ArgName("queued")->Arg(0)->Arg(999);
