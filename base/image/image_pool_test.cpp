/*
 * Exercises a picture pool from three sides: reference counting on a small hand-built pool,
 * carving pictures out of a memory block, and passing pictures between two threads. The carving
 * tests run the pool functions on one block and then walk the resulting entries to check
 * alignment, pitches, plane addresses and page edges. Lazy carving is judged against eager carving
 * of the same bytes, so the eager result serves as the expected one. Each pool is initialised
 * before use and has its references given back before it is deinitialised, except in the cases
 * that are meant to die.
 */
#include "base/image/image_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Two 16x16 I420 pictures whose pixels and entries live inside the struct. One picture takes 16 *
// 24 = 384 bytes: 256 of luma and two chroma planes of 64. The pool links to the entries by
// address, so the object has to stay where it was built.
struct small_pool {
  image_pool_t pool{};
  std::vector<uint8_t> pixels;
  image_pool_entry_t entries[2]{};
  small_pool() : pixels(2 * 16 * 24) {
    image_pool_init(&pool);
    const int pitches[2] = {16, 8};
    for (int i = 0; i < 2; i++) {
      image_make_helper(&entries[i].image, IMAGE_FORMAT_I420, 16, 16, pixels.data() + i * 16 * 24,
                        16 * 24, 2, pitches);
      image_pool_append_image(&pool, &entries[i]);
    }
  }
  // The destructor body runs before the members go away, so the pool is torn down while its
  // entries and pixels still exist.
  ~small_pool() { image_pool_deinit(&pool); }
};

