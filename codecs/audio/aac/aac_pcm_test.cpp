// Every conversion variant against an oracle in double precision, over the
// rounding and clipping edges, at every length around the vector widths
// and with the other channel of an interleaved pair poisoned.

#include "codecs/audio/aac/aac_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The expected sample, by a plain route. Scaling a float by 32768 is exact in double, and
// nearbyint takes halves to even in the default rounding mode. NaN is settled first because
// converting it to an integer is undefined.
int16_t oracle(float x) {
  if (std::isnan(x)) return 32767;
  const double v = std::nearbyint(static_cast<double>(x) * 32768.0);
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

TEST(AacPcm, EveryVariantRoundsToEvenAndClipsAsTheOracle) {
  const float inf = std::numeric_limits<float>::infinity();
  // The halves tell rounding to even from rounding away from zero: 0.5 gives 0, while 1.5 and 2.5
  // both give 2. 32767.5 rounds to 32768 and has to be clipped.
  const float edges[] = {0.0f,
                         -0.0f,
                         0.5f / 32768,
                         1.5f / 32768,
                         2.5f / 32768,
                         -0.5f / 32768,
                         -1.5f / 32768,
                         -2.5f / 32768,
                         0.49999f / 32768,
                         32766.5f / 32768,
                         32767.4f / 32768,
                         32767.5f / 32768,
                         1.0f,
                         -1.0f,
                         -32768.5f / 32768,
                         -32769.5f / 32768,
                         1.7f,
                         -3.0f,
                         1e30f,
                         -1e30f,
                         inf,
                         -inf,
                         1e-40f,
                         std::numeric_limits<float>::quiet_NaN(),
                         0.3f,
                         -0.71f};
  const size_t count = sizeof edges / sizeof edges[0];
  // NaN converts to 32767, so a kernel that takes a sample from the wrong channel shows up.
  const float poison = std::numeric_limits<float>::quiet_NaN();
  const AAC_PCM_VARIANT variants[] = {AAC_PCM_PORTABLE, AAC_PCM_SSE2, AAC_PCM_AVX2};
  std::vector<size_t> lengths;
  // Up to 40 covers two groups of sixteen and one of eight, with every remainder.
  for (size_t n = 0; n <= 40; n++) lengths.push_back(n);
  lengths.push_back(480);
  lengths.push_back(512);
  // The vector kernels decline stride 3, which leaves it all to the portable loop.
  for (uint64_t stride : {1, 2, 3}) {
    for (size_t n : lengths) {
      std::vector<float> in(n * stride + 1, poison);
      std::vector<int16_t> expected(n);
      // 7 shares no factor with the 26 edges, so any 26 samples in a row hold each edge once.
      for (size_t i = 0; i < n; i++) {
        // Each edge lands in every position of a vector over the lengths.
        in[i * stride] = edges[(i * 7 + n) % count];
        expected[i] = oracle(in[i * stride]);
      }
      for (AAC_PCM_VARIANT variant : variants) {
        // The 17 marked samples beyond n would show a whole group of sixteen written too far.
        std::vector<int16_t> out(n + 17, 0x5A5A);
        if (!aac_pcm_from_float_with(variant, in.data(), stride, out.data(), n)) {
          // Only a vector variant may be refused, where the processor or the build lacks it.
          EXPECT_NE(variant, AAC_PCM_PORTABLE);
          continue;
        }
        for (size_t i = 0; i < n; i++)
          ASSERT_EQ(out[i], expected[i]) << "variant " << variant << " stride " << stride << " length " << n
                                         << " at " << i << " from " << in[i * stride];
        for (size_t i = n; i < out.size(); i++)
          ASSERT_EQ(out[i], 0x5A5A) << "variant " << variant << " wrote past " << n;
      }
      // The entry point that picks its own variant must agree as well.
      std::vector<int16_t> best(n);
      aac_pcm_from_float(in.data(), stride, best.data(), n);
      EXPECT_EQ(best, expected) << "stride " << stride << " length " << n;
    }
  }
}

}  // namespace
