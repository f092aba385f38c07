// The serial line of the ISP dialogue: connecting at a supported rate,
// sending text, and reading echoes, lines and known replies within bounds.
#include <cctype>
#include <cstring>

#include "Log.h"
#include "NXPSerialClass.h"
#include "aTime.h"

namespace {

// The supported rates. aStream_CreateSerial gets the chosen rate's index, not its value.
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kFallbackRate = 9600;  // for a request above the fastest rate
// A reply or echo may keep the line silent this long before the read gives
// up (the dialogue's 100 one-millisecond attempts), plus its bytes' time.
constexpr uint32_t kReplyWaitMs = 100;
// Added to Response's sleep before it starts reading.
constexpr uint32_t kResponseSettleMs = 20;

// Bytes as spaced hex for the log: "AB" gives "41 42".
std::string hex(const char* bytes, size_t count) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", static_cast<uint8_t>(bytes[i]));
    text += byte;
  }
  return text;
}

// CR and LF are shown as backslash escapes, and other unprintable bytes as spaces.
std::string printable(const char* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (c == '\r') text += "\\r";
    else if (c == '\n') text += "\\n";
    else text += isprint(static_cast<unsigned char>(c)) ? c : ' ';
  }
  return text;
}

}  // namespace

uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baudRate) {
  // Nine bit times per byte, two bytes more, and 1 ms: 14 bytes at 9600 give (126000 + 18000) /
  // 9600 + 1 = 16 ms. A rate of 0 gives no wait.
  return baudRate == 0 ? 0 : (bytes * 9000 + 18000) / baudRate + 1;
}

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const std::string& port, uint32_t baudRate) {
  // Any earlier stream is destroyed before a new one is made.
  Disconnect();
  int index = -1;
  // The slowest supported rate at or above the request: 100000 gives index 6 (115200) and 0 gives
  // index 0 (2400); anything above 230400 finds none and takes index 2.
  for (int i = 0; i < 8 && index < 0; ++i)
    if (kRates[i] >= baudRate) index = i;
  if (index < 0) index = 2;  // kFallbackRate
  baudRate_ = kRates[index];
  static_assert(kRates[2] == kFallbackRate);
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port.c_str(), index,
           static_cast<int>(baudRate_));
  const aErr err = aStream_CreateSerial(port.c_str(), index, 0, 0, 0, &stream_);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(), aError_GetErrorText(err));
    return err;
  }
  portName_ = port.substr(0, 2047);
  // Each connection starts with echo assumed on, so SendCommand reads echoes until SetEcho(false)
  // succeeds.
  echo_ = true;
  return aErrNone;
}

aErr NXPSerialClass::Connect(aStream* stream, uint32_t baudRate) {
  Disconnect();
  if (!stream) return aErrParam;
  stream_ = stream;
  // Taken as given and not matched to kRates; it only sizes the read bounds.
  baudRate_ = baudRate;
  portName_.clear();
  echo_ = true;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (!stream_) return aErrNone;
  return aStream_Destroy(&stream_);
}

// One byte, waiting on the stream (never sleeping blindly) until the
// millisecond clock reaches `deadline`.
aErr NXPSerialClass::ReadByte(uint8_t* byte, uint32_t deadline) {
  if (!stream_) return aErrConnection;
  for (;;) {
    // Checked before every byte, not only when none waits: a device that
    // never stops sending must not hold a read past its bound.
    const int32_t left = static_cast<int32_t>(deadline - aTime_GetMSTicks());
    if (left <= 0) return aErrNotReady;
    const aErr err = aStream_Read(stream_, byte, 1);
    // A byte or a real error ends the wait; only aErrNotReady means nothing is waiting yet.
    if (err != aErrNotReady) return err;
    // Waits at most the time left, so the loop checks the deadline again when data arrive or the
    // bound passes.
    aStream_WaitReadable(stream_, left);
  }
}

aErr NXPSerialClass::Send(const std::string& text, bool consumeEcho) {
  if (!stream_) return aErrConnection;
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(text.data(), text.size()).c_str(),
           printable(text.data(), text.size()).c_str());
  const aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (err != aErrNone) Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
  // The last character, the LF, is not matched; a leading LF is dropped by the next GetLine or
  // Response.
  if (consumeEcho && text.size() > 1) {
    size_t matched = 0;
    GetEcho(text.data(), text.size() - 1, &matched);
  }
  return err;
}