// Follows the count of one picture through 1, 2, 1 and 0, and shows that only the drop to 0 makes
// it available again.
TEST(ImagePool, TakeReleaseAndCounts) {
  small_pool p;
  image_t *a = image_pool_alloc(&p.pool);
  image_t *b = image_pool_alloc(&p.pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(image_pool_alloc(&p.pool), nullptr);
  EXPECT_EQ(image_pool_num_outstanding(&p.pool), 2);
  image_pool_inc_ref(a);
  image_pool_dec_ref(a);
  EXPECT_EQ(image_pool_num_outstanding(&p.pool), 2);
  image_pool_dec_ref(a);
  EXPECT_EQ(image_pool_num_outstanding(&p.pool), 1);
  // Picture b is still held, so a is the one free entry and has to come back.
  EXPECT_EQ(image_pool_alloc(&p.pool), a);
  image_pool_dec_ref(a);
  image_pool_dec_ref(b);
  // Returns at once because both pictures are back; a miscounted reference would leave the test
  // hanging here.
  image_pool_wait_for_outstanding(&p.pool);
  EXPECT_EQ(image_pool_alloc(nullptr), nullptr);
  EXPECT_EQ(image_pool_init(nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(image_pool_append_image(&p.pool, nullptr), ERROR_INVALID_ARGUMENT);
}

// EXPECT_DEATH runs each block in a child process, so the pool it breaks never reaches the other
// cases. The first block drops the count from 1 to 0 and then to -1.
TEST(ImagePoolDeathTest, ConsistencyFailures) {
  EXPECT_DEATH(
      {
        small_pool p;
        image_t *a = image_pool_alloc(&p.pool);
        image_pool_dec_ref(a);
        image_pool_dec_ref(a);
      },
      "event_error: Assert failed: ref_count >= 0: Image pool 0x[0-9a-f]+ inconsistent: image "
      "0x[0-9a-f]+ has been freed multiple times \\(ref_count -1\\)");
  // Taking a reference needs an existing holder, so the count after it must be at least 2. Here
  // the picture is already free and the count only goes from 0 to 1.
  EXPECT_DEATH(
      {
        small_pool p;
        image_t *a = image_pool_alloc(&p.pool);
        image_pool_dec_ref(a);
        image_pool_inc_ref(a);
      },
      "event_error: Assert failed: ref_count >= 2: Image pool 0x[0-9a-f]+ inconsistent: image "
      "0x[0-9a-f]+ lock count 1 after inc_ref");
  EXPECT_DEATH(image_pool_alloc_checked(nullptr),
               "event_error: Assert failed: image_pool: image_pool should not be null");
  // The third request finds both entries taken. The pattern expects the list of held pictures
  // before the failure, with any log lines in between.
  EXPECT_DEATH(
      {
        small_pool p;
        image_pool_alloc_checked(&p.pool);
        image_pool_alloc_checked(&p.pool);
        image_pool_alloc_checked(&p.pool);
      },
      "Enumerating allocated images:(.|\n)*image_pool_entry_t: ref_count = 1(.|\n)*Enumeration "
      "done.(.|\n)*event_error: Assert failed: im: NULL image in image_pool_alloc_checked");
}

// A block of whole 16 MiB units, aligned to 16 MiB, so page edges fall at known offsets. Shifting
// the unit count also keeps the size a multiple of the alignment, as aligned_alloc requires.
struct huge_block {
  uint8_t *memory;
  size_t size;
  explicit huge_block(size_t units) : size(units << 24) {
    memory = static_cast<uint8_t *>(std::aligned_alloc(size_t{1} << 24, size));
  }
  ~huge_block() { std::free(memory); }
};

// The expected values follow from rounding to 16 and adding margins. For 1920x1080 the height
// becomes 1088, the luma pitch 1920 + 48 = 1968, and the chroma pitch 960 + 31 = 991 rounded down
// to 976.
TEST(ImagePool, CarvesPaddedPictures) {
  struct {
    int w, h;
    int out_w, out_h, luma_pitch, chroma_pitch;
  } cases[] = {
      {1280, 720, 1280, 720, 1328, 656},
      {1920, 1080, 1920, 1088, 1968, 976},
      {176, 144, 176, 144, 224, 112},
  };
  huge_block block(2);
  ASSERT_NE(block.memory, nullptr);
  for (const auto &c : cases) {
    image_pool_t pool{};
    image_pool_init(&pool);
    // Starting 3 bytes in forces the carving to align; taking 3 off the size keeps the end at the
    // block's end.
    int n = image_pool_setup_pics_for_h264(&pool, block.memory + 3, block.size - 3, c.w, c.h);
    ASSERT_GT(n, 0);
    for (image_pool_entry_t *e = pool.all_head; e != nullptr; e = e->next_all) {
      const image_t &im = e->image;
      EXPECT_EQ(im.width, c.out_w);
      EXPECT_EQ(im.height, c.out_h);
      EXPECT_EQ(im.pitch[0], c.luma_pitch);
      EXPECT_EQ(im.pitch[1], c.chroma_pitch);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 16, 0u);
      EXPECT_GE(e->image.raw, block.memory + 16);  // the unaligned start was skipped
      EXPECT_EQ(image_sane(&im, 0), 0);
      // No row crosses a 16 MiB edge.
      for (int p = 0; p < 3; p++) {
        int rows = p == 0 ? im.height : im.height / 2;
        int bytes = p == 0 ? im.width : im.width / 2;
        for (int r = 0; r < rows; r++) {
          uintptr_t s = reinterpret_cast<uintptr_t>(im.plane[p]) + uintptr_t(r) * im.pitch[p];
          // Compares the 16 MiB page of the row's first and last visible bytes; the padding beyond
          // the width is not checked.
          ASSERT_EQ(s >> 24, (s + bytes - 1) >> 24) << c.w << " plane " << p << " row " << r;
        }
      }
      ASSERT_LE(im.plane[2] + im.pitch[2] * (im.height / 2), block.memory + block.size);
    }
    image_pool_deinit(&pool);
  }
  // One unit at 1920x1080: whole pictures only.
  image_pool_t pool{};
  image_pool_init(&pool);
  int n = image_pool_setup_pics_for_h264(&pool, block.memory, size_t{1} << 24, 1920, 1080);
  // The planes of one picture take 2219904 + 2 * 546560 = 3313024 bytes. Five of them with their
  // records leave about 0.2 million of the 16777216 bytes, too little for a sixth.
  EXPECT_EQ(n, 5);
  image_pool_deinit(&pool);
}

// The lazy carving's pictures are the eager one's: as many, at the same
// places, carved one at a time only when the pool runs out, and none once
// the block is spent. Blocks that start just before a page edge, cross one,
// or hold thousands of small pictures.
TEST(ImagePool, ReservedPicturesAreTheEagerOnes) {
  struct {
    int w, h;
    size_t offset, size;
  } cases[] = {
      {1920, 1080, 3, (size_t{2} << 24) - 3},
      {176, 144, 3, (size_t{2} << 24) - 3},
      {128, 96, (size_t{1} << 24) - 5000, (size_t{1} << 24) + 5000},
      {48, 32, 0, size_t{2} << 24},
      {1920, 1080, 0, 100000},  // not even one
  };
  huge_block block(2);
  ASSERT_NE(block.memory, nullptr);
  // Flattens a picture into integers that stay comparable after its record has been overwritten by
  // the second carving.
  auto place_of = [](const image_t &im) {
    return std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(im.raw),
                                  reinterpret_cast<uintptr_t>(im.plane[0]),
                                  reinterpret_cast<uintptr_t>(im.plane[1]),
                                  reinterpret_cast<uintptr_t>(im.plane[2]),
                                  static_cast<uintptr_t>(im.pitch[0]),
                                  static_cast<uintptr_t>(im.pitch[1]),
                                  static_cast<uintptr_t>(im.raw_size),
                                  static_cast<uintptr_t>(im.width),
                                  static_cast<uintptr_t>(im.height)};
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.offset));
    uint8_t *memory = block.memory + c.offset;
    std::vector<std::vector<uintptr_t>> eager, lazy;
    image_pool_t pool{};
    image_pool_init(&pool);
    const int carved = image_pool_setup_pics_for_h264(&pool, memory, c.size, c.w, c.h);
    for (image_pool_entry_t *e = pool.all_head; e != nullptr; e = e->next_all) eager.push_back(place_of(e->image));
    image_pool_deinit(&pool);

    // The lazy pool reuses the same bytes, so the eager pool had to be finished with first.
    image_pool_init(&pool);
    EXPECT_EQ(image_pool_reserve_pics_for_h264(&pool, memory, c.size, c.w, c.h), carved);
    // Reserving only stores the range; the total grows by one with each picture taken below.
    EXPECT_EQ(pool.total_count, 0);
    std::vector<image_t *> taken;
    while (image_t *im = image_pool_alloc(&pool)) {
      EXPECT_EQ(pool.total_count, static_cast<int>(taken.size()) + 1);
      lazy.push_back(place_of(*im));
      taken.push_back(im);
    }
    EXPECT_EQ(static_cast<int>(taken.size()), carved);
    // One list follows the pool's links and the other the order of taking, so both are sorted
    // before they are compared.
    std::sort(eager.begin(), eager.end());
    std::sort(lazy.begin(), lazy.end());
    EXPECT_TRUE(eager == lazy);
    if (!taken.empty()) {
      // A picture given back is taken again, and no new one carved for it.
      image_pool_dec_ref(taken.back());
      EXPECT_EQ(image_pool_alloc_blocking(&pool), taken.back());
      EXPECT_EQ(pool.total_count, carved);
    }
    for (image_t *im : taken) image_pool_dec_ref(im);
    EXPECT_EQ(image_pool_num_outstanding(&pool), 0);
    image_pool_deinit(&pool);
  }
  // Blocks ending at every 16 bytes across two pictures past a page edge,
  // where a plane moved off the edge decides whether the last one fits.
  uint8_t *const start = block.memory + (size_t{1} << 24) - 20000;
  // Tries 1250 sizes, with block ends from the page edge itself to 19984 bytes past it.
  for (size_t size = 20000; size < 40000; size += 16) {
    image_pool_t pool{};
    image_pool_init(&pool);
    const int carved = image_pool_setup_pics_for_h264(&pool, start, size, 48, 32);
    image_pool_deinit(&pool);
    image_pool_init(&pool);
    ASSERT_EQ(image_pool_reserve_pics_for_h264(&pool, start, size, 48, 32), carved) << size;
    image_pool_deinit(&pool);
  }
}

