#pragma once

// The USB access object and the two backends behind it. Each backend is a
// table of the same operations; the object holds the one chosen when it was
// made, and every hsusb operation goes through that table.
#include <atomic>
#include <string>

#include "hsusb.h"

#define HSUSB_RECEIVE_BUFFER 1024

struct hsusbBackend {
  aErr (*open)(hsusb* usb, const char* serialText);
  aErr (*write)(hsusb* usb, const uint8_t* bytes, size_t length);
  aErr (*get)(hsusb* usb, uint8_t* byte);
  aErr (*close)(hsusb* usb);
  aErr (*wait)(hsusb* usb, int ms);
  bool (*is_open)(const hsusb* usb);
};

struct hsusb {
  int mode;
  const hsusbBackend* backend;
  char serial[9];
  int fd;  // kernel backend
  libusb_device_handle* handle;  // libusb backend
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

extern const hsusbBackend hsusb_libusb_backend;
extern const hsusbBackend hsusb_kernel_backend;

// The libusb backend's operations.
aErr hsusb_open_helmspire_device_USBlib(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device_USBlib(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device_USBlib(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device_USBlib(hsusb* usb);
// Finds the link interface and its bulk endpoints of an opened device.
aErr find_usb_endpoints(hsusb* usb);

// The kernel backend's operations.
aErr hsusb_open_helmspire_device_kernel(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device_kernel(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device_kernel(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device_kernel(hsusb* usb);

// The node path of a module for the kernel driver.
std::string hsusb_kernel_node(const char* serialText);
