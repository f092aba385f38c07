#pragma once

#include "aError.h"

typedef void* (*aThreadFunction)(void* argument);

// A joinable thread.
struct aThread;

aThread* aThread_Create(aThreadFunction function, void* argument);
// Waits for the thread to return, frees the handle and nulls it.
aErr aThread_Destroy(aThread** thread);
// Gives up the processor for about 5 microseconds.
void aThread_Yield();
