// Motion-compensation sample routines against a Python transcription of
// the standard's equations, and every processor variant against the
// portable routines.

#include "codecs/video/h264/common/h264_interpolate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "tests/support/python_oracle.h"

namespace {

std::string hex(const uint8_t *p, size_t n) { return hex_text(p, n); }

// Samples written with the standard's names: G full samples, b/h half
// samples from b1/h1, j from the vertical intermediates (the opposite order
// to the code under test), quarter samples as averages of their neighbours.
const char *const kLumaOracle = R"(
import sys
W = int(sys.argv[1]); plane = bytes.fromhex(sys.argv[2])
def G(x, y): return plane[y * W + x]
def clip1(v): return max(0, min(255, v))
def tap(e, f, g, h, i, j): return e - 5 * f + 20 * g + 20 * h - 5 * i + j
def b1(x, y): return tap(*[G(x + k, y) for k in range(-2, 4)])
def h1(x, y): return tap(*[G(x, y + k) for k in range(-2, 4)])
def b(x, y): return clip1((b1(x, y) + 16) >> 5)
def h(x, y): return clip1((h1(x, y) + 16) >> 5)
def j(x, y): return clip1((tap(*[h1(x + k, y) for k in range(-2, 4)]) + 512) >> 10)
def av(p, q): return (p + q + 1) >> 1
def sample(x, y, fx, fy):
    m = h(x + 1, y); s = b(x, y + 1)
    table = {
        (0, 1): lambda: av(G(x, y), h(x, y)), (0, 2): lambda: h(x, y), (0, 3): lambda: av(G(x, y + 1), h(x, y)),
        (1, 0): lambda: av(G(x, y), b(x, y)), (2, 0): lambda: b(x, y), (3, 0): lambda: av(G(x + 1, y), b(x, y)),
        (1, 1): lambda: av(b(x, y), h(x, y)), (3, 1): lambda: av(b(x, y), m),
        (1, 3): lambda: av(h(x, y), s), (3, 3): lambda: av(m, s),
        (1, 2): lambda: av(h(x, y), j(x, y)), (3, 2): lambda: av(j(x, y), m),
        (2, 1): lambda: av(b(x, y), j(x, y)), (2, 3): lambda: av(j(x, y), s), (2, 2): lambda: j(x, y)}
    return table[(fx, fy)]()
for case in sys.argv[3].split(';'):
    x, y, fx, fy, w, hh = map(int, case.split(','))
    print(bytes(sample(x + i, y + r, fx, fy) for r in range(hh) for i in range(w)).hex())
)";

const char *const kChromaOracle = R"(
import sys
W = int(sys.argv[1]); plane = bytes.fromhex(sys.argv[2])
def S(x, y): return plane[y * W + x]
for case in sys.argv[3].split(';'):
    x, y, dx, dy, w, h = map(int, case.split(','))
    out = bytes(((8 - dx) * (8 - dy) * S(x + i, y + r) + dx * (8 - dy) * S(x + i + 1, y + r) +
                 (8 - dx) * dy * S(x + i, y + r + 1) + dx * dy * S(x + i + 1, y + r + 1) + 32) >> 6
                for r in range(h) for i in range(w))
    print(out.hex())
)";

// A plane of random samples with a 0/255 step region, so that clipping of
// half samples shows.
std::vector<uint8_t> test_plane(int w, int h, std::mt19937 &rng) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      p[static_cast<size_t>(y) * w + x] =
          y < h / 2 ? static_cast<uint8_t>(rng()) : ((x / 3 + y / 2) & 1 ? 255 : 0);
  return p;
}

TEST(H264Interpolate, LumaMatchesTheStandardAtEveryPosition) {
  std::mt19937 rng(11);
  const int W = 40, H = 48;
  std::vector<uint8_t> plane = test_plane(W, H, rng);
  std::string cases;
  struct c {
    int x, y, fx, fy, w, h;
  };
  std::vector<c> list;
  const int sizes[] = {4, 8, 16};
  for (int pos = 1; pos < 16; pos++)
    for (int s = 0; s < 3; s++) {
      c one{2 + static_cast<int>(rng() % 12), 2 + static_cast<int>(rng() % (H - 24)), pos / 4,
            pos % 4, sizes[s], sizes[(s + pos) % 3]};
      list.push_back(one);
      if (!cases.empty()) cases += ";";
      cases += std::to_string(one.x) + "," + std::to_string(one.y) + "," + std::to_string(one.fx) +
               "," + std::to_string(one.fy) + "," + std::to_string(one.w) + "," +
               std::to_string(one.h);
    }
  std::vector<std::string> expect =
      split_lines(python_output(kLumaOracle, {std::to_string(W), hex(plane.data(), plane.size()), cases}));
  ASSERT_EQ(expect.size(), list.size()) << "python3 oracle failed";
  for (size_t i = 0; i < list.size(); i++) {
    const c &k = list[i];
    uint8_t out[16 * 16];
    h264_luma_block_interpolate(k.x, k.y, k.fx, k.fy, k.w, k.h, plane.data(), W, out, k.w);
    EXPECT_EQ(hex(out, static_cast<size_t>(k.w * k.h)), expect[i])
        << "x " << k.x << " y " << k.y << " frac " << k.fx << "," << k.fy << " " << k.w << "x" << k.h;
  }
}

