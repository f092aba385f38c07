#pragma once

#include <cstdint>

#include "aError.h"

// Record types of the packet debug log.
#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2
#define aPACKETLOG_TEXT 3

// A circular byte buffer of records (type byte, length byte, bytes); the
// oldest records give way to new ones.
struct aPacketLog;

aPacketLog* aPacketLog_Create(uint32_t size);
// aErrOverrun for a record that could never fit (length + 2 >= size).
aErr aPacketLog_Put(aPacketLog* log, uint8_t type, uint8_t length, const uint8_t* bytes);
// The oldest record. On entry `*length` is the buffer's size; aErrOverrun
// (with the record's length, the record kept) when it is too small;
// aErrNotFound when the log is empty.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* type, uint32_t* length, uint8_t* buffer);
aErr aPacketLog_Destroy(aPacketLog** log);
