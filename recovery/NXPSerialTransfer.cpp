// Data to and from the chip's memory: UU-encoded lines of 45 bytes, a
// checksum after every 20 lines answered OK or RESEND, a block resent from
// its start within a budget of retries per call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "NXPSerialClass.h"

namespace {

// Bounds the wait for the return code after a command and, in Read, for each data line and
// checksum line.
constexpr uint32_t kReplyWaitMs = 100;
constexpr uint32_t kChecksumWaitMs = 2000;  // the chip checks and stores the block first
// Holds one line: a full line of 45 bytes encodes to 1 + 15 * 4 = 61 characters plus the
// terminator. The line end is added later, as a string.
constexpr size_t kLineSize = 80;

}  // namespace

// A plain 32-bit total that wraps past 2^32; e.g. {1, 2, 3, 250} gives 256. Both directions
// compare it with the decimal checksum line.
uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
  uint32_t total = 0;
  for (size_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

// Keeps the low six bits and adds 32, but sends zero as '`' rather than a space; e.g. 69 keeps 5
// and gives '%'. Decoding masks with 0x3F, so '`' (96) reads back as 0.
char NXPSerialClass::uuchar(uint32_t value) {
  const uint32_t six = value & 0x3F;
  return six == 0 ? '`' : static_cast<char>(six + 32);
}

// Writes the length character, then four characters for every three bytes (the last group padded
// with zeros), then a terminator, so `out` needs 1 + 4 * ceil(count / 3) + 1 characters. Returns
// `count`, not the characters written. E.g. the single byte 0xFF makes the group 0xFF0000, whose
// sixes 63, 48, 0, 0 give "!_P``". Only the low six bits of `count` fit in the length character.
size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t count) {
  size_t at = 0;
  out[at++] = uuchar(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(i + 1 < count ? bytes[i + 1] : 0) << 8 |
                           (i + 2 < count ? bytes[i + 2] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) out[at++] = uuchar(group >> shift);
  }
  out[at] = '\0';
  return count;
}

// Takes the byte count from the length character ('M' gives 45). When `capacity` is smaller it
// writes nothing and returns 0. Each group of four characters yields up to three bytes, and the
// last group only those still owed. A terminator inside a group stops the loop with a log, yet the
// return is still the announced count.
size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
  const size_t count = static_cast<size_t>((line[0] - 32) & 0x3F);
  if (capacity < count) return 0;
  size_t stored = 0;
  for (const char* p = line + 1; stored < count; p += 4) {
    if (!p[0] || !p[1] || !p[2] || !p[3]) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    uint32_t group = 0;
    for (int j = 0; j < 4; ++j) group = group << 6 | ((static_cast<uint8_t>(p[j]) - 32) & 0x3F);
    for (int shift = 16; shift >= 0 && stored < count; shift -= 8) out[stored++] = static_cast<uint8_t>(group >> shift);
  }
  return count;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* bytes) {
  // Refused before any traffic: the count must be a whole number of 4-byte words.
  if (count == 0 || count % 4 != 0 || !bytes) return aErrParam;
  char command[64];
  snprintf(command, sizeof command, "W %u %u\r\n", address, count);
  aErr err = SendCommand(command, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command, aError_GetErrorText(err));
    return err;
  }
  // Any failing return code is reported as aErrParam, not as the error ReturnCode gave.
  err = ReturnCode(command, kReplyWaitMs, false);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", aError_GetErrorText(err));
    return aErrParam;
  }
  // One retry budget covers the whole call: each RESEND, from any block, spends one.
  int retries = MAX_READ_RETRY;
  uint32_t blockStart = 0, sent = 0;
  int lines = 0;
  // A failed line send also ends the loop, because err is checked before each line.
  while (sent < count && err == aErrNone) {
    const size_t chunk = std::min<size_t>(MAX_BYTES_PER_LINE, count - sent);
    char line[kLineSize];
    uuencode(line, bytes + sent, chunk);
    // The line and its end go in one write: the same bytes on the wire.
    err = Send(std::string(line) + "\r\n", echo_);
    sent += static_cast<uint32_t>(chunk);
    // A block closes after LINES_PER_CHECKSUM lines or at the last line; e.g. 1000 bytes in lines
    // of 45 close after 20 lines at 900, then after 3 more at 1000.
    if (++lines < LINES_PER_CHECKSUM && sent < count) continue;
    // The checksum covers only the bytes sent since the last accepted block.
    const uint32_t checksum = sum(bytes + blockStart, sent - blockStart);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
    char text[32];
    snprintf(text, sizeof text, "%u\r\n", checksum);
    Send(text, echo_);
    char reply[kLineSize];
    size_t received = 0;
    const aErr answered = GetLine(reply, sizeof reply, &received, kChecksumWaitMs);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n", static_cast<int>(kChecksumWaitMs));
    // The reply is compared with its line end included, so anything other than exactly OK or
    // RESEND ends the call with aErrIO.
    if (answered == aErrNone && strcmp(reply, "OK\r\n") == 0) {
      blockStart = sent;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(sent),
               static_cast<int>(count), 100.0 * sent / count);
    } else if (answered == aErrNone && strcmp(reply, "RESEND\r\n") == 0) {
      if (--retries < 1) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = aErrTimeout;
      }
      // Rewinding `sent` makes the following lines re-encode the block from its first byte.
      sent = blockStart;
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      err = aErrIO;
    }
    // Reset on every outcome, so a resent or a new block counts its lines from zero.
    lines = 0;
  }
  return err;
}

// After a block's lines the chip sends its checksum; the host answers OK,
// or RESEND to have the block again.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* bytes) {
  // The same rule as Write: a nonzero whole number of words and a buffer, or no traffic.
  if (count == 0 || count % 4 != 0 || !bytes) return aErrParam;
  char command[64];
  snprintf(command, sizeof command, "R %u %u\r\n", address, count);
  aErr err = SendCommand(command, 0);
  if (err != aErrNone) return err;
  err = ReturnCode(command, kReplyWaitMs, true);
  if (err != aErrNone) return err;
  int retries = MAX_READ_RETRY;
  uint32_t blockStart = 0, received = 0;
  int lines = 0;
  while (received < count) {
    char line[kLineSize];
    size_t length = 0;
    err = GetLine(line, sizeof line, &length, kReplyWaitMs);
    if (err != aErrNone) return err;
    // A line announcing more than the space left decodes to 0 and adds nothing, yet still counts
    // toward the block's lines.
    received += static_cast<uint32_t>(uudecode(bytes + received, count - received, line));
    if (++lines < LINES_PER_CHECKSUM && received < count) continue;
    err = GetLine(line, sizeof line, &length, kReplyWaitMs);
    if (err != aErrNone) return err;
    // Read as decimal; a line that is no number reads as 0.
    const uint32_t expected = static_cast<uint32_t>(strtoul(line, nullptr, 10));
    lines = 0;
    if (expected == sum(bytes + blockStart, received - blockStart)) {
      Send("OK\r\n", false);
      char echo[8];
      size_t echoed = 0;
      // With echo on, Response takes the echoed OK before the next data line is read.
      if (echo_) Response(echo, sizeof echo, &echoed, "OK\r\n", received < count ? 3 : 4);
      blockStart = received;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(received),
               static_cast<int>(count), 100.0 * received / count);
      continue;
    }
    // This budget is shared across blocks as in Write. After a RESEND the chip's lines overwrite
    // the block in place from blockStart.
    if (--retries < 1) return aErrTimeout;
    Send("RESEND\r\n", echo_);
    received = blockStart;
  }
  return aErrNone;
}
