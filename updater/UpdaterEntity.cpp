/*
 * Drives a module's update entity, command 95, from the host side. Every request leaves through
 * Send, which first drops queued answers under the sub-code that request expects back. Every reply
 * arrives through Await, which matches the sub-code and, for the shared sub-code 7, the shape of
 * the reply. LoaderInit and LoaderTransfer place a loader image, LoaderStart runs it,
 * TransferPrepare learns the block size, FirmwareTransfer sends each block through _block_transfer
 * and commits it with FirmwareWrite, and LoaderReboot waits for the link to drop. ueiData_ is
 * cleared by init and set only by CheckUEIDataSupport, so that check must follow init for the UEI
 * data path to be taken.
 */
#include "UpdaterEntity.h"

#include <algorithm>

#include "Log.h"
#include "ModuleConnection.h"
#include "SystemClass.h"
#include "aTime.h"
#include "aUEI.h"

using Tolvenar::Helmspire::Module;
using Tolvenar::Helmspire::SystemClass;

namespace {

// Payload bytes per raw DATA packet. The request carries one more byte, the sub-code, so a full
// chunk goes out as 27 bytes.
constexpr uint32_t kRawChunk = 26;
// The drop after REBOOT is looked for often, so that the update ends as
// soon as the module goes; the spinner and the log move at a calmer pace.
constexpr uint32_t kRebootPollMs = 20;
// Also the single pause given to a target behind a router, whose link is not waited on.
constexpr uint32_t kRebootReportMs = 250;
// Handed to FindRestartedLoader when LoaderStart's first wait for the LOAD answer fails.
constexpr uint32_t kLoaderStartRetryDelayMs = 500;
// A data reply with another count may be a copy of an earlier answer: the
// fresh one, when there is one, comes within this time.
constexpr uint32_t kFreshReplyMs = 100;

// Replies to PREPARE, SUM and WRITE share sub-code 7 and differ in length
// ([95, 7, status, size(2)], [95, 7, status, sum(4)], [95, 7, status]);
// a failure (non-zero status) always belongs to the request at hand.
bool prepare_reply(const uint8_t* reply, uint8_t length) { return reply[2] != 0 || length == 5 || length == 6; }
// With the lengths 3, 5 and 7, each test accepts only its own successful shape: a 7-byte SUM
// answer fails prepare_reply and write_reply, and a 5-byte PREPARE answer fails sum_reply.
bool sum_reply(const uint8_t* reply, uint8_t length) { return reply[2] != 0 || length >= 7; }
// Anything shorter than 5 bytes counts as a WRITE reply, so the 3-byte status answer is taken
// while 5- and 7-byte answers left from PREPARE or SUM are passed over.
bool write_reply(const uint8_t* reply, uint8_t length) { return reply[2] != 0 || length < 5; }

// The sub-code of the reply that a request's sub-code asks for.
uint8_t reply_code(uint8_t request) {
  // INIT, DATA and LOAD are answered under their own sub-code. PREPARE, SUM, WRITE, REBOOT and any
  // other request are answered under REPLY (7), so Send drops queued sub-code 7 packets before
  // each of them.
  switch (request) {
    case UpdaterEntity::val_UPGRADE_INIT:
    case UpdaterEntity::val_UPGRADE_DATA:
    case UpdaterEntity::val_UPGRADE_LOAD: return request;
    default: return UpdaterEntity::val_UPGRADE_REPLY;
  }
}

}  // namespace

// Clears ueiData_ so that a reused entity starts on the raw DATA path until CheckUEIDataSupport
// succeeds again.
void UpdaterEntity::init(Module* module, uint8_t index, bool validateSum, bool throughRouter) {
  module_ = module;
  validateSum_ = validateSum;
  throughRouter_ = throughRouter;
  ueiData_ = false;
  EntityClass::init(module, cmdUPGRADE, index);
}

