#pragma once

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// Bits of the option byte (byte 1 of a UEI packet).
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
// Bits of the specifier byte (byte 2).
#define ueiSPECIFIER_INDEX_MASK 0x1F
#define ueiSPECIFIER_FROM_HOST 0x20
#define ueiSPECIFIER_STREAM 0x40
#define ueiSPECIFIER_ERROR 0x80
// Bytes transfers: data bytes per packet and the trailer's continue bit.
#define ueiBYTES_PER_PACKET 24
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F

enum ueiType : uint32_t {
  ueiTypeVoid = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// One UEI request or reply, passed by value in the object API.
struct uei {
  uint8_t module;
  uint8_t command;
  uint8_t option;     // as on the wire
  uint8_t specifier;  // as on the wire
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    struct {
      uint8_t* buffer;  // advanced as data arrive
      uint8_t sequence;  // next expected sequence number
      uint8_t continues;  // trailer bit of the last packet
      uint32_t capacity;  // buffer size, or bytes to send
      uint32_t* transferred;
    } bytes;
  } value;
  uint32_t type;  // a ueiType
};

// Big-endian values, most significant byte first.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
// Converts `count` 32-bit words in place from wire order to host order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// The trailer of a bytes packet (its last data byte); 0 for a null or empty
// packet.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
bool aUEI_getBytesFullPacket(const aPacket* packet);

bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isStreamPacket(const aPacket* packet);
