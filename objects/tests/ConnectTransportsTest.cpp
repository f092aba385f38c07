// Connecting the object API over every transport: serial through a
// pseudo-terminal here; USB and discovery in their own programs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ConnectChecks.h"
#include "DirectLink.h"
#include "SystemClass.h"

namespace {

using namespace Tolvenar::Helmspire;

linkSpec SerialSpec(const std::string& path) {
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serial_num = connectchecks::kSerial;
  spec.baud_rate = 115200;
  snprintf(spec.serial_port, sizeof spec.serial_port, "%s", path.c_str());
  return spec;
}

TEST(ConnectSerial, ReachesTheModuleOverAPseudoTerminal) {
  auto module = std::make_shared<sim::Module>(connectchecks::Config());
  sim::SerialTransport transport(module);
  ASSERT_TRUE(transport.Start());
  Module device(2, true, 0);
  device.setConfig(testsupport::Direct());
  ASSERT_EQ(device.connectFromSpec(SerialSpec(transport.path())), aErrNone);
  connectchecks::ExpectTheSimulatedModule(device);
  device.disconnect();
  transport.Stop();
}

TEST(ConnectSerial, BackInStepSoonAfterACorruptedFrame) {
  auto module = std::make_shared<sim::Module>(connectchecks::Config());
  sim::SerialTransport transport(module);
  ASSERT_TRUE(transport.Start());
  Module device(2, true, 0);
  device.setConfig(testsupport::Direct());
  ASSERT_EQ(device.connectFromSpec(SerialSpec(transport.path())), aErrNone);
  SystemClass system;
  system.init(&device, 0);
  const uint64_t syncs_before = module->GetCounters().sync_requests;

  // Line noise inside the answer: its frame fails the check, the link
  // resynchronises at frame boundaries.
  transport.InjectStrayByte();
  uint32_t serial = 0;
  system.getSerialNumber(&serial);  // its answer is the corrupted frame
  const auto start = std::chrono::steady_clock::now();
  while (!device.isConnected() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, connectchecks::kSerial);
  // A bounded number of requests, not a flood.
  EXPECT_LE(module->GetCounters().sync_requests - syncs_before, 60u);
  device.disconnect();
  transport.Stop();
}

}  // namespace
