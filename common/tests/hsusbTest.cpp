// The USB transport through the unmodified libusb against emulated devices
// (run under umockdev's preload library), and the kernel-driver mode
// against a pseudo-terminal standing in for the driver's node.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "FakeUsb.h"
#include "TempDir.h"
#include "aLink.h"
#include "aStream.h"
#include "aTime.h"
#include "hsusb.h"
#include "hsusbBackends.h"  // the layer's own test looks into its record

namespace {

using Bytes = std::vector<uint8_t>;
using fakeusb::DeviceIdentity;
using fakeusb::FakeUsbBus;
using fakeusb::FakeUsbDevice;

// Builds an identity with the family's vendor ID and product 0x0009 unless another product is
// given; tests then change single fields to make devices that must be passed over.
DeviceIdentity Module(const char* serial, uint16_t product = 0x0009) {
  DeviceIdentity identity;
  identity.vendor = HELMSPIRE_VENDOR_ID;
  identity.product = product;
  identity.serial = serial;
  return identity;
}

// Answers every OUT transfer with the same bytes reversed.
void Reverse(FakeUsbDevice& device) {
  device.OnOut([](FakeUsbDevice& d, const Bytes& data) { d.QueueIn(Bytes(data.rbegin(), data.rend())); });
}

// Each test gets a fresh fake bus. TearDown destroys any transport still held and then calls
// Helmspire_libusb_exit, so a test that stops early at a failed ASSERT still releases its device.
class UsbTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (usb_) hsusb_destroy(&usb_);
    Helmspire_libusb_exit();
  }
  // Open overwrites usb_ without destroying it, so tests that open more than once call
  // hsusb_destroy between attempts.
  aErr Open(const char* serial) {
    usb_ = hsusb_create_usb(HSUSB_LIBUSB);
    return hsusb_open_helmspire_device(usb_, serial);
  }
  aErr Get(uint8_t* byte) { return hsusb_get_from_device(usb_, byte); }

  FakeUsbBus bus_;
  hsusb* usb_ = nullptr;
};

// Two modules are plugged with the wanted one second, so the open must pick by serial. The request
// {4, 1, 0x42} comes back reversed as {0x42, 1, 4}, one byte per Get.
TEST_F(UsbTest, OpensTheModuleWithThatSerialNumber) {
  Reverse(bus_.Plug(Module("0A1B2C3D")));
  FakeUsbDevice& wanted = bus_.Plug(Module("40F5849A"));
  Reverse(wanted);
  ASSERT_EQ(Open("40F5849A"), aErrNone);
  EXPECT_EQ(usb_->state, HSUSB_CLAIMED);
  EXPECT_TRUE(wanted.Claimed());
  // The expected endpoint addresses and the 512-byte packet size are what the open must have read
  // from the emulated device.
  EXPECT_EQ(usb_->in_endpoint, 0x81);
  EXPECT_EQ(usb_->out_endpoint, 0x01);
  EXPECT_EQ(usb_->out_max_packet, 512);
  const Bytes request = {4, 1, 0x42};
  EXPECT_EQ(hsusb_write_to_device(usb_, request.data(), request.size()), aErrNone);
  Bytes reply(3);
  for (uint8_t& byte : reply) ASSERT_EQ(Get(&byte), aErrNone);
  EXPECT_EQ(reply, (Bytes{0x42, 1, 4}));
  EXPECT_EQ(hsusb_close_helmspire_device(usb_), aErrNone);
  EXPECT_EQ(usb_->state, HSUSB_CLOSED);
  uint8_t byte;
  // Once closed, a read reports aErrConnection rather than a time-out.
  EXPECT_EQ(Get(&byte), aErrConnection);
}

// The first device has the wrong vendor and the second has the right vendor but product 0x8001.
// Both give aErrNotFound, as does a serial that nothing on the bus carries.
TEST_F(UsbTest, OnlyTheFamilysDevicesAreConsidered) {
  DeviceIdentity other_vendor = Module("11111111");
  other_vendor.vendor = HELMSPIRE_VENDOR_ID + 1;
  bus_.Plug(other_vendor);
  bus_.Plug(Module("22222222", 0x8001));
  EXPECT_EQ(Open("11111111"), aErrNotFound);
  hsusb_destroy(&usb_);
  EXPECT_EQ(Open("22222222"), aErrNotFound);
  hsusb_destroy(&usb_);
  EXPECT_EQ(Open("33333333"), aErrNotFound);
}

