#include <cstring>

#include "aPacket.h"
#include "aServerInternal.h"

aPacket* server_frame_packet(const uint8_t* bytes, size_t size) {
  if (size < 2 || size > aPACKET_MAX_DATA + 2u || bytes[1] != size - 2) return nullptr;
  return aPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

zframe_t* server_packet_frame(const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_DATA + 2];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) return nullptr;
  return zframe_new(wire, length);
}
