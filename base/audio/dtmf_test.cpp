#include "base/audio/dtmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

dtmf_event_t ev(uint32_t code, uint32_t ms, uint8_t volume = 10, bool start = false, bool end = false) {
  return dtmf_event_t{code, ms, volume, static_cast<uint8_t>(start), static_cast<uint8_t>(end)};
}

bool same(const dtmf_event_t &a, const dtmf_event_t &b) {
  return a.event == b.event && a.duration == b.duration && a.volume == b.volume && a.start == b.start &&
         a.end == b.end;
}

TEST(DtmfTable, SineAndPairs) {
  EXPECT_EQ(SINE_WAVE[0], 0);
  EXPECT_EQ(SINE_WAVE[12500], 30000);
  EXPECT_EQ(SINE_WAVE[37500], -30000);
  EXPECT_EQ(SINE_WAVE[25000], 0);
  // Truncated toward zero: 30000 × sin(2π/50000) = 3.7699...
  EXPECT_EQ(SINE_WAVE[1], 3);
  EXPECT_EQ(SINE_WAVE[49999], -3);
  uint32_t lo, hi;
  dtmf_event_code_get_freqs(10, &lo, &hi);
  EXPECT_EQ(lo, 941u);
  EXPECT_EQ(hi, 1209u);
  dtmf_event_code_get_freqs(15, &lo, &hi);
  EXPECT_EQ(lo, 941u);
  EXPECT_EQ(hi, 1633u);
  dtmf_event_code_get_freqs(16, &lo, &hi);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
}

TEST(DtmfTone, CapacityCounterAndContinuity) {
  std::vector<int16_t> buf(800);
  audio_frame_t f;
  audio_make(&f, 8000, 480, buf.data());
  uint64_t phase = 0;
  EXPECT_EQ(audio_generate_dtmf_tone(&f, ev(1, 100), &phase), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(f.number_of_samples, 480u);
  EXPECT_EQ(phase, 0u);

  f.number_of_samples = 800;
  f.timestamp = 5;
  ASSERT_EQ(audio_generate_dtmf_tone(&f, ev(1, 100), &phase), ERROR_SUCCESS);
  EXPECT_EQ(f.number_of_samples, 800u);
  EXPECT_EQ(f.timestamp, 0);
  EXPECT_EQ(phase, 800u);

  // Two 50 ms halves with the same counter give the 100 ms tone exactly.
  std::vector<int16_t> halves(800);
  uint64_t p2 = 0;
  for (int h = 0; h < 2; h++) {
    audio_frame_t g;
    audio_make(&g, 8000, 400, halves.data() + 400 * h);
    ASSERT_EQ(audio_generate_dtmf_tone(&g, ev(1, 50), &p2), ERROR_SUCCESS);
  }
  EXPECT_EQ(halves, buf);

  for (uint32_t code : {16u, 17u}) {
    f.number_of_samples = 800;
    EXPECT_EQ(audio_generate_dtmf_tone(&f, ev(code, 10), &phase), ERROR_INVALID_ARGUMENT);
  }
  audio_make(&f, 0, 800, buf.data());
  EXPECT_EQ(audio_generate_dtmf_tone(&f, ev(1, 10), &phase), ERROR_INVALID_ARGUMENT);
}

TEST(DtmfTone, CodeTenIsItsPair) {
  // Correlate against each keypad frequency: only 941 and 1209 Hz are present.
  const int rate = 16000, n = 3200;
  std::vector<int16_t> buf(n);
  audio_frame_t f;
  audio_make(&f, rate, n, buf.data());
  uint64_t phase = 0;
  ASSERT_EQ(audio_generate_dtmf_tone(&f, ev(10, 200), &phase), ERROR_SUCCESS);
  int peak = 0;
  for (int16_t s : buf) peak = std::max(peak, std::abs(int{s}));
  EXPECT_LE(peak, 32000);
  EXPECT_GE(peak, 31000);
  for (double hz : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0}) {
    double re = 0, im = 0;
    for (int i = 0; i < n; i++) {
      re += buf[i] * std::cos(2 * M_PI * hz * i / rate);
      im += buf[i] * std::sin(2 * M_PI * hz * i / rate);
    }
    double amplitude = 2 * std::hypot(re, im) / n;
    if (hz == 941.0 || hz == 1209.0)
      EXPECT_NEAR(amplitude, 16000, 300) << hz;
    else
      EXPECT_LT(amplitude, 800) << hz;
  }
}

