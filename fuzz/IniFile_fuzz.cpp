// IniFile_fuzz: reads arbitrary text as a module config file and as a boot-ROM config file, as kestrelon-sim --config and --rom-config do: each either takes it or refuses it with a ConfigError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/bootrom/BootRomConfig.h"
#include "sim/module/ModuleConfig.h"

// Any other exception ends the run through std::terminate, which the fuzzer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    try {
        ksim::ModuleConfig::parseText(text, "fuzz.ini");
    } catch (const ksim::ConfigError&) {
    }
    try {
        ksim::BootRomConfig::parseText(text, "fuzz.ini");
    } catch (const ksim::ConfigError&) {
    }
    return 0;
}
