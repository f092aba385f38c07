/*
 * Emulates USB devices on a umockdev testbed for libusb and hidapi. FakeUsbBus writes udev records
 * with descriptors and sysfs attributes, attaches the device's ioctl handler before adding the
 * record, and can set node ownership from udev rules. FakeUsbDevice answers usbdevfs ioctls:
 * control requests come from its generated descriptors, bulk OUT URBs go to the out handler, and
 * bulk IN URBs wait in pending_ until a queued answer, an injected failure or unmuting moves them
 * to done_, where a reap hands them back to the client that submitted them. A mutex guards device
 * state, and handlers run without it. Unplugging disconnects the device, sends a remove uevent and
 * keeps the object alive in unplugged_.
 */
#include "FakeUsb.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fakeusb {

namespace {

// Low byte first, as USB descriptors store 16-bit fields; 0x0200 becomes 00 02.
void put16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Two lowercase digits per byte: {0x12, 0xAB} gives "12ab", and an empty input gives "".
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Sysfs attributes carry a trailing newline, as the kernel's do.
std::string attributes(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    // ("busnum", "1") gives the line "H: busnum=310a": '1' is 0x31 and the newline is 0x0a.
    const std::string line = value + "\n";
    text += "H: " + name + "=" + hex(Bytes(line.begin(), line.end())) + "\n";
  }
  return text;
}

std::string hex4(unsigned value) {
  char text[8];
  // Four digits at least: 0x12 gives "0012".
  snprintf(text, sizeof text, "%04x", value);
  return text;
}

// String descriptors 1, 2 and 3: manufacturer, product, serial number.
Bytes DeviceDescriptor(const DeviceIdentity& identity) {
  // An 18-byte device descriptor with USB 2.0, class, subclass and protocol 0 (set per interface),
  // and a 64-byte control endpoint.
  Bytes d = {18, USB_DT_DEVICE};
  put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  put16(d, identity.vendor);
  put16(d, identity.product);
  // Device release 0x0100, matching the "0100" bcdDevice attribute in DeviceRecord, followed by
  // string indices 1 to 3 and one configuration.
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// A device with one HID interface (its class descriptor naming the report
// descriptor's length) and an interrupt endpoint each way.
Bytes HidDescriptors(const DeviceIdentity& identity, size_t report_descriptor_length) {
  Bytes d = DeviceDescriptor(identity);
  const auto length = static_cast<uint16_t>(report_descriptor_length);
  // Configuration 1 has one interface and is bus-powered with 100 mA (50 units of 2 mA). Interface
  // 0 has class 3 and two endpoints. Its HID class descriptor (0x21, HID 1.11) names one report
  // descriptor (type 0x22) and its length. Interrupt endpoints 0x81 IN and 0x01 OUT follow, each
  // 64 bytes with interval 1.
  Bytes c = {9, USB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50,
             9, USB_DT_INTERFACE, 0, 0, 2, 3, 0, 0, 0,
             9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
             7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 64, 0, 1,
             7, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_INT, 64, 0, 1};
  // Total length is 9+9+9+7+7 = 41. It fits the low byte, so the high byte stays 0.
  c[2] = static_cast<uint8_t>(c.size());
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

// Views the resolved copy of the caller's usbdevfs_urb, which umockdev writes back to the caller
// when the call completes.
usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

FakeUsbDevice::FakeUsbDevice(DeviceIdentity identity) : identity_(std::move(identity)) {
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&FakeUsbDevice::OnIoctl), this);
}

FakeUsbDevice::~FakeUsbDevice() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  // Each Urb in pending_ or done_ holds the reference taken when it was resolved; URBs that were
  // never reaped release it here.
  for (Urb& urb : pending_) g_object_unref(urb.data);
  for (Urb& urb : done_) g_object_unref(urb.data);
  g_object_unref(handler_);
}

