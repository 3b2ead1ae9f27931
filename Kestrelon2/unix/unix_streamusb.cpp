// unix_streamusb: the stream over a Kestrelon module on USB: the device record's byte operations behind the stream's table.
#include "Kestrelon2/unix/unix_streamusb.h"

#include <cstdio>
#include <new>

#include "Kestrelon2/unix/ksusb_driver.h"

static constexpr uint16_t sUSBStreamCheck = 0xDEAD;

struct sUSBStream {
    uint32_t serialNumber;
    ksusb_device* device;
    uint16_t check;
};

static sUSBStream* aVALIDUSBS(void* procRef)
{
    auto* usb = static_cast<sUSBStream*>(procRef);
    return usb != nullptr && usb->check == sUSBStreamCheck ? usb : nullptr;
}

static aErr sUSBGet(uint8_t* byte, void* procRef)
{
    sUSBStream* usb = aVALIDUSBS(procRef);
    return usb != nullptr ? ksusb_get_from_device(usb->device, byte) : aErrParam;
}

static aErr sUSBWrite(const uint8_t* data, size_t length, void* procRef)
{
    sUSBStream* usb = aVALIDUSBS(procRef);
    return usb != nullptr ? ksusb_write_to_device(usb->device, data, length) : aErrParam;
}

static aErr sUSBPut(const uint8_t* byte, void* procRef)
{
    return sUSBWrite(byte, 1, procRef);
}

static aErr sUSBWait(uint32_t msTimeout, void* procRef)
{
    sUSBStream* usb = aVALIDUSBS(procRef);
    return usb != nullptr ? ksusb_wait_for_device(usb->device, msTimeout) : aErrParam;
}

static aErr sUSBWake(void* procRef)
{
    sUSBStream* usb = aVALIDUSBS(procRef);
    return usb != nullptr ? ksusb_wake_reader(usb->device) : aErrParam;
}

// A close that fails returns its error and keeps both records: the device may still be in use
// below (a read transfer libusb has not given back writes into the device record), and freeing
// it then would be worse than keeping it.
static aErr sUSBDelete(void* procRef)
{
    sUSBStream* usb = aVALIDUSBS(procRef);
    if (usb == nullptr) {
        return aErrParam;
    }
    if (usb->device != nullptr) {
        const aErr closed = ksusb_close_kestrelon_device(usb->device);
        if (closed != aErrNone) {
            return closed;
        }
        ksusb_destroy(&usb->device);
    }
    usb->check = 0;
    delete usb;
    return aErrNone;
}

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream)
{
    if (stream != nullptr) {
        *stream = nullptr;
    }
    const bool kernel = ksusb_is_kernel_driver_installed(serialNumber);
    if (stream == nullptr || serialNumber == 0) {
        return aErrParam;
    }
    auto* usb = new (std::nothrow) sUSBStream{serialNumber, nullptr, sUSBStreamCheck};
    if (usb == nullptr) {
        return aErrMemory;
    }
    char serialText[9];
    std::snprintf(serialText, sizeof(serialText), "%08X", serialNumber);
    usb->device = ksusb_create_usb(!kernel);
    if (usb->device == nullptr) {
        delete usb;
        return aErrResource;
    }
    const aErr opened = ksusb_open_kestrelon_device(usb->device, serialText);
    if (opened != aErrNone) {
        ksusb_destroy(&usb->device);
        delete usb;
        return opened;
    }
    aStream* created = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, usb);
    if (created == nullptr) {
        sUSBDelete(usb);
        return aErrMemory;
    }
    // Cannot fail: the stream was just made.
    aStream_SetWaitProc(created, sUSBWait);
    aStream_SetWakeProc(created, sUSBWake);
    *stream = created;
    return aErrNone;
}
