// USB transport: a module's link interface, through libusb or the kernel
// driver's node.
#include <cstdio>
#include <new>

#include "aSerialNumber.h"
#include "aStream.h"
#include "hsusb.h"

namespace {

constexpr uint16_t kUsbTag = 0xDEAD;

// The stream's reference: the module's serial number and its USB access
// object, under the transport's validity tag.
struct UsbRef {
  uint16_t check;
  uint32_t serial_number;
  hsusb* usb;
};

hsusb* as_usb(void* reference) {
  UsbRef* ref = static_cast<UsbRef*>(reference);
  return (ref && ref->check == kUsbTag) ? ref->usb : nullptr;
}

aErr usb_get(uint8_t* byte, void* reference) {
  hsusb* usb = as_usb(reference);
  return usb ? hsusb_get_from_device(usb, byte) : aErrParam;
}

aErr usb_write(const uint8_t* bytes, size_t length, void* reference) {
  hsusb* usb = as_usb(reference);
  return usb ? hsusb_write_to_device(usb, bytes, length) : aErrParam;
}

aErr usb_put(uint8_t byte, void* reference) { return usb_write(&byte, 1, reference); }

aErr usb_wait(void* reference, int ms) {
  hsusb* usb = as_usb(reference);
  return usb ? hsusb_wait_readable(usb, ms) : aErrParam;
}

// The device is closed before hsusb_destroy, and the tag is cleared before the memory is freed.
// The result of the close is returned; the destroy result is dropped.
aErr usb_delete(void* reference) {
  UsbRef* ref = static_cast<UsbRef*>(reference);
  if (!ref || ref->check != kUsbTag) return aErrParam;
  const aErr closed = hsusb_close_helmspire_device(ref->usb);
  hsusb_destroy(&ref->usb);
  ref->check = 0;
  delete ref;
  return closed;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  // The kernel node is chosen whenever a node for this serial exists at the configured path;
  // otherwise libusb is used, which may fail here if no libusb context can be made.
  const int mode = hsusb_is_kernel_driver_installed(serialNumber) ? HSUSB_KERNEL : HSUSB_LIBUSB;
  hsusb* usb = hsusb_create_usb(mode);
  if (!usb) return aErrInitialization;
  // The backend matches the module by its serial text, so the number is converted once here.
  const aErr err = hsusb_open_helmspire_device(usb, aSerialNumber_Text(serialNumber).c_str());
  if (err != aErrNone) {
    hsusb_destroy(&usb);
    return err;
  }
  // Once the device is open, every failure path must close and destroy it. If the reference was
  // made, usb_delete does both; if not, nothing owns the access object yet and it is released
  // directly.
  UsbRef* ref = new (std::nothrow) UsbRef{kUsbTag, serialNumber, usb};
  *stream = ref ? aStream_Create(usb_get, usb_put, usb_write, usb_delete, ref) : nullptr;
  if (!*stream) {
    if (ref) {
      usb_delete(ref);
    } else {
      hsusb_close_helmspire_device(usb);
      hsusb_destroy(&usb);
    }
    return aErrMemory;
  }
  // The wait hook is installed only after the stream exists, so a failed create leaves nothing
  // behind.
  aStream_SetWaitReadable(*stream, usb_wait);
  return aErrNone;
}
