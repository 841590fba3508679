// The pieces of the coder on their own: tables, bit layout, filters and the
// codebook, where a slip would still leave a stream that decodes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "codecs/audio/ilbc/ilbc_bits.h"
#include "codecs/audio/ilbc/ilbc_codebook.h"
#include "codecs/audio/ilbc/ilbc_decoder.h"
#include "codecs/audio/ilbc/ilbc_encoder.h"
#include "codecs/audio/ilbc/ilbc_enhancer.h"
#include "codecs/audio/ilbc/ilbc_lpc.h"
#include "codecs/audio/ilbc/ilbc_tables.h"

namespace {

TEST(IlbcCore, LsfAndLpcConvertBothWays) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; trial++) {
    float lsf[ILBC_ORDER];
    // Random ordered frequencies at least 0.05 rad apart.
    std::uniform_real_distribution<float> u(0.05f, 3.0f);
    for (float &f : lsf) f = u(rng);
    std::sort(lsf, lsf + ILBC_ORDER);
    bool spaced = true;
    for (int i = 1; i < ILBC_ORDER; i++) spaced = spaced && lsf[i] - lsf[i - 1] > 0.05f;
    if (!spaced) continue;
    float a[ILBC_ORDER + 1], back[ILBC_ORDER];
    ilbc_lsf_to_lpc(lsf, a);
    ASSERT_TRUE(ilbc_lpc_to_lsf(a, back));
    for (int i = 0; i < ILBC_ORDER; i++) EXPECT_NEAR(back[i], lsf[i], 1e-4) << trial << " " << i;
  }
}

TEST(IlbcCore, LpcOfALowPassSignalPredictsIt) {
  // A resonance at 500 Hz: a second-order filter found by the analysis
  // must take most of the energy out.
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 100);
  std::vector<float> x(240);
  float y1 = 0, y2 = 0;
  for (float &v : x) {
    v = n(rng) + 1.8f * std::cos(2 * static_cast<float>(M_PI) * 500 / 8000) * y1 - 0.9f * y2;
    y2 = y1;
    y1 = v;
  }
  float r[ILBC_ORDER + 1], a[ILBC_ORDER + 1];
  ilbc_autocorr(x.data(), 240, r);
  ilbc_levinson(r, a);
  float mem[ILBC_ORDER] = {};
  std::vector<float> res(240);
  ilbc_ana_filter(x.data(), a, 240, res.data(), mem);
  double ex = 0, er = 0;
  for (int i = 20; i < 240; i++) {
    ex += x[i] * x[i];
    er += res[i] * res[i];
  }
  EXPECT_GT(10 * std::log10(ex / er), 6.0);
  // Synthesis undoes analysis.
  float smem[ILBC_ORDER] = {};
  ilbc_synt_filter(res.data(), a, 240, smem);
  for (int i = 0; i < 240; i++) EXPECT_NEAR(res[i], x[i], 0.05f + 1e-4f * std::fabs(x[i]));
}

TEST(IlbcCore, PackAndUnpackEveryFieldAtItsExtremes) {
  for (const ilbc_mode_t *mode : {&ilbc_mode_20, &ilbc_mode_30}) {
    for (int extreme = 0; extreme < 3; extreme++) {
      // All zeros, all ones, and a pattern that tells neighbours apart.
      ilbc_params_t p;
      std::memset(&p, 0, sizeof(p));
      std::vector<uint8_t> bytes(mode->bytes, extreme == 1 ? 0xff : 0x00);
      if (extreme == 2)
        for (int i = 0; i < mode->bytes; i++) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
      ilbc_unpack(mode, bytes.data(), &p);
      std::vector<uint8_t> again(mode->bytes);
      ilbc_pack(mode, &p, again.data());
      EXPECT_EQ(again, bytes) << mode->ms << " " << extreme;
    }
  }
  // Field widths: all ones read back as each field's largest value.
  std::vector<uint8_t> ones(38, 0xff);
  ilbc_params_t p;
  ilbc_unpack(&ilbc_mode_20, ones.data(), &p);
  EXPECT_EQ(p.lsf[0], 63);
  EXPECT_EQ(p.lsf[1], 127);
  EXPECT_EQ(p.start, 3);
  EXPECT_EQ(p.scale, 63);
  EXPECT_EQ(p.state[56], 7);
  EXPECT_EQ(p.extra_cb[0], 127);
  EXPECT_EQ(p.cb[1][2], 255);
  EXPECT_EQ(p.gain[0][0], 31);
  EXPECT_EQ(p.gain[1][2], 7);
  EXPECT_EQ(p.empty, 1);
}

