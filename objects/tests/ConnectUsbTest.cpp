// The object API over an emulated USB device; runs under umockdev.
#include <gtest/gtest.h>

#include "ConnectChecks.h"
#include "DirectLink.h"
#include "FakeUsb.h"

namespace {

using namespace Tolvenar::Helmspire;

TEST(ConnectUsb, FindsAndReachesTheModuleBySerialNumber) {
  fakeusb::FakeUsbBus bus;
  auto module = std::make_shared<sim::Module>(connectchecks::Config());
  sim::UsbTransport transport(module, bus, HELMSPIRE_VENDOR_ID);
  transport.Start();
  Module device(2, true, 0);
  device.setConfig(testsupport::Direct());
  EXPECT_EQ(device.connect(USB, 0x0BADBEEF), aErrNotFound);
  ASSERT_EQ(device.connect(USB, connectchecks::kSerial), aErrNone);
  connectchecks::ExpectTheSimulatedModule(device);
  device.disconnect();
}

}  // namespace
