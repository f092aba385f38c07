/*
 * Converts between client frames and packets, turns a packet back into its wire bytes, and names
 * inproc endpoints.
 */
#include <atomic>
#include <cstring>

#include "aPacket.h"
#include "aServerInternal.h"

bool server_read_frame(const uint8_t* bytes, size_t size, aPacket* packet) {
  // A frame is the address byte, the length byte, then exactly that many data bytes: a 5-byte
  // frame must carry 3 in its second byte, and anything over aPACKET_MAX_DATA data bytes is
  // refused.
  if (size < 2 || size > aPACKET_MAX_DATA + 2u || bytes[1] != size - 2) return false;
  *packet = aPacket{};
  packet->check = aPACKET_CHECK;
  packet->address = bytes[0];
  packet->dataSize = bytes[1];
  packet->accumulated = static_cast<uint8_t>(size);
  memcpy(packet->data, bytes + 2, bytes[1]);
  return true;
}

zframe_t* server_packet_frame(const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_DATA + 2];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) return nullptr;
  return zframe_new(wire, length);
}

std::string server_inproc_endpoint(const char* name) {
  // Never reused within the process: an endpoint of a socket just closed
  // is released only later.
  static std::atomic<unsigned> next{0};
  return "inproc://helmspire-" + std::string(name) + "-" + std::to_string(next++);
}