TEST(DtmfTone, DefaultToneIsTheScaledSineTable) {
  // The default amplitude reads a table of its own; it must give exactly what
  // the general formula gives, whatever the rate, code and running counter.
  for (uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    for (uint32_t code : {0u, 5u, 11u, 15u}) {
      uint32_t lo, hi;
      dtmf_event_code_get_freqs(code, &lo, &hi);
      const uint64_t inc_lo = lo * 50000ull / rate % 50000, inc_hi = hi * 50000ull / rate % 50000;
      const uint64_t start = 123457;
      const uint64_t n = rate / 50;
      std::vector<int16_t> buf(n);
      audio_frame_t f;
      audio_make(&f, rate, n, buf.data());
      uint64_t phase = start;
      ASSERT_EQ(audio_generate_dtmf_tone(&f, ev(code, 20), &phase), ERROR_SUCCESS);
      ASSERT_EQ(f.number_of_samples, n);
      for (uint64_t i = 0; i < n; i++) {
        const int32_t want = 16000 * SINE_WAVE[(start + i) * inc_lo % 50000] / 30000 +
                             16000 * SINE_WAVE[(start + i) * inc_hi % 50000] / 30000;
        ASSERT_EQ(buf[i], want) << rate << " Hz, code " << code << ", sample " << i;
      }
    }
  }
}

TEST(DtmfTone, LargeAmplitudeSaturates) {
  std::vector<int16_t> buf(800);
  audio_frame_t f;
  audio_make(&f, 8000, 800, buf.data());
  uint64_t phase = 0;
  ASSERT_EQ(audio_generate_dtmf_tone_with_amplitude(&f, ev(5, 100), &phase, 30000), ERROR_SUCCESS);
  int hi = 0, lo = 0;
  for (int16_t s : buf) {
    hi += s == 32767;
    lo += s == -32768;
  }
  EXPECT_GT(hi, 0);
  EXPECT_GT(lo, 0);
}

TEST(DtmfEvent, Add) {
  struct {
    dtmf_event_t into, from;
    error_code want;
    dtmf_event_t after;
  } cases[] = {
      {ev(5, 20, 10, true), ev(5, 10), ERROR_SUCCESS, ev(5, 30, 10, true)},
      {ev(5, 20, 10, true), ev(5, 10, 10, false, true), ERROR_SUCCESS, ev(5, 30, 10, true, true)},
      {ev(5, 20, 10, true, true), ev(5, 10, 10, false, true), ERROR_SUCCESS, ev(5, 20, 10, true, true)},
      {ev(5, 20), ev(6, 10), ERROR_NOT_ALLOWED, ev(5, 20)},
      {ev(5, 20), ev(5, 10, 10, true), ERROR_NOT_ALLOWED, ev(5, 20)},
      {DTMF_NO_EVENT, ev(5, 10), ERROR_INVALID_ARGUMENT, DTMF_NO_EVENT},
      {ev(5, 20), DTMF_NO_EVENT, ERROR_INVALID_ARGUMENT, ev(5, 20)},
      {ev(5, 4294967290u), ev(5, 100), ERROR_SUCCESS, ev(5, 4294967295u)},
  };
  int row = 0;
  for (auto &c : cases) {
    EXPECT_EQ(dtmf_event_add(&c.into, &c.from), c.want) << row;
    EXPECT_TRUE(same(c.into, c.after)) << row;
    row++;
  }
}

TEST(DtmfEvent, Segment) {
  struct step {
    error_code want;
    dtmf_event_t segment;
  };
  struct {
    dtmf_event_t event;
    uint32_t ms;
    std::vector<step> steps;
  } cases[] = {
      {ev(3, 25, 10, true, true), 10,
       {{ERROR_SUCCESS, ev(3, 10, 10, true)},
        {ERROR_SUCCESS, ev(3, 10, 10)},
        {ERROR_SUCCESS, ev(3, 10, 10, false, true)},
        {ERROR_NO_DATA, DTMF_NO_EVENT}}},
      // Not ended: no segment carries the end flag; the volume is limited.
      {ev(4, 20, 200, true), 10,
       {{ERROR_SUCCESS, ev(4, 10, 63, true)}, {ERROR_SUCCESS, ev(4, 10, 63)}, {ERROR_NO_DATA, DTMF_NO_EVENT}}},
      // One segment covers it all: start and end together.
      {ev(11, 10, 0, true, true), 30, {{ERROR_SUCCESS, ev(11, 30, 0, true, true)}, {ERROR_NO_DATA, DTMF_NO_EVENT}}},
      {DTMF_NO_EVENT, 10, {{ERROR_NO_DATA, DTMF_NO_EVENT}}},
  };
  int row = 0;
  for (auto &c : cases) {
    int k = 0;
    for (const auto &s : c.steps) {
      dtmf_event_t seg = ev(9, 99, 9, true, true);
      EXPECT_EQ(dtmf_event_segment(&c.event, c.ms, &seg), s.want) << row << "/" << k;
      EXPECT_TRUE(same(seg, s.segment)) << row << "/" << k << ": " << seg.event << " " << seg.duration << " "
                                        << int{seg.start} << int{seg.end};
      k++;
    }
    EXPECT_TRUE(same(c.event, DTMF_NO_EVENT)) << row;
    row++;
  }
}

}  // namespace
