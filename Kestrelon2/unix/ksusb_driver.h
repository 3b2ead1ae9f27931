// ksusb_driver: a Kestrelon module on USB — the family's USB identity, the shared libusb context, and the device record that opens a module through the kernel driver or libusb and moves its bytes.
#ifndef KESTRELON2_UNIX_KSUSB_DRIVER_H
#define KESTRELON2_UNIX_KSUSB_DRIVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Kestrelon2/common/aError.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_device;
struct libusb_transfer;

// The family's USB vendor id. Family members have a product id below 0x8000, whose low byte is
// the model code; their serial-number string is the serial number as "%08X".
inline constexpr uint16_t KESTRELON_USB_VENDOR_ID = 0x3A7E;

// The module's vendor interface.
inline constexpr uint8_t KESTRELON_USB_INTERFACE_CLASS = 0xFF;
inline constexpr uint8_t KESTRELON_USB_INTERFACE_SUBCLASS = 0x88;
inline constexpr uint8_t KESTRELON_USB_INTERFACE_PROTOCOL = 0x10;

// Device file of the family's kernel driver, by serial number ("%08X").
inline constexpr const char* KESTRELON_DRIVER_PATH_FORMAT = "/dev/kestrelon.%08X";

// True when the device's descriptor carries the family's vendor id and a product id below
// 0x8000 (an unreadable descriptor reads as zeros, so it fails the test).
bool is_kestrelon_device(libusb_device* device);

// The process-wide libusb context, made on first use; null when libusb cannot start.
libusb_context* Kestrelon_libusb_context();
// Same as Kestrelon_libusb_context.
libusb_context* Kestrelon_libusb_init();
// Ends the shared context; the next use makes a new one, which enumerates the bus anew. Devices
// opened through the old context must be closed first.
void Kestrelon_libusb_exit();

typedef enum ksusbState : int32_t {
    kUSBCreated = 1, // reads and writes: aErrNotReady
    kUSBClosed = 2,  // aErrConnection
    kUSBOpening = 3, // aErrNotReady
    kUSBReady = 4,   // transfers
    kUSBFailed = 5,  // aErrIO, until the device is opened anew
} ksusbState;

typedef enum ksusbAccessMode : int32_t {
    kUSBAccessKernel = 0,
    kUSBAccessLibusb = 1,
} ksusbAccessMode;

inline constexpr size_t KSUSB_READ_BUFFER = 1024;

// One opened (or to-be-opened) module. The input pipe is its only reader and the output pipe its
// only writer; the read buffer belongs to the reader. The state and the error count are shared by
// both sides, hence atomic: a lost update would only delay the error escalation, but a torn one
// is a data race.
//
// libusb reads go through one asynchronous bulk IN transfer into readBuffer, which stays in
// flight from one get or wait to the next until it ends (bytes, its 1 s time-out, a cancel); its
// callback may run on any thread that handles the context's events, so it only sets readCompleted
// (libusb's own completion flag) and readState. A wake cancels it, so a stopping reader never
// waits out a read.
typedef struct ksusb_device {
    int32_t accessMode;
    char serialText[9];
    int fd; // kernel mode: the open device file; -1 = none (0 is a real descriptor)
    libusb_device_handle* handle;
    std::atomic<int32_t> deviceState;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t readBuffer[KSUSB_READ_BUFFER];
    int32_t readAvailable;
    uint8_t* readPointer;
    std::atomic<uint8_t> errorCount;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    libusb_context* context;         // the context the handle was opened in
    libusb_transfer* readTransfer;   // libusb mode: made with the record, freed with it
    int readCompleted;               // set by the transfer's callback, for libusb's event loop
    std::atomic<int32_t> readState;  // idle, in flight, or ended and not yet taken
    std::atomic<bool> wakeRequested; // a wake the reader has not seen yet
} ksusb_device;

// True when the kernel driver's device file exists for the serial number.
bool ksusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new zeroed record in kUSBCreated, for libusb (useLibusb) or the kernel driver; libusb mode
// makes sure the shared context exists and makes the read transfer. Null when memory is short.
ksusb_device* ksusb_create_usb(bool useLibusb);

// Opens the module whose serial-number string is serialText, by the record's access mode.
// libusb: aErrNotFound when no family member carries that string, aErrConfiguration when its
// interface lacks a bulk endpoint, aErrBusy/aErrPermission/aErrUnknown when the interface cannot
// be claimed. Kernel: aErrBusy, else aErrIO when the file cannot be opened. aErrMode when the
// record is of the other mode, aErrParam for a null record or text.
aErr ksusb_open_kestrelon_device(ksusb_device* device, const char* serialText);

// Sends every byte. aErrWrite when bytes remain after 10 transfer errors; aErrConnection when
// closed, aErrNotReady before the open; aErrIO after five consecutive I/O errors (four are
// hidden), and for every call after that until the device is opened anew.
aErr ksusb_write_to_device(ksusb_device* device, const uint8_t* data, size_t length);

// Delivers one byte. aErrNotReady when none came within the read time-out (1 s; the kernel
// driver's file is read without blocking), after a stall, or when a wake came first; other
// results as for writes.
aErr ksusb_get_from_device(ksusb_device* device, uint8_t* byte);

// Blocks until a get may find a byte, at most msTimeout milliseconds: aErrNone when a byte is
// buffered or arrives, or when a wake came (look again); aErrNotReady when none came in time;
// other results as for gets. For libusb this waits on the read transfer in flight, which a
// shorter wait leaves running for the next get or wait.
aErr ksusb_wait_for_device(ksusb_device* device, uint32_t msTimeout);

// Makes the reader's get or wait that blocks now, or its next one, return at once: libusb mode
// cancels the read transfer in flight (bytes it brought are still delivered). Any thread may
// call it while the device is open. The kernel driver's wait ends by its own bound: nothing to
// do there. aErrParam for a null record.
aErr ksusb_wake_reader(ksusb_device* device);

// Releases the interface and closes the device; kUSBClosed. aErrMode when nothing of the
// record's mode is open; aErrCancel when the kernel file fails to close, or when the libusb read
// transfer has not ended a second after its cancel: the device then stays open, since libusb
// still writes into the record, which must not be freed.
aErr ksusb_close_kestrelon_device(ksusb_device* device);

// Closes any device still open (as ksusb_close_kestrelon_device), frees the record and clears the
// caller's pointer. aErrParam for a null record; when the close fails its error is returned and
// the record is left to libusb rather than freed under it.
aErr ksusb_destroy(ksusb_device** device);

#endif
