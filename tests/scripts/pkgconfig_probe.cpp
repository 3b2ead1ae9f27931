// pkgconfig_probe: a program from outside the project, built against the installed device library through kestrelon2.pc alone.
#include <cstdio>

#include <Kestrelon2/api/Module.h>
#include <Kestrelon2/common/aError.h>
#include <Kestrelon2/common/aPacket.h>
#include <Kestrelon2/common/aVersion.h>
#include <Kestrelon2/common/discover.h>

namespace {

bool _found(const linkSpec*, bool*, void*)
{
    return true;
}

} // namespace

int main()
{
    const uint8_t data[] = {0x49, 0xFF};
    aPacket* packet = aPacket_CreateWithData(2, sizeof(data), data);
    uint8_t command = 0;
    const aErr read = aPacket_GetCmd(packet, &command);
    aPacket_Destroy(&packet);

    // Nothing is searched for an invalid transport, but the call links the library's USB and
    // ZeroMQ parts, which only resolve with the libraries kestrelon2.pc requires.
    const uint8_t found = aDiscovery_EnumerateModules(kLinkTypeInvalid, _found, nullptr, aDISCOVERY_LOOPBACK);
    Tessmark::Kestrelon::Module module(4, 0);

    std::printf("packet command 0x%02X (%s), library %s, %u found, module address %u\n", command,
                aError_GetErrorText(read), aVersion_GetString(), found, module.getModuleAddress());
    return read == aErrNone && command == 0x49 && found == 0 && module.getModuleAddress() == 4 ? 0 : 1;
}
