/*
 * Connects, waits for and reconnects to modules. A link is tried over USB first and over TCP/IP
 * only when USB cannot find the serial number. A restart is followed one of two ways: on a direct
 * link, by disconnecting and retrying until a deadline on the wrapping millisecond clock; through
 * a link server, by watching serial-number answers stop and resume. FindRestartedLoader is a
 * bounded search that falls back to the serial number a generic loader uses.
 */
#include "ModuleConnection.h"

#include <arpa/inet.h>

#include "Log.h"
#include "SystemClass.h"
#include "aDiscovery.h"
#include "aTime.h"
#include "hsusb.h"

using Tolvenar::Helmspire::Module;

namespace {

constexpr int kLibusbRefreshEvery = 3;
// A USB module needs time to enumerate again; a TCP module is back the
// moment its port accepts, so it is asked for often.
constexpr uint32_t kUsbReconnectPauseMs = 1000;
constexpr uint32_t kTcpReconnectPauseMs = 100;
constexpr uint32_t kDropPollMs = 20;
constexpr int kLoaderAttempts = 5;
constexpr uint32_t kDefaultLoaderSerial = 0xEFCFADFA;

}  // namespace

// Sets a network config with networking off, local only, no assigned port and the loopback
// interface. A failure is shown as an error and returned, and the caller decides what to do next.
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
  // Only aErrNotFound falls back to TCP/IP; any other USB error, such as a busy module, is
  // returned as it is.
  return err == aErrNotFound ? module.connect(TCPIP, serial) : err;
}

bool AwaitLinkDrop(Module& module, uint32_t ms) {
  // The link is polled every 20 ms; with ms = 100 the check at waited = 100 gives up. With ms = 0
  // the result is known at once.
  for (uint32_t waited = 0; module.isConnected(); waited += kDropPollMs) {
    if (waited >= ms) return false;
    aTime_MSSleep(kDropPollMs);
  }
  return true;
}

aErr ReconnectAfterRestart(Module& module, uint32_t serial, uint32_t deadline) {
  linkSpec spec{};
  module.getLinkSpecifier(&spec);
  // A TCP module restarts at the address it had; only USB has to be
  // enumerated again.
  const bool tcp = spec.type == TCPIP;
  const uint32_t pause = tcp ? kTcpReconnectPauseMs : kUsbReconnectPauseMs;
  module.disconnect();
  aErr err = aErrNotFound;
  for (int attempt = 1;; ++attempt) {
    // On a USB search the libusb context is dropped before attempts 3, 6, 9 and so on, so the next
    // discovery enumerates afresh.
    if (!tcp && attempt % kLibusbRefreshEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Helmspire_libusb_exit();
    }
    err = tcp ? module.reconnect() : module.discoverAndConnect(USB, serial);
    // A success code without a live link is not taken as a connection.
    if (err == aErrNone && module.isConnected()) return aErrNone;
    module.disconnect();
    // The clock wraps; the difference tells the time left.
    if (static_cast<int32_t>(deadline - aTime_GetMSTicks()) <= static_cast<int32_t>(pause))
      return err == aErrNone ? aErrConnection : err;
    aTime_MSSleep(pause);
  }
}

std::string LinkAddressText(const linkSpec& spec) {
  char address[16];
  aDiscovery_ConvertIPv4Interface(spec.address, address, sizeof address);
  return std::string(address) + ":" + std::to_string(spec.port);
}

bool ModuleAnswersAs(Module& module, uint32_t serial) {
  Tolvenar::Helmspire::SystemClass system;
  // The system query is bound to index 0 of the module.
  system.init(&module, 0);
  uint32_t answered = 0;
  // A query error and a different serial number both count as not answering.
  return system.getSerialNumber(&answered) == aErrNone && answered == serial;
}

aErr AwaitServedRestart(Module& module, uint32_t serial, uint32_t dropMs, uint32_t deadline) {
  const uint32_t start = aTime_GetMSTicks();
  // First phase: wait for the answers to stop. The unsigned difference stays correct across a
  // clock wrap. If the module never answers at the start, it goes straight to the second phase.
  while (ModuleAnswersAs(module, serial)) {
    if (aTime_GetMSTicks() - start >= dropMs) return aErrNone;  // it did not restart: used as it is
    aTime_MSSleep(kDropPollMs);
  }
  // Second phase: poll every 100 ms until the module answers as `serial` again or the deadline
  // passes.
  for (;;) {
    if (ModuleAnswersAs(module, serial)) return aErrNone;
    // The clock wraps; the difference tells the time left.
    if (static_cast<int32_t>(deadline - aTime_GetMSTicks()) <= 0) return aErrTimeout;
    aTime_MSSleep(kTcpReconnectPauseMs);
  }
}

aErr FindRestartedLoader(Module& module, uint32_t delayMs) {
  module.disconnect();
  aErr err = aErrConnection;
  for (int attempt = 1; attempt <= kLoaderAttempts; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kLoaderAttempts);
    // Reconnects by the link the module was last reached on.
    err = module.reconnect();
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
  }
  // A generic loader image comes up under the default serial number.
  for (int attempt = 1; attempt <= kLoaderAttempts; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
             kLoaderAttempts);
    module.disconnect();
    err = module.connect(USB, kDefaultLoaderSerial);
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
  }
  // The error from the last default-serial attempt is returned; a delay follows every failed
  // attempt, including the last.
  return err;
}
