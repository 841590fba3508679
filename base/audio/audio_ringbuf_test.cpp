#include "base/audio/audio_ringbuf.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace {

std::vector<int16_t> ramp(int16_t first, size_t n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(AudioRing, FullEmptyAndCounts) {
  audio_sample_ringbuf_t rb;
  ASSERT_EQ(audio_sample_ringbuf_init(&rb, 480), ERROR_SUCCESS);
  auto a = ramp(0, 480);
  EXPECT_EQ(audio_sample_ringbuf_write_nonblocking(&rb, a.data(), 480), ERROR_SUCCESS);
  int16_t one = 7;
  EXPECT_EQ(audio_sample_ringbuf_write_nonblocking(&rb, &one, 1), ERROR_IN_USE);
  size_t n = 0;
  audio_sample_ringbuf_n_readable(&rb, &n);
  EXPECT_EQ(n, 480u);
  audio_sample_ringbuf_n_writeable(&rb, &n);
  EXPECT_EQ(n, 0u);

  // Destructive: the 100 oldest go, and the next 480 read are the newest.
  auto b = ramp(1000, 100);
  size_t overwritten = 0;
  EXPECT_EQ(audio_sample_ringbuf_write_destructive(&rb, b.data(), 100, &overwritten), ERROR_SUCCESS);
  EXPECT_EQ(overwritten, 100u);
  std::vector<int16_t> got(480);
  ASSERT_EQ(audio_sample_ringbuf_read_nonblocking(&rb, got.data(), 480), ERROR_SUCCESS);
  std::vector<int16_t> want(a.begin() + 100, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);

  // A write larger than the ring keeps its newest samples.
  auto c = ramp(-2000, 700);
  EXPECT_EQ(audio_sample_ringbuf_write_destructive(&rb, c.data(), 700, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(audio_sample_ringbuf_read_nonblocking(&rb, got.data(), 480), ERROR_SUCCESS);
  EXPECT_EQ(got, std::vector<int16_t>(c.end() - 480, c.end()));

  // A short read leaves what is there.
  ASSERT_EQ(audio_sample_ringbuf_write_nonblocking(&rb, a.data(), 9), ERROR_SUCCESS);
  EXPECT_EQ(audio_sample_ringbuf_read_nonblocking(&rb, got.data(), 10), ERROR_NO_DATA);
  audio_sample_ringbuf_n_readable(&rb, &n);
  EXPECT_EQ(n, 9u);

  audio_sample_ringbuf_fill_with_zeros(&rb);
  audio_sample_ringbuf_n_readable(&rb, &n);
  EXPECT_EQ(n, 480u);
  got.assign(480, 5);
  ASSERT_EQ(audio_sample_ringbuf_read_nonblocking(&rb, got.data(), 480), ERROR_SUCCESS);
  EXPECT_EQ(got, std::vector<int16_t>(480, 0));

  EXPECT_EQ(audio_sample_ringbuf_read_blocking_timeout(&rb, got.data(), 1, qz_dur_from_ms(20)), ERROR_TIMEOUT);
  audio_sample_ringbuf_fill_with_zeros(&rb);
  EXPECT_EQ(audio_sample_ringbuf_write_blocking_timeout(&rb, a.data(), 1, qz_dur_from_ms(20)), ERROR_TIMEOUT);
  audio_sample_ringbuf_clear(&rb);
  audio_sample_ringbuf_n_writeable(&rb, &n);
  EXPECT_EQ(n, 480u);
  audio_sample_ringbuf_destroy(&rb);
}

// 10 s of 10 ms frames at 48 kHz from one thread to another, through a ring
// of three frames: every frame arrives once, in order, intact.
TEST(AudioRing, TwoThreadsCarryTenSecondsInOrder) {
  constexpr size_t frame = 480;
  constexpr int frames = 1000;
  audio_sample_ringbuf_t rb;
  ASSERT_EQ(audio_sample_ringbuf_init(&rb, 3 * frame), ERROR_SUCCESS);
  auto sample = [](int k, size_t i) { return static_cast<int16_t>((k * 7919 + static_cast<int>(i) * 31) & 0x7fff); };
  std::thread writer([&] {
    std::vector<int16_t> buf(frame);
    for (int k = 0; k < frames; k++) {
      for (size_t i = 0; i < frame; i++) buf[i] = sample(k, i);
      audio_frame_t f;
      audio_make(&f, 48000, frame, buf.data());
      if (audio_sample_ringbuf_write_frame_blocking_timeout(&rb, &f, qz_dur_from_secs(10)) != ERROR_SUCCESS) return;
    }
  });
  std::vector<int16_t> buf(frame);
  int bad = 0, received = 0;
  for (int k = 0; k < frames; k++) {
    audio_frame_t f;
    audio_make(&f, 48000, frame, buf.data());
    if (audio_sample_ringbuf_read_frame_blocking_timeout(&rb, &f, qz_dur_from_secs(10)) != ERROR_SUCCESS) break;
    received++;
    EXPECT_EQ(f.number_of_samples, frame);
    for (size_t i = 0; i < frame; i++) bad += buf[i] != sample(k, i);
  }
  writer.join();
  EXPECT_EQ(received, frames);
  EXPECT_EQ(bad, 0);
  audio_sample_ringbuf_destroy(&rb);
}

}  // namespace
