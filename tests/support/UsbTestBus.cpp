// UsbTestBus: the re-execution under umockdev's preload library, and the main of the tests that need the virtual USB bus.
#include "tests/support/UsbTestBus.h"

#include <gmock/gmock.h>

#include "sim/usb/UsbBus.h"

void EnterUsbTestBus(char** argv)
{
    ksim::UsbBus::enterPreload(argv);
}

int main(int argc, char** argv)
{
    EnterUsbTestBus(argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
