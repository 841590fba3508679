/*
 * Runs micLevelPercent over levels below, inside and above the meter's range, checking clamping at
 * both ends and rounding between steps.
 */
#include "phone/hollin/desktop/app/view/calling/MicLevel.h"

#include <gtest/gtest.h>

TEST(MicLevel, LevelsGiveTheirSteps) {
  struct Case {
    int32_t level;
    int percent;
  };
  // -34 gives x = 0.4 and 8x = 3.2, which rounds down to step 3 (37); -32 gives 3.6, which rounds
  // up to step 4 (50). -80 and 0 lie outside the range and are clamped to the end steps.
  for (Case c : {Case{-80, 0}, Case{-50, 0}, Case{-34, 37}, Case{-32, 50}, Case{-31, 50}, Case{-30, 50},
                 Case{-10, 100}, Case{0, 100}, Case{-45, 12}}) {
    EXPECT_EQ(micLevelPercent(c.level), c.percent) << c.level;
  }
}
