// HidTestBus: puts a test executable on the virtual HID bus, under its interposer library, before anything else runs.
#ifndef TESTS_SUPPORT_HIDTESTBUS_H
#define TESTS_SUPPORT_HIDTESTBUS_H

// A test file that includes this header needs nothing more: tests/CMakeLists.txt links it with
// the main of HidTestBus.cpp instead of gtest_main, and that main calls EnterHidTestBus first.
// The test then serves an i.MX ROM on a ksim::HidBus (sim/bootrom/HidBus.h) and sets the socket
// variable; hidapi in the test, and every program it starts with the bus's environment, sees it.

// Returns at once when the interposer is loaded; otherwise runs the executable again (same
// arguments) under it and never returns (ksim::HidBus::enterPreload).
void EnterHidTestBus(char** argv);

#endif