TEST(IlbcCore, TotalBitsFillTheBlock) {
  // Setting one field at a time to its largest value must set exactly its
  // width in bits: the layout covers every bit but the empty flag once.
  for (const ilbc_mode_t *mode : {&ilbc_mode_20, &ilbc_mode_30}) {
    std::vector<uint8_t> ones(mode->bytes, 0xff);
    ilbc_params_t p;
    ilbc_unpack(mode, ones.data(), &p);
    int bits = 0;
    auto width = [](int v) { return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v)); };
    for (int k = 0; k < 3 * mode->lpc_n; k++) bits += width(p.lsf[k]);
    bits += width(p.start) + width(p.state_first) + width(p.scale);
    for (int k = 0; k < mode->state_short; k++) bits += width(p.state[k]);
    for (int s = 0; s < 3; s++) {
      bits += width(p.extra_cb[s]) + width(p.extra_gain[s]);
      for (int i = 0; i < mode->nasub; i++) bits += width(p.cb[i][s]) + width(p.gain[i][s]);
    }
    EXPECT_EQ(bits + 1, mode->bytes * 8) << mode->ms;
  }
}

TEST(IlbcCore, TablesHoldTheirPublishedShape) {
  // Sizes and sums of the transcribed tables: a dropped or doubled line
  // changes them.
  auto sum = [](const float *t, int n) { return std::accumulate(t, t + n, 0.0); };
  EXPECT_EQ(ilbc_lsf_size[0] * ilbc_lsf_dim[0] + ilbc_lsf_size[1] * ilbc_lsf_dim[1] +
                ilbc_lsf_size[2] * ilbc_lsf_dim[2],
            1088);
  // The published windows are symmetric (Hann) and rise then fall
  // (asymmetric); the lag window falls.
  for (int i = 0; i < 120; i++) EXPECT_FLOAT_EQ(ilbc_lpc_win[i], ilbc_lpc_win[239 - i]);
  for (int i = 1; i < 220; i++) EXPECT_GE(ilbc_lpc_asymwin[i], ilbc_lpc_asymwin[i - 1]);
  for (int i = 221; i < 240; i++) EXPECT_LE(ilbc_lpc_asymwin[i], ilbc_lpc_asymwin[i - 1]);
  for (int i = 1; i <= ILBC_ORDER; i++) EXPECT_LT(ilbc_lpc_lagwin[i], ilbc_lpc_lagwin[i - 1]);
  // Scalar quantiser levels ascend.
  for (int i = 1; i < 64; i++) EXPECT_GT(ilbc_state_frgq[i], ilbc_state_frgq[i - 1]);
  for (int i = 1; i < 8; i++) EXPECT_GT(ilbc_state_sq3[i], ilbc_state_sq3[i - 1]);
  for (int i = 1; i < 32; i++) EXPECT_NEAR(ilbc_gain_sq5[i] - ilbc_gain_sq5[i - 1], 0.0375, 0.0001);
  for (int i = 1; i < 16; i++) EXPECT_NEAR(ilbc_gain_sq4[i] - ilbc_gain_sq4[i - 1], 0.15, 0.0001);
  // Every codebook entry of each split is an ordered set of frequencies.
  int offset = 0;
  for (int s = 0; s < 3; s++) {
    for (int i = 0; i < ilbc_lsf_size[s]; i++)
      for (int j = 1; j < ilbc_lsf_dim[s]; j++)
        EXPECT_GT(ilbc_lsf_cb[offset + i * ilbc_lsf_dim[s] + j], ilbc_lsf_cb[offset + i * ilbc_lsf_dim[s] + j - 1])
            << s << " " << i;
    offset += ilbc_lsf_size[s] * ilbc_lsf_dim[s];
  }
  // Sums of the transcriptions, checked against the published digits once.
  EXPECT_NEAR(sum(ilbc_lsf_cb, 192), 98.158935, 1e-3);
  EXPECT_NEAR(sum(ilbc_lsf_cb + 192, 384), 491.932375, 1e-3);
  EXPECT_NEAR(sum(ilbc_lsf_cb + 576, 512), 1173.762452, 1e-3);
  EXPECT_NEAR(sum(ilbc_lpc_win, 240), 120.499636, 1e-3);
  EXPECT_NEAR(sum(ilbc_lpc_asymwin, 240), 123.475922, 1e-3);
  EXPECT_NEAR(sum(ilbc_state_frgq, 64), 163.934132, 1e-4);
  EXPECT_NEAR(sum(ilbc_cb_filter, 8), 1.315918, 1e-5);
  // The windows are their defining curves rounded to 16 bits: a Hann
  // window of 241 points; a sine-squared rise over 220 samples and a
  // quarter cosine over the last 20; a Gaussian lag window of 60 Hz with
  // a white-noise floor of 1e-4 at lag 0. A slip of one digit fails here.
  for (int i = 0; i < 240; i++) {
    EXPECT_NEAR(ilbc_lpc_win[i], 0.5 * (1 - std::cos(2 * M_PI * (i + 1) / 241)), 4e-5) << i;
    double asym = i < 220 ? std::pow(std::sin(M_PI * (i + 1) / 441), 2) : std::cos(M_PI * (i - 220) / 40);
    EXPECT_NEAR(ilbc_lpc_asymwin[i], asym, 4e-5) << i;
  }
  for (int k = 0; k <= ILBC_ORDER; k++) {
    double w = 2 * M_PI * 60 / 8000 * k;
    EXPECT_NEAR(ilbc_lpc_lagwin[k], std::exp(-0.5 * w * w) + (k == 0 ? 1e-4 : 0), 2e-6) << k;
  }
  // Each of the four upsampling phases passes a constant at about unit gain.
  for (int ph = 0; ph < 4; ph++) EXPECT_NEAR(sum(ilbc_polyphase + 7 * ph, 7), 1.0, 0.03) << ph;
}

