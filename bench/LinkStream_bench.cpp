// LinkStream_bench: the highest rate of stream samples a Link's callback worker passes on whole, against the same samples counted where the link's input pipe hands them over.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <time.h>

#include "Kestrelon2/api/Link.h"
#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/common/aLink.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::Module;

static constexpr uint8_t kAddress = 2;
// The streamed value: the system entity's temperature (command 3, index 0, option 27).
static constexpr uint8_t kCommand = 3;
static constexpr uint8_t kOption = 27;
static constexpr int kTicks = 250;
static constexpr uint32_t kHighestRate = 1024000;
// The rate at which the CPU a sample costs is taken: one every side passes on whole.
static constexpr uint32_t kCpuRate = 4000;

static std::atomic<uint32_t> gCounted{0};

static uint8_t _countCallback(const aPacket*, void*)
{
    gCounted.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The input pipe's hand-over: a user filter that counts and takes every 32-bit sample.
static int _countFilter(const aPacket* packet, void*)
{
    if (packet->dataSize != 17 || packet->data[0] != kCommand || (packet->data[2] & 0x40) == 0) {
        return 0;
    }
    gCounted.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Makes the module send `rate` samples a second for a quarter of a second, a thousandth of the
// rate each millisecond; true when every sample was counted within half a second after.
static bool _paced(ksim::VirtualModule& module, uint32_t& value, uint32_t rate)
{
    gCounted.store(0);
    const auto start = std::chrono::steady_clock::now();
    uint32_t sent = 0;
    for (int tick = 1; tick <= kTicks; tick++) {
        const uint32_t due = static_cast<uint32_t>(static_cast<uint64_t>(rate) * tick / 1000);
        for (; sent < due; sent++) {
            module.setValue(kCommand, 0, kOption, ++value);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (gCounted.load() < sent && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return gCounted.load() == sent;
}

static double _processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Process CPU microseconds per sample (module, pipes, worker and all) at kCpuRate: less swayed
// than the rates when other work shares the machine. Negative when a sample was lost.
static double _cpuPerSample(ksim::VirtualModule& module, uint32_t& value)
{
    const double before = _processCpuSeconds();
    if (!_paced(module, value, kCpuRate)) {
        return -1;
    }
    return (_processCpuSeconds() - before) * 1e6 / (kCpuRate * kTicks / 1000.0);
}

// Doubles the rate from 1000 a second until a sample is lost; the highest rate counted whole.
static double _wholeRate(ksim::VirtualModule& module, uint32_t& value)
{
    double whole = 0;
    for (uint32_t rate = 1000; rate <= kHighestRate && _paced(module, value, rate); rate *= 2) {
        whole = rate;
    }
    return whole;
}

static void BM_StreamSamplesThroughCallbackWorker(benchmark::State& state)
{
    ksim::VirtualModule module(ksim::ModuleConfig{});
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    uint32_t value = 1000;
    double workerRate = 0;
    double pipeRate = 0;
    double workerCpu = -1;
    double pipeCpu = -1;
    for (auto _ : state) {
        // The reference: the raw link, counted on the input pipe's thread.
        aLinkId id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), endpoint.port());
        const uint8_t enable[] = {0x5D, 0x81, 0x20, kAddress, kCommand, kOption, 0x00};
        aPacket* request = aPacket_CreateWithData(kAddress, sizeof(enable), enable);
        aLink_PutPacket(id, request);
        aPacket_Destroy(&request);
        aPacket* answer = aLink_AwaitPacket(id, 2000);
        if (id == 0 || answer == nullptr) {
            aPacket_Destroy(&answer);
            aLink_Destroy(&id);
            state.SkipWithError("no stream on the raw link");
            return;
        }
        aPacket_Destroy(&answer);
        aLink_InstallUserPacketFilter(id, _countFilter, nullptr);
        pipeCpu = _cpuPerSample(module, value);
        pipeRate = _wholeRate(module, value);
        aLink_Destroy(&id);

        // The device API: the stream filter, the ring and the callback worker.
        Module device(kAddress, 0);
        aNexusConfig direct;
        direct.enabled = false;
        direct.fallback = false;
        device.setConfig(direct);
        linkSpec spec{};
        spec.type = kLinkTypeTCPIP;
        inet_pton(AF_INET, endpoint.address().c_str(), &spec.ipAddress);
        spec.ipPort = endpoint.port();
        if (device.connectFromSpec(spec) != aErrNone ||
            device.getLink()->registerStreamCallback(kAddress, kCommand, kOption, 0, true, _countCallback, nullptr) !=
                aErrNone) {
            state.SkipWithError("no stream through the device API");
            return;
        }
        workerCpu = _cpuPerSample(module, value);
        workerRate = _wholeRate(module, value);
        device.getLink()->registerStreamCallback(kAddress, kCommand, kOption, 0, false, nullptr, nullptr);
        device.disconnect();
    }
    state.counters["worker_samples_per_s"] = workerRate;
    state.counters["pipe_samples_per_s"] = pipeRate;
    state.counters["worker_cpu_us"] = workerCpu;
    state.counters["pipe_cpu_us"] = pipeCpu;
    state.counters["worker_vs_pipe"] = pipeRate > 0 ? workerRate / pipeRate : 0;
}
BENCHMARK(BM_StreamSamplesThroughCallbackWorker)->Iterations(1)->Unit(benchmark::kMillisecond);
