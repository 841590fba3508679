/*
 * Checks the space rules, wrapping, rewinding and assertion texts of the lump queue, then passes
 * data between two threads. A stream_fixture owns both rings; its write method takes a lump with
 * lump_next and sets end_bit, the length that decides where the following lump may start. Indices
 * count up from 1, and stream_lump reduces them modulo the descriptor count. Releasing up to an
 * index keeps that lump's own data in use and frees what came before it.
 */
#include "codecs/video/generic/util/lump_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

struct stream_fixture {
  std::vector<uint8_t> data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  stream_fixture(uint32_t data_size, uint32_t max_lump, uint64_t count)
      : data(data_size), lumps(count) {
    EXPECT_EQ(stream_init(&stream, data.data(), data_size, max_lump, lumps.data(), count),
              ERROR_SUCCESS);
  }
  // Runs before the two vectors are destroyed, so the stream never outlives the memory it points
  // into.
  ~stream_fixture() { stream_destroy(&stream); }
  // Sets only the length, in bits; the payload bytes stay as they were, as these tests look at
  // positions.
  uint64_t write(uint32_t bytes) {
    uint64_t i = lump_next(&stream);
    stream_lump(&stream, i)->end_bit = bytes * 8;
    return i;
  }
};

TEST(LumpStream, FirstLumpAndSlotRule) {
  stream_fixture f(4096, 256, 16);
  EXPECT_TRUE(stream_has_lump_space(&f.stream));
  uint64_t i = lump_next(&f.stream);
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(stream_lump(&f.stream, i)->data, f.data.data());

  stream_fixture g(65536, 256, 32);
  for (int n = 0; n < 16; n++) g.write(10);
  // 15 free descriptors: no space, however empty the data ring.
  EXPECT_FALSE(stream_has_lump_space(&g.stream));
  // Moving the start by one index brings the count to 16, the least that
  // LUMP_STREAM_MIN_FREE_SLOTS allows.
  stream_release_lumps(&g.stream, 1);
  EXPECT_TRUE(stream_has_lump_space(&g.stream));
  stream_release_lumps(&g.stream, 16);
  EXPECT_TRUE(stream_has_lump_space(&g.stream));
}

TEST(LumpStream, WrapsToRingStartWhenOldestDataAllows) {
  stream_fixture f(1024, 256, 64);
  // Three lumps of 256 leave exactly one lump's room; after the fourth the
  // next must wrap.
  for (int n = 0; n < 3; n++) f.write(256);
  EXPECT_TRUE(stream_has_lump_space(&f.stream));
  f.write(256);
  EXPECT_FALSE(stream_has_lump_space(&f.stream));  // oldest data at the ring start
  stream_release_lumps(&f.stream, 1);               // lump 1 (at 0..256) still in use
  EXPECT_FALSE(stream_has_lump_space(&f.stream));
  stream_release_lumps(&f.stream, 2);  // oldest in use now starts at 256
  EXPECT_TRUE(stream_has_lump_space(&f.stream));
  // 100 bytes at offset 0 round up to 104, leaving 152 before lump 2 at 256, less than the 256 a
  // lump may need.
  uint64_t i = f.write(100);
  EXPECT_EQ(stream_lump(&f.stream, i)->data, f.data.data());
  // Positions are 8-aligned; a whole lump must fit before the oldest data.
  EXPECT_FALSE(stream_has_lump_space(&f.stream));
  stream_release_lumps(&f.stream, 4);
  EXPECT_TRUE(stream_has_lump_space(&f.stream));
  uint64_t j = f.write(10);
  EXPECT_EQ(stream_lump(&f.stream, j)->data, f.data.data() + 104);
}

// A ring filled exactly up to the oldest lump is full, not empty: the next
// lump must not overwrite lumps not yet consumed.
TEST(LumpStream, ExactlyFullRingHasNoSpace) {
  stream_fixture f(1024, 256, 64);
  for (int n = 0; n < 4; n++) f.write(256);
  // Lump 2, at 256, is now the oldest, so the gap from 0 to 256 fits one maximum lump exactly.
  stream_release_lumps(&f.stream, 2);
  ASSERT_TRUE(stream_has_lump_space(&f.stream));
  uint64_t i = f.write(256);  // wraps and ends where lump 2 begins
  EXPECT_EQ(stream_lump(&f.stream, i)->data, f.data.data());
  EXPECT_FALSE(stream_has_lump_space(&f.stream));
  stream_release_lumps(&f.stream, 3);
  EXPECT_TRUE(stream_has_lump_space(&f.stream));
}

