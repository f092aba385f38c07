#pragma once

// USB access to Helmspire modules: through libusb (mode 1) or, when a
// kernel driver exposes the module as "/dev/helmspire.%08X", through that
// node (mode 0). Each operation dispatches on the mode.
#include <libusb.h>

#include <atomic>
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

#define HSUSB_RECEIVE_BUFFER 1024

struct hsusb {
  int mode;
  char serial[9];
  int fd;  // kernel mode
  libusb_device_handle* handle;
  std::atomic<int> state;
  int interface;
  uint8_t out_endpoint;
  uint8_t in_endpoint;
  // Filled by whole bulk transfers, drained a byte at a time by the reader.
  uint8_t receive[HSUSB_RECEIVE_BUFFER];
  size_t receive_position;
  size_t receive_left;
  // Shared by both directions.
  std::atomic<int> io_errors;
  int in_max_packet;
  int out_max_packet;
};

hsusb* hsusb_create_usb(int mode);
bool hsusb_is_kernel_driver_installed(uint32_t serialNumber);
aErr hsusb_open_helmspire_device(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device(hsusb* usb);
aErr hsusb_destroy(hsusb** usb);

// True for a device with the family's vendor id and a product id whose
// bit 15 is clear.
bool is_helmspire_device(libusb_device* device);
aErr find_usb_endpoints(hsusb* usb);

// The process-wide libusb context, made on first use; exit releases it.
libusb_context* Helmspire_libusb_context();
libusb_context* Helmspire_libusb_init();
void Helmspire_libusb_exit();

// Where kernel-driver nodes are looked for ("/dev/helmspire.%08X"); tests
// point it elsewhere.
void hsusb_set_kernel_node_format(const char* format);