Bytes FakeUsbDevice::Descriptors() const {
  Bytes d = DeviceDescriptor(identity_);
  // max_packet is split low byte first for both bulk endpoints, so 512 becomes 00 02.
  const uint8_t mps_low = static_cast<uint8_t>(identity_.max_packet);
  const uint8_t mps_high = static_cast<uint8_t>(identity_.max_packet >> 8);
  // Same layout as HidDescriptors, but the interface class triple comes from the identity, and
  // there are two bulk endpoints with interval 0, OUT listed first.
  Bytes c = {9, USB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50,
             9, USB_DT_INTERFACE, 0, 0, 2, identity_.interface_class, identity_.interface_subclass,
             identity_.interface_protocol, 0,
             7, USB_DT_ENDPOINT, identity_.out_endpoint, USB_ENDPOINT_XFER_BULK, mps_low, mps_high, 0,
             7, USB_DT_ENDPOINT, identity_.in_endpoint, USB_ENDPOINT_XFER_BULK, mps_low, mps_high, 0};
  c[2] = static_cast<uint8_t>(c.size());
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

void FakeUsbDevice::OnOut(OutHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_handler_ = std::move(handler);
}

void FakeUsbDevice::QueueIn(Bytes data) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_queue_.push_back(std::move(data));
  // A new answer may complete an IN URB that is already waiting.
  CompleteInLocked();
}

void FakeUsbDevice::FailClaim(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  claim_error_ = error;
}

void FakeUsbDevice::FailNextIn(int count, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier count rather than adding to it, and fails waiting IN URBs at once.
  failing_in_ = count;
  failing_status_ = status;
  CompleteInLocked();
}

void FakeUsbDevice::SetMute(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  mute_ = mute;
  // Unmuting releases the IN URBs that waited while muted, if answers or failures are ready for
  // them.
  if (!mute_) CompleteInLocked();
}

void FakeUsbDevice::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  // Pending URBs complete as -ESHUTDOWN with no data, so a later reap still returns them; answers
  // left in in_queue_ are not used.
  for (Urb& urb : pending_) {
    urb_of(urb.data)->status = -ESHUTDOWN;
    urb_of(urb.data)->actual_length = 0;
    done_.push_back(urb);
  }
  pending_.clear();
}

bool FakeUsbDevice::Claimed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

// Completes pending IN transfers: with an injected failure, or from the
// queue of answers.
void FakeUsbDevice::CompleteInLocked() {
  // While muted, IN URBs stay pending whatever failures or answers are ready.
  if (mute_) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    usbdevfs_urb* urb = urb_of(it->data);
    // Pending URBs are taken in submission order, and injected failures go before queued answers.
    if (failing_in_ > 0) {
      --failing_in_;
      urb->status = failing_status_;
      urb->actual_length = 0;
    } else if (!in_queue_.empty()) {
      Bytes& next = in_queue_.front();
      // A 100-byte answer meeting a 64-byte URB fills it; the other 36 bytes stay at the front of
      // the queue for the next IN URB.
      const size_t n = std::min<size_t>(next.size(), static_cast<size_t>(urb->buffer_length));
      memcpy(urb->buffer, next.data(), n);
      urb->actual_length = static_cast<int>(n);
      urb->status = 0;
      if (n < next.size())
        next.erase(next.begin(), next.begin() + static_cast<long>(n));
      else
        in_queue_.pop_front();
    } else {
      // With no failure and no answer left, this URB and every one after it stay pending.
      ++it;
      continue;
    }
    done_.push_back(*it);
    it = pending_.erase(it);
  }
}

int FakeUsbDevice::Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t length,
                           Bytes& data) {
  // request_type must equal USB_DIR_IN exactly, so class, vendor and non-device requests fall
  // through to -EPIPE, the status a stalled request gives.
  if (request_type == USB_DIR_IN && request == USB_REQ_GET_DESCRIPTOR) {
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const uint8_t type = value >> 8, index = value & 0xFF;
    const Bytes all = Descriptors();
    const std::string strings[] = {identity_.manufacturer, identity_.product_name, identity_.serial};
    Bytes d;
    if (type == USB_DT_DEVICE) {
      // The first 18 bytes of Descriptors() are the device descriptor; the rest is the single
      // configuration.
      d.assign(all.begin(), all.begin() + 18);
    } else if (type == USB_DT_CONFIG && index == 0) {
      d.assign(all.begin() + 18, all.end());
    } else if (type == USB_DT_STRING && index == 0) {
      // String descriptor 0 lists one language, 0x0409 (US English).
      d = {4, USB_DT_STRING, 0x09, 0x04};
    } else if (type == USB_DT_STRING && index <= 3) {
      // Each char is widened to two little-endian bytes, so "AB" gives {6, 3, 'A', 0, 'B', 0};
      // bytes above 0x7F are not converted.
      d = {0, USB_DT_STRING};
      for (char ch : strings[index - 1]) d.insert(d.end(), {static_cast<uint8_t>(ch), 0});
      d[0] = static_cast<uint8_t>(d.size());
    } else {
      return -EPIPE;
    }
    // The reply is cut to wLength. A host asking for 9 bytes of the configuration gets only its
    // header, from which it can read the total length.
    if (d.size() > length) d.resize(length);
    data = d;
    return static_cast<int>(d.size());
  }
  if (request_type == USB_DIR_IN && request == USB_REQ_GET_CONFIGURATION) {
    // The configuration is always 1.
    data = {1};
    return 1;
  }
  if (request_type == USB_DIR_OUT && request == USB_REQ_SET_CONFIGURATION) return 0;
  return -EPIPE;
}

