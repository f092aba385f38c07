#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Largest number of data bytes a link packet carries.
#define aPACKET_MAX_DATA 28
// Validity tag of a live packet record.
#define aPACKET_CHECK 0xBEEF
// Reserved addresses: a zero-length packet to 173 asks for the module's
// address (and is the synchronisation pattern); a one-byte packet to 175
// switches routing of the link.
#define aPACKET_ADDRESS_SYNC 173
#define aPACKET_ADDRESS_FORCE_ROUTE 175

// One link packet: address, length, then that many data bytes. Heap object;
// valid while `check` holds its tag; freed only with aPacket_Destroy.
struct aPacket {
  uint16_t check;
  uint8_t accumulated;  // wire bytes taken in: dataSize + 2 when complete
  uint8_t address;
  uint8_t dataSize;
  uint8_t data[aPACKET_MAX_DATA];
};

aPacket* aPacket_Create();
// Null when `data` is null or `length` exceeds 28.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_Destroy(aPacket** packet);

aErr aPacket_Reset(aPacket* packet);
// Takes one wire byte; the caller resets the packet after each complete
// packet and after every error.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
// The wire form (address, length, data); `written` is optional.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize,
                      size_t* written);

// Command byte, option code (without get/set bits), entity index.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);
