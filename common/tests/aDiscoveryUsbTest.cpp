// USB discovery through the unmodified libusb against emulated devices.
#include <gtest/gtest.h>

#include <vector>

#include "FakeUsb.h"
#include "DiscoveryCollector.h"
#include "aDiscovery.h"
#include "hsusb.h"

namespace {

using fakeusb::DeviceIdentity;

// Identity under the family's vendor ID with the given serial text and product.
DeviceIdentity Device(const char* serial, uint16_t product) {
  DeviceIdentity identity;
  identity.vendor = HELMSPIRE_VENDOR_ID;
  identity.product = product;
  identity.serial = serial;
  return identity;
}

using Collected = testsupport::DiscoveryCollector;
constexpr auto collect = &testsupport::DiscoveryCollector::Collect;

class UsbDiscovery : public ::testing::Test {
 protected:
  // Shuts the library down after each test, before the fake bus member is destroyed.
  void TearDown() override { Helmspire_libusb_exit(); }
  fakeusb::FakeUsbBus bus_;
};

TEST_F(UsbDiscovery, FindsTheFamilysModules) {
  bus_.Plug(Device("40F5849A", 0x0123));
  // Of the five devices plugged below only the first is a countable module; the others fail on
  // product bit 15, serial length, opening or vendor.
  bus_.Plug(Device("0A1B2C3D", 0x8000));   // bit 15: not a module
  bus_.Plug(Device("ABC", 0x0002));        // not 8 characters
  DeviceIdentity unopenable = Device("11111111", 0x0002);
  unopenable.unopenable = true;
  bus_.Plug(unopenable);
  DeviceIdentity foreign = Device("22222222", 0x0002);
  foreign.vendor = HELMSPIRE_VENDOR_ID + 1;
  bus_.Plug(foreign);

  Collected collected;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &collected, 0), 1);
  ASSERT_EQ(collected.specs.size(), 1u);
  const linkSpec& spec = collected.specs[0];
  EXPECT_EQ(spec.type, USB);
  // The eight-character serial text is read as hex, and the USB ID equals the serial.
  EXPECT_EQ(spec.serial_num, 0x40F5849Au);
  EXPECT_EQ(spec.usb_id, 0x40F5849Au);
  // The model is the low byte of product 0x0123.
  EXPECT_EQ(spec.model, 0x23u);
  EXPECT_EQ(spec.module, 0u);
  // Over USB there is no router, so module, router and router_serial are zero.
  EXPECT_EQ(spec.router, 0u);
  EXPECT_EQ(spec.router_serial, 0u);

  linkSpec* found = aDiscovery_FindModule(USB, 0x40F5849A, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->model, 0x23u);
  aLinkSpec_Destroy(&found);
  EXPECT_EQ(aDiscovery_FindModule(USB, 0x12345678, 0), nullptr);
  linkSpec* first = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serial_num, 0x40F5849Au);
  aLinkSpec_Destroy(&first);
}

TEST_F(UsbDiscovery, CallbackDecidesWhatCountsAndWhenToStop) {
  bus_.Plug(Device("00000001", 0x0002));
  bus_.Plug(Device("00000002", 0x0002));
  Collected stop_first;
  stop_first.stop = true;
  // Stopping after the first device counts one; with take cleared both are seen but none counted.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &stop_first, 0), 1);
  EXPECT_EQ(stop_first.specs.size(), 1u);
  Collected take_none;
  take_none.take = false;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &take_none, 0), 0);
  EXPECT_EQ(take_none.specs.size(), 2u);
}

}  // namespace