// Interface class 0x0A makes the open fail with aErrConfiguration, and a claim refused with EBUSY
// gives aErrBusy. In both cases the state returns to HSUSB_CLOSED.
TEST_F(UsbTest, OpenFailures) {
  DeviceIdentity wrong_class = Module("44444444");
  wrong_class.interface_class = 0x0A;
  bus_.Plug(wrong_class);
  FakeUsbDevice& busy = bus_.Plug(Module("55555555"));
  busy.FailClaim(EBUSY);
  EXPECT_EQ(Open("44444444"), aErrConfiguration);
  EXPECT_EQ(usb_->state, HSUSB_CLOSED);
  hsusb_destroy(&usb_);
  EXPECT_EQ(Open("55555555"), aErrBusy);
  EXPECT_EQ(usb_->state, HSUSB_CLOSED);
  hsusb_destroy(&usb_);
  // Kernel mode does not fall back to libusb: the device is plugged, but the open still reports
  // aErrIO.
  usb_ = hsusb_create_usb(HSUSB_KERNEL);
  EXPECT_EQ(hsusb_open_helmspire_device(usb_, "55555555"), aErrIO);  // no driver node
}

// With nothing queued, a read waits about a second before returning aErrNotReady. The 900 ms bound
// leaves slack for timer granularity.
TEST_F(UsbTest, ReadTimesOutWithNothing) {
  bus_.Plug(Module("66666666"));
  ASSERT_EQ(Open("66666666"), aErrNone);
  uint8_t byte;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(&byte), aErrNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Each of the first four failed IN transfers reads as aErrNotReady and the device stays claimed.
// The fifth moves the transport to HSUSB_FAILED, after which reads and writes give aErrIO even
// with data queued.
TEST_F(UsbTest, FourIOErrorsAreForgivenTheFifthFailsTheDevice) {
  FakeUsbDevice& device = bus_.Plug(Module("77777777"));
  Reverse(device);
  ASSERT_EQ(Open("77777777"), aErrNone);
  device.FailNextIn(5, -EPROTO);
  uint8_t byte;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(&byte), aErrNotReady) << i;
  EXPECT_EQ(usb_->state, HSUSB_CLAIMED);
  EXPECT_EQ(Get(&byte), aErrIO);
  EXPECT_EQ(usb_->state, HSUSB_FAILED);
  device.QueueIn({1, 2, 3});
  EXPECT_EQ(Get(&byte), aErrIO);
  const uint8_t one = 1;
  EXPECT_EQ(hsusb_write_to_device(usb_, &one, 1), aErrIO);
}

// A good read between two runs of failures restarts the count: three failures, one byte, then four
// more failures still leave the device claimed.
TEST_F(UsbTest, ErrorRunEndsWithAGoodTransfer) {
  FakeUsbDevice& device = bus_.Plug(Module("78787878"));
  ASSERT_EQ(Open("78787878"), aErrNone);
  uint8_t byte;
  device.FailNextIn(3, -EPROTO);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(&byte), aErrNotReady);
  device.QueueIn({9});
  EXPECT_EQ(Get(&byte), aErrNone);
  device.FailNextIn(4, -EPROTO);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(&byte), aErrNotReady);
  EXPECT_EQ(usb_->state, HSUSB_CLAIMED);
}

// A reader thread calls Get up to 20 times and stops at the first aErrIO. The device is unplugged
// after 100 ms. last is atomic because both threads use it.
TEST_F(UsbTest, UnplugDuringARead) {
  FakeUsbDevice& device = bus_.Plug(Module("88888888"));
  ASSERT_EQ(Open("88888888"), aErrNone);
  std::atomic<int> last{aErrNone};
  std::thread reader([&] {
    uint8_t byte;
    for (int i = 0; i < 20 && last != aErrIO; ++i) last = Get(&byte);
  });
  aTime_MSSleep(100);
  bus_.Unplug(device);
  reader.join();
  EXPECT_EQ(last, aErrIO);
  EXPECT_EQ(usb_->state, HSUSB_FAILED);
}

