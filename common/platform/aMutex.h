#pragma once

#include "aError.h"

// Longest mutex name kept (the name only identifies a mutex when debugging;
// two mutexes of one name are distinct).
#define aMUTEX_MAX_NAME 255

// A plain, non-recursive mutex with a name.
struct aMutex;

// Null when the name is 256 characters or longer or the mutex cannot be made.
aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(const aMutex* mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
// Frees the mutex and nulls the caller's pointer, whatever the result.
aErr aMutex_Destroy(aMutex** mutex);
