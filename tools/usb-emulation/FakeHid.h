#pragma once

// A USB HID device emulated for tests: the unmodified hidapi (hidraw back
// end) opens its /dev/hidrawN node, and every report the host writes comes
// to the report handler, on umockdev's worker thread, which must not block.
// Input reports queued with QueueReport are read one per read(), as from
// hidraw. The process must run under umockdev's preload library.
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace fakeusb {

using Bytes = std::vector<uint8_t>;

class FakeHidDevice {
 public:
  using ReportHandler = std::function<void(FakeHidDevice&, const Bytes& report)>;

  FakeHidDevice(uint16_t vendor, uint16_t product, Bytes report_descriptor);
  ~FakeHidDevice();
  FakeHidDevice(const FakeHidDevice&) = delete;
  FakeHidDevice& operator=(const FakeHidDevice&) = delete;

  UMockdevIoctlBase* handler() { return handler_; }
  const Bytes& report_descriptor() const { return report_descriptor_; }
  // The pseudo-terminal behind the node, once the node exists: poll() on
  // the host's descriptor reports input while a byte waits in it.
  bool BindNode(int master_fd);

  void OnReport(ReportHandler handler);
  // An input report, its id first (thread-safe).
  void QueueReport(Bytes report);
  // Reads and writes fail as after an unplug.
  void Disconnect();

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  gboolean HandleIoctl(UMockdevIoctlClient* client);
  gboolean HandleRead(UMockdevIoctlClient* client);
  gboolean HandleWrite(UMockdevIoctlClient* client);
  void WakeLocked();
  void DrainWakeLocked();

  uint16_t vendor_, product_;
  Bytes report_descriptor_;
  UMockdevIoctlBase* handler_;
  ReportHandler report_handler_;
  std::mutex mutex_;
  std::deque<Bytes> reports_;
  int master_fd_ = -1;
  int wake_reader_ = -1;
  bool gone_ = false;
};

}  // namespace fakeusb
