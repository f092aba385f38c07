#include "ModuleConnection.h"

#include <arpa/inet.h>

#include "Log.h"
#include "aTime.h"
#include "hsusb.h"

using Tolvenar::Helmspire::Module;

namespace {

constexpr int kLibusbRefreshEvery = 3;
constexpr uint32_t kReconnectPauseMs = 1000;
constexpr uint32_t kDropPollMs = 20;

}  // namespace

aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  Tolvenar::Helmspire::aNetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  config.assignedPort = 0;
  config.networkInterface = htonl(INADDR_LOOPBACK);
  const aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
  return err;
}

aErr ConnectBySerial(Module& module, uint32_t serial) {
  const aErr err = module.connect(USB, serial);
  return err == aErrNotFound ? module.connect(TCPIP, serial) : err;
}

bool AwaitLinkDrop(Module& module, uint32_t ms) {
  for (uint32_t waited = 0; module.isConnected(); waited += kDropPollMs) {
    if (waited >= ms) return false;
    aTime_MSSleep(kDropPollMs);
  }
  return true;
}

aErr ReconnectAfterRestart(Module& module, uint32_t serial, uint32_t deadline) {
  linkSpec spec{};
  module.getLinkSpecifier(&spec);
  // A TCP module comes back on TCP/IP; only USB has to be enumerated again.
  const linkType type = spec.type == TCPIP ? TCPIP : USB;
  module.disconnect();
  aErr err = aErrNotFound;
  for (int attempt = 1;; ++attempt) {
    if (attempt % kLibusbRefreshEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Helmspire_libusb_exit();
    }
    err = module.discoverAndConnect(type, serial);
    if (err == aErrNone && module.isConnected()) return aErrNone;
    // The clock wraps; the difference tells the time left.
    if (static_cast<int32_t>(deadline - aTime_GetMSTicks()) <= static_cast<int32_t>(kReconnectPauseMs))
      return err == aErrNone ? aErrConnection : err;
    aTime_MSSleep(kReconnectPauseMs);
  }
}
