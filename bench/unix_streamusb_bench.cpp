// unix_streamusb_bench: a link over a module on the virtual USB bus — how long it takes to start (open, pipes, sync) and to stop — against the bus's own round trip below any link, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"

static constexpr uint32_t kSerial = 0x5EED0C01;
// Starts and stops measured, each after a batch of bare round trips.
static constexpr int kRounds = 20;
static constexpr int kTripsPerBatch = 50;

using Clock = std::chrono::steady_clock;

static double _milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The middle one of the values: while other work shares the machine, single runs stall.
static double _median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds per round trip of a sync request written with the device record and its answer
// read back, below any link: what the bus itself costs an exchange. Negative on failure.
static double _busRoundTripMilliseconds(int trips)
{
    char serialText[9];
    std::snprintf(serialText, sizeof(serialText), "%08X", kSerial);
    ksusb_device* device = ksusb_create_usb(true);
    if (device == nullptr || ksusb_open_kestrelon_device(device, serialText) != aErrNone) {
        ksusb_destroy(&device);
        return -1;
    }
    const uint8_t sync[2] = {0xAD, 0x00};
    const Clock::time_point start = Clock::now();
    int done = 0;
    for (; done < trips; done++) {
        if (ksusb_write_to_device(device, sync, sizeof(sync)) != aErrNone) {
            break;
        }
        int got = 0;
        uint8_t byte = 0;
        while (got < 2 && ksusb_get_from_device(device, &byte) == aErrNone) {
            got++;
        }
        if (got < 2) {
            break;
        }
    }
    const double result = done == trips ? _milliseconds(start, Clock::now()) / trips : -1;
    ksusb_close_kestrelon_device(device);
    ksusb_destroy(&device);
    return result;
}

// A USB link made (opened, its pipes started, synchronised) and destroyed again, in turns with
// batches of the bus's bare round trip, so that a load drifting meanwhile weighs on both. The
// figures are the medians.
static void BM_UsbLinkStartStop(benchmark::State& state)
{
    std::vector<double> trips;
    std::vector<double> starts;
    std::vector<double> stops;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            const double trip = _busRoundTripMilliseconds(kTripsPerBatch);
            const Clock::time_point begin = Clock::now();
            aLinkId id = aLink_CreateUSB(kSerial);
            const Clock::time_point started = Clock::now();
            const bool running = id != 0 && aLink_GetStatus(id) == kLinkRunning;
            aLink_Destroy(&id);
            const Clock::time_point stopped = Clock::now();
            if (trip <= 0 || !running) {
                state.SkipWithError("the module did not answer");
                return;
            }
            trips.push_back(trip);
            starts.push_back(_milliseconds(begin, started));
            stops.push_back(_milliseconds(started, stopped));
        }
    }
    const double trip = _median(trips);
    state.counters["bus_round_trip_ms"] = trip;
    state.counters["start_ms"] = _median(starts);
    state.counters["stop_ms"] = _median(stops);
    state.counters["start_round_trips"] = _median(starts) / trip;
    state.counters["stop_round_trips"] = _median(stops) / trip;
}
BENCHMARK(BM_UsbLinkStartStop)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    ksim::UsbBus::enterPreload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ksim::ModuleConfig config;
    config.serialNumber = kSerial;
    auto* module = new ksim::VirtualModule(config);
    auto* bus = new ksim::UsbBus;
    bus->plug(*module);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Kestrelon_libusb_exit();
    delete bus;
    delete module;
    return 0;
}
