// USB access through the kernel driver's node: plain read and write.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hsusbBackends.h"

namespace {

// Caps the write loop; waits on EAGAIN count toward this limit too.
constexpr int kMaxWriteCalls = 1000;

aErr wait_kernel(hsusb* usb, int ms) {
  // With no node open, the wait returns at once without sleeping.
  if (usb->fd < 0) return aErrTimeout;
  pollfd p{usb->fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 ? aErrNone : aErrTimeout;
}

bool open_kernel(const hsusb* usb) { return usb->fd >= 0; }

}  // namespace

const hsusbBackend hsusb_kernel_backend = {
    hsusb_open_helmspire_device_kernel, hsusb_write_to_device_kernel, hsusb_get_from_device_kernel,
    hsusb_close_helmspire_device_kernel, wait_kernel, open_kernel,
};

aErr hsusb_open_helmspire_device_kernel(hsusb* usb, const char* serialText) {
  if (usb->backend != &hsusb_kernel_backend) return aErrMode;
  usb->fd = open(hsusb_kernel_node(serialText).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  // Only EBUSY and EACCES get their own errors; any other open failure is aErrIO.
  if (usb->fd < 0) return errno == EBUSY ? aErrBusy : errno == EACCES ? aErrPermission : aErrIO;
  // Keeps at most eight characters of the serial, for debug messages.
  snprintf(usb->serial, sizeof usb->serial, "%s", serialText);
  // The node needs no interface claim, so state goes straight to CLAIMED.
  usb->state = HSUSB_CLAIMED;
  return aErrNone;
}

aErr hsusb_write_to_device_kernel(hsusb* usb, const uint8_t* bytes, size_t length) {
  for (int calls = 0; length > 0 && calls < kMaxWriteCalls; ++calls) {
    const ssize_t written = write(usb->fd, bytes, length);
    if (written < 0) {
      // When the node is full, waits up to 10 ms for it to become writable, then retries; the
      // retry still counts as a call.
      if (errno == EAGAIN) {
        pollfd p{usb->fd, POLLOUT, 0};
        poll(&p, 1, 10);
        continue;
      }
      return aErrIO;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  // Bytes still left after the call limit report aErrIO.
  return length == 0 ? aErrNone : aErrIO;
}

aErr hsusb_get_from_device_kernel(hsusb* usb, uint8_t* byte) {
  const ssize_t n = read(usb->fd, byte, 1);
  if (n == 1) return aErrNone;
  // Zero bytes, EFAULT and EAGAIN all mean "nothing now" to the reader; only other errors are
  // aErrIO.
  if (n == 0 || errno == EFAULT || errno == EAGAIN) return aErrNotReady;
  return aErrIO;
}

aErr hsusb_close_helmspire_device_kernel(hsusb* usb) {
  const int closed = usb->fd >= 0 ? close(usb->fd) : 0;
  usb->fd = -1;
  usb->state = HSUSB_CLOSED;
  // The descriptor and state are reset even when close fails, and that failure is reported as
  // aErrCancel.
  return closed == 0 ? aErrNone : aErrCancel;
}