TEST(H264Interpolate, ChromaMatchesTheStandard) {
  std::mt19937 rng(12);
  const int W = 24, H = 24;
  std::vector<uint8_t> plane = test_plane(W, H, rng);
  std::string cases;
  std::vector<std::array<int, 6>> list;
  for (int dx = 0; dx < 8; dx++)
    for (int dy = 0; dy < 8; dy++) {
      const int w = 2 << (rng() % 3), h = 2 << (rng() % 3);
      std::array<int, 6> k = {static_cast<int>(rng() % (W - w - 1)),
                              static_cast<int>(rng() % (H - h - 1)), dx, dy, w, h};
      list.push_back(k);
      if (!cases.empty()) cases += ";";
      for (int i = 0; i < 6; i++) cases += (i ? "," : "") + std::to_string(k[i]);
    }
  std::vector<std::string> expect =
      split_lines(python_output(kChromaOracle, {std::to_string(W), hex(plane.data(), plane.size()), cases}));
  ASSERT_EQ(expect.size(), list.size()) << "python3 oracle failed";
  for (size_t i = 0; i < list.size(); i++) {
    const auto &k = list[i];
    const int dx = k[2], dy = k[3];
    uint8_t out[8 * 8];
    h264_chroma_block_interpolate(out, k[4], plane.data() + k[1] * W + k[0], W, (8 - dx) * (8 - dy),
                                  dx * (8 - dy), (8 - dx) * dy, dx * dy, k[4], k[5]);
    EXPECT_EQ(hex(out, static_cast<size_t>(k[4] * k[5])), expect[i]) << "dx " << dx << " dy " << dy;
  }
}

TEST(H264Interpolate, WholeSampleLumaWritesNothing) {
  std::vector<uint8_t> plane(64 * 64, 77);
  uint8_t out[256];
  memset(out, 5, sizeof out);
  h264_luma_block_interpolate(10, 10, 0, 0, 16, 16, plane.data(), 64, out, 16);
  for (uint8_t v : out) ASSERT_EQ(v, 5);
}

// Each block is read from an allocation that holds exactly the samples the
// routine may read, so a read past them is an address-sanitizer error.
TEST(H264Interpolate, ReadsStayWithinTheStatedReach) {
  std::mt19937 rng(13);
  for (int v = 0; v < H264_FILTER_KERNELS_COUNT; v++) {
    const h264_filter_kernels *k = h264_filter_kernels_variant(v);
    if (!k) continue;
    for (int w : {4, 8, 16})
      for (int h : {2, 3, 4, 8, 16})
        for (int pos = 1; pos < 16; pos++) {
          const int pitch = w + 5;
          std::vector<uint8_t> exact(static_cast<size_t>(pitch) * (h + 5));
          for (auto &b : exact) b = static_cast<uint8_t>(rng());
          uint8_t out[256];
          k->luma_interpolate(2, 2, pos / 4, pos % 4, w, h, exact.data(), pitch, out, 16);
        }
    for (int w : {2, 4, 8}) {
      std::vector<uint8_t> exact(static_cast<size_t>(w + 1) * (w + 1), 9);
      uint8_t out[64];
      k->chroma_interpolate(out, 8, exact.data(), w + 1, 10, 20, 14, 20, w, w);
      EXPECT_EQ(out[0], 9);
    }
  }
}

// Both chroma planes in one call, for every variant: each plane as the
// portable routine gives it, nothing written beside the block, and every
// read inside planes that hold exactly the samples the block needs.
TEST(H264Interpolate, ChromaPairEqualsEachPlaneAlone) {
  std::mt19937 rng(15);
  const h264_filter_kernels &ref = h264_filter_kernels_portable();
  for (int v = 0; v < H264_FILTER_KERNELS_COUNT; v++) {
    const h264_filter_kernels *k = h264_filter_kernels_variant(v);
    if (!k) continue;
    SCOPED_TRACE(h264_filter_kernels_variant_name(v));
    for (int round = 0; round < 300; round++) {
      const int w = 2 << (rng() % 3), h = 2 << (rng() % 3);
      const int dx = static_cast<int>(rng() % 8), dy = round == 0 ? 0 : static_cast<int>(rng() % 8);
      const int pitch = w + 1;
      std::vector<uint8_t> cb(static_cast<size_t>(pitch) * (h + 1)), cr(cb.size());
      for (auto &b : cb) b = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
      for (auto &b : cr) b = static_cast<uint8_t>(rng());
      uint8_t want_cb[8 * 8], want_cr[8 * 8], got_cb[8 * 8], got_cr[8 * 8];
      for (uint8_t *p : {want_cb, want_cr, got_cb, got_cr}) memset(p, 0xA5, 64);
      const int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
      ref.chroma_interpolate(want_cb, 8, cb.data(), pitch, a, b, c, d, w, h);
      ref.chroma_interpolate(want_cr, 8, cr.data(), pitch, a, b, c, d, w, h);
      h264_chroma_pair_interpolate(k, got_cb, got_cr, 8, cb.data(), cr.data(), pitch, dx, dy, w, h);
      ASSERT_EQ(0, memcmp(want_cb, got_cb, sizeof got_cb)) << w << "x" << h << " at " << dx << "," << dy;
      ASSERT_EQ(0, memcmp(want_cr, got_cr, sizeof got_cr)) << w << "x" << h << " at " << dx << "," << dy;
    }
  }
}

