// Updating a module: choosing the build, loading and personalising the
// BIRD file, connecting (directly or through a router module), then the
// loader and firmware transfers.

#include <memory>
#include <stdexcept>

#include "BuildNumber.h"
#include "EngineStore.h"
#include "InterruptNotice.h"
#include "Log.h"
#include "ModuleConnection.h"
#include "ModuleLock.h"
#include "PermissionHints.h"
#include "ServedModuleSearch.h"
#include "SpinnerWait.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterTransfer.h"
#include "aTime.h"

using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

// A module answers LOAD and then restarts; its link goes down a moment
// after the answer, not before.
constexpr uint32_t kLoaderDropWaitMs = 1000;
// How long a module may take to come back once its loader starts: well
// inside the bound within which a vanished module must be reported.
constexpr uint32_t kLoaderReturnMs = 12000;

// A BIRD file named on the command line that cannot even be read; the
// text says which file and why.
class UnreadableBirdFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* kHalfWrittenNotice =
    "\nInterrupted: the module's firmware may be half written; it starts its loader until an update completes. "
    "Running the same update again is safe.\n";

bool RunsBuild(Module& module, uint32_t build) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t running = 0;
  return system.getBuild(&running) == aErrNone && running == build;
}

}  // namespace

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                            bool downloadWhenMissing) {
  const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storageDirectory_, "load_bird");
  if (!store) return BirdFile();
  if (!birdFile.empty()) {
    display_.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", verb, birdFile.c_str());
    const std::string reason = BirdFile::UnreadableReason(birdFile);
    if (!reason.empty()) throw UnreadableBirdFile(birdFile + " " + reason);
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
  const auto failed = [](aErr err) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  };

  if (birdFile.empty() && !ChooseBuild(serial, item, &build)) return false;
  BirdFile file;
  if (!LoadUpdateImage(birdFile, serial, build, &file)) return false;
  if (!Personalise(file, serial)) return false;

  const ModuleLock lock(storageDirectory_, serial);
  if (lock.Busy()) {
    const std::string holder = ModuleLock::Holder(storageDirectory_, serial).value_or("another process");
    display_.message(UpdaterDisplayInterface::Error,
                     "Module [%08X] is in use by another process (%s): run this again when it has finished", serial,
                     holder.c_str());
    return failed(aErrBusy);
  }
  Module module(moduleAddress, 0);
  if (!ConnectTarget(module, serial, moduleAddress, routerSerial)) return failed(aErrConnection);
  if (!override && !_validate_birdfile(display_, file, module, serial)) return false;
  if (skipCurrentBuild_ && !override && RunsBuild(module, build)) {
    display_.message(UpdaterDisplayInterface::Info, "Module [%08X] already runs build %u: skipped", serial, build);
    return true;
  }
  InterruptNotice notice(kHalfWrittenNotice);

  const uint32_t loadSent = aTime_GetMSTicks();
  aErr err = _transfer_loader(display_, module, file, serial);
  if (err != aErrNone) return failed(err);
  // Behind a router the link is the router's own and stays up; a link
  // server's link stays up too, while the module restarts behind it.
  if (routerSerial == 0 && !AwaitRestartedLoader(module, serial, loadSent)) return failed(aErrConnection);
  err = _transfer_firmware(display_, module, file, routerSerial != 0 || throughLinkServers_, ueiBytesLoad_, serial);
  if (err != aErrNone) return failed(err);

  if (birdFile.empty()) birdFile = BuildFileName(build);
  RecordTransfer(*store, item, serial, birdFile);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display_.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                   static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return true;
}

// The file as it goes to the module: loaded, and whole.
bool Updater::LoadUpdateImage(const std::string& birdFile, uint32_t serial, uint32_t build, BirdFile* file) {
  try {
    *file = load_bird("Updating", birdFile, serial, build, false);
  } catch (const UnreadableBirdFile& e) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to load bird file: %s", e.what());
    return false;
  } catch (const std::runtime_error&) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
    return false;
  }
  // A damaged image would lose its cut blocks without a word, and the
  // module would be rebooted into whatever arrived.
  const std::string defect = file->Defect();
  if (defect.empty()) return true;
  display_.message(UpdaterDisplayInterface::Error, "Bird file %s cannot be used: %s", file->Path().c_str(),
                   defect.c_str());
  return false;
}

// A generic image gets the module's serial number.
bool Updater::Personalise(BirdFile& file, uint32_t serial) {
  if (!file.HasSerialOffsets()) return true;
  Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
  if (!file.ReplaceSerialNumber(serial)) {
    Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
    display_.message(UpdaterDisplayInterface::Error, "Unable to modify serial number in bird");
    return false;
  }
  Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  return true;
}

