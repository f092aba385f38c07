#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStoreItem.h"
#include "aLinkType.h"

class UpdaterStore;
namespace Tolvenar::Helmspire {
class Module;
}

// The update engine the command line drives, one per run: discovery,
// firmware download and update, build lists and feature tokens. Failures are
// reported to the display and returned as false, 0 or an empty result.
class Updater {
 public:
  // What the spinner says while the update server is asked.
  static constexpr const char* kServerWaitLabel = "Contacting update server";

  using BuildMap = std::map<std::string, std::string>;  // build text -> version text

  // Chip families as the last Get_Fingerprint found them.
  static constexpr uint8_t kChipImx = 1;
  static constexpr uint8_t kChipLpc = 2;
  // The serial number of the generic recovery loader image, which stands
  // for "no module serial number given".
  static constexpr uint32_t kDefaultLoaderSerial = 0xEFCFADFA;

  Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display);

  void Set_UEIBytes_Load(bool enabled) { ueiBytesLoad_ = enabled; }
  // An update of a module that already runs the chosen build does nothing
  // but say so ("already runs build N: skipped"), unless checks are
  // overridden.
  void Set_SkipCurrentBuild(bool enabled) { skipCurrentBuild_ = enabled; }

  // Modules are then reached as clients of the link servers that share
  // them, on this host or others, rather than directly.
  void Set_ThroughLinkServers(bool enabled) { throughLinkServers_ = enabled; }
  // Where a module on TCP/IP was just found: it is opened there rather than
  // searched for again (still searched for when it is not there).
  void Set_ModuleAt(const linkSpec& spec) { moduleAt_ = spec; }

  // Type 0: USB, then TCP/IP; NETWORK: the modules link servers announce.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The same, each module passed on as soon as it has been asked, while
  // the search still waits for others.
  using DeviceFound = std::function<void(DeviceInfo&&)>;
  void Discover_Devices(linkType type, const DeviceFound& found);
  // The modules on the I2C network of a router module (type 0: find out how
  // the router is attached).
  std::vector<DeviceInfo> Discover_HSNetwork_Devices(uint32_t routerSerial, linkType type);

  bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                       uint32_t routerSerial, bool override);
  // The build number stored, or 0.
  uint32_t Download_Firmware(uint32_t serial, std::string buildText, bool override,
                             bool noCalibration);
  // Raises std::runtime_error when the file cannot be had.
  BirdFile load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                     bool downloadWhenMissing);
  // Nothing when the request failed (the error shown); an empty list only
  // when the server has no builds.
  std::optional<BuildMap> Get_BuildList(uint32_t serial);
  BuildMap Get_BuildListLocal(uint32_t serial);
  // What the local store holds for a module; nothing when it holds no
  // directory for it (or the store cannot be opened, the error shown).
  struct StoredDevice {
    uint32_t serial = 0;
    std::string directory;
    UpdaterStoreItem::RecordedFile last_download;
    UpdaterStoreItem::RecordedFile last_transfer;
    std::map<std::string, std::string> settings;  // every entry of its settings file
    BuildMap builds;                              // cached builds -> version, as Get_BuildListLocal
  };
  std::optional<StoredDevice> Get_StoredDevice(uint32_t serial);
  // Nothing when the request failed (the error shown).
  std::optional<std::string> Get_JWT(uint32_t serial);

  // Reads a chip's unique identifier through its boot loader on `port` (a
  // serial device, or "USB" for an i.MX ROM on USB HID): an LPC ISP ROM
  // first, then an i.MX ROM, which needs a loader image run in its RAM.
  bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned int serialNumber, std::string birdFile,
                       unsigned int baudRate, bool reset);
  // Brings back the firmware of a module that no longer runs it, through
  // its chip's boot loader. `override` is not consulted.
  bool Recover_Firmware(std::string port, unsigned int build, unsigned int baudRate, unsigned int serialNumber,
                        std::string birdFile, bool override);
  uint8_t ChipFamily() const { return chipFamily_; }
  // Whether the last Get_Fingerprint failed on a device this user may not
  // open: its hint says all, and no "no response" line should follow.
  bool PermissionRefused() const { return permissionRefused_; }
  void NotePermissionRefused() { permissionRefused_ = true; }
  const std::string& StorageDirectory() const { return storageDirectory_; }

 private:
  void Discover_ServedDevices(const DeviceFound& found);
  void Query_Device(DeviceInfo& info);
  // Steps of an update; each false one has shown its message.
  bool ChooseBuild(uint32_t serial, UpdaterStoreItem& item, uint32_t* build);
  static bool StoredFileLoads(const UpdaterStoreItem& item, uint32_t build);
  bool LoadUpdateImage(const std::string& birdFile, uint32_t serial, uint32_t build, BirdFile* file);
  bool Personalise(BirdFile& file, uint32_t serial);
  bool ConnectTarget(Tolvenar::Helmspire::Module& module, uint32_t serial, uint8_t moduleAddress,
                     uint32_t routerSerial);
  bool ConnectThroughLinkServer(Tolvenar::Helmspire::Module& module, uint32_t serial);
  bool ConnectThroughRouter(Tolvenar::Helmspire::Module& module, uint32_t serial, uint8_t moduleAddress,
                            uint32_t routerSerial);
  bool AwaitRestartedLoader(Tolvenar::Helmspire::Module& module, uint32_t serial, uint32_t loadSent);
  void RecordTransfer(const UpdaterStore& store, UpdaterStoreItem& item, uint32_t serial,
                      const std::string& birdFile);

  std::string serverUrl_;
  std::string storageDirectory_;
  UpdaterDisplayInterface& display_;
  bool ueiBytesLoad_ = false;
  bool skipCurrentBuild_ = false;
  bool throughLinkServers_ = false;
  std::optional<linkSpec> moduleAt_;
  uint8_t chipFamily_ = 0;
  bool permissionRefused_ = false;
};
