/*
 * Runs the kernels of each vector variant that can be forced against reference results and
 * requires equal bytes. The main test draws random rows per width and sends them through the
 * portable table and the variant's, while two more move the output, and for the copy the input
 * too, over many alignments. The variant in use is shared state: image_kernels_force selects it,
 * and image_kernels_get has to be called after that to reach its table. Each test therefore ends
 * by selecting the highest variant that can be forced.
 */
#include "base/image/image_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Widths: every even one to 66, then random even ones up to 1928.
std::vector<int> widths() {
  // The fixed seed gives the same list on each run: 33 small widths that cover the tails, 24
  // random ones of 2 * (1..964), and 1928 itself.
  std::vector<int> out;
  for (int w = 2; w <= 66; w += 2) out.push_back(w);
  std::mt19937 rng(7);
  for (int i = 0; i < 24; i++) out.push_back(2 * static_cast<int>(rng() % 964 + 1));
  out.push_back(1928);
  return out;
}

// Inputs exactly as long as the kernel may read, so that the sanitizer
// catches any read past them; extremes every other round.
bytes input(std::mt19937 &rng, size_t n, bool extremes) {
  bytes b(n);
  // Extremes are only 0 and 255, which drive the sums and clamps towards their limits.
  for (auto &x : b) x = static_cast<uint8_t>(extremes ? (rng() & 1) * 255 : rng());
  return b;
}

// Runs one kernel of the portable table and of a variant on the same inputs
// and compares every output.
struct comparison {
  // The caller sets variant before the first check. The fixed seed makes each variant see the same
  // series of inputs.
  const image_kernels &portable = image_kernels_portable();
  const image_kernels *variant;
  std::mt19937 rng{11};
  void check(const std::string &name, const std::vector<size_t> &out_sizes,
             const std::function<void(const image_kernels &, std::vector<bytes> &, std::mt19937 &)> &run) {
    for (int round = 0; round < 2; round++) {
      std::vector<bytes> a, b;
      for (size_t n : out_sizes) {
        // Both sides start with the same filler, so a byte that only one of them writes shows up
        // as a difference, unless it happens to be 0xEE.
        a.emplace_back(n, 0xEE);
        b.emplace_back(n, 0xEE);
      }
      // r2 copies r1 before either is used, so both runs draw identical inputs. run must therefore
      // make its draws in an order that does not depend on the table.
      std::mt19937 r1(rng()), r2 = r1;
      run(portable, a, r1);
      run(*variant, b, r2);
      // A failed ASSERT_EQ returns from check alone, so the test goes on with the next kernel.
      for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i], b[i]) << name << " output " << i << " round " << round;
    }
  }
};

