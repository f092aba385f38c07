// Connecting the object API over every transport: serial through a
// pseudo-terminal here; USB and discovery in their own programs.
#include <gtest/gtest.h>

#include <cstring>

#include "ConnectChecks.h"
#include "DirectLink.h"

namespace {

using namespace Tolvenar::Helmspire;

TEST(ConnectSerial, ReachesTheModuleOverAPseudoTerminal) {
  auto module = std::make_shared<sim::Module>(connectchecks::Config());
  sim::SerialTransport transport(module);
  ASSERT_TRUE(transport.Start());
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serial_num = connectchecks::kSerial;
  spec.baud_rate = 115200;
  snprintf(spec.serial_port, sizeof spec.serial_port, "%s", transport.path().c_str());
  Module device(2, true, 0);
  device.setConfig(testsupport::Direct());
  ASSERT_EQ(device.connectFromSpec(spec), aErrNone);
  connectchecks::ExpectTheSimulatedModule(device);
  device.disconnect();
  transport.Stop();
}

}  // namespace
