/*
 * Emulates a hidraw node for umockdev. Ioctl, read and write calls on the node reach this object
 * through GObject signals on a umockdev ioctl base. Ioctls answer with the report descriptor,
 * device info, name and physical path; each read pops one queued input report; each write goes to
 * the registered report handler. One mutex guards the queue, the handler and the unplug flag,
 * because a test thread queues reports while umockdev's thread serves calls. BindNode must run
 * once the node exists so that wake bytes reach the host's poll(); after Disconnect, every call
 * fails with ENODEV.
 */
#include "FakeHid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakeusb {

namespace {

// Bus type reported in hidraw_devinfo.bustype for a USB device.
constexpr int kBusUsb = 3;
// Matched by request number alone, because the length part of these requests varies with the
// caller's buffer.
constexpr unsigned kRawNameRequest = 0x04;  // HIDIOCGRAWNAME(len)
constexpr unsigned kRawPhysRequest = 0x05;  // HIDIOCGRAWPHYS(len)

}  // namespace

FakeHidDevice::FakeHidDevice(uint16_t vendor, uint16_t product, Bytes report_descriptor)
    : vendor_(vendor), product_(product), report_descriptor_(std::move(report_descriptor)) {
  handler_ = umockdev_ioctl_base_new();
  // `this` is the signal data, so the object must outlive the connections; the destructor removes
  // them by that same data.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&FakeHidDevice::OnIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(&FakeHidDevice::OnRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&FakeHidDevice::OnWrite), this);
}

FakeHidDevice::~FakeHidDevice() {
  // Handlers are disconnected before the unref, so no callback can reach this object if the base
  // object still has another reference.
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  if (wake_reader_ >= 0) close(wake_reader_);
}

// umockdev backs the node by a pseudo-terminal; the host's poll() sees
// input only while a byte sits in it, so one wake byte stands for "reports
// queued" and is drained when the queue empties.
bool FakeHidDevice::BindNode(int master_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  master_fd_ = master_fd;
  // Opens the slave side of the pseudo-terminal without blocking, so DrainWakeLocked can empty it
  // and stop once nothing is left.
  wake_reader_ = open(ptsname(master_fd), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return wake_reader_ >= 0;
}

void FakeHidDevice::OnReport(ReportHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_handler_ = std::move(handler);
}

void FakeHidDevice::QueueReport(Bytes report) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(std::move(report));
  // Only the step from an empty queue to one report writes a wake byte; later reports share that
  // byte until the queue empties again.
  if (reports_.size() == 1) WakeLocked();
}

void FakeHidDevice::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  WakeLocked();  // pollers see the node readable, then the read fails
}

void FakeHidDevice::WakeLocked() {
  const char wake = 0;
  // Before BindNode, master_fd_ is -1 and nothing is written.
  if (master_fd_ >= 0) (void)!write(master_fd_, &wake, 1);
}

void FakeHidDevice::DrainWakeLocked() {
  char drained[64];
  // Reads up to 64 bytes at a time until the non-blocking read returns 0 or -1, which also removes
  // any extra bytes that Disconnect wrote.
  while (wake_reader_ >= 0 && read(wake_reader_, drained, sizeof drained) > 0) {
  }
}

gboolean FakeHidDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<FakeHidDevice*>(self)->HandleIoctl(client);
}

gboolean FakeHidDevice::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<FakeHidDevice*>(self)->HandleRead(client);
}

gboolean FakeHidDevice::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<FakeHidDevice*>(self)->HandleWrite(client);
}

gboolean FakeHidDevice::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  // The argument's byte size is encoded in the request; it bounds both the resolved argument and
  // the name text.
  const size_t size = _IOC_SIZE(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
  }
  // Only hidraw requests, of type 'H', are served; any other type gets ENOTTY, as an unsupported
  // ioctl does.
  if (_IOC_TYPE(request) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  GError* error = nullptr;
  // Maps `size` bytes of the caller's argument memory; if that fails, the call gets EFAULT.
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  g_clear_error(&error);
  if (!data) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  long result = 0;
  int error_number = 0;
  switch (_IOC_NR(request)) {
    case _IOC_NR(HIDIOCGRDESCSIZE):
      *reinterpret_cast<int*>(data->data) = static_cast<int>(report_descriptor_.size());
      break;
    case _IOC_NR(HIDIOCGRDESC): {
      auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(data->data);
      // The copy is cut to the caller's size. A caller asking for 4096 bytes of a 34-byte
      // descriptor gets size 34; one asking for 10 bytes gets 10.
      descriptor->size = std::min<uint32_t>(descriptor->size, static_cast<uint32_t>(report_descriptor_.size()));
      memcpy(descriptor->value, report_descriptor_.data(), descriptor->size);
      break;
    }
    case _IOC_NR(HIDIOCGRAWINFO): {
      auto* info = reinterpret_cast<hidraw_devinfo*>(data->data);
      info->bustype = kBusUsb;
      info->vendor = static_cast<int16_t>(vendor_);
      info->product = static_cast<int16_t>(product_);
      break;
    }
    case kRawNameRequest:
    case kRawPhysRequest: {
      const char* text = _IOC_NR(request) == kRawNameRequest ? "Emulated HID" : "usb-0000:00:14.0-1/input0";
      // Bounded by the request size. With "Emulated HID" and room for 256 bytes, the result is 13:
      // twelve characters plus the terminator.
      snprintf(reinterpret_cast<char*>(data->data), size, "%s", text);
      result = static_cast<long>(strlen(reinterpret_cast<char*>(data->data)) + 1);
      break;
    }
    default:
      result = -1;
      error_number = EINVAL;
  }
  umockdev_ioctl_client_complete(client, result, error_number);
  g_object_unref(data);
  return TRUE;
}

// One whole report per read, cut to the reader's buffer, as hidraw does.
gboolean FakeHidDevice::HandleRead(UMockdevIoctlClient* client) {
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  if (reports_.empty()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  const Bytes report = std::move(reports_.front());
  reports_.pop_front();
  // The wake byte is drained only when the last report is taken, so poll() keeps reporting input
  // while more reports wait.
  if (reports_.empty()) DrainWakeLocked();
  // A 65-byte report read into a 64-byte buffer returns 64 bytes; the last byte is dropped, not
  // kept for a later read.
  const size_t n = std::min(report.size(), static_cast<size_t>(argument->data_len));
  memcpy(argument->data, report.data(), n);
  umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
  return TRUE;
}

gboolean FakeHidDevice::HandleWrite(UMockdevIoctlClient* client) {
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  ReportHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    // The handler is copied under the lock and called without it, so it may call QueueReport,
    // which takes the same mutex.
    handler = report_handler_;
  }
  const Bytes report(argument->data, argument->data + static_cast<size_t>(argument->data_len));
  if (handler) handler(*this, report);
  // A write always reports its full length as taken.
  umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
  return TRUE;
}

}  // namespace fakeusb
