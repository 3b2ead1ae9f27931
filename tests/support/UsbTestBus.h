// UsbTestBus: puts a test executable on the virtual USB bus, under umockdev's preload library, before anything else runs.
#ifndef TESTS_SUPPORT_USBTESTBUS_H
#define TESTS_SUPPORT_USBTESTBUS_H

// A test file that includes this header needs nothing more: tests/CMakeLists.txt links it with
// the main of UsbTestBus.cpp instead of gtest_main, and that main calls EnterUsbTestBus first.
// The test then makes a ksim::UsbBus (sim/usb/UsbBus.h) and plugs its modules in; libusb in
// the test, and every program it starts, sees them.

// Returns at once when the preload library is loaded; otherwise runs the executable again
// (same arguments) under it and never returns (ksim::UsbBus::enterPreload).
void EnterUsbTestBus(char** argv);

#endif
