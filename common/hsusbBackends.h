#pragma once

// The two variants behind each operation of the USB access layer.
#include <string>

#include "hsusb.h"

aErr hsusb_open_helmspire_device_USBlib(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device_USBlib(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device_USBlib(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device_USBlib(hsusb* usb);

aErr hsusb_open_helmspire_device_kernel(hsusb* usb, const char* serialText);
aErr hsusb_write_to_device_kernel(hsusb* usb, const uint8_t* bytes, size_t length);
aErr hsusb_get_from_device_kernel(hsusb* usb, uint8_t* byte);
aErr hsusb_close_helmspire_device_kernel(hsusb* usb);

// The node path of a module for the kernel driver.
std::string hsusb_kernel_node(const char* serialText);
