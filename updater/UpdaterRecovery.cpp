// Recovering a module whose firmware no longer runs: the chip's fingerprint
// names the module and its recovery build on the update server; the build
// goes into an LPC chip's flash through the ISP ROM, or to the loader that
// the fingerprint step left running on an i.MX chip.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "InterruptNotice.h"
#include "LpcImageCheck.h"
#include "Log.h"
#include "Module.h"
#include "ModuleConnection.h"
#include "NXPSerialClass.h"
#include "Recovery.h"
#include "SpinnerWait.h"
#include "UpdateServerRequest.h"
#include "UpdaterTransfer.h"
#include "aTime.h"

using Tolvenar::Helmspire::Module;

namespace {

constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kFirstSector = 0, kLastSector = 29;
constexpr int kConnectPasses = 15;
constexpr uint32_t kConnectRetryMs = 1000;

constexpr const char* kUntouchedNotice =
    "\nInterrupted before the chip's flash was touched: run the recovery again when ready.\n";
constexpr const char* kFlashNotice =
    "\nInterrupted: the chip's flash may be erased or half written, and the module will not start until a "
    "recovery completes. Running the same recovery again is safe (reset the chip into its boot loader first).\n";

// Our code, and the chip's own answer to the command that failed, which
// says what the chip found wrong.
bool transfer_failed(UpdaterDisplayInterface& display, aErr err, const NXPSerialClass& isp) {
  if (isp.LastReturnCode() > 0) {
    char code[32];
    snprintf(code, sizeof code, "%lld", static_cast<long long>(isp.LastReturnCode()));
    display.message(UpdaterDisplayInterface::Error,
                    "Recovery Error transfering data to device ==> [%d, %s] (the chip answered %c with %s, %s)", err,
                    aError_GetErrorText(err), isp.LastCommand(), code, NXPSerialClass::GetErrorText(code));
  } else {
    display.message(UpdaterDisplayInterface::Error, "Recovery Error transfering data to device ==> [%d, %s]", err,
                    aError_GetErrorText(err));
  }
  return false;
}

// One chunk through the chip's RAM into flash at `address`.
aErr write_chunk(NXPSerialClass& isp, const uint8_t* bytes, uint32_t n, uint32_t address) {
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n), address);
  // The copy moves CopyLength(n) bytes: beyond the chunk they must be erased
  // flash, not what the previous chunk left in RAM (and a chunk whose length
  // is no multiple of 4 could not be written at all).
  const uint32_t length = NXPSerialClass::CopyLength(n);
  std::vector<uint8_t> chunk(length, 0xFF);
  std::copy(bytes, bytes + n, chunk.begin());
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(length),
           NXPSerialClass::WRITE_ADDRESS);
  aErr err = isp.Write(NXPSerialClass::WRITE_ADDRESS, length, chunk.data());
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    return err;
  }
  // Every sector the whole copy touches, not only the chunk's.
  const uint32_t first = NXPSerialClass::SectorFromAddress(address);
  const uint32_t last = NXPSerialClass::SectorFromAddress(address + length - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
           static_cast<int>(last));
  err = isp.Prepare(first, last);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    return err;
  }
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(length),
           NXPSerialClass::WRITE_ADDRESS, address);
  err = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, length);
  if (err != aErrNone) Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
  return err;
}

aErr write_block(UpdaterDisplayInterface& display, NXPSerialClass& isp, const BirdBlock& block, uint32_t payload) {
  const uint8_t* bytes = block.data + kAddressSize;
  uint32_t address = block.address;
  for (uint32_t offset = 0; offset < payload;) {
    const uint32_t n = std::min(kChunk, payload - offset);
    const aErr err = write_chunk(isp, bytes + offset, n, address);
    if (err != aErrNone) return err;
    address += n;
    offset += n;
    display.update_progress(static_cast<double>(offset) / payload, nullptr);
  }
  return aErrNone;
}

// Unlocked, every sector erased, echo off.
aErr prepare_chip(NXPSerialClass& isp, const std::string& port, unsigned int baudRate, InterruptNotice& notice) {
  aErr err = isp.Connect(port, baudRate);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return err;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = isp.Unlock()) != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return err;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = isp.Prepare(kFirstSector, kLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return err;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  notice.Set(kFlashNotice);
  if ((err = isp.Erase(kFirstSector, kLastSector)) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return err;
  }
  isp.SetEcho(false);
  return aErrNone;
}

}  // namespace

