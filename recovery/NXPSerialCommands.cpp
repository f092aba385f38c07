// The ISP commands: synchronisation, identification, and the commands that
// answer with a return code.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "NXPSerialClass.h"

namespace {

// How long a return code may take: the command's own work (an erase of
// every sector takes seconds on a real chip, a copy or a prepare some
// milliseconds) on top of the reply's time on the line.
constexpr uint32_t kReplyWaitMs = 100;
constexpr uint32_t kFlashWaitMs = 1000;
constexpr uint32_t kEraseWaitMs = 5000;
// A reply line holds up to 31 characters and the terminator; a 10-digit return code with CR LF
// takes 12.
constexpr size_t kLineSize = 32;
constexpr const char* kUnlockCommand = "U 23130\r\n";  // the ISP protocol's unlock code

// Start address, size and number of each flash sector of an LPC17xx.
struct Sector {
  uint32_t start, size, number;
};
// Sectors 0 to 15 are 4 KiB each up to 0x10000, and sectors 16 to 29 are 32 KiB each up to
// 0x80000; the last entry, start 0xFFFFFFFF and number 30, ends the search.
constexpr Sector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Always passes three values, and a pattern with fewer %u fields uses only the first ones, so
// format("P %u %u\r\n", 3, 7) gives "P 3 7\r\n". Output is cut at 63 characters.
std::string format(const char* pattern, uint32_t a, uint32_t b = 0, uint32_t c = 0) {  // "%u" fields
  char text[64];
  snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

// Indexed by the chip's return code 0 to 19; the last entry answers any code outside that range.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// strtol with base 0 also reads hex and octal forms; "9\r\n" gives
// SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, while a null reply or any code outside 0 to 19 gives
// "Unknown error".
const char* NXPSerialClass::GetErrorText(const char* reply) {
  const long code = reply ? strtol(reply, nullptr, 0) : -1;
  return code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

// With echo on and more than two bytes received, points three bytes back from the end (10 received
// gives 7); otherwise 0.
size_t NXPSerialClass::GetErrorIndex(size_t received) const { return echo_ && received > 2 ? received - 3 : 0; }

// The smallest copy size that holds count: 300 gives 512, and 4096 gives 4096. A count above 4096
// comes back unchanged, and CopyToFlash then refuses it with aErrParam.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t length : {256u, 512u, 1024u, 4096u})
    if (count <= length) return length;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

// Walks the table in order: 0x0FFFF gives 15, 0x10000 gives 16, and 0x80000, past every sector,
// reaches the end entry and gives 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const Sector& sector : NXP_LPC17XX_sectors) {
    if (sector.start == 0xFFFFFFFF) return sector.number;
    if (address >= sector.start && address < sector.start + sector.size) return sector.number;
  }
  return 30;
}

bool NXPSerialClass::ParseNumberLine(const char* line, uint32_t* value) {
  const char* end = strstr(line, "\r\n");
  // The first CR LF must end the string and follow 1 to 10 characters: "12\r\n" passes, while
  // "\r\n", "12 \r\n" and "12\r\nx" fail.
  if (!end || end[2] != '\0' || end == line || end - line > 10) return false;
  // Ten digits fit in 64 bits, so the sum cannot overflow before the 32-bit check:
  // "4294967296\r\n" is refused.
  uint64_t parsed = 0;
  for (const char* p = line; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    parsed = parsed * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (parsed > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// The line after a command. The whole number decides: a code such as 10
// ends in "0" where a single-digit code stands.
aErr NXPSerialClass::ReturnCode(const char* command, uint32_t waitMs, bool logFailure) {
  char line[kLineSize];
  size_t received = 0;
  // Recorded before the read, with the code reset to -1, so a timeout or a non-number leaves -1
  // for LastReturnCode.
  lastCommand_ = command[0];
  lastCode_ = -1;
  const aErr err = GetLine(line, sizeof line, &received, waitMs);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error no response to [%s] [%s]\n", command, aError_GetErrorText(err));
    return err;
  }
  uint32_t code = 0;
  if (!ParseNumberLine(line, &code)) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s] is no return code\n", line);
    return aErrIO;
  }
  lastCode_ = static_cast<int64_t>(code);
  // Only code 0 succeeds; any other code stays in lastCode_ and is reported as aErrParam, with its
  // name taken from GetErrorText on the same line.
  if (code == 0) return aErrNone;
  if (logFailure) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
  return aErrParam;
}

aErr NXPSerialClass::Command(const char* text, uint32_t waitMs, bool logFailure) {
  // No sleep after sending: the wait for the chip's work is the bound that ReturnCode gives
  // GetLine.
  const aErr sent = SendCommand(text, 0);
  if (sent != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(sent));
    return sent;
  }
  return ReturnCode(text, waitMs, logFailure);
}

aErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOk[] = "OK\r\n";
  char reply[64];
  size_t received = 0;
  // Cleared first, so it reads true only after CommandMode finds a chip that was synchronised
  // before.
  alreadySynchronised_ = false;
  Send(SYNC_PROBE, false);
  Response(reply, sizeof reply, &received, kSynchronized, 14);
  // Only the first 12 bytes, "Synchronized", are compared, so a reply without its CR LF still
  // passes; anything else goes to CommandMode.
  if (received < 12 || memcmp(reply, kSynchronized, 12) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             kSynchronized, reply);
    return CommandMode(reply, received);
  }
  Send(kSynchronized, false);
  // Reading 13 bytes takes the echo up to its CR; the LF left behind is skipped as a leading byte
  // by the next Response.
  Response(reply, sizeof reply, &received, kSynchronized, 13);  // its echo
  // Cleared so that a short read cannot leave the previous reply's bytes to be compared with "OK".
  memset(reply, 0, sizeof reply);
  Response(reply, sizeof reply, &received, kOk, 4);
  if (strncmp(reply, "OK", 2) != 0) Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
  // The crystal in kHz, rounded: 14.7456 * 1000 + 0.5 is 14746.1, sent as "14746\r\n".
  const std::string crystal = format("%u\r\n", static_cast<uint32_t>(CRYSTAL_DEFAULT * 1000 + 0.5));
  Send(crystal, false);
  Response(reply, sizeof reply, &received, crystal.c_str(), crystal.size() - 1);  // its echo
  aErr err = Response(reply, sizeof reply, &received, kOk, 4);
  // A chip that said nothing does not answer "OK".
  if (err == aErrNone && strncmp(reply, "OK", 2) != 0) err = aErrIO;
  return err;
}

// A chip that was synchronised before (an earlier run) takes the "?" as the
// start of a command line: it echoes it, if its echo is on, and answers the
// line with a return code once it ends. Such a chip takes commands as it
// is; one that answered anything else is out of step.
aErr NXPSerialClass::CommandMode(const char* reply, size_t received) {
  // Echo counts as on only if exactly the probe came back.
  const bool echoed = received == 1 && reply[0] == SYNC_PROBE[0];
  bool answered = received > 0;
  // Ends the line the probe started, so a synchronised chip answers it with a return code.
  Send("\r\n", false);
  char line[kLineSize];
  // Up to three lines: the echoed line end, then the code; a chip that sends neither is not taken
  // as synchronised.
  for (int lines = 0; lines < 3; ++lines) {
    size_t length = 0;
    if (GetLine(line, sizeof line, &length, kReplyWaitMs) != aErrNone) {
      answered = answered || length > 0;
      break;
    }
    answered = true;
    if (strcmp(line, "\r\n") == 0) continue;  // the echo of the line end
    uint32_t code = 0;
    // A line that is neither the line end nor a number means something answered out of step: the
    // loop stops and aErrBusy follows.
    if (!ParseNumberLine(line, &code)) break;
    Log::log(DEBUG_NXPSerial, "The chip is synchronised already (return code %u, echo %s)\n", code,
             echoed ? "on" : "off");
    // echo_ is set to what the chip showed before SetEcho runs, since SendCommand reads an echo
    // only when echo_ is true.
    echo_ = echoed;
    alreadySynchronised_ = true;
    return SetEcho(true);
  }
  // Silence from first to last gives aErrNotReady; any byte at all, even part of a line, gives
  // aErrBusy.
  return answered ? aErrBusy : aErrNotReady;
}

