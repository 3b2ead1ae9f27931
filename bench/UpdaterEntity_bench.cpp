// UpdaterEntity_bench: firmware throughput of the loader protocol over the virtual USB bus and over TCP, in data packets and in whole UEI byte-array blocks on pooled packets, each against the limit of the same link measured in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "app/UpdaterDisplayInterface.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"
#include "updater/DeviceSession.h"
#include "updater/UpdaterEntity.h"

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::Module;

static constexpr uint32_t kUsbSerial = 0x5EED0B01;
static constexpr uint32_t kTcpSerial = 0x5EED0B02;
static constexpr uint32_t kImageBytes = 512 * 1024;
static constexpr uint16_t kBlockSize = 4096;
// The image goes in chunks of this size; before each, batches of round trips are measured.
static constexpr uint32_t kChunkBytes = 64 * 1024;
static constexpr int kBatchesPerChunk = 4;
static constexpr int kRoundTripsPerBatch = 60;
// A packet-mode request carries this many image bytes; an echo of as many bytes costs the same
// round trip.
static constexpr uint8_t kPacketBytes = UpdaterEntity::DATA_PACKET_BYTES;

// A UEI byte-array packet carries this many bytes of the array, behind command, option and
// specifier and before its sequence byte: 30 bytes on the wire when full.
static constexpr uint32_t kUeiArrayBytes = 24;
static constexpr uint32_t kUeiPacketOverhead = 2 + 3 + 1;
// Bytes of a full packet that the module takes without answering (it is for another address);
// batches of them measure what the link moves in pooled writes.
static constexpr uint8_t kFillerAddress = 4;
static constexpr uint8_t kFillerData = 27;
// Packets of a block's byte array.
static constexpr uint32_t kBlockPackets = (kBlockSize + kUeiArrayBytes - 1) / kUeiArrayBytes;
// A SUM request and its answer are about as large as an echo of this many bytes and its answer.
static constexpr uint8_t kSumSizedEcho = 6;

// Both modules live for the whole run: a second bus in one process is not safe.
static ksim::VirtualModule* gUsbModule = nullptr;
static ksim::VirtualModule* gTcpModule = nullptr;
static ksim::TcpEndpoint* gTcpEndpoint = nullptr;

class SilentDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

static ksim::ModuleConfig _loaderModule(uint32_t serial)
{
    ksim::ModuleConfig config;
    config.serialNumber = serial;
    config.protocolFeatures = 0x80000000u; // pooled packets
    config.loader.startInLoader = true;
    config.loader.blockSize = kBlockSize;
    return config;
}

static bool _connect(Module& module, bool usb)
{
    aNexusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    module.setConfig(direct);
    if (usb) {
        return module.connect(kLinkTypeUSB, kUsbSerial) == aErrNone;
    }
    linkSpec spec{};
    spec.type = kLinkTypeTCPIP;
    spec.serialNumber = kTcpSerial;
    inet_pton(AF_INET, gTcpEndpoint->address().c_str(), &spec.ipAddress);
    spec.ipPort = gTcpEndpoint->port();
    return module.connectFromSpec(spec) == aErrNone;
}

// The middle one of the values: while other work shares the machine, single batches stall.
static double _median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Adds the microseconds per round trip of batches of echoes of echoBytes (a data packet's size
// by default) to `batches`; false when one goes unanswered.
static bool _roundTripBatches(Module& module, std::vector<double>& batches, uint8_t echoBytes = kPacketBytes)
{
    uint8_t bytes[kPacketBytes];
    for (uint8_t i = 0; i < kPacketBytes; i++) {
        bytes[i] = i;
    }
    for (int batch = 0; batch < kBatchesPerChunk; batch++) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTripsPerBatch; i++) {
            if (module.debug(bytes, echoBytes) != aErrNone) {
                return false;
            }
        }
        batches.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                          kRoundTripsPerBatch);
    }
    return true;
}

// Wire bytes of one block of `bytes` image bytes sent as a UEI byte array.
static double _ueiWireBytes(uint32_t bytes)
{
    const uint32_t packets = (bytes + kUeiArrayBytes - 1) / kUeiArrayBytes;
    return static_cast<double>(bytes) + static_cast<double>(packets) * kUeiPacketOverhead;
}

// What the link moves towards the module in pooled writes: adds the seconds of batches of as many
// full packets as a block's byte array, each closed by a SUM-sized echo, to `batches`; false when
// an echo goes unanswered.
static bool _pooledBatches(Module& module, std::vector<double>& batches)
{
    uint8_t filler[kFillerData] = {};
    const uint8_t echo[kSumSizedEcho] = {};
    for (int batch = 0; batch < kBatchesPerChunk; batch++) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kBlockPackets; i++) {
            module.getLink()->sendPacket(kFillerAddress, 0x17, kFillerData, filler);
        }
        if (module.debug(echo, kSumSizedEcho) != aErrNone) {
            return false;
        }
        batches.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return true;
}