// A padded plane, as pictures have: blocks at the border read the margins.
struct padded {
  static constexpr int kMargin = 24;
  int width, height, pitch;
  std::vector<uint8_t> memory;
  padded(int w, int h, std::mt19937 &rng) : width(w), height(h), pitch(w + 2 * kMargin + 3) {
    memory.resize(static_cast<size_t>(pitch) * (h + 2 * kMargin));
    for (auto &b : memory) b = static_cast<uint8_t>(rng() % 5 == 0 ? (rng() & 1) * 255 : rng());
  }
  uint8_t *origin() { return memory.data() + kMargin * pitch + kMargin; }
};

TEST(H264Interpolate, EveryVariantEqualsThePortableRoutines) {
  std::mt19937 rng(14);
  const h264_filter_kernels &ref = h264_filter_kernels_portable();
  for (int v = 1; v < H264_FILTER_KERNELS_COUNT; v++) {
    const h264_filter_kernels *k = h264_filter_kernels_variant(v);
    if (!k) continue;
    SCOPED_TRACE(h264_filter_kernels_variant_name(v));
    padded luma(48, 48, rng), chroma(24, 24, rng);
    for (int round = 0; round < 40; round++)
      for (int pos = 0; pos < 16; pos++)
        for (int w : {4, 8, 16})
          for (int h : {2, 3, 4, 8, 16}) {
            // Positions from -18 to the far border, as clamped vectors give.
            const int x = static_cast<int>(rng() % (luma.width + 20)) - 18;
            const int y = static_cast<int>(rng() % (luma.height + 20)) - 18;
            uint8_t a[16 * 16], b[16 * 16];
            memset(a, 1, sizeof a);
            memset(b, 1, sizeof b);
            ref.luma_interpolate(x, y, pos / 4, pos % 4, w, h, luma.origin(), luma.pitch, a, 16);
            k->luma_interpolate(x, y, pos / 4, pos % 4, w, h, luma.origin(), luma.pitch, b, 16);
            ASSERT_EQ(0, memcmp(a, b, sizeof a)) << "pos " << pos << " " << w << "x" << h;
          }
    for (int round = 0; round < 400; round++) {
      const int w = 2 << (rng() % 3), h = 2 << (rng() % 3);
      const int dx = round == 0 ? 0 : static_cast<int>(rng() % 8);
      const int dy = round == 0 ? 0 : static_cast<int>(rng() % 8);
      const uint8_t *src = chroma.origin() + (static_cast<int>(rng() % 32) - 8) * chroma.pitch +
                           static_cast<int>(rng() % 32) - 8;
      uint8_t a[64], b[64];
      ref.chroma_interpolate(a, 8, src, chroma.pitch, (8 - dx) * (8 - dy), dx * (8 - dy),
                             (8 - dx) * dy, dx * dy, w, h);
      k->chroma_interpolate(b, 8, src, chroma.pitch, (8 - dx) * (8 - dy), dx * (8 - dy),
                            (8 - dx) * dy, dx * dy, w, h);
      for (int j = 0; j < h; j++) {
        ASSERT_EQ(0, memcmp(a + 8 * j, b + 8 * j, static_cast<size_t>(w)));
        if (round == 0) {
          ASSERT_EQ(0, memcmp(a + 8 * j, src + j * chroma.pitch, static_cast<size_t>(w)));
        }
      }
    }
    // Whole blocks, then the strips of several skipped macroblocks.
    constexpr int kPitch = 112;
    alignas(16) uint8_t src[kPitch * 20], a[kPitch * 16], b[kPitch * 16];
    for (auto &s : src) s = static_cast<uint8_t>(rng());
    for (int h : {3, 8, 16})
      for (int w : {4, 8, 16, 24, 32, 40, 48, 56, 80, 96})
        for (int offset : {0, 1, 16}) {
          memset(a, 0, sizeof a);
          memset(b, 0, sizeof b);
          ref.copy_rectangle(src + offset, kPitch, a, kPitch, w, h);
          k->copy_rectangle(src + offset, kPitch, b, kPitch, w, h);
          ASSERT_EQ(0, memcmp(a, b, sizeof a)) << w << "x" << h << " at " << offset;
          for (int j = 0; j < h; j++) {
            ASSERT_EQ(0, memcmp(a + kPitch * j, src + offset + kPitch * j, static_cast<size_t>(w)));
          }
        }
  }
}

}  // namespace
