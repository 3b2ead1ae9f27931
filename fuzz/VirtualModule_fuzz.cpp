// VirtualModule_fuzz: feeds arbitrary host bytes to a virtual router module (declared entities, slots, factory data, an I2C device, a module on its bus, its firmware loader with a small flash, a few faults) through its framer, as a connection on its TCP port would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/module/ModuleFramer.h"
#include "sim/module/VirtualModule.h"

static void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

static ksim::ModuleConfig _config()
{
    using Contents = ksim::ModuleContents;
    ksim::ModuleConfig config;
    for (const char* entity : {"0x0C:2:3 8 get,set", "0x0C:2:4 32 get 0x12345678", "0x0C:2:5 16 get,set",
                               "0x0C:2:6 bytes get,set", "0x0C:2:7 call", "0x0C:2:8 bytes:30 get,set 00112233"}) {
        config.contents.entities.push_back(Contents::Entity::parse(entity));
    }
    config.contents.i2c.push_back(Contents::I2CDevice::parse("1:0xA0 5A5B"));
    config.contents.slots.push_back(Contents::Slot::parse("0:1 100"));
    config.contents.slots.push_back(Contents::Slot::parse("0:2 10 \"abc\""));
    config.contents.factory.push_back(Contents::Factory::parse("3 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D"));
    // A small flash keeps each run cheap; the loader's checks are the same at any size.
    config.loader.flashBase = 0x4000;
    config.loader.flashSize = 0x1000;
    config.loader.blockSize = 64;
    ksim::ModuleConfig bus;
    bus.loader = config.loader;
    for (const char* fault : {"0x0C:2:8 out-of-order", "0x0C:2:9 out-of-sequence", "4:7 bad-checksum", "0x5E:9 error 9",
                              "95:4 bad-checksum 2", "95:10 vanish 3"}) {
        config.contents.faults.push_back(Contents::Fault::parse(fault));
    }
    bus.serialNumber = 0x5EED0004;
    bus.moduleAddress = 4;
    bus.contents.entities.push_back(Contents::Entity::parse("0x0C:0:1 8 get,set"));
    config.busModules.push_back(bus);
    return config;
}

// Everything the module sends is a well-formed packet from its own address or a bus module's.
static void _check(const ksim::VirtualModule& module, const ksim::Packet& packet)
{
    _require(packet.address == module.config().moduleAddress || module.busModule(packet.address) != nullptr);
    _require(packet.data.size() <= ksim::Packet::MAX_DATA);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    ksim::VirtualModule module{_config()};
    module.addSink([&module](const ksim::Packet& sample) { _check(module, sample); });
    ksim::ModuleFramer framer;
    for (size_t i = 0; i < size; i++) {
        const std::optional<ksim::Packet> packet = framer.push(bytes[i]);
        if (!packet) {
            continue;
        }
        _require(packet->data.size() <= ksim::Packet::MAX_DATA);
        for (const ksim::Packet& answer : module.handle(*packet)) {
            _check(module, answer);
        }
    }
    // A value changed by the world after all that is sampled the same way.
    _require(module.setValue(0x0C, 2, 3, 0x55) == aErrNone);
    return 0;
}
