// USB access through libusb: the link interface's bulk endpoints.
#include <cstring>
#include <memory>

#include "aDebug.h"
#include "hsusbBackends.h"

namespace {

constexpr uint8_t kLinkClass = 0xFF;
constexpr uint8_t kLinkSubclass = 0x88;
constexpr uint8_t kLinkProtocol = 0x10;
// Each OUT chunk waits at most 50 ms; an IN transfer waits up to a second.
constexpr unsigned kOutTimeoutMs = 50;
constexpr unsigned kInTimeoutMs = 1000;
// Failed transfers allowed within one write call before it gives up with bytes left.
constexpr int kWriteFailures = 10;
// I/O errors forgiven in a row before the device counts as failed.
constexpr int kForgivenErrors = 4;

struct DeviceListDeleter {
  // Also unreferences the listed devices; handles opened from the list keep their own references.
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

// Maps a state to the result an operation would give in it; FAILED and any unknown state map to
// aErrIO.
aErr state_error(int state) {
  switch (state) {
    case HSUSB_CLAIMED: return aErrNone;
    case HSUSB_CLOSED: return aErrConnection;
    case HSUSB_CREATED:
    case HSUSB_OPENED: return aErrNotReady;
    default: return aErrIO;
  }
}

// A run of I/O errors is forgiven up to four times; the fifth fails the
// device for good. Any other result ends the run.
aErr tolerate(hsusb* usb, aErr result, aErr forgiven_as) {
  if (result != aErrIO) {
    usb->io_errors = 0;
    return result;
  }
  // Post-increment: the counter reads 0 through 3 on the four forgiven errors. On the fifth it
  // reads 4, not below kForgivenErrors, so the device fails.
  if (usb->io_errors++ < kForgivenErrors) {
    aDebug_Print(aDEBUG_USB, "hsusb %s: I/O error %d forgiven\n", usb->serial, usb->io_errors.load());
    return forgiven_as;
  }
  aDebug_Print(aDEBUG_USB, "hsusb %s: failed after repeated I/O errors\n", usb->serial);
  // Read and write check for FAILED first and return aErrIO without touching the device; only a
  // later claim sets CLAIMED again and clears the count.
  usb->state = HSUSB_FAILED;
  return aErrIO;
}

aErr claim_error(int error) {
  switch (error) {
    // A busy device and a vanished device are both reported as aErrBusy.
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE: return aErrBusy;
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    default: return aErrUnknown;
  }
}

bool serial_matches(libusb_device_handle* handle, libusb_device* device, const char* wanted) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  // The zeroed buffer and the length one short of its size keep the text terminated for strcmp; a
  // failed or empty read never matches.
  unsigned char text[256] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                        sizeof text - 1);
  return length > 0 && strcmp(reinterpret_cast<char*>(text), wanted) == 0;
}

aErr claim(hsusb* usb, libusb_device_handle* handle, const char* serialText) {
  snprintf(usb->serial, sizeof usb->serial, "%s", serialText);
  usb->handle = handle;
  // The handle and OPENED state are stored before the endpoint search, which reads the handle. On
  // failure, the handle is closed and the object is left CLOSED with no handle.
  usb->state = HSUSB_OPENED;
  aErr err = find_usb_endpoints(usb);
  if (err != aErrNone) {
    err = aErrConfiguration;
  } else {
    const int claimed = libusb_claim_interface(handle, usb->interface);
    if (claimed != 0) err = claim_error(claimed);
  }
  if (err != aErrNone) {
    aDebug_Print(aDEBUG_USB, "hsusb %s: claiming the link interface failed (%d)\n", serialText, err);
    libusb_close(handle);
    usb->handle = nullptr;
    usb->state = HSUSB_CLOSED;
    return err;
  }
  aDebug_Print(aDEBUG_USB, "hsusb %s: claimed interface %d (out %02X, in %02X)\n", serialText, usb->interface,
               usb->out_endpoint, usb->in_endpoint);
  // A new claim discards buffered input and clears the error run.
  usb->receive_position = usb->receive_left = 0;
  usb->io_errors = 0;
  usb->state = HSUSB_CLAIMED;
  return aErrNone;
}

