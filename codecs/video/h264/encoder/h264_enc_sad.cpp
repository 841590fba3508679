// Portable SAD and average kernels and the choice of variant.
#include "codecs/video/h264/encoder/h264_enc_sad.h"

#include "base/qzc/os/cpu_set.h"

namespace {

template <int W, int H>
uint32_t sad_block(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  uint32_t sum = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const int d = a[y * a_pitch + x] - b[y * b_pitch + x];
      sum += static_cast<uint32_t>(d < 0 ? -d : d);
    }
  return sum;
}

bool have_sse2() { return intel_cpu_features_available(CPU_FEATURE_SSE2); }

bool have_avx2() { return intel_cpu_features_available(CPU_FEATURE_AVX2); }
h264_sad_fn pick_sad16() {
  return have_avx2() ? h264_sad_16x16_avx2 : have_sse2() ? h264_sad_16x16_sse2 : h264_sad_16x16_portable;
}
h264_sad_fn pick_sad8() { return have_sse2() ? h264_sad_8x8_sse2 : h264_sad_8x8_portable; }
h264_sad_fn pick_sad4() { return have_sse2() ? h264_sad_4x4_sse2 : h264_sad_4x4_portable; }
h264_sad_x4_fn pick_sad_x4() {
  return have_avx2() ? h264_sad_16x16_x4_avx2 : have_sse2() ? h264_sad_16x16_x4_sse2 : h264_sad_16x16_x4_portable;
}
h264_avg_fn pick_avg() { return have_sse2() ? h264_avg_16x16_sse2 : h264_avg_16x16_portable; }
h264_sad_averaged_x4_fn pick_sad_averaged_x4() {
  return have_avx2()   ? h264_sad_averaged_16x16_x4_avx2
         : have_sse2() ? h264_sad_averaged_16x16_x4_sse2
                       : h264_sad_averaged_16x16_x4_portable;
}

// Calls made before the choice below (from another file's initialiser)
// pick without storing, so only the loading thread ever writes a pointer.
uint32_t sad16_early(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return pick_sad16()(a, a_pitch, b, b_pitch);
}

uint32_t sad8_early(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return pick_sad8()(a, a_pitch, b, b_pitch);
}

uint32_t sad4_early(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return pick_sad4()(a, a_pitch, b, b_pitch);
}

void sad_x4_early(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch, uint32_t sad[4]) {
  pick_sad_x4()(cur, cur_pitch, ref, ref_pitch, sad);
}

void avg_early(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst) {
  pick_avg()(a, a_pitch, b, b_pitch, dst);
}

void sad_averaged_x4_early(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                           uint32_t sad[4]) {
  pick_sad_averaged_x4()(cur, cur_pitch, candidates, sad);
}

}  // namespace

h264_sad_fn h264_sad_16x16 = sad16_early;
h264_sad_fn h264_sad_8x8 = sad8_early;
h264_sad_fn h264_sad_4x4 = sad4_early;
h264_sad_x4_fn h264_sad_16x16_x4 = sad_x4_early;
h264_avg_fn h264_avg_16x16 = avg_early;
h264_sad_averaged_x4_fn h264_sad_averaged_16x16_x4 = sad_averaged_x4_early;

namespace {

// Chosen while the program loads, before any thread exists: callers read
// plain pointers with no lock and no race.
[[maybe_unused]] const bool chosen_at_load = [] {
  h264_sad_16x16 = pick_sad16();
  h264_sad_8x8 = pick_sad8();
  h264_sad_4x4 = pick_sad4();
  h264_sad_16x16_x4 = pick_sad_x4();
  h264_avg_16x16 = pick_avg();
  h264_sad_averaged_16x16_x4 = pick_sad_averaged_x4();
  return true;
}();

}  // namespace

uint32_t h264_sad_16x16_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return sad_block<16, 16>(a, a_pitch, b, b_pitch);
}

uint32_t h264_sad_8x8_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return sad_block<8, 8>(a, a_pitch, b, b_pitch);
}

uint32_t h264_sad_4x4_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  return sad_block<4, 4>(a, a_pitch, b, b_pitch);
}

void h264_sad_16x16_x4_portable(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                                uint32_t sad[4]) {
  for (int k = 0; k < 4; k++) sad[k] = sad_block<16, 16>(cur, cur_pitch, ref[k], ref_pitch);
}

void h264_avg_16x16_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst) {
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      dst[16 * y + x] = static_cast<uint8_t>((a[y * a_pitch + x] + b[y * b_pitch + x] + 1) >> 1);
}

void h264_sad_averaged_16x16_x4_portable(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                         uint32_t sad[4]) {
  auto avg = [](int x, int y) { return (x + y + 1) >> 1; };
  for (int k = 0; k < 4; k++) {
    const h264_averaged_block_t &m = candidates[k];
    sad[k] = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const int v = avg(avg(m.a[y * m.a_pitch + x], m.b[y * m.b_pitch + x]),
                          avg(m.c[y * m.c_pitch + x], m.d[y * m.d_pitch + x]));
        const int diff = cur[y * cur_pitch + x] - v;
        sad[k] += static_cast<uint32_t>(diff < 0 ? -diff : diff);
      }
  }
}
