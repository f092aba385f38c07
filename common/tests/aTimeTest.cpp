/*
 * Checks how a millisecond sleep is cut into microsecond steps below one second, and that the tick
 * counter keeps pace with real time. For example, 2500 ms is 2,500,000 µs, taken as 999999 twice
 * and 500002 for the rest.
 */
#include "aTime.h"

#include <gtest/gtest.h>

#include <vector>

#include "aTimeSteps.h"

namespace {

std::vector<uint32_t> Steps(uint32_t ms) {
  std::vector<uint32_t> steps;
  aTime_ForEachSleepStep(ms, [&](uint32_t us) { steps.push_back(us); });
  return steps;
}

TEST(aTime, SleepSplitsIntoStepsBelowOneSecond) {
  EXPECT_EQ(Steps(0), std::vector<uint32_t>{});
  EXPECT_EQ(Steps(1), std::vector<uint32_t>{1000});
  EXPECT_EQ(Steps(999), std::vector<uint32_t>{999000});
  EXPECT_EQ(Steps(1000), (std::vector<uint32_t>{999999, 1}));
  EXPECT_EQ(Steps(2500), (std::vector<uint32_t>{999999, 999999, 500002}));
  uint64_t total = 0;
  const std::vector<uint32_t> longest = Steps(UINT32_MAX);
  for (uint32_t step : longest) {
    EXPECT_LE(step, 999999u);
    total += step;
  }
  // The total is 64-bit because UINT32_MAX milliseconds in microseconds overflows 32 bits, and the
  // steps must add up exactly.
  EXPECT_EQ(total, static_cast<uint64_t>(UINT32_MAX) * 1000);
}

TEST(aTime, TicksAdvance) {
  const uint32_t start = aTime_GetMSTicks();
  aTime_MSSleep(20);
  const uint32_t elapsed = aTime_GetMSTicks() - start;
  // 19 rather than 20 allows for a tick counter that is a millisecond coarse.
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
