#pragma once

// The host side of an LPC17xx boot ROM's serial in-system-programming
// dialogue: one-letter commands with decimal arguments, numeric return
// codes, UU-encoded data lines with a running checksum every 20 lines. Data
// go to the chip's RAM first (WRITE_ADDRESS) and are copied to flash from
// there, sector by sector; a sector must be prepared before each erase or
// copy.
//
// Every read waits on the serial stream's readiness, never by sleeping, and
// within a time bound: the bounds of a command's return code cover the
// chip's busy time (an erase of every sector takes seconds).
#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"
#include "aStream.h"

// Milliseconds that `bytes` take on the line at `baudRate` (8N1), and a
// little more.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baudRate);

class NXPSerialClass {
 public:
  static constexpr int MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr size_t MAX_BYTES_PER_LINE = 45;
  static constexpr int LINES_PER_CHECKSUM = 20;
  static constexpr int MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static constexpr const char* CRYSTAL_KEY = "Crystal";
  // What Sync sends first; a chip that is no LPC part gets nothing more.
  static constexpr char SYNC_PROBE[] = "?";
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  aErr Connect(const std::string& port, uint32_t baudRate);
  // Talks over a stream already open, which the object takes over.
  aErr Connect(aStream* stream, uint32_t baudRate);
  aErr Disconnect();

  // aErrNone also for a chip that was synchronised before and takes
  // commands (echo turned on); aErrNotReady when nothing answered, aErrBusy
  // when something answered out of step.
  aErr Sync();
  aErr GetDeviceID();
  aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
  aErr GetPartNumber(int64_t* partNumber);
  aErr Unlock();
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  aErr Prepare(uint32_t startSector, uint32_t endSector);
  aErr Erase(uint32_t startSector, uint32_t endSector);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* bytes);
  aErr Read(uint32_t address, uint32_t count, uint8_t* bytes);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr ExecuteFrom(uint32_t address);

  // Low level. Waits are in milliseconds.
  aErr Send(const std::string& text, bool consumeEcho);
  aErr SendCommand(const std::string& text, uint32_t waitMs);
  aErr Response(char* buffer, size_t size, size_t* received, const char* expected, size_t expectedLength);
  aErr GetLine(char* buffer, size_t size, size_t* received, uint32_t waitMs);
  aErr GetEcho(const char* expected, size_t length, size_t* matched);

  static const char* GetErrorText(const char* reply);
  // A reply line that is a decimal number within 32 bits, then CR LF.
  static bool ParseNumberLine(const char* line, uint32_t* value);
  size_t GetErrorIndex(size_t received) const;
  static uint32_t sum(const uint8_t* bytes, size_t count);
  static char uuchar(uint32_t value);
  // One length character, then four characters per three bytes; returns the
  // bytes consumed. `out` holds at least 2 + 4 * ((n + 2) / 3) characters.
  static size_t uuencode(char* out, const uint8_t* bytes, size_t count);
  // The bytes of one line; 0 when `capacity` is below the line's count.
  static size_t uudecode(uint8_t* out, size_t capacity, const char* line);
  // The copy size for n bytes: 256, 512, 1024 or 4096.
  static uint32_t CopyLength(uint32_t count);
  // The flash sector holding an address; 30 outside the flash.
  static uint32_t SectorFromAddress(uint32_t address);

  bool Echo() const { return echo_; }
  uint32_t BaudRate() const { return baudRate_; }
  const uint32_t* DeviceId() const { return deviceId_; }
  bool AlreadySynchronised() const { return alreadySynchronised_; }
  // The chip's own answer to the last command that has one: its letter and
  // return code (-1 when no number came back).
  char LastCommand() const { return lastCommand_; }
  int64_t LastReturnCode() const { return lastCode_; }

 private:
  aErr ReadByte(uint8_t* byte, uint32_t deadline);
  aErr ReturnCode(const char* command, uint32_t waitMs, bool logFailure);
  aErr Command(const char* text, uint32_t waitMs, bool logFailure = true);
  aErr ReadNumberLine(uint32_t* value);
  aErr CommandMode(const char* reply, size_t received);

  aStream* stream_ = nullptr;
  bool echo_ = true;
  uint32_t baudRate_ = 0;
  std::string portName_;
  uint32_t deviceId_[4] = {0, 0, 0, 0};
  bool alreadySynchronised_ = false;
  char lastCommand_ = 0;
  int64_t lastCode_ = -1;
};