bool Updater::Recover_Firmware(std::string port, unsigned int build, unsigned int baudRate, unsigned int serialNumber,
                               std::string birdFile, bool) {
  const uint32_t start = aTime_GetMSTicks();
  const InterruptNotice notice(kUntouchedNotice);
  Fingerprint fingerprint;
  // At the transfer's rate: an LPC chip keeps the rate it synchronised at.
  if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFile, baudRate, false)) {
    if (!PermissionRefused()) display_.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
    return false;
  }
  uint32_t serial = serialNumber, recoveryBuild = 0;
  if (birdFile.empty()) {
    const bool answered = AwaitWithSpinner(display_, kServerWaitLabel, [&] {
      return UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recoveryBuild, serverUrl_.c_str());
    });
    if (!answered) {
      display_.message(UpdaterDisplayInterface::Error, "Failed to retrieve recovery information from Tolvenar server");
      return false;
    }
    if (build != 0) recoveryBuild = build;
  }
  BirdFile file;
  try {
    file = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
  } catch (const std::runtime_error&) {
    display_.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
    return false;
  }
  // A damaged image would be written as far as it goes, and the chip
  // started into it.
  const std::string defect = file.Defect();
  if (!defect.empty()) {
    display_.message(UpdaterDisplayInterface::Error, "Bird file %s cannot be used: %s", file.Path().c_str(),
                     defect.c_str());
    return false;
  }
  if (file.HasSerialOffsets()) {
    display_.message(UpdaterDisplayInterface::Error, "Updater does not support offline recovery");
    return false;
  }
  if (!birdFile.empty() && serial != 0 && serial != kDefaultLoaderSerial && file.GetSerialNumber() != serial) {
    display_.message(UpdaterDisplayInterface::Error,
                     "Bird file %s is made for module %08X, not for %08X named with -d: give this module's file, "
                     "or leave out -d",
                     file.Path().c_str(), file.GetSerialNumber(), serial);
    return false;
  }
  bool result = false;
  if (chipFamily_ == kChipImx) {
    result = _recover_firmware_imx(display_, file, serial, ueiBytesLoad_);
  } else if (chipFamily_ == kChipLpc) {
    file.DecodeFirmwareBlocks(fingerprint.words);
    const std::string unfit = LpcImageDefect(file);
    if (!unfit.empty()) {
      display_.message(UpdaterDisplayInterface::Error, "Bird file %s cannot go to this chip: %s",
                       file.Path().c_str(), unfit.c_str());
      return false;
    }
    result = _recover_firmware_lpc(display_, file, port, baudRate);
  } else {
    display_.message(UpdaterDisplayInterface::Error, "Unknown device");
  }
  display_.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                   static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return result;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           unsigned int baudRate) {
  NXPSerialClass isp;
  InterruptNotice notice(kUntouchedNotice);
  aErr err = prepare_chip(isp, port, baudRate, notice);
  // Not in silence: the user would see a failed run and no reason.
  if (err != aErrNone) return transfer_failed(display, err, isp);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());
  // Counted, not the number of blocks less one: a file need not end with
  // its end mark.
  const std::vector<BirdBlock> blocks = LpcBlocksToWrite(file);
  const int shown = static_cast<int>(blocks.size());
  uint32_t total = 0;
  int number = 1;
  for (const BirdBlock& block : blocks) {
    const uint32_t payload = block.length - kAddressSize;
    display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %d of %d, %d bytes", number, shown,
                    static_cast<int>(payload));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(payload),
             block.address);
    err = write_block(display, isp, block, payload);
    display.display_progress(false);
    if (err != aErrNone) return transfer_failed(display, err, isp);
    total += payload;
    ++number;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", shown,
                  static_cast<int>(total));
  // The flash is whole by now: a chip that refuses to echo again has lost
  // nothing, and starting it is what remains.
  if (isp.SetEcho(true) != aErrNone) Log::log(DEBUG_Updater, "The chip did not turn its echo back on\n");
  display.message(UpdaterDisplayInterface::Info, "Rebooting Device");
  isp.ExecuteFrom(0);
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serialNumber,
                           bool ueiBytesLoad) {
  Module module(0, 0);
  if (_disableEther(module, display) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
    return false;
  }
  // The generic loader enumerates under the default serial number, a
  // module's own loader under the module's.
  for (int pass = 1; pass <= kConnectPasses && !module.isConnected(); ++pass) {
    module.discoverAndConnect(USB, Updater::kDefaultLoaderSerial);
    if (!module.isConnected()) module.discoverAndConnect(USB, serialNumber);
    if (!module.isConnected() && pass < kConnectPasses) aTime_MSSleep(kConnectRetryMs);
  }
  if (!module.isConnected()) {
    display.message(UpdaterDisplayInterface::Error, "Could not connect to device");
    return false;
  }
  const InterruptNotice notice(kFlashNotice);
  // Its own error line names the block and the module: one failure, one
  // line.
  return _transfer_firmware(display, module, file, false, ueiBytesLoad, serialNumber) == aErrNone;
}