aErr NXPSerialClass::SendCommand(const std::string& text, uint32_t waitMs) {
  if (!stream_) return aErrConnection;
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(text.data(), text.size()).c_str(),
           printable(text.data(), text.size()).c_str());
  const aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
  // The echo is read only while echo_ is true; a short echo is logged, but the write's error is
  // what returns.
  if (echo_ && text.size() > 1) {
    size_t matched = 0;
    GetEcho(text.data(), text.size() - 1, &matched);
    if (matched < text.size() - 1)
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
               static_cast<int>(text.size()));
  }
  if (err != aErrNone) Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
  return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* matched) {
  *matched = 0;
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hex(expected, length).c_str(), static_cast<int>(length));
  Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  // Allows 100 ms of silence plus the bytes' line time: "A 1\r" (4 bytes) at 9600 gets 106 ms.
  const uint32_t deadline = aTime_GetMSTicks() + kReplyWaitMs + WAIT_TIME_MS(static_cast<uint32_t>(length), baudRate_);
  aErr err = aErrNone;
  while (*matched < length) {
    uint8_t byte;
    err = ReadByte(&byte, deadline);
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // A byte that differs is dropped without advancing, so stray bytes before or inside the echo
    // are skipped until the deadline.
    if (byte == static_cast<uint8_t>(expected[*matched])) {
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
      ++*matched;
    } else {
      Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(expected[*matched]));
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* received, uint32_t waitMs) {
  *received = 0;
  if (!buffer || size == 0) return aErrParam;
  // The bound covers a full buffer's bytes on the line, on top of waitMs.
  const uint32_t deadline = aTime_GetMSTicks() + waitMs + WAIT_TIME_MS(static_cast<uint32_t>(size - 1), baudRate_);
  static const char kTerminator[] = "\r\n";
  size_t terminator = 0;
  aErr err = aErrNone;
  while (terminator < 2 && *received < size - 1) {
    uint8_t byte;
    err = ReadByte(&byte, deadline);
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // A LF at the start is the tail of an echo that stopped at CR, and is dropped.
    if (*received == 0 && byte == '\n') {  // the rest of an echo
      Log::log(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[(*received)++] = static_cast<char>(byte);
    // Tracks how much of CR LF just arrived; a CR always restarts the match, so "\r\r\n" still
    // ends the line.
    terminator = byte == kTerminator[terminator] ? terminator + 1 : (byte == kTerminator[0] ? 1 : 0);
  }
  // Always terminated, because the loop keeps one byte free.
  buffer[*received] = '\0';
  Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", hex(buffer, *received).c_str(),
           printable(buffer, *received).c_str(), static_cast<int>(*received), terminator == 2 ? "term" : "non-term",
           aError_GetErrorText(err));
  return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* received, const char* expected,
                              size_t expectedLength) {
  *received = 0;
  if (!buffer || size == 0) return aErrParam;
  // With an expected text the read stops after expectedLength bytes; without one, only the buffer
  // limits it.
  const size_t most = expected ? expectedLength : size - 1;
  const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate_) + kResponseSettleMs;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
           static_cast<int>(baudRate_), static_cast<int>(wait));
  // Sleeps for the expected reply's time first, then reads against its own deadline.
  aTime_MSSleep(wait);
  const uint32_t deadline = aTime_GetMSTicks() + kReplyWaitMs + WAIT_TIME_MS(static_cast<uint32_t>(most), baudRate_);
  size_t terminator = 0;
  aErr err = aErrNone;
  while (terminator < 2 && *received < most && *received < size - 1) {
    uint8_t byte;
    err = ReadByte(&byte, deadline);
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    if (*received == 0 && byte == '\n') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      continue;
    }
    if (*received == 0 && byte == '\r') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      continue;
    }
    // Zero bytes among the first three positions are dropped as noise.
    if (*received < 3 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is only logged; the byte is still kept, and the caller judges the reply.
    if (expected && *received < expectedLength && byte != static_cast<uint8_t>(expected[*received]))
      Log::log(DEBUG_NXPSerial, "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(*received), byte, isprint(byte) ? byte : ' ', expected[*received],
               static_cast<uint8_t>(expected[*received]));
    buffer[(*received)++] = static_cast<char>(byte);
    // The same CR LF tracking as GetLine.
    terminator = byte == "\r\n"[terminator] ? terminator + 1 : (byte == '\r' ? 1 : 0);
  }
  buffer[*received] = '\0';
  Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hex(buffer, *received).c_str(),
           printable(buffer, *received).c_str());
  return err;
}
