// USB transport: a module's link interface, through libusb or the kernel
// driver's node.
#include <poll.h>

#include <cstdio>

#include "aStream.h"
#include "hsusb.h"

namespace {

hsusb* as_usb(void* reference) { return static_cast<hsusb*>(reference); }

aErr usb_get(uint8_t* byte, void* reference) { return hsusb_get_from_device(as_usb(reference), byte); }

aErr usb_write(const uint8_t* bytes, size_t length, void* reference) {
  return hsusb_write_to_device(as_usb(reference), bytes, length);
}

aErr usb_put(uint8_t byte, void* reference) { return usb_write(&byte, 1, reference); }

// libusb reads already wait (up to a second) for data; only the kernel
// node needs a wait of its own.
aErr usb_wait(void* reference, int ms) {
  hsusb* usb = as_usb(reference);
  if (usb->mode == HSUSB_KERNEL && usb->fd >= 0) {
    pollfd p{usb->fd, POLLIN, 0};
    poll(&p, 1, ms);
  }
  return aErrNone;
}

aErr usb_delete(void* reference) {
  hsusb* usb = as_usb(reference);
  const aErr closed = hsusb_close_helmspire_device(usb);
  hsusb_destroy(&usb);
  return closed;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  const int mode = hsusb_is_kernel_driver_installed(serialNumber) ? HSUSB_KERNEL : HSUSB_LIBUSB;
  hsusb* usb = hsusb_create_usb(mode);
  if (!usb) return aErrInitialization;
  char text[9];
  snprintf(text, sizeof text, "%08X", serialNumber);
  const aErr err = hsusb_open_helmspire_device(usb, text);
  if (err != aErrNone) {
    hsusb_destroy(&usb);
    return err;
  }
  *stream = aStream_Create(usb_get, usb_put, usb_write, usb_delete, usb);
  if (!*stream) {
    usb_delete(usb);
    return aErrMemory;
  }
  aStream_SetWaitReadable(*stream, usb_wait);
  return aErrNone;
}