// [95, data...] to the module. Replies are known only by their sub-code,
// so any answer still queued from an earlier request (a module may answer
// twice) goes first; it would otherwise be taken for this request's.
aErr UpdaterEntity::Send(const uint8_t* data, uint8_t length) {
  // data[0] is the request's sub-code, so length must be at least 1. For example, a SUM request
  // {4} drops any queued [95, 7] packets before it goes out.
  const uint8_t stale[2] = {cmdUPGRADE, reply_code(data[0])};
  dropPackets(stale, sizeof stale);
  return sendPacket(cmdUPGRADE, length, data);
}

// The next reply [95, subcode, ...] within 1000 ms that has the shape
// `fits` asks for. A module may answer twice: the copy of an earlier answer
// still arriving looks like another request's reply and is passed over.
aErr UpdaterEntity::Await(uint8_t subcode, uint8_t* reply, uint8_t* length, ReplyFits fits, uint32_t ms) {
  const uint8_t match[2] = {cmdUPGRADE, subcode};
  // One deadline covers every packet passed over: each receive gets only the time left, so a run
  // of ill-fitting replies cannot stretch the wait past ms.
  const uint32_t start = aTime_GetMSTicks();
  for (;;) {
    const uint32_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= ms) return aErrTimeout;
    *length = sizeof match;
    // length goes in as the size of the match (2) and comes back as the length of the whole
    // packet, header included, which is why callers read the status at reply[2].
    const aErr err = receivePacket(match, length, reply, ms - elapsed);
    // An error or the first fitting reply ends the wait. With no fits test, the first packet under
    // the sub-code is taken.
    if (err != aErrNone || !fits || fits(reply, *length)) return err;
  }
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[1] = {val_UPGRADE_INIT};
  aErr err = Send(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA], length = 0;
  err = Await(val_UPGRADE_INIT, reply, &length);
  if (err != aErrNone) return err;
  // Two header bytes plus the four-byte load base; the base is logged and not kept.
  if (length < 6) return aErrPacket;
  const uint32_t base = aUEI_RetrieveInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// Sends the flags and the first four bytes of data, which LoaderTransfer and FirmwareTransfer also
// treat as the address, and returns the module's block size. length is only logged.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           blockSize);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(aUEI_RetrieveInt(data)));
  const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
  aErr err = Send(request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  // prepare_reply passes over 3- and 7-byte REPLY packets left over from WRITE or SUM.
  err = Await(val_UPGRADE_REPLY, reply, &reply_length, prepare_reply);
  if (err != aErrNone) return err;
  // A non-zero status means the module refused. Any refusal surfaces as aErrInvalidOption, not as
  // the module's own code.
  if (reply_length < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  // Big-endian: reply bytes 0x02 0x00 give a block size of 512.
  blockSize = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

// Skips the four address bytes and sends the rest as one run, so length must be at least 4. The
// block count is discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
           static_cast<int>(length - 4));
  uint32_t blocks = 0;
  return _block_transfer(data + 4, length - 4, blocks);
}

// The whole run goes in one setUEIBytes call, so blocks is set to 1 rather than counted. sum gains
// every byte, as the raw path adds each accepted chunk.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  blocks = 1;
  return aErrNone;
}

