// Updating a module: choosing the build, loading and personalising the
// BIRD file, connecting (directly or through a router module), then the
// loader and firmware transfers.
#include <memory>
#include <stdexcept>

#include "BuildNumber.h"
#include "EngineConnection.h"
#include "EngineStore.h"
#include "Log.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "aDefs.h"
#include "aTime.h"
#include "hsusb.h"

using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

constexpr int kFirmwareAttempts = 5;
constexpr int kReconnectTries = 15;
constexpr int kLibusbRefreshEvery = 3;
constexpr uint32_t kReconnectPauseMs = 1000;
// A module answers LOAD and then restarts; its link goes down a moment
// after the answer, not before.
constexpr uint32_t kLoaderDropWaitMs = 1000;
constexpr uint32_t kLoaderDropPollMs = 20;

// Neither failure prints: the caller reports "Birdfile failed validation".
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial) {
  if (file.Blocks().empty()) return false;
  if (!file.HasSerialOffsets() && !file.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t connected = 0;
  const aErr serialErr = system.getSerialNumber(&connected);
  if (serialErr != aErrNone || connected != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !file.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::Error,
                    "Connected device model and Bird file model do not match [%s] (%d)", name, modelErr);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int number = 1, done = 0;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    display.message(UpdaterDisplayInterface::Info, "Transferring loader block %d of %d, %d bytes", number,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      continue;
    }
    total += block.length;
    ++number;
    ++done;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", done,
                  static_cast<int>(total));
  display.display_progress(false);
  if (err != aErrNone) return err;

  display.message(UpdaterDisplayInterface::Info, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    return aErrNone;
  }
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]", err,
                    aError_GetErrorText(err));
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                        bool throughRouter, bool ueiBytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, throughRouter);
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  unsigned number = 1, done = 0;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    for (int attempt = 1; attempt <= kFirmwareAttempts; ++attempt) {
      display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 1) display.message(UpdaterDisplayInterface::Info, "  Retry %d", attempt - 1);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++number;
    ++done;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", static_cast<int>(done),
                  static_cast<int>(total));
  if (err == aErrNone) err = entity.LoaderReboot(display);
  return err;
}

// A directly attached module goes away while its loader starts (USB
// re-enumerates); find it again the way it was first reached.
void reconnect_after_loader(Module& module, uint32_t serial) {
  linkSpec spec{};
  module.getLinkSpecifier(&spec);
  const linkType type = spec.type == TCPIP ? TCPIP : USB;
  module.disconnect();
  for (int attempt = 1; attempt <= kReconnectTries; ++attempt) {
    if (attempt % kLibusbRefreshEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Helmspire_libusb_exit();
    }
    module.discoverAndConnect(type, serial);
    if (module.isConnected()) return;
    aTime_MSSleep(kReconnectPauseMs);
  }
}

bool link_dropped(Module& module, uint32_t waitMs) {
  for (uint32_t waited = 0; module.isConnected(); waited += kLoaderDropPollMs) {
    if (waited >= waitMs) return false;
    aTime_MSSleep(kLoaderDropPollMs);
  }
  return true;
}

// By serial number over USB, then over TCP/IP when USB does not have it.
aErr connect_by_serial(Module& module, uint32_t serial) {
  const aErr err = module.connect(USB, serial);
  return err == aErrNotFound ? module.connect(TCPIP, serial) : err;
}

