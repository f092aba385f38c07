#pragma once

// What every connection test checks once connected: the module's identity
// through the system entity, the address adopted on connecting, and a
// value longer than one packet.
#include <gtest/gtest.h>

#include "Module.h"
#include "SimTransports.h"
#include "SystemClass.h"

namespace connectchecks {

constexpr uint32_t kSerial = 0x40F5849A;

inline sim::ModuleConfig Config() {
  sim::ModuleConfig config;
  config.serial = kSerial;
  config.address = 6;
  config.model = 0x0C;
  config.name = "A thirty character module name";
  return config;
}

inline void ExpectTheSimulatedModule(Tolvenar::Helmspire::Module& device) {
  EXPECT_TRUE(device.isConnected());
  EXPECT_EQ(device.getModuleAddress(), 6);  // adopted from the module
  Tolvenar::Helmspire::SystemClass system;
  system.init(&device, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x0C);
  uint8_t name[32];
  size_t count = 0;
  EXPECT_EQ(system.getName(name, sizeof name, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), "A thirty character module name");
}

}  // namespace connectchecks
