// UsbTestBus: the re-execution under umockdev's preload library, and the main of the tests that need the virtual USB bus.
#include "tests/support/UsbTestBus.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/usb/UsbBus.h"

namespace {

// Set for the second run only, so a preload that will not load cannot start a loop.
constexpr const char* REEXEC_MARK = "KESTRELON_USB_TEST_BUS_REEXEC";

} // namespace

void EnterUsbTestBus(char** argv)
{
    if (ksim::UsbBus::preloadLoaded()) {
        unsetenv(REEXEC_MARK);
        return;
    }
    if (std::getenv(REEXEC_MARK) != nullptr) {
        const char* preload = std::getenv("LD_PRELOAD");
        std::fprintf(stderr, "%s: umockdev's preload library did not load (LD_PRELOAD=%s)\n", argv[0],
                     preload != nullptr ? preload : "");
        std::exit(1);
    }
    setenv("LD_PRELOAD", ksim::UsbBus::preloadList().c_str(), 1);
    setenv(REEXEC_MARK, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot run the test again under umockdev's preload library");
    std::exit(1);
}

int main(int argc, char** argv)
{
    EnterUsbTestBus(argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