TEST(IlbcCore, CodebookSizesMatchTheIndexWidths) {
  EXPECT_EQ(ilbc_cb_size(ILBC_CB_MEML, ILBC_SUBL), 256);
  EXPECT_EQ(ilbc_cb_size(ILBC_ST_MEML, 22), 128);
  // The 23-sample rest of the 20 ms mode leaves two 7-bit values unused.
  EXPECT_EQ(ilbc_cb_size(ILBC_ST_MEML, 23), 126);
  int cb[3] = {0, 127, 44};
  ilbc_index_expand(cb);
  EXPECT_EQ(cb[1], 255);
  EXPECT_EQ(cb[2], 108);
  ilbc_index_compact(cb);
  EXPECT_EQ(cb[1], 127);
  EXPECT_EQ(cb[2], 44);
}

}  // namespace

namespace {

TEST(IlbcCore, GainQuantiserPicksTheNearestLevel) {
  // Against a plain search over every level.
  for (int stage = 0; stage < 3; stage++) {
    for (float previous : {1.0f, 0.05f, -0.7f, 1.2f}) {
      for (float g = -2.0f; g <= 2.0f; g += 0.0071f) {
        float q;
        int got = ilbc_gain_quant(g, previous, stage, &q);
        int best = 0;
        for (int i = 1; i < ilbc_gain_levels(stage); i++)
          if (std::fabs(g - ilbc_gain_dequant(i, previous, stage)) <
              std::fabs(g - ilbc_gain_dequant(best, previous, stage)))
            best = i;
        EXPECT_NEAR(q, ilbc_gain_dequant(best, previous, stage), 1e-6) << stage << " " << g;
        EXPECT_FLOAT_EQ(q, ilbc_gain_dequant(got, previous, stage));
      }
    }
  }
}

}  // namespace

