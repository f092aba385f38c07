// The simulated module on an emulated USB device, reached by plain libusb
// calls; re-enumerates when its loader starts.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <thread>

#include "FakeUsb.h"
#include "SimTransports.h"

namespace {

using sim::Bytes;

// Returns the ASCII serial of the last listed device with the given product id that opens and
// yields a serial, or an empty string when there is none. Passing 1 to libusb_free_device_list
// also unreferences the devices.
std::string SerialOf(libusb_context* context, uint16_t product) {
  libusb_device** list = nullptr;
  std::string serial;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(list[i], &descriptor);
    if (descriptor.idVendor != HELMSPIRE_VENDOR_ID || descriptor.idProduct != product) continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) != 0) continue;
    unsigned char text[64] = {};
    if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text) > 0)
      serial = reinterpret_cast<char*>(text);
    libusb_close(handle);
  }
  libusb_free_device_list(list, 1);
  return serial;
}

TEST(SimUsb, EnumeratesAnswersAndReenumerates) {
  fakeusb::FakeUsbBus bus;
  sim::ModuleConfig config;
  // Listed as eight upper-case hex digits, so this serial reads "0A1B2C3D".
  config.serial = 0x0A1B2C3D;
  config.model = 0x23;
  config.address = 4;
  // After re-enumeration the loader shows a fixed serial instead of config.serial, which the
  // polling loop below waits for.
  config.loader_uses_default_serial = true;
  auto module = std::make_shared<sim::Module>(config);
  sim::UsbTransport transport(module, bus, HELMSPIRE_VENDOR_ID);
  transport.Start();

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), 0);
  EXPECT_EQ(SerialOf(context, 0x23), "0A1B2C3D");
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, HELMSPIRE_VENDOR_ID, 0x23);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
  uint8_t out[] = {0xAD, 0x00, 0x04, 0x02, 95, 2};
  int done = 0;
  // One OUT transfer on endpoint 0x01 carries both requests; 0x81 is the matching IN endpoint for
  // answers.
  ASSERT_EQ(libusb_bulk_transfer(handle, 0x01, out, sizeof out, &done, 1000), 0);
  // Each answer completes an IN transfer of its own.
  Bytes answers;
  for (int transfer = 0; transfer < 2; ++transfer) {
    uint8_t in[64];
    // The 1000 ms timeout fails the test if an answer never arrives.
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x81, in, sizeof in, &done, 1000), 0);
    answers.insert(answers.end(), in, in + done);
  }
  EXPECT_EQ(answers, (Bytes{0x04, 0x00, 0x04, 0x02, 95, 2}));
  libusb_release_interface(handle, 0);
  libusb_close(handle);

  transport.Settle();
  std::string serial;
  // Tries up to 50 times, about 40 ms each (20 ms of event handling plus 20 ms of sleep), until
  // the device with the same product id shows the loader's serial.
  for (int i = 0; i < 50 && serial != "EFCFADFA"; ++i) {
    timeval pump{0, 20000};  // lets libusb see the hotplug events
    libusb_handle_events_timeout_completed(context, &pump, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    serial = SerialOf(context, 0x23);
  }
  EXPECT_EQ(serial, "EFCFADFA");
  libusb_exit(context);
}

}  // namespace
