// Our coder against ffmpeg's decoder, run as a command on RFC 3952 storage
// files: our streams must decode there as speech, and our decoder must give
// what ffmpeg gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/ilbc/ilbc_codebook.h"
#include "codecs/audio/ilbc/ilbc_decoder.h"
#include "codecs/audio/ilbc/ilbc_encoder.h"
#include "codecs/audio/ilbc/ilbc_lpc.h"
#include "tests/support/ilbc_peer.h"
#include "tests/support/signal_align.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<uint8_t> encode_stream(const ilbc_mode_t *mode, const std::vector<int16_t> &pcm) {
  ilbc_encoder_t enc;
  ilbc_encoder_init(&enc, mode);
  std::vector<uint8_t> out;
  std::vector<uint8_t> block(mode->bytes);
  for (size_t at = 0; at + mode->block <= pcm.size(); at += mode->block) {
    ilbc_encode_block(&enc, pcm.data() + at, block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::vector<uint8_t> storage_file(const ilbc_mode_t *mode, const std::vector<uint8_t> &stream) {
  std::string header = mode->ms == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
  // Sized once and filled: GCC 12 at -O2 takes an insert behind the
  // header for a write past it.
  std::vector<uint8_t> file(header.size() + stream.size());
  std::copy(stream.begin(), stream.end(), std::copy(header.begin(), header.end(), file.begin()));
  return file;
}

// Our decoder; a null entry of lost conceals that block.
// With enhance, the enhanced output, which lags by ilbc_enhancer_delay.
std::vector<int16_t> decode_stream(const ilbc_mode_t *mode, const std::vector<uint8_t> &stream,
                                   const std::vector<bool> *lost = nullptr, bool enhance = false) {
  ilbc_decoder_t dec;
  ilbc_decoder_init(&dec, mode, enhance);
  std::vector<int16_t> out;
  std::vector<int16_t> block(mode->block);
  for (size_t at = 0, k = 0; at + mode->bytes <= stream.size(); at += mode->bytes, k++) {
    if (lost && (*lost)[k])
      ilbc_conceal_block(&dec, block.data());
    else
      ilbc_decode_block(&dec, stream.data() + at, block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Valid blocks whose indices sit at the ends of their ranges (or, one block
// in three, anywhere in them), over every start position and both
// placements of the start state.
std::vector<uint8_t> edge_stream(const ilbc_mode_t *mode, int blocks, uint32_t seed, int max_scale = 63) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  std::vector<uint8_t> block(mode->bytes);
  for (int b = 0; b < blocks; b++) {
    auto pick = [&](int size) {
      int kind = static_cast<int>(rng() % 3);
      return kind == 0 ? 0 : kind == 1 ? size - 1 : static_cast<int>(rng() % size);
    };
    ilbc_params_t p{};
    for (int k = 0; k < 3 * mode->lpc_n; k++) p.lsf[k] = pick(ilbc_lsf_size[k % 3]);
    p.start = 1 + b % (mode->nsub - 1);
    p.state_first = (b / (mode->nsub - 1)) % 2;
    p.scale = std::min(pick(64), max_scale);
    for (int k = 0; k < mode->state_short; k++) p.state[k] = pick(8);
    for (int s = 0; s < 3; s++) {
      p.extra_cb[s] = pick(ilbc_cb_size(ILBC_ST_MEML, ILBC_STATE_LEN - mode->state_short));
      p.extra_gain[s] = pick(ilbc_gain_levels(s));
      for (int i = 0; i < mode->nasub; i++) {
        p.cb[i][s] = pick(i == 0 && s > 0 ? 128 : 256);
        p.gain[i][s] = pick(ilbc_gain_levels(s));
      }
    }
    ilbc_pack(mode, &p, block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// ffmpeg's decoder starts from another filter history and saturates on the
// first two blocks of a stream; the comparison starts after them.
std::vector<int16_t> after_start(const ilbc_mode_t *mode, const std::vector<int16_t> &s) {
  size_t skip = std::min(s.size(), static_cast<size_t>(2 * mode->block));
  return std::vector<int16_t>(s.begin() + static_cast<long>(skip), s.end());
}

struct signals {
  std::vector<int16_t> speech, sweep;
};

const signals &test_signals(const std::string &dir) {
  static signals s{ilbc_peer_speech(dir, 9), ilbc_peer_sweep(9)};
  return s;
}

// The input as a transparent coder would give it back: RFC 3951 puts a
// fixed high-pass filter before the encoder and another after the decoder.
// Their phase turn below 200 Hz alone holds the time-aligned ratio of
// espeak-ng's voice against the raw input near 4 dB, so the coding noise is
// measured against this response instead.
std::vector<int16_t> highpass_response(const std::vector<int16_t> &input) {
  std::vector<float> x(input.begin(), input.end()), y(input.size());
  float in_mem[4] = {}, out_mem[4] = {};
  ilbc_biquad(x.data(), y.data(), static_cast<int>(x.size()), ilbc_hpi_zero, ilbc_hpi_pole, in_mem);
  ilbc_biquad(y.data(), x.data(), static_cast<int>(x.size()), ilbc_hpo_zero, ilbc_hpo_pole, out_mem);
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); i++)
    out[i] = static_cast<int16_t>(std::clamp(std::nearbyint(x[i]), -32768.0f, 32767.0f));
  return out;
}

TEST(IlbcPeer, OurStreamsDecodeAsTheInputThroughFfmpeg) {
  temp_dir dir("qz_ilbc_");
  const signals &sig = test_signals(dir.path);
  ASSERT_FALSE(sig.speech.empty()) << "espeak-ng or sox made no speech";
  // Segmental SNR of ffmpeg's decode of our stream against the filtered
  // input (the figures reached less 1 dB), and against the raw input,
  // where the filters' phase is the ceiling (4.3 dB for the speech, 9.7 dB
  // for the sweep even with no coding noise).
  struct {
    const ilbc_mode_t *mode;
    const std::vector<int16_t> *input;
    double bar, raw_bar;
  } cases[] = {{&ilbc_mode_20, &sig.speech, 12.5, 2.7}, {&ilbc_mode_20, &sig.sweep, 23.6, 7.3},
               {&ilbc_mode_30, &sig.speech, 12.0, 2.6}, {&ilbc_mode_30, &sig.sweep, 24.4, 7.4}};
  for (const auto &c : cases) {
    auto stream = encode_stream(c.mode, *c.input);
    ASSERT_EQ(stream.size(), c.input->size() / c.mode->block * c.mode->bytes);
    auto theirs = ilbc_peer_ffmpeg_decode(dir.path, storage_file(c.mode, stream));
    ASSERT_EQ(theirs.size(), c.input->size() / c.mode->block * c.mode->block) << "ffmpeg refused the stream";
    auto reference = highpass_response(*c.input);
    signal_alignment a = signal_align(reference, theirs, 400, 800, 16384);
    double seg = ilbc_peer_segmental_snr(reference, theirs, a.delay);
    double raw = ilbc_peer_segmental_snr(*c.input, theirs, a.delay);
    printf("%d ms %s: delay %d, segmental SNR %.2f dB (raw input %.2f dB)\n", c.mode->ms,
           c.input == &sig.speech ? "speech" : "sweep", a.delay, seg, raw);
    EXPECT_EQ(a.delay, 0);
    EXPECT_GE(seg, c.bar) << c.mode->ms;
    EXPECT_GE(raw, c.raw_bar) << c.mode->ms;
  }
}

// Plain, our decoder must give what ffmpeg's gives. ffmpeg's decoder has
// no enhancer: our enhanced decode must line up with it exactly at the
// enhancer's delay, differ from it by about the enhancer's change (at most
// a twentieth of each block's energy, 13 dB down), and keep the input's
// waveform.
TEST(IlbcPeer, OurDecoderGivesWhatFfmpegGives) {
  temp_dir dir("qz_ilbc_");
  const signals &sig = test_signals(dir.path);
  ASSERT_FALSE(sig.speech.empty()) << "espeak-ng or sox made no speech";
  for (const ilbc_mode_t *mode : {&ilbc_mode_20, &ilbc_mode_30}) {
    const bool m20 = mode->ms == 20;
    // Enhanced bars: the figures reached less 1 dB, against ffmpeg and
    // against the filtered input.
    struct {
      const char *what;
      const std::vector<int16_t> *input;
      std::vector<uint8_t> stream;
      double bar, enhanced_bar, input_bar;
    } streams[] = {{"speech", &sig.speech, encode_stream(mode, sig.speech), 39.0, m20 ? 14.1 : 14.5,
                    m20 ? 11.0 : 10.9},
                   {"sweep", &sig.sweep, encode_stream(mode, sig.sweep), m20 ? 31.3 : 34.1, m20 ? 15.6 : 15.5,
                    m20 ? 19.2 : 19.5},
                   {"edges", nullptr, edge_stream(mode, 300, 11), m20 ? 3.5 : 1.7, 0, 0}};
    for (const auto &s : streams) {
      auto theirs = ilbc_peer_ffmpeg_decode(dir.path, storage_file(mode, s.stream));
      auto ours = decode_stream(mode, s.stream);
      ASSERT_EQ(theirs.size(), ours.size()) << s.what;
      // Fixed-point there, floating point here. Speech agrees to about
      // 40 dB (39.96 to 40.46 when the bars were set); a
      // pure tone's filters are so sharp that the two arithmetics part
      // further, and the edge streams drive both into saturation, where
      // they part most (their bars are the figures first measured less
      // 1 dB).
      double snr = ilbc_peer_snr(after_start(mode, theirs), after_start(mode, ours));
      printf("%d ms %s: ours against ffmpeg %.2f dB\n", mode->ms, s.what, snr);
      EXPECT_GE(snr, s.bar) << mode->ms << " " << s.what;
      if (s.input == nullptr) continue;

      const int delay = ilbc_enhancer_delay(mode);
      auto enhanced = decode_stream(mode, s.stream, nullptr, true);
      auto later = after_start(mode, enhanced);
      signal_alignment a = signal_align(after_start(mode, theirs), later, 200, 800, 16384);
      EXPECT_EQ(a.delay, delay) << mode->ms << " " << s.what;
      double peer = ilbc_peer_snr(after_start(mode, theirs), std::vector<int16_t>(later.begin() + delay, later.end()));
      double input = ilbc_peer_segmental_snr(highpass_response(*s.input), enhanced, delay);
      printf("%d ms %s enhanced: delay %d, against ffmpeg %.2f dB, segmental against the input %.2f dB\n", mode->ms,
             s.what, a.delay, peer, input);
      EXPECT_GE(peer, s.enhanced_bar) << mode->ms << " " << s.what;
      EXPECT_GE(input, s.input_bar) << mode->ms << " " << s.what;
    }
  }
}

// The loss patterns: every twentieth block, every fifth, and bursts of
// four every twenty-five.
std::vector<bool> loss_pattern(int kind, size_t n) {
  std::vector<bool> lost(n);
  for (size_t k = 3; k < n; k++) {
    if (kind == 0) lost[k] = k % 20 == 7;
    if (kind == 1) lost[k] = k % 5 == 2;
    if (kind == 2) lost[k] = k % 25 >= 10 && k % 25 < 14;
  }
  return lost;
}

TEST(IlbcPeer, ConcealmentIsNoWorseThanFfmpegs) {
  temp_dir dir("qz_ilbc_");
  const signals &sig = test_signals(dir.path);
  ASSERT_FALSE(sig.speech.empty()) << "espeak-ng or sox made no speech";
  // Ours plain and enhanced (the plug-in's setting); each is measured
  // against its own loss-free decode.
  for (const auto &[mode, enhance] : {std::pair{&ilbc_mode_20, false}, std::pair{&ilbc_mode_30, false},
                                      std::pair{&ilbc_mode_20, true}, std::pair{&ilbc_mode_30, true}}) {
    auto stream = encode_stream(mode, sig.speech);
    const size_t n = stream.size() / mode->bytes;
    auto clean_ours = after_start(mode, decode_stream(mode, stream, nullptr, enhance));
    auto clean_theirs = after_start(mode, ilbc_peer_ffmpeg_decode(dir.path, storage_file(mode, stream)));
    for (int kind = 0; kind < 3; kind++) {
      auto lost = loss_pattern(kind, n);
      // ffmpeg conceals a block whose empty flag is set, as RFC 3951 asks.
      auto marked = stream;
      for (size_t k = 0; k < n; k++)
        if (lost[k]) marked[(k + 1) * mode->bytes - 1] |= 1;
      auto theirs = after_start(mode, ilbc_peer_ffmpeg_decode(dir.path, storage_file(mode, marked)));
      auto ours = after_start(mode, decode_stream(mode, stream, &lost, enhance));
      double snr_theirs = ilbc_peer_snr(clean_theirs, theirs);
      double snr_ours = ilbc_peer_snr(clean_ours, ours);
      printf("%d ms%s losses %d: ours %.2f dB, ffmpeg %.2f dB against the loss-free decode\n", mode->ms,
             enhance ? " enhanced" : "", kind, snr_ours, snr_theirs);
      EXPECT_GE(snr_ours, snr_theirs - 1.0) << mode->ms << " " << kind << " " << enhance;
      // Marking the block empty is the same as losing it.
      EXPECT_EQ(after_start(mode, decode_stream(mode, marked, nullptr, enhance)), ours);
    }
  }
}

}  // namespace
