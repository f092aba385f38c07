// The object API over an emulated USB device; runs under umockdev.
#include <gtest/gtest.h>

#include <chrono>

#include "ConnectChecks.h"
#include "DirectLink.h"
#include "FakeUsb.h"
#include "aLink.h"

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

// The engine link itself: in step at once (the USB read already waits a
// whole second for input, so the synchronisation must not wait for an idle
// read first), and in step even when the module answers it late.
struct LateAnswer {
  const char* name;
  int delay_ms;
};

class UsbSynchronisation : public ::testing::TestWithParam<LateAnswer> {};

TEST_P(UsbSynchronisation, LinkIsInStepWithinItsBudget) {
  fakeusb::FakeUsbBus bus;
  auto module = std::make_shared<sim::Module>(connectchecks::Config());
  sim::Faults faults;
  faults.sync_delay_once_ms = GetParam().delay_ms;
  module->SetFaults(faults);
  sim::UsbTransport transport(module, bus, HELMSPIRE_VENDOR_ID);
  transport.Start();
  const auto start = std::chrono::steady_clock::now();
  aLinkRef link = aLink_CreateUSB(connectchecks::kSerial);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(link, 0u);
  EXPECT_EQ(aLink_GetStatus(link), aLINK_RUNNING);
  EXPECT_LT(took, std::chrono::milliseconds(1000 + GetParam().delay_ms)) << "late by " << GetParam().delay_ms;
  aLink_Destroy(&link);
}

INSTANTIATE_TEST_SUITE_P(ConnectUsb, UsbSynchronisation,
                         ::testing::Values(LateAnswer{"prompt", 0}, LateAnswer{"answer_400ms_late", 400},
                                           LateAnswer{"answer_900ms_late", 900}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
