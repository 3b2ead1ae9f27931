// stream_probe: a program of a user's own, built against the installed device library, that streams from a router and a module on its bus: two Modules on the router's one link, and callbacks that end their subscription, disconnect or destroy their Module.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <Kestrelon2/api/Entity.h>
#include <Kestrelon2/api/Module.h>
#include <Kestrelon2/api/SystemClass.h>
#include <Kestrelon2/common/aError.h>
#include <Kestrelon2/common/aLink.h>

using Tessmark::Kestrelon::aNexusConfig;
using Tessmark::Kestrelon::EntityClass;
using Tessmark::Kestrelon::Link;
using Tessmark::Kestrelon::Module;
using Tessmark::Kestrelon::SystemClass;

namespace {

// The streamed value: entity 0x0C, index 1, option 3, 8 bits, on the router (2) and on the
// module behind it (4).
constexpr uint8_t kCommand = 0x0C;
constexpr uint8_t kIndex = 1;
constexpr uint8_t kOption = 3;
constexpr auto kPatience = std::chrono::seconds(5);

int failures = 0;

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "stream_probe: %s\n", what);
        failures++;
    }
}

// The samples one callback was given, with a way to wait for them.
struct Samples {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<uint32_t> values;

    Link::streamCallback callback()
    {
        return [this](const aPacket* packet, void*) -> uint8_t {
            uint32_t value = 0;
            Link::getStreamSample(packet, nullptr, &value, nullptr);
            std::lock_guard<std::mutex> guard(lock);
            values.push_back(value);
            arrived.notify_all();
            return 0;
        };
    }

    bool awaitValue(uint32_t value)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, kPatience, [&] { return !values.empty() && values.back() == value; });
    }
};

linkSpec routerSpec(const char* address, int port)
{
    linkSpec spec{};
    spec.type = kLinkTypeTCPIP;
    inet_pton(AF_INET, address, &spec.ipAddress);
    spec.ipPort = static_cast<uint32_t>(port);
    return spec;
}

aErr connectDirect(Module& module, const linkSpec& spec)
{
    aNexusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    const aErr configured = module.setConfig(direct);
    return configured != aErrNone ? configured : module.connectFromSpec(spec);
}

uint8_t cached(EntityClass& entity, aErr* result)
{
    uint8_t value = 0;
    *result = entity.getUEI8(kOption, &value);
    return value;
}

// The router's Module and the Module behind it share one link; each subscribes to its own
// value and keeps it, and one leaving leaves the other streaming.
void sharedLink(const linkSpec& spec)
{
    Module hub(2);
    Module behind(4);
    check(connectDirect(hub, spec) == aErrNone, "the router does not connect");
    SystemClass system;
    system.init(&hub, 0);
    check(system.routeToMe(1) == aErrNone, "the router does not route to the host");
    check(behind.connectThroughLinkModule(&hub) == aErrNone, "the module behind does not connect");

    EntityClass hubValue;
    hubValue.init(&hub, kCommand, kIndex);
    EntityClass behindValue;
    behindValue.init(&behind, kCommand, kIndex);
    Samples hubSamples;
    Samples behindSamples;
    check(hubValue.registerOptionCallback(kOption, true, hubSamples.callback(), nullptr) == aErrNone,
          "the router refuses the subscription");
    check(behindValue.registerOptionCallback(kOption, true, behindSamples.callback(), nullptr) == aErrNone,
          "the module behind refuses the subscription");

    hubValue.setUEI8(kOption, 0x31);
    behindValue.setUEI8(kOption, 0x41);
    check(hubSamples.awaitValue(0x31), "the router's sample never reached its callback");
    check(behindSamples.awaitValue(0x41), "the sample behind never reached its callback");
    aErr result = aErrUnknown;
    check(cached(hubValue, &result) == 0x31 && result == aErrNone, "the router's value is not the one streamed");
    check(cached(behindValue, &result) == 0x41 && result == aErrNone, "the value behind is not the one streamed");

    hubValue.setUEI8(kOption, 0x32);
    check(hubSamples.awaitValue(0x32), "the router's second sample never reached its callback");
    check(cached(hubValue, &result) == 0x32 && result == aErrNone, "the router's value is stale");

    check(behind.disconnect() == aErrNone, "the module behind does not disconnect");
    hubValue.setUEI8(kOption, 0x33);
    check(hubSamples.awaitValue(0x33), "the router stops streaming when the module behind leaves");
    std::printf("shared link: the router and the module behind each stream their own value\n");
}

enum class Ending { Unsubscribe, Disconnect, Destroy };

// A callback that ends its own subscription, disconnects or destroys its own Module.
void endingCallback(const linkSpec& spec, Ending ending, uint8_t sample, const char* what)
{
    auto* module = new Module(2);
    check(connectDirect(*module, spec) == aErrNone, "the router does not connect");
    EntityClass value;
    value.init(module, kCommand, kIndex);

    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    aErr result = aErrUnknown;
    Link::streamCallback callback = [&](const aPacket*, void*) -> uint8_t {
        aErr outcome = aErrNone;
        switch (ending) {
        case Ending::Unsubscribe:
            outcome = value.registerOptionCallback(kOption, false, nullptr, nullptr);
            break;
        case Ending::Disconnect:
            outcome = module->disconnect();
            break;
        case Ending::Destroy:
            delete module;
            module = nullptr;
            break;
        }
        std::lock_guard<std::mutex> guard(lock);
        result = outcome;
        ended = true;
        done.notify_all();
        return 0;
    };
    check(value.registerOptionCallback(kOption, true, callback, nullptr) == aErrNone,
          "the router refuses the subscription");
    // A new value: the module streams only changes.
    value.setUEI8(kOption, sample);
    {
        std::unique_lock<std::mutex> guard(lock);
        check(done.wait_for(guard, kPatience, [&] { return ended; }), "the callback never ended its subscription");
        if (result != aErrNone) {
            std::fprintf(stderr, "stream_probe: the callback's ending gave %s\n", aError_GetErrorText(result));
            failures++;
        }
    }
    if (ending == Ending::Unsubscribe) {
        check(module->isConnected(), "the Module lost its link with its subscription");
    }
    if (ending == Ending::Disconnect) {
        check(!module->isConnected(), "the Module is still connected");
    }
    delete module;
    std::printf("a callback may %s\n", what);
}

} // namespace

int main(int argc, char** argv)
{
    // ROUTER_ADDRESS ROUTER_PORT: a router at module address 2 with a module at 4 on its bus,
    // both holding the streamed value.
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_probe ROUTER_ADDRESS ROUTER_PORT\n");
        return 2;
    }
    const linkSpec spec = routerSpec(argv[1], std::atoi(argv[2]));
    sharedLink(spec);
    endingCallback(spec, Ending::Unsubscribe, 0x50, "end its own subscription");
    endingCallback(spec, Ending::Disconnect, 0x51, "disconnect its own Module");
    endingCallback(spec, Ending::Destroy, 0x52, "destroy its own Module");
    return failures == 0 ? 0 : 1;
}