gboolean FakeUsbDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<FakeUsbDevice*>(self)->HandleIoctl(client);
}

gboolean FakeUsbDevice::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  const size_t size = _IOC_SIZE(request);
  GError* error = nullptr;
  // After unplug, only reaps still work, so URBs failed by Disconnect can still be collected.
  std::unique_lock<std::mutex> lock(mutex_);
  if (gone_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(argument, 0, size, &error);
      *reinterpret_cast<uint32_t*>(d->data) =
          USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
          USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
          USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(argument, 0, sizeof(unsigned), &error);
      const unsigned interface = *reinterpret_cast<unsigned*>(d->data);
      g_object_unref(d);
      // Only interface 0 exists; any other number gets ENOENT.
      if (interface != 0) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
      } else if (request != USBDEVFS_RELEASEINTERFACE && claim_error_ != 0) {
        umockdev_ioctl_client_complete(client, -1, claim_error_);
      } else {
        claimed_ = request != USBDEVFS_RELEASEINTERFACE;
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      // Both report that no kernel driver is bound, with ENODATA.
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      // Accepted without any effect on the emulated device.
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(argument, 0, size, &error);
      auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
      // The device number is fixed at 1 here, whatever number the bus gave the device.
      info->devnum = 1;
      info->slow = 0;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return TRUE;
    }
    case USBDEVFS_CONTROL: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(argument, 0, size, &error);
      auto* transfer = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
      // The data stage is resolved only when wLength is nonzero.
      UMockdevIoctlData* buffer =
          transfer->wLength ? umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data),
                                                          transfer->wLength, &error)
                            : nullptr;
      Bytes data;
      // Control reads only identity_, so it runs without the mutex, which is not taken again on
      // this path.
      lock.unlock();
      const int result = Control(transfer->bRequestType, transfer->bRequest, transfer->wValue,
                                 transfer->wLength, data);
      if (result > 0 && (transfer->bRequestType & USB_DIR_IN) && buffer)
        memcpy(buffer->data, data.data(), static_cast<size_t>(result));
      // A negative result becomes -1 with the matching errno, so -EPIPE gives errno EPIPE.
      umockdev_ioctl_client_complete(client, result < 0 ? -1 : result, result < 0 ? -result : 0);
      if (buffer) g_object_unref(buffer);
      g_object_unref(d);
      return TRUE;
    }
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), &error);
      usbdevfs_urb* urb = urb_of(d);
      if (urb->buffer_length > 0) {
        // Points urb->buffer at a local copy that is synced back on completion.
        UMockdevIoctlData* b = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                           static_cast<size_t>(urb->buffer_length), &error);
        if (b) g_object_unref(b);
      }
      // The record keeps d's reference until the URB is reaped or the device is destroyed.
      const Urb record{client, d};
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        usb_ctrlrequest setup;
        // A control URB's buffer starts with the 8-byte setup packet, and the data stage follows
        // at offset 8.
        memcpy(&setup, urb->buffer, sizeof setup);
        Bytes data;
        lock.unlock();
        const int result =
            Control(setup.bRequestType, setup.bRequest, le16toh(setup.wValue), le16toh(setup.wLength), data);
        lock.lock();
        if (result > 0 && (setup.bRequestType & USB_DIR_IN))
          memcpy(static_cast<uint8_t*>(urb->buffer) + 8, data.data(), static_cast<size_t>(result));
        // Control URBs complete at once; a failure stores the negative errno, such as -EPIPE, as
        // the status.
        urb->status = result < 0 ? result : 0;
        urb->actual_length = result < 0 ? 0 : result;
        done_.push_back(record);
      } else if (urb->endpoint & USB_DIR_IN) {
        // The IN URB waits as -EINPROGRESS until CompleteInLocked answers it.
        urb->status = -EINPROGRESS;
        pending_.push_back(record);
        CompleteInLocked();
      } else {
        // The data is copied and the URB completed before the handler runs without the lock, so
        // the handler may call QueueIn and answer a waiting IN URB.
        const Bytes data(static_cast<uint8_t*>(urb->buffer),
                         static_cast<uint8_t*>(urb->buffer) + urb->buffer_length);
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        done_.push_back(record);
        const OutHandler handler = out_handler_;
        if (handler) {
          lock.unlock();
          handler(*this, data);
          lock.lock();
        }
      }
      // The submit itself always succeeds; the results arrive through a reap.
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's address in the caller's memory, matched against client_addr
      // among this client's pending URBs.
      const gulong address = *reinterpret_cast<gulong*>(argument->data);
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->client != client || it->data->client_addr != address) continue;
        urb_of(it->data)->status = -ENOENT;
        urb_of(it->data)->actual_length = 0;
        done_.push_back(*it);
        // Returns right after the erase, so the invalidated iterator is never advanced.
        pending_.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      // A URB that is not pending, because it already completed or is unknown, gets EINVAL.
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // Hands back this client's oldest completed URB first.
      for (auto it = done_.begin(); it != done_.end(); ++it) {
        if (it->client != client) continue;
        UMockdevIoctlData* p = umockdev_ioctl_data_resolve(argument, 0, sizeof(void*), &error);
        // Set through umockdev so the caller receives the address of its own URB.
        umockdev_ioctl_data_set_ptr(p, 0, it->data);
        // Drops the reference the record held, now that the URB is handed back.
        g_object_unref(it->data);
        done_.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(p);
        return TRUE;
      }
      // Neither reap blocks: with nothing completed both return EAGAIN, or ENODEV once the device
      // is unplugged.
      umockdev_ioctl_client_complete(client, -1, gone_ ? ENODEV : EAGAIN);
      return TRUE;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
}

