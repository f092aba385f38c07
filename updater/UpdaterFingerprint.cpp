// Reading a chip's fingerprint through its boot loader: an LPC ISP ROM
// answers on a serial port directly; an i.MX ROM runs a loader image in RAM
// and the loader reports the identifier over USB.
#include <memory>
#include <stdexcept>

#include "EngineStore.h"
#include "Log.h"
#include "Module.h"
#include "ModuleConnection.h"
#include "NXPSerialClass.h"
#include "PermissionHints.h"
#include "Recovery.h"
#include "SerialPortCheck.h"
#include "SystemClass.h"
#include "aTime.h"
#include "hsusb.h"

using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

// 15 attempts with a 1000 ms pause between them and none after the last.
constexpr int kConnectAttempts = 15;
// The libusb context is dropped before attempts 3, 6, 9, 12 and 15.
constexpr int kAttemptsPerUsbRefresh = 3;
constexpr uint32_t kConnectRetryMs = 1000;
// The getUEI32 option through which the loader reports the four identifier words, at indexes 0 to
// 3.
constexpr uint8_t kChipIdentifierOption = 39;

// The loader image: the file given, or the store's (downloaded first when
// the store has none). Empty, with the reason logged, when there is none.
std::string loader_file_name(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                             uint32_t serial, UpdaterStoreItem* item) {
  // A valid stored item wins. Otherwise the firmware is downloaded with messages muted, and build
  // 1234 gives the name "1234.bird". A build of 0 leaves the name empty. FindDevice runs again so
  // that item reflects the download.
  if (store.FindDevice(serial, item) && item->IsValid()) return item->LatestDownloadFile();
  display.mute_messages(true);
  Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
  const uint32_t build = updater.Download_Firmware(serial, "", false, false);
  std::string name;
  if (build != 0) {
    name = std::to_string(build) + ".bird";
    store.FindDevice(serial, item);
  }
  display.mute_messages(false);
  return name;
}

// A given birdFile is opened directly; otherwise name is read through the store item. A
// runtime_error from either is logged and becomes false.
bool load_loader(const std::string& birdFile, const UpdaterStoreItem& item, const std::string& name,
                 BirdFile* file) {
  try {
    *file = birdFile.empty() ? item.ReadBirdFile(name) : BirdFile(birdFile);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }
  // A loader cut short would start half written.
  const std::string defect = file->LoaderDefect();
  // An empty defect text means the image can start a loader.
  if (defect.empty()) return true;
  Log::log(DEBUG_APP, "Bird file %s cannot start a loader: %s\n", file->Path().c_str(), defect.c_str());
  return false;
}

// What an LPC chip that answered out of step needs, when no i.MX ROM turned
// out to be the one answering.
void explain_out_of_step(UpdaterDisplayInterface& display, const std::string& port) {
  display.message(UpdaterDisplayInterface::Error,
                  "The chip on %s answers out of step: it is already in command mode (perhaps at another rate) or "
                  "was stopped in a transfer: reset it into its boot loader",
                  port.c_str());
}

void explain_loader_failure(UpdaterDisplayInterface& display, Updater& updater, aErr err, const std::string& port,
                            LpcProbe lpc) {
  // An out-of-step LPC answer explains a not-ready or connection error, so its advice comes before
  // the i.MX messages. Any unlisted error falls to the image-rejected text.
  if (lpc == LpcProbe::kOutOfStep && (err == aErrNotReady || err == aErrConnection)) {
    explain_out_of_step(display, port);
    return;
  }
  switch (err) {
    // Besides the hint, the refusal is recorded on the updater through NotePermissionRefused.
    case aErrPermission:
      HintBootRomPermission(display);
      updater.NotePermissionRefused();
      return;
    case aErrNotFound:
      display.message(UpdaterDisplayInterface::Error,
                      "No i.MX boot ROM on USB (1FC9:0130): connect the chip in its serial download mode, or name "
                      "its serial port with -s");
      return;
    case aErrNotReady:
      display.message(UpdaterDisplayInterface::Error,
                      "No boot loader answered on %s: check the cable, reset the chip into its boot loader, or try "
                      "a lower rate with -o",
                      port.c_str());
      return;
    default:
      display.message(UpdaterDisplayInterface::Error,
                      "The i.MX boot ROM on %s did not take the loader image: reset the chip into its serial "
                      "download mode and try again",
                      port.c_str());
  }
}

bool connect_loader(Module& module, uint32_t serial) {
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (attempt % kAttemptsPerUsbRefresh == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Helmspire_libusb_exit();
    }
    module.discoverAndConnect(USB, serial);
    if (module.isConnected()) return true;
    if (attempt < kConnectAttempts) aTime_MSSleep(kConnectRetryMs);
  }
  return false;
}

}  // namespace

