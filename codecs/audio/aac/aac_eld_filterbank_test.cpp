// The ELD filter bank measured from libavcodec: our analysis (single
// precision, as the encoder runs it) followed by the measured synthesis
// gives noise back, at the delay the tables state.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codecs/audio/aac/aac_eld_filterbank.h"

namespace {

TEST(AacEldFilterbank, AnalysisThenSynthesisGivesNoiseBack) {
  for (uint32_t m : {480u, 512u}) {
    aac_eld_fold_t fold;
    ASSERT_TRUE(aac_eld_fold_init(&fold, m));
    aac_eld_analysis_t analysis;
    ASSERT_TRUE(aac_eld_analysis_of(m, &analysis));
    const float *window = aac_eld_synthesis_window(m);
    ASSERT_NE(window, nullptr);
    std::vector<float> kernel(m * m);
    std::vector<double> cosines(m * m);
    aac_eld_dct_tables(m, kernel.data(), cosines.data());
    constexpr uint32_t FRAMES = 20;
    std::mt19937 random(m);
    std::uniform_real_distribution<float> noise(-32768, 32767);
    // Three silent frames come first, as an encoder starts.
    std::vector<float> input((FRAMES + 3) * m, 0);
    for (size_t i = 3 * m; i < input.size(); i++) input[i] = noise(random);
    std::vector<double> output((FRAMES + 3) * m, 0);
    std::vector<float> spectrum(m);
    std::vector<double> wide(m);
    for (uint32_t f = 0; f < FRAMES; f++) {
      aac_eld_analyse(&analysis, input.data() + f * m, kernel.data(), spectrum.data());
      for (uint32_t k = 0; k < m; k++) wide[k] = spectrum[k];
      aac_eld_synthesise(&fold, window, cosines.data(), wide.data(), output.data() + f * m);
    }
    // Output n is input n - delay; the first frames and the last (whose
    // later frames never come) are left out.
    const uint32_t delay = aac_eld_delay(m);
    EXPECT_EQ(delay, m / 2);
    double signal = 0, error = 0;
    for (size_t n = 4 * m; n < FRAMES * m; n++) {
      const double x = input[n + 3 * m - delay];
      signal += x * x;
      error += (output[n] - x) * (output[n] - x);
    }
    const double db = 10 * log10(signal / error);
    printf("ELD %u: analysis and synthesis %.1f dB\n", m, db);
    EXPECT_GE(db, 90) << m;
  }
}

}  // namespace
