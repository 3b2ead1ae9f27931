// module_reader: an example program on the device library: opens a Kestrelon module over USB with the default configuration, which shares the module with other processes, prints its serial number, then waits for one value the module streams and prints it.
//
//   module-reader [SERIAL [SECONDS]]
//
// SERIAL is the module's serial number in hexadecimal (the first module found when left out or
// 0); SECONDS how long to wait for the streamed value (default 10). The value is the system
// entity's temperature (option 27), which a module streams whenever it changes. Output, one line
// each: "serial %08X", "link USB" or "link aNexus" (the module opened here, or reached through
// the link-sharing server of another process that holds it), "streaming", then "temperature N".
// Exit status: 0 with a value, 1 when the module cannot be opened or read, 2 when no value came.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Kestrelon2/api/Module.h"
#include "Kestrelon2/api/SystemClass.h"

using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kTemperatureOption = 27;

// The first streamed value, handed from the link's callback worker to the main thread.
struct Sample {
    std::mutex guard;
    std::condition_variable arrived;
    bool received = false;
    int32_t value = 0;
};

uint8_t onSample(const aPacket* packet, void* reference)
{
    auto* sample = static_cast<Sample*>(reference);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(sample->guard);
        sample->received = true;
        sample->value = static_cast<int32_t>(value);
    }
    sample->arrived.notify_one();
    return 0;
}

// Waits for the first sample; true with its value when one came in time.
bool awaitSample(Sample& sample, long seconds, int32_t* value)
{
    std::unique_lock<std::mutex> lock(sample.guard);
    if (!sample.arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return sample.received; })) {
        return false;
    }
    *value = sample.value;
    return true;
}

int fail(const char* what, aErr error)
{
    std::fprintf(stderr, "module-reader: %s: %s\n", what, aError_GetErrorText(error));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3) {
        std::fprintf(stderr, "usage: module-reader [SERIAL [SECONDS]]\n");
        return 1;
    }
    const uint32_t serialNumber = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16)) : 0;
    const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;

    // The sample outlives the module, whose callback worker writes it until the module goes.
    Sample sample;
    // Address 2 is only a start: the module tells its own once connected.
    Module module(2);
    const aErr connected = module.discoverAndConnect(kLinkTypeUSB, serialNumber);
    if (connected != aErrNone) {
        return fail("cannot open the module", connected);
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    const aErr read = system.getSerialNumber(&serial);
    if (read != aErrNone) {
        return fail("cannot read the serial number", read);
    }
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    std::printf("serial %08X\n", serial);
    std::printf("link %s\n", spec.type == kLinkTypeNexus ? "aNexus" : "USB");

    const aErr subscribed = module.getLink()->registerStreamCallback(module.getModuleAddress(), kSystemCommand,
                                                                     kTemperatureOption, 0, true, onSample, &sample);
    if (subscribed != aErrNone) {
        return fail("cannot subscribe to the temperature", subscribed);
    }
    std::printf("streaming\n");
    std::fflush(stdout);

    int32_t temperature = 0;
    if (!awaitSample(sample, seconds, &temperature)) {
        std::fprintf(stderr, "module-reader: no streamed value within %ld s\n", seconds);
        return 2;
    }
    std::printf("temperature %d\n", temperature);
    return 0;
}
