/*
 * Sends a BIRD file's loader and firmware blocks to a connected module through an UpdaterEntity,
 * after checking the file against what the module reports. The caller runs _validate_birdfile
 * first, then _transfer_loader, which sends every loader block and then starts the loader, then
 * _transfer_firmware on the module running that loader, which sends each firmware block with
 * retries and then reboots it. Each transfer sets up its own UpdaterEntity over the caller's
 * Module, so nothing carries over between the two calls. Every failure is shown once with the
 * module's serial, and its aErr goes back to the caller.
 */
#include "UpdaterTransfer.h"

#include <vector>

#include "Log.h"
#include "SystemClass.h"
#include "UpdaterEntity.h"
#include "aDefs.h"

using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

constexpr int kFirmwareAttempts = 5;

void module_did_not_answer(UpdaterDisplayInterface& display, uint32_t serial, aErr err) {
  display.message(UpdaterDisplayInterface::Error, "Module [%08X] did not answer [%d, %s]", serial, err,
                  aError_GetErrorText(err));
}

// LOAD may go unanswered: a loader that restarts at once (as i.MX loads do)
// cannot answer, and the restart that follows is its answer.
enum class LoaderStart { Started, RestartedWithoutAnswer, Failed };

// A timeout is turned into success by clearing *err, so a caller that looks only at *err goes on.
// Any other error stays in *err and is reported as Failed.
LoaderStart start_loader(UpdaterEntity& entity, aErr* err) {
  *err = entity.LoaderStart();
  if (*err == aErrNone) return LoaderStart::Started;
  if (*err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    *err = aErrNone;
    return LoaderStart::RestartedWithoutAnswer;
  }
  return LoaderStart::Failed;
}

// One firmware block, up to five times, each from a fresh PREPARE; a
// PREPARE that fails ends the attempts.
aErr send_firmware_block(UpdaterDisplayInterface& display, UpdaterEntity& entity, const BirdBlock& block,
                         unsigned number, unsigned count, uint32_t serial) {
  aErr err = aErrNone;
  // Every attempt begins again with PREPARE, so the block is always sent whole from its start.
  // With kFirmwareAttempts at 5 there is one first try and up to four retries, and the error from
  // the last FirmwareTransfer is the one reported.
  for (int attempt = 1; attempt <= kFirmwareAttempts; ++attempt) {
    display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %u of %u, %d bytes", number, count,
                    static_cast<int>(block.length));
    if (attempt > 1) display.message(UpdaterDisplayInterface::Info, "  Retry %d", attempt - 1);
    // Filled in by TransferPrepare and handed unchanged to FirmwareTransfer.
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
      display.message(UpdaterDisplayInterface::Error, "Module [%08X] refused firmware block %u of %u [%d, %s]",
                      serial, number, count, err, aError_GetErrorText(err));
      return err;
    }
    err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
    if (err == aErrNone) return err;
    Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
  }
  Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
  display.message(UpdaterDisplayInterface::Error, "Error transferring firmware block %u of %u to module [%08X] [%d, %s]",
                  number, count, serial, err, aError_GetErrorText(err));
  return err;
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial) {
  // Fails before asking the module anything when the file has no blocks at all. An image with
  // serial offsets skips the file's own serial check.
  if (file.Blocks().empty() || (!file.HasSerialOffsets() && !file.ValidateSerialNumber(serial))) {
    display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t connected = 0;
  const aErr serialErr = system.getSerialNumber(&connected);
  // A module that stops answering is not a file that fails its check.
  if (serialErr != aErrNone) {
    module_did_not_answer(display, serial, serialErr);
    return false;
  }
  // The serial the module reports must equal the one asked for. For example, asking for 00001234
  // while connected to 00005678 stops here.
  if (connected != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
    display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  if (modelErr != aErrNone) {
    module_did_not_answer(display, serial, modelErr);
    return false;
  }
  const char* name = aDefs_GetModelName(model);
  // The model number is turned into a name by aDefs_GetModelName, and the file must accept that
  // name.
  if (!file.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::Error,
                    "Connected device model and Bird file model do not match [%s] (%d)", name, modelErr);
    display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, uint32_t serial) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  const int count = static_cast<int>(blocks.size());
  display.display_progress(true);
  int number = 1;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    display.message(UpdaterDisplayInterface::Info, "Transferring loader block %d of %d, %d bytes", number, count,
                    static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // A timeout on PREPARE for a loader block is let through and the block's data is still sent.
    // Any other error ends the loop.
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    // The module must never be told to run a loader that lacks a block.
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++number;
  }
  // number - 1 is the count of blocks sent in full. After a failure, number is the block that
  // failed, which the error line below names.
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", number - 1,
                  static_cast<int>(total));
  display.display_progress(false);
  // Checked after the loop, so an empty loader list leaves err at LoaderInit's aErrNone and goes
  // straight on to starting the loader.
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Error transferring loader block %d of %d to module [%08X] [%d, %s]",
                    number, count, serial, err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::Info, "Starting Load on Device");
  // Only Failed is shown here. RestartedWithoutAnswer has already cleared err, so the caller gets
  // aErrNone.
  if (start_loader(entity, &err) == LoaderStart::Failed)
    display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool throughRouter,
                        bool ueiBytes, uint32_t serial) {
  UpdaterEntity entity;
  // The last flag is set by the caller for a module reached through a router or a link server.
  entity.init(&module, 0, true, throughRouter);
  // Pooled-packet support is checked only when UEI bytes are asked for and the module reports UEI
  // data support.
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const unsigned count = static_cast<unsigned>(blocks.size());
  aErr err = aErrNone;
  unsigned number = 1;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    err = send_firmware_block(display, entity, block, number, count, serial);
    // The first block that still fails after its retries ends the transfer, and the module is then
    // not rebooted.
    if (err != aErrNone) break;
    total += block.length;
    ++number;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                  static_cast<int>(total));
  if (err != aErrNone) return err;
  // Reached only when every firmware block went through. An empty firmware list also comes here,
  // after showing 0 blocks.
  err = entity.LoaderReboot(display);
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::Error, "Error rebooting module [%08X] [%d, %s]", serial, err,
                    aError_GetErrorText(err));
  return err;
}
