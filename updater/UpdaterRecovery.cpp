// Recovering a module whose firmware no longer runs: the chip's fingerprint
// names the module and its recovery build on the update server; the build
// goes into an LPC chip's flash through the ISP ROM, or to the loader that
// the fingerprint step left running on an i.MX chip.
#include <algorithm>
#include <stdexcept>
#include <vector>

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

constexpr unsigned int kFingerprintBaud = 115200;
constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kFirstSector = 0, kLastSector = 29;
constexpr int kConnectPasses = 15;
constexpr uint32_t kConnectRetryMs = 1000;

bool transfer_failed(UpdaterDisplayInterface& display, aErr err) {
  display.message(UpdaterDisplayInterface::Error, "Recovery Error transfering data to device ==> [%d, %s]", err,
                  aError_GetErrorText(err));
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
aErr prepare_chip(NXPSerialClass& isp, const std::string& port, unsigned int baudRate) {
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
  Fingerprint fingerprint;
  // The LPC probe always runs at 115200 here; the transfer at the caller's rate.
  if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFile, kFingerprintBaud, false)) {
    display_.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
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
  bool result = false;
  if (chipFamily_ == kChipImx) {
    result = _recover_firmware_imx(display_, file, serial, ueiBytesLoad_);
  } else if (chipFamily_ == kChipLpc) {
    file.DecodeFirmwareBlocks(fingerprint.words);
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
  aErr err = prepare_chip(isp, port, baudRate);
  // Not in silence: the user would see a failed run and no reason.
  if (err != aErrNone) return transfer_failed(display, err);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const int shown = static_cast<int>(blocks.size()) - 1;
  uint32_t total = 0;
  int number = 1;
  for (const BirdBlock& block : blocks) {
    const uint32_t payload = block.length - kAddressSize;
    if (payload == kAddressSize) break;  // the end mark
    display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %d of %d, %d bytes", number, shown,
                    static_cast<int>(payload));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(payload),
             block.address);
    err = write_block(display, isp, block, payload);
    display.display_progress(false);
    if (err != aErrNone) return transfer_failed(display, err);
    total += payload;
    ++number;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", shown,
                  static_cast<int>(total));
  err = isp.SetEcho(true);
  if (err != aErrNone) return transfer_failed(display, err);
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
  if (_transfer_firmware(display, module, file, false, ueiBytesLoad, serialNumber) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
    return false;
  }
  return true;
}