aErr bulk_in(hsusb* usb) {
  int received = 0;
  // One transfer takes up to 1024 bytes. Bytes are buffered even when the call times out, so a
  // partial transfer that ends in a timeout still delivers data.
  const int result = libusb_bulk_transfer(usb->handle, usb->in_endpoint, usb->receive,
                                          HSUSB_RECEIVE_BUFFER, &received, kInTimeoutMs);
  if (received > 0) {
    usb->receive_position = 0;
    usb->receive_left = static_cast<size_t>(received);
    aDebug_Print(aDEBUG_USB, "hsusb %s: %d bytes in\n", usb->serial, received);
  }
  if (result == 0 || (result == LIBUSB_ERROR_TIMEOUT && received > 0))
    return received > 0 ? aErrNone : aErrNotReady;
  // A plain timeout with nothing received is an idle period, not an error.
  if (result == LIBUSB_ERROR_TIMEOUT) return aErrNotReady;
  aDebug_Print(aDEBUG_USB, "hsusb %s: bulk IN failed (%s)\n", usb->serial, libusb_error_name(result));
  // A stalled endpoint is cleared and read as "nothing yet". Every other failure is aErrIO, which
  // the reader's caller passes to tolerate.
  if (result == LIBUSB_ERROR_PIPE) {
    libusb_clear_halt(usb->handle, usb->in_endpoint);
    return aErrNotReady;
  }
  return aErrIO;
}

// Its reads wait (up to a second) by themselves: an empty one was an idle
// period already.
aErr wait_libusb(hsusb*, int) { return aErrTimeout; }

bool open_libusb(const hsusb* usb) { return usb->handle != nullptr; }

}  // namespace

const hsusbBackend hsusb_libusb_backend = {
    hsusb_open_helmspire_device_USBlib, hsusb_write_to_device_USBlib, hsusb_get_from_device_USBlib,
    hsusb_close_helmspire_device_USBlib, wait_libusb, open_libusb,
};