// permissionRefused_ is cleared so that no earlier refusal lingers. A named port is checked for
// permission and usability first. An identified or failed LPC chip settles the family as LPC. No
// answer, or an out-of-step answer, moves on to the i.MX path, which is told which of the two it
// was.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned int serialNumber,
                              std::string birdFile, unsigned int baudRate, bool reset) {
  permissionRefused_ = false;
  if (port != "USB") {
    if (HintSerialPortPermission(display_, port)) {
      permissionRefused_ = true;
      return false;
    }
    const std::string problem = SerialPortProblem(port);
    if (!problem.empty()) {
      display_.message(UpdaterDisplayInterface::Error, "%s", problem.c_str());
      return false;
    }
  }
  const LpcProbe lpc = _get_fingerprint_lpc(display_, port, baudRate, fingerprint);
  switch (lpc) {
    case LpcProbe::kIdentified:
      chipFamily_ = kChipLpc;
      return true;
    case LpcProbe::kFailed:
      chipFamily_ = kChipLpc;
      return false;
    case LpcProbe::kNoAnswer:
    case LpcProbe::kOutOfStep:
      break;
  }
  chipFamily_ = kChipImx;
  return _get_fingerprint_imx(display_, *this, port, serialNumber, birdFile, fingerprint, reset, lpc);
}

// A sync failure counts as no answer only for aErrNotReady; any other code means something
// answered out of step. Once sync succeeds, a failed identifier request is final (kFailed), and
// its message is shown here.
LpcProbe _get_fingerprint_lpc(UpdaterDisplayInterface& display, const std::string& port, unsigned int baudRate,
                              Fingerprint& fingerprint) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port, baudRate);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    // "USB" names no port: the i.MX ROM on USB HID is the one to ask.
    return LpcProbe::kNoAnswer;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    return err == aErrNotReady ? LpcProbe::kNoAnswer : LpcProbe::kOutOfStep;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    display.message(UpdaterDisplayInterface::Error,
                    "The chip on %s did not answer its identifier request with four 32-bit decimal numbers: "
                    "reset it into its boot loader and try again",
                    port.c_str());
    return LpcProbe::kFailed;
  }
  // The four words are copied in order, unlike the loader's report on the i.MX path.
  for (int word = 0; word < 4; ++word) fingerprint.words[word] = isp.DeviceId()[word];
  return LpcProbe::kIdentified;
}

// Opens the store, chooses the loader image, sends it to the ROM, connects to the running loader
// on USB under serial, and reads the identifier. A serial of 0 stands for kDefaultLoaderSerial,
// which may not be used with a given bird file.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          unsigned int serialNumber, const std::string& birdFile, Fingerprint& fingerprint,
                          bool reset, LpcProbe lpc) {
  const std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.StorageDirectory(), "_get_fingerprint_imx");
  if (!store) return false;
  const uint32_t serial = serialNumber == 0 ? Updater::kDefaultLoaderSerial : serialNumber;
  if (!birdFile.empty() && serial == Updater::kDefaultLoaderSerial) {
    display.message(UpdaterDisplayInterface::Error,
                    "Add serial number or remove the bird filename to use a default recovery image.");
    display.message(UpdaterDisplayInterface::Error,
                    "A loader file given with -f needs the module's serial number: add -d SERIAL");
    return false;
  }
  UpdaterStoreItem item;
  // With a bird file given, no name is looked up and item stays default; load_loader then opens
  // the file directly.
  const std::string name = birdFile.empty() ? loader_file_name(display, updater, *store, serial, &item) : "";
  BirdFile file;
  if (!load_loader(birdFile, item, name, &file)) {
    // When the LPC probe answered out of step, its advice replaces the no-image message.
    if (lpc == LpcProbe::kOutOfStep)
      explain_out_of_step(display, port);
    else
      display.message(UpdaterDisplayInterface::Error,
                      "No loader image to start an i.MX chip with: the update server offers none for %08X, and "
                      "none is stored",
                      serial);
    return false;
  }
  // Every failure here goes through explain_loader_failure, which also receives the LPC probe
  // result.
  const aErr loaded = _transfer_recovery_loader(display, file, port);
  if (loaded != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    explain_loader_failure(display, updater, loaded, port, lpc);
    return false;
  }

  Module module(0, 0);
  if (_disableEther(module, display) != aErrNone) return false;
  // connect_loader retries for about 14 s, so a failure means the loader never enumerated under
  // serial.
  if (!connect_loader(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    if (HintUsbPermission(display))
      updater.NotePermissionRefused();
    else
      display.message(UpdaterDisplayInterface::Error,
                      "The loader did not appear on USB within 15 s (as module %08X): check the chip's USB "
                      "connection, then reset it into its boot loader",
                      serial);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  // The loader reports the identifier first word last.
  for (uint8_t j = 0; j < 4; ++j) {
    // Index j lands in word 3 - j: j = 0 fills words[3], and j = 3 fills words[0]. Any failed read
    // returns before the reset.
    if (system.getUEI32(kChipIdentifierOption, j, &fingerprint.words[3 - j]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      return false;
    }
  }
  if (reset) system.reset();
  return true;
}
