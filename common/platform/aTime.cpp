/*
 * Reads wall-clock milliseconds and sleeps in steps; for example, 2500 ms becomes 999999, 999999
 * and 500002 microseconds.
 */
#include "aTime.h"

#include <sys/time.h>
#include <unistd.h>

#include "aTimeSteps.h"

uint32_t aTime_GetMSTicks() {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec) / 1000u;
}

void aTime_MSSleep(uint32_t ms) {
  aTime_ForEachSleepStep(ms, [](uint32_t microseconds) { usleep(microseconds); });
}