TEST(LumpStream, RewindReusesIndexAndContiguousFollowsPrevious) {
  stream_fixture f(4096, 512, 64);
  f.write(10);
  uint64_t i = f.write(20);
  // Going back to i - 1 makes i the next index handed out again.
  lump_rewind(&f.stream, i - 1);
  EXPECT_EQ(lump_next(&f.stream), i);
  // 25 bits take 4 bytes, and the 8-byte alignment puts the next lump 8 bytes on.
  stream_lump(&f.stream, i)->end_bit = 3 * 8 + 1;
  uint64_t c = lump_next_contiguous(&f.stream);
  EXPECT_EQ(stream_lump(&f.stream, c)->data, stream_lump(&f.stream, i)->data + 8);
}

TEST(LumpStreamDeathTest, AssertionTexts) {
  // Each statement runs in a child process that the assertion ends, so the fixture is built inside
  // it. Here the sixteenth lump would meet the start index in a ring of 16.
  EXPECT_DEATH(
      {
        stream_fixture f(4096, 256, 16);
        for (int n = 0; n < 16; n++) f.write(1);
      },
      "event_error: Assert failed: next_lump != start_lump: Lump ring overflowed: forgot to call "
      "stream_wait_for_lump_space\\(\\)\\?");
  // Four lumps of 256 fill the 1024 bytes, so the fifth finds no place.
  EXPECT_DEATH(
      {
        stream_fixture f(1024, 256, 64);
        for (int n = 0; n < 5; n++) f.write(256);
      },
      "event_error: Assert failed: d != NULL: Lump data ring overflowed");
  EXPECT_DEATH(
      {
        stream_fixture f(4096, 256, 16);
        f.write(1);
        f.write(1);
        stream_release_lumps(&f.stream, 2);
        lump_rewind(&f.stream, 1);
      },
      "event_error: Assert failed: index >= stream->lump_start: invalid lump_rewind, index "
      "1less than stream->lump_start \\(2\\)");
  EXPECT_DEATH(
      {
        std::vector<uint8_t> d(100);
        lump_t l[4];
        lump_stream_t s{};
        stream_init(&s, d.data(), 100, 100, l, 4);
      },
      "event_error: Assert failed: max_lump_size < data_size: ");
  EXPECT_DEATH(
      {
        lump_t l[4];
        lump_stream_t s{};
        stream_init(&s, nullptr, 100, 10, l, 4);
      },
      "event_error: Assert failed: data: ");
}

// Random-sized lumps across many wraps, one producer and one consumer; the
// bytes arrive unchanged.
TEST(LumpStream, TwoThreadStress) {
  constexpr uint32_t kMax = 1500;
  stream_fixture f(16 * 1024, kMax, 64);
  constexpr int kLumps = 20000;
  // Index of the newest finished lump. The release store pairs with the acquire load, so bytes and
  // descriptor written before it are visible to the consumer.
  std::atomic<uint64_t> published{0};
  uint64_t sent_sum = 0, received_sum = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::thread producer([&] {
    std::mt19937 rng(42);
    for (int n = 0; n < kLumps; n++) {
      // lump_next asserts on a full ring instead of waiting, so this must come first.
      stream_wait_for_lump_space(&f.stream);
      uint64_t i = lump_next(&f.stream);
      lump_t *lump = stream_lump(&f.stream, i);
      uint32_t bytes = 1 + rng() % kMax;
      for (uint32_t b = 0; b < bytes; b++) {
        lump->data[b] = static_cast<uint8_t>(rng());
        // Multiplying by 31 makes the sum depend on byte order as well as on byte values.
        sent_sum = sent_sum * 31 + lump->data[b];
      }
      lump->end_bit = bytes * 8;
      lump->timestamp = n;
      published.store(i, std::memory_order_release);
    }
  });
  uint64_t done = 0;
  while (done < static_cast<uint64_t>(kLumps) && std::chrono::steady_clock::now() < deadline) {
    uint64_t upto = published.load(std::memory_order_acquire);
    if (upto == done) {
      std::this_thread::yield();
      continue;
    }
    for (uint64_t i = done + 1; i <= upto; i++) {
      lump_t *lump = stream_lump(&f.stream, i);
      // Indices start at 1 and n at 0, so lump i carries i - 1.
      ASSERT_EQ(lump->timestamp, static_cast<int64_t>(i - 1));
      for (uint32_t b = 0; b < lump_byte_length(lump); b++)
        received_sum = received_sum * 31 + lump->data[b];
    }
    done = upto;
    stream_release_lumps(&f.stream, done);
  }
  producer.join();
  EXPECT_EQ(done, static_cast<uint64_t>(kLumps));
  EXPECT_EQ(sent_sum, received_sum);
}

}  // namespace
