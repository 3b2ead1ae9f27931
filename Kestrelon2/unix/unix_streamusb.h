// unix_streamusb: the stream over a Kestrelon module on USB, through its kernel driver's device file when present, else libusb.
#ifndef KESTRELON2_UNIX_UNIX_STREAMUSB_H
#define KESTRELON2_UNIX_UNIX_STREAMUSB_H

#include <cstdint>

#include "Kestrelon2/common/aStream.h"

// Opens the module with that serial number and returns a stream with get, put, write, wait, wake
// and delete. aErrParam for a null out pointer or serial number 0, aErrMemory or aErrResource
// when a record cannot be made, else the open's error (aErrNotFound when no such module is on
// the bus). *stream is null on every failure. A delete whose close fails returns the close's
// error and leaves the device and its records alone rather than free them under a transfer.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

#endif
