// Arbitrary wire bytes through packet assembly, resetting the packet after
// each completed packet and after each error, as the link's reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  aPacket* packet = aPacket_Create();
  for (size_t i = 0; i < size; ++i) {
    const aErr result = aPacket_AddByte(packet, data[i]);
    if (packet->accumulated > 30) abort();
    if (aPacket_IsComplete(packet)) {
      if (result != aErrNone || packet->dataSize > aPACKET_MAX_DATA) abort();
      uint8_t wire[aPACKET_MAX_DATA + 2];
      size_t written = 0;
      if (aPacket_GetBytes(packet, wire, sizeof wire, &written) != aErrNone ||
          written != packet->dataSize + 2u || wire[1] != packet->dataSize)
        abort();
      aPacket_Reset(packet);
    } else if (result != aErrNone) {
      aPacket_Reset(packet);
    }
  }
  aPacket_Destroy(&packet);
  return 0;
}