FakeUsbBus::FakeUsbBus() : testbed_(umockdev_testbed_new()) {
  // Checked after the testbed is created; a throw here leaves testbed_ unreleased by this object.
  if (!umockdev_in_mock_environment())
    throw std::runtime_error("USB emulation needs umockdev's preload library (umockdev-wrapper)");
}

FakeUsbBus::~FakeUsbBus() {
  // Slots, including unplugged ones, are destroyed first, so their handlers are disconnected
  // before the testbed is released.
  slots_.clear();
  unplugged_.clear();
  g_object_unref(testbed_);
}

// The sysfs record of a USB device as udev and libusb read it.
std::string FakeUsbBus::DeviceRecord(const Slot& slot, const DeviceIdentity& identity, const Bytes& descriptors,
                                     int number, bool with_node) {
  const int bus = 1;
  // On bus 1, device number 1 gives minor 0 and number 5 gives minor 4, under usbdevfs major 189.
  const int minor = (bus - 1) * 128 + number - 1;
  // substr(5) strips "/dev/"; unopenable devices get no N: line and so no node.
  const std::string node_line = with_node ? "N: " + slot.devnode.substr(5) + "\n" : "";
  char head[1024];
  snprintf(head, sizeof head,
           "P: %s\n%sE: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
           "E: PRODUCT=%x/%x/100\nE: TYPE=0/0/0\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\n"
           "E: MINOR=%d\nE: SUBSYSTEM=usb\nA: dev=189:%d\nH: descriptors=%s\n",
           slot.syspath.substr(4).c_str(), node_line.c_str(), slot.devnode.c_str(), identity.vendor, identity.product, bus, number, minor, minor,
           hex(descriptors).c_str());
  return head + attributes({{"busnum", std::to_string(bus)},
                              {"devnum", std::to_string(number)},
                              {"speed", "480"},
                              {"idVendor", hex4(identity.vendor)},
                              {"idProduct", hex4(identity.product)},
                              {"bcdDevice", "0100"},
                              {"bConfigurationValue", "1"},
                              {"bNumConfigurations", "1"},
                              {"bNumInterfaces", " 1"},
                              {"manufacturer", identity.manufacturer},
                              {"product", identity.product_name},
                              {"serial", identity.serial},
                              {"devpath", std::to_string(number)}});
}

