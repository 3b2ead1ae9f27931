// usb_probe: a small libusb program for the end-to-end tests of kestrelon-sim's USB bus: lists the family's devices, then syncs with one of them.
// Usage: usb_probe [SERIAL]. Prints "BUS/DEVICE VENDOR:PRODUCT SERIAL" per device of the family's
// vendor id, then, for SERIAL, "answer" and the bytes the module sent back to a sync packet.
// Exit status: 0 on success, 2 when libusb cannot start, 3 when SERIAL is not there or does not
// answer.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <string>

#include "Kestrelon2/unix/ksusb_driver.h"

int main(int argc, char** argv)
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 2;
    }
    const std::string wanted = argc > 1 ? argv[1] : "";
    int status = wanted.empty() ? 0 : 3;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        libusb_device_handle* handle = nullptr;
        if (descriptor.idVendor != KESTRELON_USB_VENDOR_ID || libusb_open(list[i], &handle) != 0) {
            continue;
        }
        unsigned char text[256] = {};
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
        const std::string serial = length > 0 ? reinterpret_cast<char*>(text) : "";
        std::printf("%03u/%03u %04x:%04x %s\n", libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                    descriptor.idVendor, descriptor.idProduct, serial.c_str());
        if (serial == wanted && libusb_claim_interface(handle, 0) == 0) {
            unsigned char sync[2] = {0xAD, 0x00};
            unsigned char answer[1024];
            int moved = 0;
            if (libusb_bulk_transfer(handle, 0x02, sync, sizeof sync, &moved, 1000) == 0 &&
                libusb_bulk_transfer(handle, 0x81, answer, sizeof answer, &moved, 1000) == 0) {
                std::printf("answer");
                for (int b = 0; b < moved; ++b) {
                    std::printf(" %02X", answer[b]);
                }
                std::printf("\n");
                status = 0;
            }
            libusb_release_interface(handle, 0);
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return status;
}