TEST(ImageKernels, EveryVariantEqualsThePortableKernels) {
  for (int v = IMAGE_KERNELS_SSE2; v <= IMAGE_KERNELS_AVX2; v++) {
    if (!image_kernels_force(v)) {
      printf("Skipping %s: not on this processor\n", image_kernels_variant_name(v));
      continue;
    }
    comparison c;
    c.variant = image_kernels_get();
    for (int w : widths()) {
      const size_t n = static_cast<size_t>(w), h = n / 2;
      const std::string at = std::string(image_kernels_variant_name(v)) + " width " + std::to_string(w);
      // Widths that are multiples of 4 use extreme inputs in both rounds, the others uniform
      // random ones.
      bool extremes = w % 4 == 0;
      c.check("yuyv_to_i420 " + at, {n, n, h, h}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes s0 = input(r, 2 * n, extremes), s1 = input(r, 2 * n, extremes);
        k.yuyv_to_i420_rows(o[0].data(), o[1].data(), o[2].data(), o[3].data(), s0.data(), s1.data(), w);
      });
      c.check("yuyv_to_nv12 " + at, {n, n, n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes s0 = input(r, 2 * n, extremes), s1 = input(r, 2 * n, extremes);
        k.yuyv_to_nv12_rows(o[0].data(), o[1].data(), o[2].data(), s0.data(), s1.data(), w);
      });
      c.check("i420_to_yuyv " + at, {2 * n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes y = input(r, n, extremes), u = input(r, h, extremes), vv = input(r, h, extremes);
        k.i420_to_yuyv_row(o[0].data(), y.data(), u.data(), vv.data(), w);
      });
      // Here w counts pairs, so the interleaved rows are 2 * n bytes. One check covers both
      // kernels: the split fills outputs 0 and 1, the merge output 2.
      c.check("uv split and merge " + at, {n, n, 2 * n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes uv = input(r, 2 * n, extremes), u = input(r, n, extremes), vv = input(r, n, extremes);
        k.uv_split_row(o[0].data(), o[1].data(), uv.data(), w);
        k.uv_merge_row(o[2].data(), u.data(), vv.data(), w);
      });
      // Red first and blue first, with 3 and 4 bytes: the layouts the SSSE3 loop accepts, so none
      // of them falls back wholly to the portable kernel once w reaches 8.
      const image_rgb_layout layouts[] = {{0, 1, 2, 3}, {0, 1, 2, 4}, {2, 1, 0, 3}, {2, 1, 0, 4}};
      for (const auto &l : layouts)
        c.check("rgb_to_i420 " + std::to_string(l.r) + "/" + std::to_string(l.bytes) + " " + at, {n, n, h, h},
                [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
                  bytes s0 = input(r, n * l.bytes, extremes), s1 = input(r, n * l.bytes, extremes);
                  k.rgb_to_i420_rows(o[0].data(), o[1].data(), o[2].data(), o[3].data(), s0.data(), s1.data(), w, l);
                });
      for (int b : {3, 4})
        c.check("i420_to_rgb " + std::to_string(b) + " " + at, {n * b, n * b},
                [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
                  bytes y0 = input(r, n, extremes), y1 = input(r, n, extremes), u = input(r, h, extremes),
                        vv = input(r, h, extremes);
                  k.i420_to_rgb_rows(o[0].data(), o[1].data(), y0.data(), y1.data(), u.data(), vv.data(), w, b);
                });
      c.check("box2 " + at, {n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes s0 = input(r, 2 * n, extremes), s1 = input(r, 2 * n, extremes);
        k.box2_row(o[0].data(), s0.data(), s1.data(), w);
      });
      c.check("box4 " + at, {n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes s[4];
        for (auto &row : s) row = input(r, 4 * n, extremes);
        const uint8_t *rows[4] = {s[0].data(), s[1].data(), s[2].data(), s[3].data()};
        k.box4_row(o[0].data(), rows, w);
      });
      c.check("gauss5 " + at, {2 * n, n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        // The five taps reach four bytes past the last start, hence n + 4.
        bytes s = input(r, n + 4, extremes);
        std::vector<uint16_t> hrow(n), rows[5];
        k.gauss5_h_row(hrow.data(), s.data(), w);
        memcpy(o[0].data(), hrow.data(), 2 * n);
        for (auto &row : rows) {
          bytes b = input(r, n, extremes);
          // Bytes widened to 16 bits stand for horizontal results, which lie in 0..255 as well.
          row.assign(b.begin(), b.end());
        }
        const uint16_t *hp[5] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
        k.gauss5_v_row(o[1].data(), hp, w);
      });
      c.check("area vertical " + at, {n, 4 * n, 4 * n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        std::vector<uint32_t> m(n), acc(n), sums(n);
        for (size_t i = 0; i < n; i++) {
          m[i] = extremes ? 255 : r() % 256;
          // Extreme accumulators use all 32 bits, so wrapping has to match too; the others stay
          // below 2^23, just above 255 * 32768 = 8355840.
          acc[i] = sums[i] = extremes ? r() : r() % (1u << 23);
        }
        const uint32_t weight = r() % 32768, rest = r() % 32768;
        // Each kernel gets its own copy of the start values. acc is compared as well, which checks
        // the rest * m it is reset to.
        k.area_emit(o[0].data(), acc.data(), m.data(), weight, rest, w);
        k.area_accumulate(sums.data(), m.data(), weight, w);
        memcpy(o[1].data(), acc.data(), 4 * n);
        memcpy(o[2].data(), sums.data(), 4 * n);
      });
      c.check("bilinear vertical " + at, {n}, [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
        bytes h0 = input(r, n, extremes), h1 = input(r, n, extremes);
        k.bilinear_v_row(o[0].data(), h0.data(), h1.data(), extremes ? 65535 : r() % 65536, w);
      });
      // A group picks from a 16-byte window, so the row needs 16 bytes. base below w - 15 keeps
      // the window inside: w of 18 allows 0 to 2, ending at byte 17.
      if (w >= 16) {
        const int groups = w / 12 + 1;
        c.check("bilinear horizontal " + at, {static_cast<size_t>(groups) * 8},
                [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
                  bytes s = input(r, n, extremes);
                  std::vector<image_bilinear_group> g(static_cast<size_t>(groups));
                  for (auto &group : g) {
                    for (int i = 0; i < 8; i++) {
                      group.left[2 * i] = static_cast<uint8_t>(r() % 16);
                      group.right[2 * i] = static_cast<uint8_t>(r() % 16);
                      // The portable kernel skips the odd entries; in a byte shuffle 0x80 writes
                      // 0, which leaves each picked sample as a 16-bit word.
                      group.left[2 * i + 1] = group.right[2 * i + 1] = 0x80;
                      group.weight[i] = static_cast<uint16_t>(extremes ? 65535 : r() % 65536);
                    }
                    group.base = static_cast<int32_t>(r() % static_cast<uint32_t>(w - 15));
                  }
                  k.bilinear_h_row(o[0].data(), s.data(), g.data(), groups);
                });
      }
      if (w >= 16) {
        const int groups = w / 24 + 1;
        c.check("area_row " + at, {static_cast<size_t>(groups) * 32},
                [&](const image_kernels &k, std::vector<bytes> &o, std::mt19937 &r) {
                  bytes s = input(r, n, extremes);
                  std::vector<image_area_group> g(static_cast<size_t>(groups));
                  for (auto &group : g) {
                    for (auto &half : group.pick)
                      for (int j = 0; j < 32; j += 2) {
                        // About one tap in five is switched off, to exercise the rule that a set
                        // top bit adds nothing.
                        half[j] = r() % 5 == 0 ? 0x80 : static_cast<uint8_t>(r() % 16);
                        half[j + 1] = 0x80;
                      }
                    for (auto &half : group.weight)
                      for (auto &x : half) x = static_cast<int16_t>(extremes ? 32767 : r() % 32768);
                    for (auto &base : group.base) base = static_cast<int32_t>(r() % static_cast<uint32_t>(w - 15));
                  }
                  k.area_row(reinterpret_cast<uint32_t *>(o[0].data()), s.data(), g.data(), groups);
                });
      }
    }
  }
  for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
    if (image_kernels_force(v)) break;
}