FakeUsbBus::Slot FakeUsbBus::NewSlot(int* number) {
  Slot slot;
  *number = next_device_number_++;
  char devnode[64];
  // Number 3 gives "/dev/bus/usb/001/003" and a syspath ending in "usb1/1-3".
  snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", *number);
  slot.devnode = devnode;
  slot.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(*number);
  return slot;
}

void FakeUsbBus::Add(const std::string& record, const std::string& devnode, UMockdevIoctlBase* handler) {
  GError* error = nullptr;
  // The handler first, so the node never exists without it.
  const bool attached = !handler || umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &error);
  if (!attached || !umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    // An attach failure also arrives here, with its GError message.
    const std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("cannot plug emulated USB device: " + message);
  }
}

FakeUsbDevice& FakeUsbBus::Plug(const DeviceIdentity& identity) {
  int number = 0;
  Slot slot = NewSlot(&number);
  slot.device = std::make_unique<FakeUsbDevice>(identity);
  const std::string record =
      DeviceRecord(slot, identity, slot.device->Descriptors(), number, !identity.unopenable);
  Add(record, slot.devnode, identity.unopenable ? nullptr : slot.device->handler());
  if (!identity.unopenable)
    ApplyNodeAccess(slot.devnode, {"usb", "1-" + std::to_string(number), "usb_device", identity.vendor, identity.product});
  slots_.push_back(std::move(slot));
  // The device lives on the heap, so this reference stays valid as slots_ grows.
  return *slots_.back().device;
}

// usb_device, then its HID interface, the hid device and the hidraw node,
// as hidapi walks them.
FakeHidDevice& FakeUsbBus::PlugHid(const DeviceIdentity& identity, const Bytes& report_descriptor) {
  int number = 0;
  // This slot only uses up a device number and gives its syspath; the stored slot is the hidraw
  // one, with the USB syspath, so Unplug removes the whole tree.
  Slot usb = NewSlot(&number);
  const std::string port = "1-" + std::to_string(number);
  const int minor = next_hidraw_minor_++;
  Slot slot;
  slot.hid = std::make_unique<FakeHidDevice>(identity.vendor, identity.product, report_descriptor);
  slot.syspath = usb.syspath;
  slot.devnode = "/dev/hidraw" + std::to_string(minor);
  char hid_name[64];
  // The HID instance is minor+1, so minor 0 gives a name ending in ".0001".
  snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", identity.vendor, identity.product, minor + 1);
  const std::string interface = usb.syspath + "/" + port + ":1.0";
  const std::string hid = interface + "/" + hid_name;
  const std::string raw = hid + "/hidraw/hidraw" + std::to_string(minor);
  // The usb_device record has no N: line, so the device is reachable only through hidraw.
  std::string record = DeviceRecord(usb, identity, HidDescriptors(identity, report_descriptor.size()), number, false);
  char text[4096];
  // Three more records follow, separated by blank lines: the usbhid interface, the hid device with
  // its report descriptor in hex, and the hidraw node (major 241), whose L: device link climbs
  // three levels to the hid device.
  snprintf(text, sizeof text,
           "\nP: %s\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\nE: INTERFACE=3/0/0\nE: SUBSYSTEM=usb\n%s\n"
           "P: %s\nE: DRIVER=hid-generic\nE: HID_ID=0003:%08X:%08X\nE: HID_NAME=%s %s\n"
           "E: HID_PHYS=usb-0000:00:14.0-%d/input0\nE: HID_UNIQ=%s\nE: MODALIAS=hid:b0003g0001v%08Xp%08X\n"
           "E: SUBSYSTEM=hid\nH: report_descriptor=%s\n\n"
           "P: %s\nN: hidraw%d\nE: DEVNAME=%s\nE: MAJOR=241\nE: MINOR=%d\nE: SUBSYSTEM=hidraw\n"
           "A: dev=241:%d\nL: device=../../../%s\n",
           interface.substr(4).c_str(),
           attributes({{"bInterfaceNumber", "00"}, {"bInterfaceClass", "03"}, {"bNumEndpoints", "02"}}).c_str(),
           hid.substr(4).c_str(), identity.vendor, identity.product, identity.manufacturer.c_str(),
           identity.product_name.c_str(), number, identity.serial.c_str(), identity.vendor, identity.product,
           hex(report_descriptor).c_str(), raw.substr(4).c_str(), minor, slot.devnode.c_str(), minor, minor,
           hid_name);
  record += text;
  Add(record, slot.devnode, slot.hid->handler());
  // Add has created the node, so its pseudo-terminal master now exists.
  if (!slot.hid->BindNode(umockdev_testbed_get_dev_fd(testbed_, slot.devnode.c_str())))
    throw std::runtime_error("cannot bind the emulated hidraw node");
  ApplyNodeAccess(slot.devnode, {"hidraw", "hidraw" + std::to_string(minor), "", identity.vendor, identity.product});
  slots_.push_back(std::move(slot));
  return *slots_.back().hid;
}

