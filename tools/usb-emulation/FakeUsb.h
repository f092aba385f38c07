#pragma once

// USB devices emulated for tests: umockdev fakes sysfs, udev and the device
// nodes, and every usbdevfs ioctl that the unmodified libusb issues on a
// fake node comes to FakeUsbDevice, whose answers the test computes. The
// process must run under umockdev's preload library (umockdev-wrapper).
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include <optional>

#include "FakeHid.h"
#include "UdevRules.h"

namespace fakeusb {

using Bytes = std::vector<uint8_t>;

struct DeviceIdentity {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string manufacturer = "Tolvenar";
  std::string product_name = "Helmspire module";
  std::string serial;
  // The link interface's class triple and its bulk endpoints.
  uint8_t interface_class = 0xFF, interface_subclass = 0x88, interface_protocol = 0x10;
  uint8_t out_endpoint = 0x01, in_endpoint = 0x81;
  uint16_t max_packet = 512;
  // Listed by the bus but without a device node, so it cannot be opened.
  bool unopenable = false;
};

// One emulated device: answers descriptor requests from its identity,
// accepts bulk OUT data (handed to the OUT handler, on umockdev's worker
// thread, which must not block), and completes bulk IN transfers from a
// queue filled with QueueIn.
class FakeUsbDevice {
 public:
  using OutHandler = std::function<void(FakeUsbDevice&, const Bytes&)>;

  explicit FakeUsbDevice(DeviceIdentity identity);
  ~FakeUsbDevice();
  FakeUsbDevice(const FakeUsbDevice&) = delete;
  FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

  const DeviceIdentity& identity() const { return identity_; }
  UMockdevIoctlBase* handler() { return handler_; }
  Bytes Descriptors() const;

  void OnOut(OutHandler handler);
  void QueueIn(Bytes data);
  // Faults: claiming the interface fails with this errno (0: succeeds);
  // the next `count` IN transfers complete with this URB status (e.g.
  // -EPROTO, which libusb reports as an I/O error); IN transfers never
  // complete; the device is gone (transfers fail as after an unplug).
  void FailClaim(int error);
  void FailNextIn(int count, int status);
  void SetMute(bool mute);
  void Disconnect();
  bool Claimed();

 private:
  struct Urb {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;
  };
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  gboolean HandleIoctl(UMockdevIoctlClient* client);
  int Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t length, Bytes& data);
  void CompleteInLocked();

  DeviceIdentity identity_;
  UMockdevIoctlBase* handler_;
  OutHandler out_handler_;
  std::mutex mutex_;
  std::deque<Urb> pending_, done_;
  std::deque<Bytes> in_queue_;
  int claim_error_ = 0;
  int failing_in_ = 0;
  int failing_status_ = 0;
  bool mute_ = false;
  bool gone_ = false;
  bool claimed_ = false;
};

// The fake bus: a umockdev testbed with devices plugged into it.
class FakeUsbBus {
 public:
  FakeUsbBus();
  ~FakeUsbBus();
  FakeUsbBus(const FakeUsbBus&) = delete;
  FakeUsbBus& operator=(const FakeUsbBus&) = delete;

  // Plugs a device in; the bus keeps it until it is unplugged.
  FakeUsbDevice& Plug(const DeviceIdentity& identity);
  // Plugs in a HID device whose hidraw node hidapi finds and opens.
  FakeHidDevice& PlugHid(const DeviceIdentity& identity, const Bytes& report_descriptor);
  // Removes it (transfers in flight fail, udev sees the removal).
  void Unplug(FakeUsbDevice& device);
  void Unplug(FakeHidDevice& device);
  // From now on, nodes are made as on a real system: root's, mode 0664 for
  // USB devices and 0600 for hidraw, so that another user cannot open them;
  // a node that `rules` tag "uaccess" is then handed to `seat_user`, as
  // systemd-logind does for the user at the seat.
  void EnforceNodeAccess(UdevRules rules, uid_t seat_user);
  // Where the node's file lies in the testbed.
  std::string NodeFile(const std::string& devnode) const;

 private:
  struct Slot {
    std::unique_ptr<FakeUsbDevice> device;
    std::unique_ptr<FakeHidDevice> hid;
    std::string syspath;
    std::string devnode;
  };
  Slot NewSlot(int* number);
  std::string DeviceRecord(const Slot& slot, const DeviceIdentity& identity, const Bytes& descriptors, int number,
                           bool with_node);
  void Add(const std::string& record, const std::string& devnode, UMockdevIoctlBase* handler);
  void Remove(const std::function<bool(const Slot&)>& match);
  void ApplyNodeAccess(const std::string& devnode, const UdevDevice& device);
  std::string Root() const;
  UMockdevTestbed* testbed_;
  struct NodeAccess {
    UdevRules rules;
    uid_t seat_user;
  };
  std::optional<NodeAccess> node_access_;
  std::vector<Slot> slots_;
  // Kept until the bus goes: the host may still reap transfers of a device
  // that was unplugged under it.
  std::vector<Slot> unplugged_;
  int next_device_number_ = 2;
  int next_hidraw_minor_ = 0;
};

}  // namespace fakeusb
