// The USB access object, its backend table, and the shared libusb context.
#include "hsusb.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "aFile.h"
#include "aSerialNumber.h"
#include "hsusbBackends.h"

namespace {

// Guards the lazily made libusb context shared by every libusb access object.
std::mutex context_mutex;
libusb_context* context = nullptr;
std::string kernel_node_format = "/dev/helmspire.%08X";
std::mutex node_format_mutex;

}  // namespace

libusb_context* Helmspire_libusb_context() {
  std::lock_guard<std::mutex> lock(context_mutex);
  // A failed libusb_init leaves the context null, so the next call tries again.
  if (!context && libusb_init(&context) != 0) context = nullptr;
  return context;
}

libusb_context* Helmspire_libusb_init() { return Helmspire_libusb_context(); }

// After exit, the next context request makes a fresh context.
void Helmspire_libusb_exit() {
  std::lock_guard<std::mutex> lock(context_mutex);
  if (context) libusb_exit(context);
  context = nullptr;
}

void hsusb_set_kernel_node_format(const char* format) {
  std::lock_guard<std::mutex> lock(node_format_mutex);
  kernel_node_format = format;
}

// The format is copied under the lock before use. The serial text is parsed as hexadecimal and
// printed back through the format, so "1A2B" becomes "/dev/helmspire.00001A2B" with the default
// format.
std::string hsusb_kernel_node(const char* serialText) {
  std::lock_guard<std::mutex> lock(node_format_mutex);
  const std::string format = kernel_node_format;
  // The format names the serial as hexadecimal digits; the text already is.
  const unsigned long serial = strtoul(serialText, nullptr, 16);
  // snprintf truncates a path longer than this buffer.
  char path[4200];
  snprintf(path, sizeof path, format.c_str(), static_cast<unsigned>(serial));
  return path;
}

hsusb* hsusb_create_usb(int mode) {
  if (mode != HSUSB_LIBUSB && mode != HSUSB_KERNEL) return nullptr;
  // Libusb mode is refused when no context can be made, so a libusb object always has a context
  // behind it.
  if (mode == HSUSB_LIBUSB && !Helmspire_libusb_context()) return nullptr;
  hsusb* usb = new (std::nothrow) hsusb;
  if (!usb) return nullptr;
  usb->mode = mode;
  usb->backend = mode == HSUSB_LIBUSB ? &hsusb_libusb_backend : &hsusb_kernel_backend;
  usb->serial[0] = '\0';
  usb->fd = -1;
  usb->handle = nullptr;
  usb->state = HSUSB_CREATED;
  usb->interface = -1;
  usb->out_endpoint = usb->in_endpoint = 0;
  usb->receive_position = usb->receive_left = 0;
  usb->io_errors = 0;
  // Packet sizes default to 32 until find_usb_endpoints reads the real ones.
  usb->in_max_packet = usb->out_max_packet = 32;
  return usb;
}

bool hsusb_is_kernel_driver_installed(uint32_t serialNumber) {
  return aFile_Exists(hsusb_kernel_node(aSerialNumber_Text(serialNumber).c_str()).c_str());
}

aErr hsusb_open_helmspire_device(hsusb* usb, const char* serialText) {
  if (!usb || !serialText) return aErrParam;
  // Each public operation checks its pointers and then dispatches through the backend table chosen
  // at creation.
  return usb->backend->open(usb, serialText);
}

aErr hsusb_write_to_device(hsusb* usb, const uint8_t* bytes, size_t length) {
  if (!usb || (!bytes && length > 0)) return aErrParam;
  return usb->backend->write(usb, bytes, length);
}

aErr hsusb_get_from_device(hsusb* usb, uint8_t* byte) {
  if (!usb || !byte) return aErrParam;
  return usb->backend->get(usb, byte);
}

aErr hsusb_close_helmspire_device(hsusb* usb) {
  if (!usb) return aErrParam;
  return usb->backend->close(usb);
}

aErr hsusb_wait_readable(hsusb* usb, int ms) {
  if (!usb) return aErrParam;
  return usb->backend->wait(usb, ms);
}

// A null object gives 0, which is not one of the hsusbState values.
int hsusb_get_state(const hsusb* usb) { return usb ? usb->state.load() : 0; }

aErr hsusb_destroy(hsusb** usb) {
  if (!usb || !*usb) return aErrParam;
  // An object still open is closed through its backend first. The caller's pointer is then nulled,
  // so a second destroy returns aErrParam.
  if ((*usb)->backend->is_open(*usb)) hsusb_close_helmspire_device(*usb);
  delete *usb;
  *usb = nullptr;
  return aErrNone;
}