void FakeUsbBus::EnforceNodeAccess(UdevRules rules, uid_t seat_user) {
  // Only devices plugged after this call get the rules; existing nodes keep their access.
  node_access_ = NodeAccess{std::move(rules), seat_user};
  // The testbed stands for /sys and /dev, which every user may walk; each
  // process's emulated uevent socket is made in its top directory.
  if (chmod(Root().c_str(), 01777) != 0)
    throw std::runtime_error("cannot open the testbed to other users");
}

std::string FakeUsbBus::Root() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);  // the caller's to free
  std::string text = root;
  g_free(root);
  return text;
}

std::string FakeUsbBus::NodeFile(const std::string& devnode) const { return Root() + devnode; }

void FakeUsbBus::ApplyNodeAccess(const std::string& devnode, const UdevDevice& device) {
  if (!node_access_) return;
  const std::string file = NodeFile(devnode);
  const bool granted = node_access_->rules.GrantsSeatAccess(device);
  // hidraw nodes get 0600 and usb nodes 0664, owned by seat_user when the rules grant seat access
  // and by root otherwise, with group root.
  if (chmod(file.c_str(), device.subsystem == "hidraw" ? 0600 : 0664) != 0 ||
      chown(file.c_str(), granted ? node_access_->seat_user : 0, 0) != 0)
    throw std::runtime_error("cannot set the access of emulated node " + file);
  // umockdev's preload reaches the ioctl handler through this socket; left
  // as root's, it aborts another user's process instead of failing the
  // open, so the node file above alone decides.
  const std::string socket = Root() + "/ioctl" + devnode;
  // The socket exists only when a handler is attached, so its absence is not an error.
  if (access(socket.c_str(), F_OK) == 0 && chmod(socket.c_str(), 0777) != 0)
    throw std::runtime_error("cannot open the ioctl socket of " + file);
}

void FakeUsbBus::Unplug(FakeUsbDevice& device) {
  // If no slot matches, nothing happens.
  Remove([&device](const Slot& slot) { return slot.device.get() == &device; });
}

void FakeUsbBus::Unplug(FakeHidDevice& device) {
  Remove([&device](const Slot& slot) { return slot.hid.get() == &device; });
}

void FakeUsbBus::Remove(const std::function<bool(const Slot&)>& match) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (!match(*it)) continue;
    // Disconnecting first makes calls still in flight fail before the node is removed.
    if (it->device) it->device->Disconnect();
    if (it->hid) it->hid->Disconnect();
    umockdev_testbed_uevent(testbed_, it->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, it->syspath.c_str());
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, it->devnode.c_str(), &error);
    g_clear_error(&error);
    // Kept in unplugged_ rather than destroyed, so references held elsewhere stay valid until the
    // bus is destroyed.
    unplugged_.push_back(std::move(*it));
    slots_.erase(it);
    return;
  }
}

}  // namespace fakeusb