// Both paths end in the same optional sum check. The raw path sends kRawChunk-byte chunks, so 60
// bytes go as 26, 26 and 8, and each chunk needs its own count acknowledged. On this path blocks
// is added to, not reset.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  // A plain byte sum that wraps modulo 2^32, compared with the module's four-byte sum.
  uint32_t sum = 0, sent = 0;
  aErr err = aErrNone;
  if (ueiData_) {
    err = _block_transfer_uei_helper(data, length, blocks, sum);
    if (err != aErrNone) return err;
    sent = length;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  } else {
    // Counts rejections of the current chunk in a row; it is reset on each acceptance.
    int resends = 0;
    while (sent < length && err == aErrNone) {
      const uint32_t chunk = std::min(length - sent, kRawChunk);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               static_cast<int>(chunk));
      // Byte 0 is the DATA sub-code. The rest of the array starts zeroed and up to kRawChunk bytes
      // are copied over it.
      uint8_t request[aPACKET_MAX_DATA] = {val_UPGRADE_DATA};
      std::copy(data + sent, data + sent + chunk, request + 1);
      err = Send(request, static_cast<uint8_t>(chunk + 1));
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
      // A DATA answer shorter than 3 bytes has no accepted count at reply[2].
      if (Await(val_UPGRADE_DATA, reply, &reply_length) != aErrNone || reply_length < 3) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      // A different count may be a stale copy. AwaitFreshDataReply replaces reply only if a packet
      // with the exact count arrives within kFreshReplyMs.
      if (reply[2] != chunk) AwaitFreshDataReply(static_cast<uint8_t>(chunk), reply, &reply_length);
      if (reply[2] != chunk) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                 static_cast<int>(chunk));
        // The same chunk goes again, but not for ever.
        if (++resends > kMaxResends) err = aErrPacket;
        // Going on without advancing sent resends the same chunk. With kMaxResends at 8, the ninth
        // mismatch in a row sets err, and the loop condition then ends the transfer.
        continue;
      }
      resends = 0;
      // Only accepted chunks are summed, so a resent chunk counts once.
      for (uint32_t i = 0; i < chunk; ++i) sum += data[sent + i];
      sent += chunk;
      ++blocks;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(chunk), static_cast<int>(length - sent), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent),
           static_cast<int>(length));
  // With validateSum_ clear, the SUM round trip is skipped entirely.
  if (err != aErrNone || !validateSum_) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const uint8_t request[1] = {val_UPGRADE_SUM};
  Send(request, 1);
  uint8_t reply[aPACKET_MAX_DATA], reply_length = 0;
  // sum_reply passes over shorter REPLY packets, and 7 bytes are needed for the four-byte sum at
  // offset 3.
  if (Await(val_UPGRADE_REPLY, reply, &reply_length, sum_reply) != aErrNone || reply_length < 7) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // Success needs both a status of 0 and equal sums; either failing gives aErrInvalidOption.
  const uint32_t module_sum = aUEI_RetrieveInt(reply + 3);
  if (reply[2] == 0 && module_sum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2],
             sum, module_sum, static_cast<int>(blocks));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum, module_sum);
  return aErrInvalidOption;
}

// A reply with another count is the module's word only when no reply with
// the right count follows it at once.
void UpdaterEntity::AwaitFreshDataReply(uint8_t chunk, uint8_t* reply, uint8_t* length) {
  // Matching on three bytes, the count included, skips other stale DATA replies. On a timeout,
  // reply and length stay as they were, so the caller's second check sees the first answer.
  const uint8_t match[3] = {cmdUPGRADE, val_UPGRADE_DATA, chunk};
  uint8_t fresh[aPACKET_MAX_DATA], fresh_length = sizeof match;
  if (receivePacket(match, &fresh_length, fresh, kFreshReplyMs) != aErrNone) return;
  std::copy(fresh, fresh + fresh_length, reply);
  *length = fresh_length;
}

