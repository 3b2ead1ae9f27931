// aServer_bench: what a link-sharing server costs over a module on the virtual USB bus: a UEI get's round trip from a client process against the same get on a direct USB link, and the stream samples per second a client receives before samples are lost.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "Kestrelon2/unix/ksusb_driver.h"
#include "sim/module/VirtualModule.h"
#include "sim/usb/UsbBus.h"

static constexpr uint32_t kSerial = 0x5EED0B0E;
static constexpr uint8_t kAddress = 2;
static constexpr int kRoundTrips = 2000;
static constexpr int kWarmUp = 100;
static constexpr const char* kClientFlag = "--client-round-trips";

// The bus and its module live for the whole run: a second bus in one process is not safe.
static ksim::VirtualModule* gModule = nullptr;

// A server's discovery answers on loopback multicast: only inside the test network namespace.
static bool _insideTestNamespace()
{
    return if_nametoindex("kv0") != 0;
}

// The request: a get of the system entity's serial number (command 3, option 9, index 0).
static const uint8_t kGet[] = {0x03, 0x49, 0x20};

static int _serialAnswer(const aPacket* packet, void*)
{
    return packet->dataSize == 7 && packet->data[0] == 0x03 && packet->data[1] == 0x09;
}

// Microseconds per round trip of the get on the link, or a negative value when one is not answered.
static double _roundTripMicroseconds(aLinkId id, int rounds)
{
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof(kGet), kGet);
    double result = -1;
    std::chrono::steady_clock::time_point start;
    for (int i = 0; i < kWarmUp + rounds; i++) {
        if (i == kWarmUp) {
            start = std::chrono::steady_clock::now();
        }
        aLink_PutPacket(id, request);
        aPacket* answer = aLink_AwaitFirst(id, _serialAnswer, nullptr, 3000);
        if (answer == nullptr) {
            aPacket_Destroy(&request);
            return result;
        }
        aPacket_Destroy(&answer);
    }
    result = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    aPacket_Destroy(&request);
    return result;
}

// The client process: its own client link to the server on the port; prints microseconds per round trip.
static int _clientProcess(const char* port, const char* rounds)
{
    aLinkId id = aLink_CreateClient(aDISCOVERY_LOOPBACK, static_cast<uint32_t>(std::atoi(port)), 0);
    const double microseconds = id != 0 ? _roundTripMicroseconds(id, std::atoi(rounds)) : -1;
    aLink_Destroy(&id);
    std::printf("%f\n", microseconds);
    return microseconds > 0 ? 0 : 1;
}

static double _roundTripInClientProcess(uint16_t port)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return -1;
    }
    const std::string command = "'" + std::string(self) + "' " + kClientFlag + " " + std::to_string(port) + " " +
                                std::to_string(kRoundTrips);
    FILE* client = popen(command.c_str(), "r");
    if (client == nullptr) {
        return -1;
    }
    double microseconds = -1;
    if (std::fscanf(client, "%lf", &microseconds) != 1) {
        microseconds = -1;
    }
    pclose(client);
    return microseconds;
}

static void BM_UEIGetThroughServerAgainstDirectUSB(benchmark::State& state)
{
    if (!_insideTestNamespace()) {
        state.SkipWithError("the server's discovery uses multicast: run inside scripts/netns");
        return;
    }
    double direct = -1;
    double served = -1;
    double servedInProcess = -1;
    for (auto _ : state) {
        aLinkId usb = aLink_CreateUSB(kSerial);
        direct = usb != 0 ? _roundTripMicroseconds(usb, kRoundTrips) : -1;
        aLink_Destroy(&usb);

        uint16_t port = 0;
        uint32_t interfaceAddress = 0;
        aLinkId own = aLink_CreateServer(kSerial, &port, &interfaceAddress, true);
        if (own != 0) {
            served = _roundTripInClientProcess(port);
            servedInProcess = _roundTripMicroseconds(own, kRoundTrips);
        }
        aLink_Destroy(&own);
    }
    if (direct <= 0 || served <= 0 || servedInProcess <= 0) {
        state.SkipWithError("a round trip went unanswered");
        return;
    }
    state.counters["direct_usb_us"] = direct;
    state.counters["client_process_us"] = served;
    state.counters["creator_client_us"] = servedInProcess;
    state.counters["server_vs_direct"] = served / direct;
}
BENCHMARK(BM_UEIGetThroughServerAgainstDirectUSB)->Iterations(1)->Unit(benchmark::kMillisecond);

static std::atomic<uint64_t> gSamples{0};

// The client's user filter: counts and takes every stream sample.
static int _countSample(const aPacket* packet, void*)
{
    if (packet->dataSize != 17 || packet->data[0] != 0x03 || (packet->data[2] & 0x40) == 0) {
        return 0;
    }
    gSamples.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Makes the module stream `rate` samples a second for about a second; returns how many it sent.
static uint64_t _stream(uint32_t rate, uint32_t* value, double* seconds)
{
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (int tick = 1; tick <= 100; tick++) {
        const uint64_t due = static_cast<uint64_t>(rate) * static_cast<uint64_t>(tick) / 100;
        for (; sent < due; sent++) {
            gModule->setValue(3, 0, 27, ++*value);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return sent;
}

// Raises the module's sample rate step by step until the client receives fewer samples than
// the module sent; the figure is the highest rate received whole.
static void BM_StreamSamplesBeforeDrops(benchmark::State& state)
{
    if (!_insideTestNamespace()) {
        state.SkipWithError("the server's discovery uses multicast: run inside scripts/netns");
        return;
    }
    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    aLinkId client = aLink_CreateServer(kSerial, &port, &interfaceAddress, true);
    if (client == 0) {
        state.SkipWithError("no server");
        return;
    }
    aLink_InstallUserPacketFilter(client, _countSample, nullptr);
    const uint8_t enable[] = {0x5D, 0x81, 0x20, kAddress, 0x03, 27, 0x00};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof(enable), enable);
    aLink_PutPacket(client, request);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitPacket(client, 2000);
    aPacket_Destroy(&answer);

    double wholeRate = 0;
    double firstLossRate = 0;
    double lossFraction = 0;
    uint32_t value = 1000;
    for (auto _ : state) {
        for (uint32_t rate = 500; rate <= 256000 && firstLossRate == 0; rate *= 2) {
            const uint64_t before = gSamples.load();
            double seconds = 1;
            const uint64_t sent = _stream(rate, &value, &seconds);
            // Samples still on their way arrive within this.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const uint64_t received = gSamples.load() - before;
            if (received < sent) {
                firstLossRate = static_cast<double>(sent) / seconds;
                lossFraction = 1.0 - static_cast<double>(received) / static_cast<double>(sent);
            } else {
                wholeRate = static_cast<double>(sent) / seconds;
            }
        }
    }
    state.counters["samples_per_s_whole"] = wholeRate;
    state.counters["first_loss_at_per_s"] = firstLossRate;
    state.counters["lost_fraction_there"] = lossFraction;
    aLink_Destroy(&client);
}
BENCHMARK(BM_StreamSamplesBeforeDrops)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], kClientFlag) == 0) {
        return _clientProcess(argv[2], argv[3]);
    }
    ksim::UsbBus::enterPreload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ksim::ModuleConfig config;
    config.serialNumber = kSerial;
    config.moduleAddress = kAddress;
    gModule = new ksim::VirtualModule(config);
    auto* bus = new ksim::UsbBus;
    bus->plug(*gModule);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Kestrelon_libusb_exit();
    delete bus;
    delete gModule;
    return 0;
}
