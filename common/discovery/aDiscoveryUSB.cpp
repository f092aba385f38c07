// USB discovery: every device of the family, identified by its 8-digit
// serial-number string.
#include <cstdlib>
#include <cstring>

#include "aDiscovery.h"
#include "hsusb.h"

namespace {

// Every accepted serial-number string has exactly this many characters.
constexpr size_t kSerialLength = 8;

// The serial number of an opened device, when its string is exactly eight
// hexadecimal digits.
bool read_serial(libusb_device* device, libusb_device_handle* handle, uint32_t* serial) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  unsigned char text[32] = {};
  // One byte of the zeroed buffer is kept back, so `strtoul` always sees a terminated string. A
  // string of any length other than eight is rejected.
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
  if (length != static_cast<int>(kSerialLength)) return false;
  char* end = nullptr;
  *serial = static_cast<uint32_t>(strtoul(reinterpret_cast<char*>(text), &end, 16));
  // Parsing must stop exactly at the eighth character, so a string with a character that is not a
  // hex digit is refused.
  return end == reinterpret_cast<char*>(text) + kSerialLength;
}

}  // namespace

uint8_t aDiscovery_EnumerateUSB(linkType type, aDiscoveryCallback callback, void* user) {
  libusb_context* context = Helmspire_libusb_context();
  libusb_device** list = nullptr;
  if (!context || libusb_get_device_list(context, &list) < 0) return 0;
  uint8_t count = 0;
  bool go_on = true;
  // Enumeration stops as soon as the callback returns false, after that device has been closed.
  for (libusb_device** device = list; *device && go_on; ++device) {
    if (!is_helmspire_device(*device)) continue;
    libusb_device_handle* handle = nullptr;
    // Devices that cannot be opened are skipped here; `aDiscovery_CountUnopenableUSB` counts those
    // refused for access.
    if (libusb_open(*device, &handle) != 0) continue;
    uint32_t serial = 0;
    libusb_device_descriptor descriptor;
    if (read_serial(*device, handle, &serial) && libusb_get_device_descriptor(*device, &descriptor) == 0) {
      linkSpec* spec = aLinkSpec_Create(type);
      if (spec) {
        spec->serial_num = serial;
        // The model is the low byte of the product id.
        spec->model = descriptor.idProduct & 0xFF;
        // For USB the union's `usb_id` holds the serial number as well.
        spec->usb_id = serial;
        bool found = false;
        go_on = callback(spec, &found, user);
        if (found) ++count;
        aLinkSpec_Destroy(&spec);
      }
    }
    libusb_close(handle);
  }
  // The second argument (1) also unreferences the devices in the list.
  libusb_free_device_list(list, 1);
  return count;
}

// Counts family devices that libusb refuses with an access error, capped at 255. Devices that do
// open are closed again at once.
uint8_t aDiscovery_CountUnopenableUSB(void) {
  libusb_context* context = Helmspire_libusb_context();
  libusb_device** list = nullptr;
  if (!context || libusb_get_device_list(context, &list) < 0) return 0;
  uint8_t count = 0;
  for (libusb_device** device = list; *device; ++device) {
    if (!is_helmspire_device(*device)) continue;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(*device, &handle);
    if (opened == LIBUSB_ERROR_ACCESS && count < UINT8_MAX) ++count;
    if (opened == 0) libusb_close(handle);
  }
  libusb_free_device_list(list, 1);
  return count;
}
