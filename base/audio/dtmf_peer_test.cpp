// The tone generator against independent peers: spandsp's DTMF receiver
// must hear every code, and sox must measure the level we meant.

#include <gtest/gtest.h>
#include <spandsp.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/audio/dtmf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

const char keypad[] = "0123456789*#ABCD";

// Each code as a 200 ms tone and a 300 ms gap, made in 10 ms frames with the
// phase counter carried through the tone and reset after it.
std::vector<int16_t> dial_all(uint32_t rate, int32_t amplitude) {
  std::vector<int16_t> out;
  const uint32_t frame = rate / 100;
  std::vector<int16_t> buf(frame);
  for (uint32_t code = 0; code < 16; code++) {
    uint64_t phase = 0;
    for (int ms = 0; ms < 200; ms += 10) {
      audio_frame_t f;
      audio_make(&f, rate, frame, buf.data());
      dtmf_event_t e{code, 10, 5, ms == 0, ms == 190};
      EXPECT_EQ(audio_generate_dtmf_tone_with_amplitude(&f, e, &phase, amplitude), ERROR_SUCCESS);
      out.insert(out.end(), buf.begin(), buf.begin() + f.number_of_samples);
    }
    out.insert(out.end(), rate * 300 / 1000, 0);
  }
  return out;
}

std::string detect(const std::vector<int16_t> &audio8k) {
  dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  for (size_t i = 0; i < audio8k.size(); i += 80) dtmf_rx(rx, audio8k.data() + i, 80);
  char digits[64] = {};
  size_t n = dtmf_rx_get(rx, digits, sizeof(digits) - 1);
  dtmf_rx_free(rx);
  return std::string(digits, n);
}

std::vector<int16_t> to_8k(const std::vector<int16_t> &in, uint32_t rate) {
  if (rate == 8000) return in;
  int err = 0;
  SpeexResamplerState *st = speex_resampler_init(1, rate, 8000, 10, &err);
  std::vector<int16_t> out(in.size() * 8000 / rate + 64);
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size()), out_len = static_cast<spx_uint32_t>(out.size());
  speex_resampler_process_int(st, 0, in.data(), &in_len, out.data(), &out_len);
  speex_resampler_destroy(st);
  out.resize(out_len);
  return out;
}

TEST(DtmfPeer, SpandspHearsEveryCode) {
  for (uint32_t rate : {8000u, 16000u}) {
    for (int32_t amplitude : {16000, 4000, 1000}) {
      std::vector<int16_t> audio = dial_all(rate, amplitude);
      EXPECT_EQ(detect(to_8k(audio, rate)), keypad) << rate << " Hz, amplitude " << amplitude;
    }
  }
}

// sox's "RMS lev dB" and "Pk lev dB" of one second of a code.
TEST(DtmfPeer, SoxMeasuresTheLevel) {
  temp_dir dir("qz_dtmf_");
  ASSERT_FALSE(dir.path.empty());
  for (int32_t amplitude : {16000, 4000, 1000}) {
    std::vector<int16_t> buf(8000);
    audio_frame_t f;
    audio_make(&f, 8000, buf.size(), buf.data());
    uint64_t phase = 0;
    ASSERT_EQ(audio_generate_dtmf_tone_with_amplitude(&f, dtmf_event_t{5, 1000, 0, 1, 1}, &phase, amplitude),
              ERROR_SUCCESS);
    std::string path = dir.path + "/tone.raw";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
    }
    std::string text;
    ASSERT_TRUE(test_run({"sox", "-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1",
                          "-L", path, "-n", "stats"},
                         &text))
        << text;
    auto value = [&](const std::string &name) {
      size_t at = text.find(name);
      EXPECT_NE(at, std::string::npos) << name << " in " << text;
      return at == std::string::npos ? 0.0 : std::stod(text.substr(at + name.size()));
    };
    // Two equal sines of amplitude A have an RMS of A and peaks just under 2A.
    const double rms_db = 20 * std::log10(amplitude / 32768.0);
    const double peak_db = 20 * std::log10(2 * amplitude / 32768.0);
    EXPECT_NEAR(value("RMS lev dB"), rms_db, 0.1) << amplitude;
    EXPECT_NEAR(value("Pk lev dB"), peak_db, 0.2) << amplitude;
  }
}

}  // namespace