aErr NXPSerialClass::ReadNumberLine(uint32_t* value) {
  char line[kLineSize];
  size_t received = 0;
  const aErr err = GetLine(line, sizeof line, &received, kReplyWaitMs);
  if (err != aErrNone) return err;
  if (ParseNumberLine(line, value)) return aErrNone;
  Log::log(DEBUG_NXPSerial, "Error the chip answered [%s] where a number belongs\n", line);
  // A line that is no number is aErrParse here, where ReturnCode gives aErrIO.
  return aErrParse;
}

// Identifier words must be what the chip says, or nothing: a line that is
// no 32-bit decimal number would turn into a made-up fingerprint.
aErr NXPSerialClass::GetDeviceID() {
  static const char kCommand[] = "N\r\n";
  const aErr sent = SendCommand(kCommand, 0);
  if (sent != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", kCommand, aError_GetErrorText(sent));
    return sent;
  }
  aErr err = ReturnCode(kCommand, kReplyWaitMs, true);
  // Read into a local copy: deviceId_ changes only when all four words arrived as numbers, and a
  // failure leaves the previous identifier.
  uint32_t words[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && err == aErrNone; ++i) err = ReadNumberLine(&words[i]);
  if (err == aErrNone) std::copy(words, words + 4, deviceId_);
  return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  const aErr sent = SendCommand("K\r\n", 0);
  if (sent != aErrNone) return sent;
  uint32_t high = 0, low = 0;
  aErr err = ReturnCode("K\r\n", kReplyWaitMs, true);
  if (err == aErrNone) err = ReadNumberLine(&high);
  if (err == aErrNone) err = ReadNumberLine(&low);
  if (err != aErrNone) return err;
  *major = static_cast<uint8_t>(high);
  *minor = static_cast<uint8_t>(low);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t* partNumber) {
  const aErr sent = SendCommand("J\r\n", 0);
  if (sent != aErrNone) return sent;
  uint32_t number = 0;
  aErr err = ReturnCode("J\r\n", kReplyWaitMs, true);
  if (err == aErrNone) err = ReadNumberLine(&number);
  if (err != aErrNone) return err;
  *partNumber = static_cast<int32_t>(number);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partNumber));
  return aErrNone;
}

aErr NXPSerialClass::Unlock() { return Command(kUnlockCommand, kReplyWaitMs); }

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  const aErr err = Command(format("A %u\r\n", on ? 1 : 0).c_str(), kReplyWaitMs);
  // echo_ changes only after the chip answered 0, and the A command's own echo is read under the
  // old setting.
  if (err == aErrNone) echo_ = on;
  return err;
}

// Changes the chip's rate only: baudRate_ and the stream keep their rate, so wait bounds are still
// computed at the old one.
aErr NXPSerialClass::SetBaudRate(uint32_t rate) { return Command(format("B %u %u\r\n", rate, 1).c_str(), kReplyWaitMs); }

aErr NXPSerialClass::Prepare(uint32_t startSector, uint32_t endSector) {
  if (endSector < startSector) return aErrParam;
  return Command(format("P %u %u\r\n", startSector, endSector).c_str(), kFlashWaitMs);
}

aErr NXPSerialClass::Erase(uint32_t startSector, uint32_t endSector) {
  if (endSector < startSector) return aErrParam;
  return Command(format("E %u %u\r\n", startSector, endSector).c_str(), kEraseWaitMs);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // For example, a 300-byte block copied to 0x10000 from WRITE_ADDRESS with CopyLength(300) sends
  // "C 65536 268439552 512\r\n"; 0x10080 fails the 256-byte alignment.
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return aErrParam;
  return Command(format("C %u %u %u\r\n", flashAddress, ramAddress, count).c_str(), kFlashWaitMs);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  const std::string command = format("G %u T\r\n", address);
  const aErr err = SendCommand(command, 0);
  if (err != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command.c_str(), aError_GetErrorText(err));
  return err;
}
