#pragma once

#include <cstdint>

#include "Entity.h"
#include "UpdaterDisplayInterface.h"

// The host side of a module's update entity (command 95): the loader image,
// then the firmware in blocks, each sum-checked and written to flash, then
// the reboot.
class UpdaterEntity : public Tolvenar::Helmspire::EntityClass {
 public:
  // Sub-codes of the update entity.
  enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_REPLY = 7,
    val_UPGRADE_DATA_UEI = 10,
  };
  static constexpr uint8_t cmdUPGRADE = 95;
  // A chunk whose accepted count keeps differing goes again at most this
  // often; the wait for the link to drop after REBOOT ends after this long.
  static constexpr int kMaxResends = 8;
  static constexpr uint32_t kRebootWaitMs = 5000;

  UpdaterEntity() = default;
  void init(Tolvenar::Helmspire::Module* module, uint8_t index, bool validateSum, bool throughRouter);

  aErr LoaderInit();
  aErr LoaderStart();
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  aErr LoaderReboot(UpdaterDisplayInterface& display);
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                        UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint32_t count);
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();

  bool UsesUEIData() const { return ueiData_; }

 private:
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& sum);
  aErr _reconnect(uint32_t delayMs);
  aErr Send(const uint8_t* data, uint8_t length);
  using ReplyFits = bool (*)(const uint8_t* reply, uint8_t length);
  aErr Await(uint8_t subcode, uint8_t* reply, uint8_t* length, ReplyFits fits = nullptr, uint32_t ms = 1000);
  void AwaitFreshDataReply(uint8_t chunk, uint8_t* reply, uint8_t* length);

  Tolvenar::Helmspire::Module* module_ = nullptr;
  bool validateSum_ = true;
  bool throughRouter_ = false;
  bool ueiData_ = false;
};
