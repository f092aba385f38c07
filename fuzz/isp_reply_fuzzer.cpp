// Whatever a device on the serial port sends, through the ISP client's line,
// echo, return-code and number readers and its data transfers: bounded, no
// overrun, and an identifier only from four 32-bit decimal lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "NXPSerialClass.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// At the end the line fails at once: the readers' bounds are in bytes and
// deadlines, and waiting out deadlines would only slow the search.
aErr next_byte(uint8_t* byte, void* reference) {
  Source* source = static_cast<Source*>(reference);
  if (source->at >= source->size) return aErrIO;
  *byte = source->data[source->at++];
  return aErrNone;
}
aErr ignore(uint8_t, void*) { return aErrNone; }
aErr ignore_all(const uint8_t*, size_t, void*) { return aErrNone; }
aErr nothing(void*) { return aErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Source source{data + 1, size - 1, 0};
  NXPSerialClass isp;
  isp.Connect(aStream_Create(next_byte, ignore, ignore_all, nothing, &source), 230400);
  const uint8_t plan = data[0];
  if (plan & 1) isp.SetEcho(false);
  if (isp.GetDeviceID() == aErrNone) {
    // Each word was on the line as its own decimal number.
    const std::string seen(reinterpret_cast<const char*>(source.data), source.at);
    for (int i = 0; i < 4; ++i)
      if (seen.find(std::to_string(isp.DeviceId()[i]) + "\r\n") == std::string::npos) abort();
  }
  isp.Unlock();
  std::vector<uint8_t> bytes(4 * (1 + plan % 64), 0xA5);
  if (plan & 2) isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(bytes.size()), bytes.data());
  if (plan & 4) isp.Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
  return 0;
}
