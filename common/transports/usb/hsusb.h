#pragma once

// USB access to Helmspire modules. Two backends do the work, each a table
// of the same operations (hsusbBackends.h): libusb, on the link interface's
// bulk endpoints (mode 1), and the kernel driver's node
// "/dev/helmspire.%08X", with plain read and write (mode 0). The backend is
// chosen once, when the access object is made; the object is private to
// this layer.
#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "aError.h"

#ifndef HELMSPIRE_VENDOR_ID
#error "HELMSPIRE_VENDOR_ID must be defined by the build"
#endif

enum hsusbMode { HSUSB_KERNEL = 0, HSUSB_LIBUSB = 1 };
enum hsusbState {
  HSUSB_CREATED = 1,
  HSUSB_CLOSED = 2,
  HSUSB_OPENED = 3,
  HSUSB_CLAIMED = 4,  // ready for transfers
  HSUSB_FAILED = 5,   // too many I/O errors in a row; lasts until reset
};

struct hsusb;

hsusb* hsusb_create_usb(int mode);
bool hsusb_is_kernel_driver_installed(uint32_t serialNumber);
aErr hsusb_open_helmspire_device(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device(hsusb* usb);
aErr hsusb_destroy(hsusb** usb);
// Waits up to `ms` for input; aErrTimeout when none came, and at once where
// the backend's reads already wait for themselves (libusb).
aErr hsusb_wait_readable(hsusb* usb, int ms);
int hsusb_get_state(const hsusb* usb);

// True for a device with the family's vendor id and a product id whose
// bit 15 is clear.
bool is_helmspire_device(libusb_device* device);

// The process-wide libusb context, made on first use; exit releases it.
libusb_context* Helmspire_libusb_context();
libusb_context* Helmspire_libusb_init();
void Helmspire_libusb_exit();

// Where kernel-driver nodes are looked for ("/dev/helmspire.%08X"); tests
// point it elsewhere.
void hsusb_set_kernel_node_format(const char* format);