// 1024 bytes must go out as 511, 511 and 2, never as a 512-byte transfer, and arrive whole and in
// order. The callback takes the mutex because it may run on another thread.
TEST_F(UsbTest, WritesAvoidExactly512ByteTransfers) {
  FakeUsbDevice& device = bus_.Plug(Module("99999999"));
  std::mutex mutex;
  std::vector<size_t> sizes;
  Bytes received;
  device.OnOut([&](FakeUsbDevice&, const Bytes& data) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(data.size());
    received.insert(received.end(), data.begin(), data.end());
  });
  ASSERT_EQ(Open("99999999"), aErrNone);
  Bytes block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hsusb_write_to_device(usb_, block.data(), block.size()), aErrNone);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(sizes, (std::vector<size_t>{511, 511, 2}));
  EXPECT_EQ(received, block);
}

// The fake module walks the packets in each transfer as (address, length, data). It answers an
// empty packet to 0xAD with an empty packet from address 6, and echoes a one-byte packet sent to
// address 6.
TEST_F(UsbTest, LinkOverUSBSynchronises) {
  FakeUsbDevice& device = bus_.Plug(Module("40F5849A"));
  // A module at address 6: answers synchronisation requests and echoes.
  device.OnOut([](FakeUsbDevice& d, const Bytes& data) {
    Bytes answer;
    // The bound i + 1 < size makes sure a length byte is present; i then skips 2 + length bytes to
    // the next packet.
    for (size_t i = 0; i + 1 < data.size();) {
      const uint8_t length = data[i + 1];
      if (data[i] == 0xAD && length == 0) answer.insert(answer.end(), {0x06, 0x00});
      if (data[i] == 0x06 && length == 1) answer.insert(answer.end(), {0x06, 0x01, data[i + 2]});
      i += 2u + length;
    }
    if (!answer.empty()) d.QueueIn(answer);
  });
  aLinkRef link = aLink_CreateUSB(0x40F5849A);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(aLink_GetStatus(link), aLINK_RUNNING);
  uint8_t address = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(link, &address), aErrNone);
  EXPECT_EQ(address, 6);
  const uint8_t value = 0x5A;
  aPacket* request = aPacket_CreateWithData(6, 1, &value);
  aLink_PutPacket(link, request);
  aPacket_Destroy(&request);
  aPacket* reply = aLink_AwaitPacket(link, 3000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->data[0], 0x5A);
  aPacket_Destroy(&reply);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  // A serial number with no device on the bus yields 0 rather than a link.
  EXPECT_EQ(aLink_CreateUSB(0x12345678), 0u);
}

// A raw pseudo-terminal stands in for the driver node, reached through a symlink named by the
// format given to hsusb_set_kernel_node_format. The format is reset to its default at the end.
TEST(UsbKernelDriver, NodeIsReadAndWrittenDirectly) {
  testsupport::TempDir temp;
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw;
  // Raw mode makes the terminal pass bytes unchanged in both directions.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::filesystem::create_symlink(name, temp.path() / "helmspire.40F5849A");
  hsusb_set_kernel_node_format((temp.str() + "/helmspire.%08X").c_str());
  // The driver counts as installed only when a node exists for that exact serial; the neighbouring
  // serial has none.
  EXPECT_TRUE(hsusb_is_kernel_driver_installed(0x40F5849A));
  EXPECT_FALSE(hsusb_is_kernel_driver_installed(0x40F5849B));

  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream), aErrNone);
  const Bytes out = {4, 1, 0x42};
  EXPECT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
  uint8_t buffer[8];
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(read(master, buffer, sizeof buffer), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), out);
  uint8_t byte;
  // Before the master end writes, the stream has nothing to read. After 0x07 is written,
  // WaitReadable waits up to 2 s and the read returns 7.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  ASSERT_EQ(write(master, "\x07", 1), 1);
  aStream_WaitReadable(stream, 2000);
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
  EXPECT_EQ(byte, 7);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  hsusb_set_kernel_node_format("/dev/helmspire.%08X");
  close(master);
  close(slave);
}

}  // namespace
