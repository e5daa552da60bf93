// The clock of the cycle and the test clock.
#include "global.h"

#include <gtest/gtest.h>

#include <ctime>

#include "weft.h"

namespace {

TEST(Clock, CycleTimeAndTestClock) {
  // Before the event library polls, the clock is the real one.
  weft_global_time = 0;
  time_t before = time(nullptr);
  time_t got = global_clock();
  EXPECT_GE(got, before);
  EXPECT_LE(got, time(nullptr));

  // Within a cycle every reading gives that cycle's time.
  constexpr time_t kCycle = 1700000000;
  weft_global_time = kCycle;
  EXPECT_EQ(global_clock(), kCycle);

  // The test clock moves it by its distance from the real time.
  global_clock_set(time(nullptr) + 86400);
  time_t moved = global_clock() - kCycle;
  EXPECT_GE(moved, 86399);
  EXPECT_LE(moved, 86400);

  global_clock_set(time(nullptr));
  EXPECT_LE(global_clock() - kCycle, 0);
  EXPECT_GE(global_clock() - kCycle, -1);
  weft_global_time = 0;
}

}  // namespace
