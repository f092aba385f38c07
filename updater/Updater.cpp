#include "Updater.h"

#include <arpa/inet.h>

#include "EngineConnection.h"

Updater::Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display)
    : serverUrl_(serverUrl ? serverUrl : ""),
      storageDirectory_(storageDirectory ? storageDirectory : ""),
      display_(display) {}

aErr _disableEther(Tolvenar::Helmspire::Module& module, UpdaterDisplayInterface& display) {
  Tolvenar::Helmspire::aNetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  config.assignedPort = 0;
  config.networkInterface = htonl(INADDR_LOOPBACK);
  const aErr err = module.setConfig(config);
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
  return err;
}
