#pragma once

// Reaching a simulated module the way the update engine does: straight to
// the module (no link server, no fallback), over TCP on loopback.
#include <arpa/inet.h>

#include "Module.h"

namespace testsupport {

inline Tolvenar::Helmspire::aNetConfig Direct() {
  Tolvenar::Helmspire::aNetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  return config;
}

inline linkSpec LoopbackSpec(uint32_t serial, uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serial_num = serial;
  spec.address = htonl(INADDR_LOOPBACK);
  spec.port = port;
  return spec;
}

inline aErr ConnectOverLoopback(Tolvenar::Helmspire::Module& device, uint32_t serial, uint16_t port) {
  device.setConfig(Direct());
  return device.connectFromSpec(LoopbackSpec(serial, port));
}

}  // namespace testsupport
