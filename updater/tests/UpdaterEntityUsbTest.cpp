// The update entity's reconnection over emulated USB, where a generic
// loader image comes back under the default serial number. Runs under
// umockdev.
#include <gtest/gtest.h>

#include "DirectLink.h"
#include "FakeUsb.h"
#include "Log.h"
#include "LogCapture.h"
#include "SimTransports.h"
#include "UpdaterEntity.h"

namespace {

TEST(UpdaterEntityUsb, LoaderStartFindsTheLoaderUnderTheDefaultSerialNumber) {
  fakeusb::FakeUsbBus bus;
  sim::ModuleConfig config;
  config.serial = 0x40F5849A;
  config.address = 6;
  config.model = 0x0C;
  config.loader_uses_default_serial = true;
  auto module = std::make_shared<sim::Module>(config);
  sim::Faults faults;
  faults.silent_load = true;  // the answer to LOAD is lost: only a reconnection finds the loader
  module->SetFaults(faults);
  sim::UsbTransport transport(module, bus, HELMSPIRE_VENDOR_ID);
  transport.Start();

  Tolvenar::Helmspire::Module device(6, true, 0);
  device.setConfig(testsupport::Direct());
  ASSERT_EQ(device.connect(USB, 0x40F5849A), aErrNone);
  UpdaterEntity entity;
  entity.init(&device, 0, true, false);
  ASSERT_EQ(entity.LoaderInit(), aErrNone);

  testsupport::LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
  EXPECT_EQ(entity.LoaderStart(), aErrNone);
  EXPECT_TRUE(log.Contains("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n")) << log.Text();
  EXPECT_TRUE(log.Contains("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5\n")) << log.Text();
  EXPECT_TRUE(log.Contains("NETWORK: Loader validated start (Reconnect)\n")) << log.Text();
  linkSpec spec{};
  ASSERT_EQ(device.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serial_num, sim::kDefaultLoaderSerial);
  EXPECT_TRUE(device.isConnected());
  EXPECT_TRUE(module->RunningLoader());
  device.disconnect();
  transport.Settle();
}

}  // namespace
