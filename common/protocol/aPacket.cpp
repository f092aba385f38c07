/*
 * Builds, parses and serialises link packets: a nonzero address byte, a length byte, then up to 28
 * data bytes. AddByte assembles a packet one wire byte at a time, IsComplete tells when the
 * declared length has arrived, and GetBytes writes the same form back out. Calls refuse a null
 * pointer or a record without the tag.
 */
#include "aPacket.h"

#include <cstring>
#include <new>

namespace {

// Address + length + the largest payload.
constexpr uint8_t kMaxWireBytes = aPACKET_MAX_DATA + 2;

bool valid(const aPacket* packet) { return packet && packet->check == aPACKET_CHECK; }

// Shared by the Get accessors. It fails with aErrPacket unless byte `index` lies inside the
// declared data, and otherwise returns that byte masked.
aErr data_byte(const aPacket* packet, uint8_t* out, uint8_t index, uint8_t mask) {
  if (!out) return aErrParam;
  if (!valid(packet) || packet->dataSize <= index || packet->dataSize > aPACKET_MAX_DATA)
    return aErrPacket;
  *out = packet->data[index] & mask;
  return aErrNone;
}

}  // namespace

aPacket* aPacket_Create() {
  aPacket* packet = new (std::nothrow) aPacket{};
  if (packet) packet->check = aPACKET_CHECK;
  return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (!data || length > aPACKET_MAX_DATA) return nullptr;
  aPacket* packet = aPacket_Create();
  if (!packet) return nullptr;
  packet->address = address;
  packet->dataSize = length;
  // The count includes the address and length bytes, as if they had come off the wire, so
  // IsComplete holds at once.
  packet->accumulated = static_cast<uint8_t>(length + 2);
  memcpy(packet->data, data, length);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!valid(packet)) return nullptr;
  aPacket* copy = aPacket_Create();
  if (copy) *copy = *packet;
  return copy;
}

aErr aPacket_Destroy(aPacket** packet) {
  if (!packet || !valid(*packet)) return aErrParam;
  (*packet)->check = 0;
  delete *packet;
  *packet = nullptr;
  return aErrNone;
}

aErr aPacket_Reset(aPacket* packet) {
  if (!valid(packet)) return aErrParam;
  packet->accumulated = 0;
  packet->address = 0;
  packet->dataSize = 0;
  memset(packet->data, 0, sizeof packet->data);
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!valid(packet)) return aErrParam;
  // Counted only while there is room, so `accumulated` never passes the
  // longest packet however many bytes a confused sender pushes.
  if (packet->accumulated >= kMaxWireBytes) return aErrOverrun;
  ++packet->accumulated;
  // The fields fill in wire order. While the address is still zero, the byte is taken as the
  // address, and zero is rejected. While dataSize is zero, the next byte is taken as the length.
  if (packet->address == 0) {
    if (byte == 0) return aErrPacket;
    packet->address = byte;
    return aErrNone;
  }
  if (packet->dataSize == 0) {
    packet->dataSize = byte;
    return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
  }
  // For example, address 4, length 2, then 0x10 and 0x20 raise accumulated to 3 and 4 and are
  // stored at data[0] and data[1]. That reaches dataSize + 2, and a fifth byte fails here.
  if (packet->accumulated > packet->dataSize + 2) return aErrPacket;
  // accumulated is at most 30 here, so the index stays below 28.
  packet->data[packet->accumulated - 3] = byte;
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
  return valid(packet) && packet->dataSize <= aPACKET_MAX_DATA &&
         packet->accumulated == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize,
                      size_t* written) {
  if (!valid(packet) || !buffer) return aErrParam;
  if (packet->dataSize > aPACKET_MAX_DATA) return aErrPacket;
  const size_t size = packet->dataSize + 2u;
  // The buffer must hold dataSize + 2 bytes; a shorter one is left untouched.
  if (bufferSize < size) return aErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->dataSize;
  memcpy(buffer + 2, packet->data, packet->dataSize);
  if (written) *written = size;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
  return data_byte(packet, command, 0, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
  // The mask 0x3F strips the get and set bits from the option byte.
  return data_byte(packet, option, 1, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
  return data_byte(packet, index, 2, 0x1F);
}