TEST(ImagePool, CarvesPlainPictures) {
  std::vector<uint8_t> memory(1 << 20);
  image_pool_t pool{};
  image_pool_init(&pool);
  int n = image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 100, 50);
  const size_t per = sizeof(image_pool_entry_t) + 112 * 64 + 16 + 2 * (56 * 32) + 16 + 32;
  // An upper bound for one picture of 100x50, rounded to 112x64: record, planes, two gaps of 16,
  // and 32 for the two alignments. Dividing by it gives the fewest pictures that must fit.
  EXPECT_GE(n, static_cast<int>(memory.size() / per));
  image_t *im = image_pool_alloc(&pool);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->width, 100);
  EXPECT_EQ(im->pitch[0], 112);
  EXPECT_EQ(im->plane[1], im->plane[0] + 112 * 64 + 16);
  EXPECT_EQ(image_sane(im, 0), 0);
  image_pool_dec_ref(im);
  image_pool_deinit(&pool);
}

// Two threads pass pictures and references; the pool ends whole.
TEST(ImagePool, TwoThreadReferenceStress) {
  std::vector<uint8_t> memory(1 << 20);
  image_pool_t pool{};
  image_pool_init(&pool);
  int n = image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 64, 64);
  ASSERT_GT(n, 4);
  // A slot for one picture. The consumer's exchange takes the picture and empties the slot in one
  // step, so no picture is taken twice.
  std::atomic<image_t *> handoff{nullptr};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load()) {
      image_t *im = handoff.exchange(nullptr);
      if (im == nullptr) continue;
      image_pool_inc_ref(im);
      image_pool_dec_ref(im);
      image_pool_dec_ref(im);
    }
  });
  for (int i = 0; i < 20000; i++) {
    image_t *im = image_pool_alloc_blocking(&pool);
    // This second reference travels with the picture. The producer drops its own after the
    // handoff, and the consumer's second dec_ref drops this one.
    image_pool_inc_ref(im);
    // A failed exchange writes the slot's current picture into expected, hence the reset to null
    // in the loop. Without it the next try would replace a picture not yet collected, and its
    // reference would be lost.
    image_t *expected = nullptr;
    while (!handoff.compare_exchange_weak(expected, im)) expected = nullptr;
    image_pool_dec_ref(im);
  }
  // The consumer must still be running here to release the last picture; stopping it first could
  // leave that picture in the slot and this wait without end.
  image_pool_wait_for_outstanding(&pool);
  stop.store(true);
  consumer.join();
  EXPECT_EQ(image_pool_num_outstanding(&pool), 0);
  image_pool_deinit(&pool);
}

}  // namespace
