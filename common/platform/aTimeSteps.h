#pragma once

#include <cstdint>

// Longest single sleep step: usleep is only specified below one second.
inline constexpr uint32_t kMaxSleepStepMicroseconds = 999999;

// Calls `step(microseconds)` for each step of a sleep of `ms` milliseconds.
template <typename Step>
void aTime_ForEachSleepStep(uint32_t ms, Step step) {
  uint64_t remaining = static_cast<uint64_t>(ms) * 1000;
  while (remaining > 0) {
    const uint32_t now = remaining > kMaxSleepStepMicroseconds
                             ? kMaxSleepStepMicroseconds
                             : static_cast<uint32_t>(remaining);
    step(now);
    remaining -= now;
  }
}