bool Updater::ConnectTarget(Module& module, uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial) {
  if (throughLinkServers_) return ConnectThroughLinkServer(module, serial);
  if (_disableEther(module, display_) != aErrNone) return false;
  if (routerSerial != 0) return ConnectThroughRouter(module, serial, moduleAddress, routerSerial);
  if (moduleAt_ && moduleAt_->serial_num == serial) {
    if (module.connectFromSpec(*moduleAt_) == aErrNone) return true;
    module.disconnect();
  }
  if (ConnectBySerial(module, serial) == aErrNone) return true;
  display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
  HintUsbPermission(display_);
  return false;
}

bool Updater::ConnectThroughLinkServer(Module& module, uint32_t serial) {
  const std::vector<ServedModule> found = FindServedModules(serial);
  if (found.empty()) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]: no link server announces it",
                     serial);
    return false;
  }
  const ServedModule& served = found.front();
  const std::string server = LinkAddressText(served.spec);
  const aErr err = ConnectToServedModule(module, served);
  if (err != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X] through the link server at %s [%d, %s]",
                     serial, server.c_str(), err, aError_GetErrorText(err));
    return false;
  }
  // A server with keys answers nothing to a client it does not admit: the
  // refusal looks like silence, so the likely cause is named.
  if (!ModuleAnswersAs(module, serial)) {
    display_.message(UpdaterDisplayInterface::Error,
                     "Module [%08X] did not answer through the link server at %s: a server with keys answers "
                     "only clients it admits (--server-cert, --client-cert)",
                     serial, server.c_str());
    module.disconnect();
    return false;
  }
  return true;
}

// A directly attached module goes away while its loader starts (USB
// re-enumerates, TCP restarts) and is found again; one that does not drop
// its link is used as it is. Through a link server the restart is out of
// sight and shows only as a moment without answers.
bool Updater::AwaitRestartedLoader(Module& module, uint32_t serial, uint32_t loadSent) {
  const uint32_t deadline = loadSent + kLoaderReturnMs;
  const bool back = throughLinkServers_
                        ? AwaitServedRestart(module, serial, kLoaderDropWaitMs, deadline) == aErrNone
                        : !AwaitLinkDrop(module, kLoaderDropWaitMs) ||
                              ReconnectAfterRestart(module, serial, deadline) == aErrNone;
  if (back) return true;
  display_.message(UpdaterDisplayInterface::Error, "Module [%08X] did not come back after its loader started",
                   serial);
  return false;
}

// The stored build to use: the server's latest when it is stored, else the
// last download, else the last transfer.
bool Updater::ChooseBuild(uint32_t serial, UpdaterStoreItem& item, uint32_t* build) {
  if (*build == 0) {
    std::string latest, firmware;
    AwaitWithSpinner(display_, kServerWaitLabel, [&] {
      return UpdateServerRequest::QueryBuild(serial, latest, firmware, serverUrl_.c_str());
    });
    ConvertBuildNumber(latest, build);
    if (*build != 0 && !StoredFileLoads(item, *build)) {
      display_.message(UpdaterDisplayInterface::Info,
                       "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      *build = 0;
    }
  }
  if (*build == 0 && (*build = item.LatestDownload()) != 0)
    display_.message(UpdaterDisplayInterface::Info, "Updating with the Latest Download");
  if (*build == 0 && (*build = item.LatestTransfer()) != 0)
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
    return item.ReadBirdFile(BuildFileName(build)).Defect().empty();
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The target's address on the router's network comes from the caller or
// from a scan; the router module is released once the target shares its
// link.
bool Updater::ConnectThroughRouter(Module& module, uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial) {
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
  if (_disableEther(router, display_) != aErrNone || ConnectBySerial(router, routerSerial) != aErrNone) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to connect to link module [%08X]", routerSerial);
    HintUsbPermission(display_);
    return false;
  }
  if (module.connectThroughLinkModule(&router) == aErrNone) return true;
  display_.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
  return false;
}

// A module updated from a file given by path may have no store entry yet:
// it gets one, so that the record stays inside its own directory.
void Updater::RecordTransfer(const UpdaterStore& store, UpdaterStoreItem& item, uint32_t serial,
                             const std::string& birdFile) {
  try {
    if (!item.IsValid()) item = store.AddDevice(serial);
  } catch (const std::runtime_error&) {
    display_.message(UpdaterDisplayInterface::Error, "Could not save the record of this update for module [%08X]",
                     serial);
    return;
  }
  if (!item.RecordTransfer(birdFile))
    display_.message(UpdaterDisplayInterface::Error, "Could not save the record of this update in %s",
                     item.SettingsPath().c_str());
}