// count goes big-endian in 16 bits, so 488 is sent as 0x01 0xE8. Higher bits are dropped, and
// FirmwareTransfer never passes more than one block.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(count));
  const uint8_t request[3] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  const aErr err = Send(request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA], length = 0;
  // write_reply takes only packets shorter than 5 bytes, or failures. The only success is a reply
  // of at least 3 bytes with a status of 0.
  if (Await(val_UPGRADE_REPLY, reply, &length, write_reply) != aErrNone || length < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// As in LoaderTransfer, four address bytes are logged and skipped. Each block of at most blockSize
// bytes is sent and checked by _block_transfer, the progress is updated, and then the block is
// committed by FirmwareWrite. For example, 1000 payload bytes with a block size of 512 go as 512
// then 488, each followed by its WRITE. The first error stops the loop and is returned.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
           static_cast<int>(length - 4));
  uint32_t remaining = length - 4, blocks = 0;
  const uint8_t* position = data + 4;
  // WRITE counts in 16 bits: without a block size the whole remainder would
  // go as one block and all but its low 16 bits of count would be lost.
  if (blockSize == 0 && remaining > 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: The loader announced block size 0\n");
    return aErrRange;
  }
  aErr err = aErrNone;
  // Switched off again after the loop on every path, errors included.
  display.display_progress(true);
  while (remaining > 0 && err == aErrNone) {
    const uint32_t chunk = std::min<uint32_t>(blockSize, remaining);
    err = _block_transfer(position, chunk, blocks);
    if (err != aErrNone) break;
    remaining -= chunk;
    position += chunk;
    ++blocks;
    // The fraction is taken over length, which includes the four address bytes. For example, with
    // length 1004 and 488 bytes left, it is 516 / 1004, about 0.51; it reaches 1.0 when remaining
    // hits 0.
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
    // A failed WRITE ends the loop through its condition, with remaining already reduced by that
    // block.
    err = FirmwareWrite(chunk);
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// Always works on the module given to init.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) { return FindRestartedLoader(*module_, delayMs); }

// A missing LOAD answer may mean the module restarted and the link was lost. After one
// reconnection, the same answer is awaited again without resending LOAD. Either later failure is
// returned as aErrTimeout, whatever the underlying error.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[1] = {val_UPGRADE_LOAD};
  aErr err = Send(request, 1);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA], length = 0;
  err = Await(val_UPGRADE_LOAD, reply, &length);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  err = _reconnect(kLoaderStartRetryDelayMs);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = Await(val_UPGRADE_LOAD, reply, &length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

// Waits until the module's link drops or kRebootWaitMs (5000 ms) pass, polling every 20 ms and
// updating the spinner and log every 250 ms. Behind a router, it sleeps one 250 ms pause and
// stops. The send result is returned, and a failed send still waits.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[1] = {val_UPGRADE_REBOOT};
  const aErr result = Send(request, 1);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint32_t start = aTime_GetMSTicks();
  // Unsigned arithmetic: a start of 1000 gives reported 750, so now - reported reaches 250 on the
  // first pass.
  uint32_t reported = start - kRebootReportMs;  // the first look is reported at once
  bool dropped = false;
  // dropped is set on each test. It stays false after a timeout break, and after the router pause
  // it holds the state seen before the sleep.
  while (!(dropped = !module_->isConnected())) {
    const uint32_t now = aTime_GetMSTicks();
    if (now - start >= kRebootWaitMs) break;
    if (now - reported >= kRebootReportMs) {
      reported = now;
      display.update_spinner(true, "Verifying Update");
      Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
      Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    }
    if (throughRouter_) {  // the router's link stays up: the target is given its moment
      aTime_MSSleep(kRebootReportMs);
      break;
    }
    aTime_MSSleep(kRebootPollMs);
  }
  // A router's link is not expected to drop, so only a direct link logs the missing drop.
  if (!dropped && !throughRouter_) Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop after reboot\n");
  display.update_spinner(false, "Verifying Update");
  return result;
}

// Only success turns on the UEI path. A failure leaves ueiData_ as it was and returns the error.
aErr UpdaterEntity::CheckUEIDataSupport() {
  const aErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) ueiData_ = true;
  return err;
}

// Reads the protocol features through a SystemClass at index 0 on the same module. When the top
// bit is set, pooled packets are enabled on the module's link, and a missing link gives
// aErrConnection. Without that bit nothing changes.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
  SystemClass system;
  system.init(module_, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  if (err != aErrNone) return err;
  if (features & 0x80000000u) {
    Tolvenar::Helmspire::Link* link = module_->getLink();
    return link ? link->enablePooledPackets(true) : aErrConnection;
  }
  return aErrNone;
}
