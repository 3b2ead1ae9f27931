// NXPSerial_fuzz: the LPC ISP client reading arbitrary chip replies: synchronisation, return codes, identity lines, uuencoded Read data and checksum replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kestrelon2/common/aStream.h"
#include "updater/NXPSerial.h"

namespace {

// The chip's side of the line: its bytes come from the input; what the client sends is dropped.
struct Chip {
    const uint8_t* bytes;
    size_t size;
    size_t at;
};

aErr _get(uint8_t* byte, void* ref)
{
    Chip* chip = static_cast<Chip*>(ref);
    if (chip->at >= chip->size) {
        return aErrEOF;
    }
    *byte = chip->bytes[chip->at++];
    return aErrNone;
}

aErr _write(const uint8_t*, size_t, void*)
{
    return aErrNone;
}

aErr _put(const uint8_t*, void*)
{
    return aErrNone;
}

// Nothing more will come once the input is used up: waits end at once.
aErr _wait(uint32_t, void* ref)
{
    const Chip* chip = static_cast<const Chip*>(ref);
    return chip->at < chip->size ? aErrNone : aErrEOF;
}

void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Chip chip{bytes, size, 0};
    aStream* stream = aStream_Create(_get, _put, _write, nullptr, &chip);
    aStream_SetWaitProc(stream, _wait);
    NXPSerialClass client;
    _require(client.Connect(stream, 115200) == aErrNone);
    client.Sync();
    client.GetDeviceID();
    uint64_t part = 0;
    client.GetPartNumber(part);
    uint32_t major = 0;
    uint32_t minor = 0;
    client.GetBootLoaderVersion(major, minor);
    std::vector<uint8_t> buffer(904, 0xA5);
    client.Read(0, static_cast<uint32_t>(buffer.size()), buffer.data());
    client.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(buffer.size()), buffer.data());
    client.SetEcho(false);
    client.Prepare(0, 29);
    client.Disconnect();

    // The reply parsers on the input as one line.
    const std::string line(reinterpret_cast<const char*>(bytes), size);
    const char* text = NXPSerialClass::GetErrorText(line.c_str());
    _require(text != nullptr);
    uint8_t decoded[45];
    _require(NXPSerialClass::uudecode(line.c_str(), decoded, sizeof decoded) <= sizeof decoded);
    return 0;
}