// One 512 KiB firmware image into the module's flash; state.range(0) is 1 for USB, 0 for TCP,
// state.range(1) 1 for whole UEI byte-array blocks on pooled packets, 0 for data packets. The
// load of a shared machine drifts, so the image goes in chunks, each preceded by batches of the
// round trips (and pooled writes) the limit is made of; the limit takes their medians.
static void BM_FirmwareThroughput(benchmark::State& state)
{
    const bool usb = state.range(0) == 1;
    const bool ueiBlocks = state.range(1) == 1;
    std::vector<double> trips;
    std::vector<double> sumTrips;
    std::vector<double> pooled;
    double seconds = 0;
    uint16_t blockSize = 0;
    for (auto _ : state) {
        Module module(2, 0);
        if (!_connect(module, usb)) {
            state.SkipWithError("the module does not connect");
            return;
        }
        SilentDisplay display;
        DeviceSession session(display, module, usb ? kUsbSerial : kTcpSerial);
        UpdaterEntity entity;
        entity.init(session, 0, true);
        if (ueiBlocks && (entity.CheckUEIDataSupport() != aErrNone || entity.CheckPooledPacketsSupport() != aErrNone)) {
            state.SkipWithError("the module offers no UEI blocks");
            return;
        }
        aErr result = aErrNone;
        for (uint32_t at = 0; at < kImageBytes && result == aErrNone; at += kChunkBytes) {
            if (!_roundTripBatches(module, trips) ||
                (ueiBlocks && (!_roundTripBatches(module, sumTrips, kSumSizedEcho) || !_pooledBatches(module, pooled)))) {
                result = aErrTimeout;
                break;
            }
            // A chunk is an image of its own at its place in the flash: address, then bytes.
            std::vector<uint8_t> chunk{static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16),
                                       static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
            for (uint32_t i = at; i < at + kChunkBytes; i++) {
                chunk.push_back(static_cast<uint8_t>(i * 2654435761u >> 24));
            }
            const auto start = std::chrono::steady_clock::now();
            result = entity.TransferPrepare(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, blockSize);
            if (result == aErrNone) {
                result = entity.FirmwareTransfer(chunk.data(), static_cast<uint32_t>(chunk.size()), blockSize, display);
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        module.disconnect();
        if (result != aErrNone) {
            state.SkipWithError("the transfer failed");
            return;
        }
    }
    const double roundTrip = _median(trips);
    const double throughput = kImageBytes / seconds;
    const double limit = kPacketBytes / (roundTrip / 1e6);
    state.counters["KiB_per_s"] = throughput / 1024;
    state.counters["round_trip_us"] = roundTrip;
    state.counters["packet_limit_KiB_per_s"] = limit / 1024;
    state.counters["vs_packet_limit"] = throughput / limit;
    if (ueiBlocks && blockSize > 0) {
        // A block's byte array at the link's pooled byte rate, then one SUM round trip.
        const double sumRoundTrip = _median(sumTrips);
        const double byteSeconds = _median(pooled) - sumRoundTrip / 1e6;
        const double byteRate = kBlockPackets * (kFillerData + 3.0) / byteSeconds;
        const double blockSeconds = _ueiWireBytes(blockSize) / byteRate + sumRoundTrip / 1e6;
        const double ueiLimit = blockSize / blockSeconds;
        state.counters["sum_round_trip_us"] = sumRoundTrip;
        state.counters["pooled_KiB_per_s"] = byteRate / 1024;
        state.counters["uei_limit_KiB_per_s"] = ueiLimit / 1024;
        state.counters["vs_uei_limit"] = throughput / ueiLimit;
    }
}
BENCHMARK(BM_FirmwareThroughput)
    ->ArgNames({"usb", "uei_blocks"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    ksim::UsbBus::enterPreload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    gUsbModule = new ksim::VirtualModule(_loaderModule(kUsbSerial));
    gTcpModule = new ksim::VirtualModule(_loaderModule(kTcpSerial));
    gTcpEndpoint = new ksim::TcpEndpoint(*gTcpModule, "127.0.0.1", 0);
    auto* bus = new ksim::UsbBus;
    bus->plug(*gUsbModule);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Kestrelon_libusb_exit();
    delete bus;
    delete gTcpEndpoint;
    delete gTcpModule;
    delete gUsbModule;
    return 0;
}