// The merge aligns its stores to the output and overlaps its first and last
// blocks: every start within two vectors, odd ones too, and lengths either
// side of one and two blocks equal the portable kernel and write nothing
// outside the row.
TEST(ImageKernels, UvMergeAtEveryOutputAlignment) {
  const image_kernels &portable = image_kernels_portable();
  std::mt19937 rng(5);
  for (int v = IMAGE_KERNELS_SSE2; v <= IMAGE_KERNELS_AVX2; v++) {
    if (!image_kernels_force(v)) continue;
    const image_kernels *k = image_kernels_get();
    for (int pairs : {31, 32, 33, 47, 63, 64, 65, 95, 96, 97, 129, 640}) {
      const bytes u = input(rng, static_cast<size_t>(pairs), false), vv = input(rng, static_cast<size_t>(pairs), false);
      for (int at = 0; at < 64; at++) {
        // With at up to 63, at least 65 filler bytes follow the row and at bytes precede it, so a
        // stray store near it breaks the comparison.
        bytes want(static_cast<size_t>(2 * pairs + 128), 0xEE), got = want;
        portable.uv_merge_row(want.data() + at, u.data(), vv.data(), pairs);
        k->uv_merge_row(got.data() + at, u.data(), vv.data(), pairs);
        ASSERT_EQ(got, want) << image_kernels_variant_name(v) << " " << pairs << " pairs at " << at;
      }
    }
  }
  for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
    if (image_kernels_force(v)) break;
}

// The copy aligns its stores to the output whatever the input's alignment:
// every pair of starts within a cache line, at lengths either side of its
// first, loop and last blocks, copies exactly the bytes asked for.
TEST(ImageKernels, CopyAtEveryInputAndOutputAlignment) {
  std::mt19937 rng(9);
  for (int v = IMAGE_KERNELS_SSE2; v <= IMAGE_KERNELS_AVX2; v++) {
    if (!image_kernels_force(v)) continue;
    const image_kernels *k = image_kernels_get();
    for (size_t n : {0, 1, 31, 63, 64, 65, 95, 127, 128, 129, 191, 192, 193, 255, 2113}) {
      // Input starts go 0, 7, up to 63: ten of them, odd and even, each against all 64 output
      // starts.
      for (int from = 0; from < 64; from += 7) {
        // from + n stays within n + 64, also for n of 0, where the output must remain all filler.
        const bytes s = input(rng, n + 64, false);
        for (int at = 0; at < 64; at++) {
          bytes want(n + 128, 0xEE), got = want;
          memcpy(want.data() + at, s.data() + from, n);
          k->copy_bytes(got.data() + at, s.data() + from, n);
          ASSERT_EQ(got, want) << image_kernels_variant_name(v) << " " << n << " bytes from " << from << " at " << at;
        }
      }
    }
  }
  for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
    if (image_kernels_force(v)) break;
}

TEST(ImageKernels, ForcingAndNames) {
  EXPECT_TRUE(image_kernels_force(IMAGE_KERNELS_PORTABLE));
  // Equal function pointers show that the selection took effect.
  EXPECT_EQ(image_kernels_get()->box2_row, image_kernels_portable().box2_row);
  EXPECT_FALSE(image_kernels_force(7));
  EXPECT_STREQ(image_kernels_variant_name(IMAGE_KERNELS_AVX2), "AVX2");
  // Portable was forced above, so without this loop later tests in the process would keep using
  // it.
  for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
    if (image_kernels_force(v)) break;
}

}  // namespace