bool is_helmspire_device(libusb_device* device) {
  libusb_device_descriptor descriptor;
  return device && libusb_get_device_descriptor(device, &descriptor) == 0 &&
         descriptor.idVendor == HELMSPIRE_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

aErr find_usb_endpoints(hsusb* usb) {
  if (!usb || !usb->handle) return aErrParam;
  libusb_device* device = libusb_get_device(usb->handle);
  libusb_device_descriptor descriptor;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return aErrConfiguration;
  usb->out_endpoint = usb->in_endpoint = 0;
  // Walks every interface and alternate setting; a later matching setting overwrites an earlier
  // one's interface and endpoints.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceClass != kLinkClass || setting.bInterfaceSubClass != kLinkSubclass ||
          setting.bInterfaceProtocol != kLinkProtocol)
        continue;
      usb->interface = setting.bInterfaceNumber;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
        const int max_packet = libusb_get_max_packet_size(device, endpoint.bEndpointAddress);
        // Bit 7 of the endpoint address marks the IN direction.
        if (endpoint.bEndpointAddress & 0x80) {
          usb->in_endpoint = endpoint.bEndpointAddress;
          usb->in_max_packet = max_packet;
        } else {
          usb->out_endpoint = endpoint.bEndpointAddress;
          usb->out_max_packet = max_packet;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  // The config descriptor is freed before returning. Both directions must have been found; a
  // matching interface with only one endpoint still fails.
  return (usb->in_endpoint && usb->out_endpoint) ? aErrNone : aErrConfiguration;
}

aErr hsusb_open_helmspire_device_USBlib(hsusb* usb, const char* serialText) {
  if (usb->backend != &hsusb_libusb_backend) return aErrMode;
  if (usb->state == 0) return aErrResource;
  libusb_context* context = Helmspire_libusb_context();
  libusb_device** raw = nullptr;
  if (!context || libusb_get_device_list(context, &raw) < 0) return aErrNotFound;
  // The device list is freed on every return, including after a successful claim.
  const std::unique_ptr<libusb_device*, DeviceListDeleter> list(raw);
  bool denied = false;
  for (libusb_device** device = raw; *device; ++device) {
    if (!is_helmspire_device(*device)) continue;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(*device, &handle);
    // Remembers any access denial across all devices, since the module denied may be the one
    // wanted.
    denied |= opened == LIBUSB_ERROR_ACCESS;
    if (opened != 0) continue;
    // The first device whose serial matches is claimed, and devices after it are not opened.
    if (serial_matches(handle, *device, serialText)) return claim(usb, handle, serialText);
    libusb_close(handle);
  }
  // The wanted module may be the one whose node we may not open: "not
  // found" would send the user looking for a cable fault.
  return denied ? aErrPermission : aErrNotFound;
}

aErr hsusb_write_to_device_USBlib(hsusb* usb, const uint8_t* bytes, size_t length) {
  aErr result = state_error(usb->state);
  // FAILED returns aErrIO directly. Other non-ready states go through tolerate, which resets the
  // error run and returns their error unchanged.
  if (result != aErrNone) return usb->state == HSUSB_FAILED ? aErrIO : tolerate(usb, result, aErrNone);
  int failures = 0;
  while (length > 0 && failures < kWriteFailures) {
    // Each transfer is at most one max-size packet; a missing size falls back to 32. Example: 100
    // bytes with 64-byte packets go as 64, then 36.
    size_t chunk = std::min<size_t>(length, static_cast<size_t>(usb->out_max_packet > 0 ? usb->out_max_packet : 32));
    if (chunk == 512) chunk = 511;  // never exactly 512 bytes in one transfer
    int sent = 0;
    const int status = libusb_bulk_transfer(usb->handle, usb->out_endpoint, const_cast<uint8_t*>(bytes),
                                            static_cast<int>(chunk), &sent, kOutTimeoutMs);
    // A partial send still advances, even when the transfer reports an error.
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<size_t>(sent);
    }
    if (status == 0) continue;
    aDebug_Print(aDEBUG_USB, "hsusb %s: bulk OUT failed (%s)\n", usb->serial, libusb_error_name(status));
    ++failures;
    // A stall is cleared and the loop goes on. Only a failed clear marks the call aErrIO, and the
    // remaining bytes are still tried.
    if (status == LIBUSB_ERROR_PIPE && libusb_clear_halt(usb->handle, usb->out_endpoint) != 0)
      result = aErrIO;
  }
  // Bytes left after ten failures give aErrWrite, which tolerate passes through unchanged, ending
  // the error run.
  if (result == aErrNone && length > 0) result = aErrWrite;
  return tolerate(usb, result, aErrNone);
}

aErr hsusb_get_from_device_USBlib(hsusb* usb, uint8_t* byte) {
  // The device is read only when the buffer is empty; otherwise the next buffered byte is served
  // without a transfer.
  if (usb->receive_left == 0) {
    if (usb->state == HSUSB_FAILED) return aErrIO;
    aErr result = state_error(usb->state);
    if (result == aErrNone) result = bulk_in(usb);
    // A forgiven error delivers no byte: the reader simply finds nothing.
    result = tolerate(usb, result, aErrNotReady);
    // A good transfer that brought no bytes also reads as aErrNotReady.
    if (result != aErrNone || usb->receive_left == 0) return result == aErrNone ? aErrNotReady : result;
  }
  *byte = usb->receive[usb->receive_position++];
  --usb->receive_left;
  return aErrNone;
}

aErr hsusb_close_helmspire_device_USBlib(hsusb* usb) {
  if (usb->handle) {
    // The interface is released only if one was found; the fields are then reset so is_open
    // reports closed, and the call always returns aErrNone.
    if (usb->interface >= 0) libusb_release_interface(usb->handle, usb->interface);
    libusb_close(usb->handle);
  }
  usb->handle = nullptr;
  usb->state = HSUSB_CLOSED;
  usb->interface = -1;
  usb->out_endpoint = usb->in_endpoint = 0;
  return aErrNone;
}
