// A mono unit as the channel pair faad2 2.10 reads: the tag stays, a
// cleared common_window bit follows, the rest moves one bit later, and
// zeros enough for a silent second channel close it.

#include "codecs/audio/aac/aac_er_pair.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AacErPair, MovesTheStreamOneBitAfterTheTag) {
  const uint8_t unit[] = {0x9F, 0xFF, 0x81};
  uint8_t out[3 + AAC_ER_PAIR_EXTRA];
  size_t written = 0;
  ASSERT_EQ(aac_er_mono_as_pair(unit, sizeof unit, out, sizeof out, &written), ERROR_SUCCESS);
  ASSERT_EQ(written, sizeof out);
  // 1001 | 0 | 1111 1111 1111 1000 0001, then zeros.
  const std::vector<uint8_t> expected = {0x97, 0xFF, 0xC0, 0x80, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + written), expected);
}

TEST(AacErPair, RefusesWhatItCannotWrite) {
  const uint8_t unit[] = {0x10, 0x20};
  uint8_t out[16];
  size_t written = 0;
  EXPECT_EQ(aac_er_mono_as_pair(unit, 0, out, sizeof out, &written), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(aac_er_mono_as_pair(unit, sizeof unit, out, sizeof unit + AAC_ER_PAIR_EXTRA - 1, &written),
            ERROR_OUT_OF_MEMORY);
}

}  // namespace