namespace {

// A voiced residual: one pulse with a decaying ring every `period` samples.
float voiced(int n, int period) {
  int k = n % period;
  return 3000.0f * std::exp(-0.15f * k) * std::cos(0.9f * k);
}

TEST(IlbcCore, EnhancerPullsNoisyCyclesTowardsTheirShape) {
  for (const ilbc_mode_t *mode : {&ilbc_mode_20, &ilbc_mode_30}) {
    for (float noise_level : {0.0f, 150.0f}) {
      std::mt19937 rng(9);
      std::normal_distribution<float> noise(0.0f, noise_level > 0 ? noise_level : 1.0f);
      ilbc_enhancer_t e;
      ilbc_enhancer_init(&e);
      const int delay = ilbc_enhancer_delay(mode), period = 57, blocks = 40;
      std::vector<float> clean, noisy, out;
      for (int b = 0; b < blocks; b++) {
        std::vector<float> in(mode->block), enhanced(mode->block);
        for (int i = 0; i < mode->block; i++) {
          int n = b * mode->block + i;
          clean.push_back(voiced(n, period));
          in[i] = clean.back() + (noise_level > 0 ? noise(rng) : 0.0f);
          noisy.push_back(in[i]);
        }
        ilbc_enhance(&e, mode, in.data(), false, enhanced.data());
        out.insert(out.end(), enhanced.begin(), enhanced.end());
      }
      // Against the clean cycles, after the enhancer has seen a few.
      double sig = 0, before = 0, after = 0;
      for (size_t n = 1000; n + delay < out.size(); n++) {
        sig += clean[n] * clean[n];
        before += (noisy[n] - clean[n]) * (noisy[n] - clean[n]);
        after += (out[n + delay] - clean[n]) * (out[n + delay] - clean[n]);
      }
      double snr_after = 10 * std::log10(sig / after);
      if (noise_level == 0) {
        // Identical cycles come out nearly as they went in (the cycles are
        // found to a quarter sample, and interpolated where they fall
        // between samples).
        EXPECT_GT(snr_after, 25.0) << mode->ms;
      } else {
        double snr_before = 10 * std::log10(sig / before);
        EXPECT_GT(snr_after, snr_before + 2.0) << mode->ms << " " << snr_before;
      }
    }
  }
}

// The decoder's samples on fixed streams, summed into one 64-bit FNV-1a
// hash per case: random parameters inside their tables (no encoder
// involved) and our encoding of a voiced signal, each with every ninth
// block lost.
uint64_t decoded_hash(const ilbc_mode_t *mode, bool encoded, bool enhance) {
  std::mt19937 rng(21);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  constexpr int kBlocks = 120;
  std::vector<uint8_t> stream(static_cast<size_t>(kBlocks * mode->bytes));
  if (encoded) {
    auto *enc = new ilbc_encoder_t;
    ilbc_encoder_init(enc, mode);
    std::vector<int16_t> pcm(static_cast<size_t>(mode->block));
    for (int b = 0; b < kBlocks; b++) {
      for (int i = 0; i < mode->block; i++) {
        const int n = b * mode->block + i;
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(6000.0 * std::sin(n * 0.11) * std::sin(n * 0.003) +
                                                             2500.0 * std::sin(n * 0.37) + below(400) - 200);
      }
      ilbc_encode_block(enc, pcm.data(), stream.data() + b * mode->bytes);
    }
    delete enc;
  } else {
    const int extra = ilbc_cb_size(ILBC_ST_MEML, ILBC_STATE_LEN - mode->state_short);
    const int sub = ilbc_cb_size(ILBC_CB_MEML, ILBC_SUBL);
    for (int b = 0; b < kBlocks; b++) {
      ilbc_params_t p{};
      for (int set = 0; set < mode->lpc_n; set++)
        for (int s = 0; s < 3; s++) p.lsf[set * 3 + s] = below(ilbc_lsf_size[s]);
      p.start = 1 + below(mode->nsub - 1);
      p.state_first = below(2);
      p.scale = below(64);
      for (int k = 0; k < mode->state_short; k++) p.state[k] = below(8);
      for (int s = 0; s < ILBC_CB_STAGES; s++) {
        p.extra_cb[s] = below(extra);
        p.extra_gain[s] = below(ilbc_gain_levels(s));
        for (int i = 0; i < mode->nasub; i++) {
          p.cb[i][s] = below(sub);
          p.gain[i][s] = below(ilbc_gain_levels(s));
        }
      }
      ilbc_index_compact(p.cb[0]);
      ilbc_pack(mode, &p, stream.data() + b * mode->bytes);
    }
  }
  ilbc_decoder_t dec;
  ilbc_decoder_init(&dec, mode, enhance);
  std::vector<int16_t> out(static_cast<size_t>(mode->block));
  uint64_t hash = 14695981039346656037ull;
  for (int b = 0; b < kBlocks; b++) {
    if (b % 9 == 4)
      ilbc_conceal_block(&dec, out.data());
    else
      ilbc_decode_block(&dec, stream.data() + b * mode->bytes, out.data());
    for (int16_t v : out)
      for (int byte = 0; byte < 2; byte++) hash = (hash ^ ((static_cast<uint16_t>(v) >> (8 * byte)) & 0xFF)) * 1099511628211ull;
  }
  return hash;
}

// The decoder's arithmetic is tuned for speed with every sum kept in its
// order; any change to a sample, a reordered sum or another rounding, shows
// here. The figures are those of the decoder before that tuning.
TEST(IlbcCore, DecodedSamplesStayTheSameToTheBit) {
  struct {
    int ms;
    bool encoded, enhance;
    uint64_t hash;
  } cases[] = {
      {20, false, false, 0x301724bc41cfbd5full}, {20, false, true, 0x8e312c93f5f26582ull},
      {20, true, false, 0xcdc12fef30225d52ull},  {20, true, true, 0x4568f26bf3bb0142ull},
      {30, false, false, 0x512e834beaf23f81ull}, {30, false, true, 0xabdf093ce4b7fa61ull},
      {30, true, false, 0x227f4213f2fe6ca1ull},  {30, true, true, 0x2ad9e780a287b6b3ull},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decoded_hash(ilbc_mode_of(c.ms), c.encoded, c.enhance), c.hash)
        << c.ms << " ms, " << (c.encoded ? "encoded" : "random") << (c.enhance ? ", enhanced" : "");
}

}  // namespace
