/*
 * Encodes and decodes UEI packet contents: big-endian short and int fields, the trailer byte of
 * bytes transfers, and a test on the command byte for whether a packet carries UEI content.
 */
#include "aUEI.h"

namespace {

bool has_data(const aPacket* packet) {
  return packet && packet->check == aPACKET_CHECK && packet->dataSize > 0 &&
         packet->dataSize <= aPACKET_MAX_DATA;
}

// A null, untagged, empty or oversized packet gives 0, so sequence and continue then both read 0.
uint8_t trailer(const aPacket* packet) {
  return has_data(packet) ? packet->data[packet->dataSize - 1] : 0;
}

}  // namespace

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 8);
  buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
  return static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
  buffer[0] = static_cast<uint8_t>(value >> 24);
  buffer[1] = static_cast<uint8_t>(value >> 16);
  buffer[2] = static_cast<uint8_t>(value >> 8);
  buffer[3] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
  return static_cast<uint32_t>(buffer[0]) << 24 | static_cast<uint32_t>(buffer[1]) << 16 |
         static_cast<uint32_t>(buffer[2]) << 8 | buffer[3];
}

void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  // For example, a trailer of 0x85 gives sequence 5 and continue 1.
  return trailer(packet) & ueiBYTES_SEQUENCE_MASK;
}

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
  return (trailer(packet) & ueiBYTES_CONTINUE) ? 1 : 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return packet && (packet->dataSize == 28 || packet->dataSize == 27);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!packet) return false;
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  // A stream packet is UEI content with more than 4 data bytes, neither the get nor the set bit in
  // the option byte, and the stream bit in the specifier.
  return packet && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & (ueiOPTION_GET | ueiOPTION_SET)) == 0 &&
         (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}