// A build number from the module's settings ("1001.bird" reads as 1001).
uint32_t stored_build(KeyValueStore& settings, const char* key) {
  const int32_t value = settings.GetInt(key, 0);
  return value > 0 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                            bool downloadWhenMissing) {
  const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storageDirectory_, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    display_.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", verb, birdFile.c_str());
    return BirdFile(birdFile);
  }
  const UpdaterStoreItem item = store->AddDevice(serial);
  display_.message(UpdaterDisplayInterface::Info, "%s firmware with build: %u", verb, build);
  try {
    return item.ReadBirdFile(BuildFileName(build));
  } catch (const std::runtime_error&) {
    if (!downloadWhenMissing) throw std::runtime_error("Error reading birdfile");
  }
  display_.message(UpdaterDisplayInterface::Info, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return item.ReadBirdFile(BuildFileName(build));
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
  if (serial == 0) {
    display_.message(UpdaterDisplayInterface::Error, "Update command must specify the specific device");
    return false;
  }
  const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storageDirectory_, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);
  const uint32_t start = aTime_GetMSTicks();

  if (birdFile.empty() && !ChooseBuild(serial, item, &build)) return false;

  BirdFile file;
  try {
    file = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::runtime_error&) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
    return false;
  }
  if (file.HasSerialOffsets()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module module(moduleAddress, 0);
  aErr err = _disableEther(module, display_);
  if (err == aErrNone) {
    if (routerSerial != 0) {
      if (!ConnectThroughRouter(module, serial, moduleAddress, routerSerial, &err)) return false;
    } else {
      err = connect_by_serial(module, serial);
      if (err != aErrNone)
        display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
    }
  }
  if (err == aErrNone && !override && !_validate_birdfile(display_, file, module, serial)) {
    display_.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
    return false;
  }
  if (err == aErrNone) err = _transfer_loader(display_, module, file);
  // Behind a router the link is the router's own and stays up.
  const uint32_t dropWait = routerSerial != 0 ? 0 : kLoaderDropWaitMs;
  if (err == aErrNone && link_dropped(module, dropWait)) reconnect_after_loader(module, serial);
  if (err == aErrNone) err = _transfer_firmware(display_, module, file, routerSerial != 0, ueiBytesLoad_);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  if (birdFile.empty()) birdFile = BuildFileName(build);
  RecordTransfer(*store, item, serial, birdFile);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display_.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                   static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}

// The stored build to use: the server's latest when it is stored, else the
// last download, else the last transfer.
bool Updater::ChooseBuild(uint32_t serial, UpdaterStoreItem& item, uint32_t* build) {
  if (*build == 0) {
    std::string latest, firmware;
    UpdateServerRequest::QueryBuild(serial, latest, firmware, serverUrl_.c_str());
    ConvertBuildNumber(latest, build);
    if (*build != 0 && !StoredFileLoads(item, *build)) {
      display_.message(UpdaterDisplayInterface::Info,
                       "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      *build = 0;
    }
  }
  if (*build == 0 && (*build = stored_build(item.settings, "LATEST_DOWNLOAD")) != 0)
    display_.message(UpdaterDisplayInterface::Info, "Updating with the Latest Download");
  if (*build == 0 && (*build = stored_build(item.settings, "LATEST_TRANSFER")) != 0)
    display_.message(UpdaterDisplayInterface::Info, "Updating with the Latest Transfer");
  if (*build == 0) {
    display_.message(UpdaterDisplayInterface::Error, "Could not find valid build for this device.");
    return false;
  }
  return true;
}

bool Updater::StoredFileLoads(const UpdaterStoreItem& item, uint32_t build) {
  if (!item.IsValid()) return false;
  try {
    item.ReadBirdFile(BuildFileName(build));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The target's address on the router's network comes from the caller or
// from a scan; the router module is released once the target shares its
// link.
bool Updater::ConnectThroughRouter(Module& module, uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial,
                                   aErr* err) {
  if (moduleAddress == 0) {
    const std::vector<DeviceInfo> found = Discover_HSNetwork_Devices(routerSerial, INVALID);
    if (found.empty()) {
      display_.message(UpdaterDisplayInterface::Error, "Unable to find modules on Network");
      return false;
    }
    for (const DeviceInfo& info : found)
      if (info.spec.serial_num == serial) moduleAddress = static_cast<uint8_t>(info.module_address);
    if (moduleAddress == 0) {
      display_.message(UpdaterDisplayInterface::Error,
                       "Module address required for indirect firmware update, could not find serial "
                       "number [0x%08X] on network",
                       serial);
      return false;
    }
    module.setModuleAddress(moduleAddress);
  }
  Module router(0, 0);
  *err = _disableEther(router, display_);
  if (*err == aErrNone) *err = connect_by_serial(router, routerSerial);
  if (*err != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to connect to link module [%08X]", routerSerial);
    return false;
  }
  *err = module.connectThroughLinkModule(&router);
  if (*err != aErrNone)
    display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
  return true;
}

// A module updated from a file given by path may have no store entry yet:
// it gets one, so that the record stays inside its own directory.
void Updater::RecordTransfer(const UpdaterStore& store, UpdaterStoreItem& item, uint32_t serial,
                             const std::string& birdFile) {
  try {
    if (!item.IsValid()) item = store.AddDevice(serial);
  } catch (const std::runtime_error&) {
    return;  // the update itself succeeded; only its record is lost
  }
  item.settings.Add("LATEST_TRANSFER", birdFile);
  item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
  item.settings.Save();
}
