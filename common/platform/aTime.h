#pragma once

#include <cstdint>

// Wall-clock milliseconds in 32-bit arithmetic (it wraps: compare
// differences only); 0 when the clock cannot be read.
uint32_t aTime_GetMSTicks();
// Sleeps `ms` milliseconds, in steps of at most 999 999 microseconds.
void aTime_MSSleep(uint32_t ms);
