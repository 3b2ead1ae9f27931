// HidTestBus: the re-execution under the virtual HID bus's interposer, and the main of the tests that need the bus.
#include "tests/support/HidTestBus.h"

#include <gmock/gmock.h>

#include "sim/bootrom/HidBus.h"

void EnterHidTestBus(char** argv)
{
    ksim::HidBus::enterPreload(argv);
}

int main(int argc, char** argv)
{
    EnterHidTestBus(argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
