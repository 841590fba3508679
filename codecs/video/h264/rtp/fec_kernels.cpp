#include "codecs/video/h264/rtp/fec_kernels.h"

#include <array>
#include <cstring>
#include <utility>

#include "codecs/video/h264/rtp/fec_code.h"
#include "codecs/video/h264/rtp/fec_pass.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FEC_X86 1
#endif

namespace {

// Sources are taken in groups so the nibble tables of a group stay in registers
// or on the stack, and each output block is read and written once per group.
constexpr int GROUP = 16;

#if FEC_X86
const __m128i *nibbles(uint8_t c) { return reinterpret_cast<const __m128i *>(fec_gf_nibble_tables(c)); }

// With `overwrite` the sum replaces dst instead of being added to it.
__attribute__((target("ssse3"))) size_t rows_ssse3(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs,
                                                   int count, size_t size, bool overwrite) {
  __m128i lo[GROUP], hi[GROUP];
  for (int j = 0; j < count; j++) {
    lo[j] = _mm_load_si128(nibbles(coeffs[j]));
    hi[j] = _mm_load_si128(nibbles(coeffs[j]) + 1);
  }
  const __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    __m128i acc = overwrite ? _mm_setzero_si128() : _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
    for (int j = 0; j < count; j++) {
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + i));
      __m128i l = _mm_shuffle_epi8(lo[j], _mm_and_si128(s, mask));
      __m128i h = _mm_shuffle_epi8(hi[j], _mm_and_si128(_mm_srli_epi64(s, 4), mask));
      acc = _mm_xor_si128(acc, _mm_xor_si128(l, h));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), acc);
  }
  return i;
}

__attribute__((target("avx2"))) size_t rows_avx2(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs,
                                                 int count, size_t size, bool overwrite) {
  __m256i lo[GROUP], hi[GROUP];
  for (int j = 0; j < count; j++) {
    lo[j] = _mm256_broadcastsi128_si256(_mm_load_si128(nibbles(coeffs[j])));
    hi[j] = _mm256_broadcastsi128_si256(_mm_load_si128(nibbles(coeffs[j]) + 1));
  }
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    __m256i acc = overwrite ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst + i));
    for (int j = 0; j < count; j++) {
      __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + i));
      __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(s, mask));
      __m256i h = _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
      acc = _mm256_xor_si256(acc, _mm256_xor_si256(l, h));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), acc);
  }
  return i;
}
// For a fixed number of sources the loop over them unrolls, so each source's
// matrix and pointer stay in registers and a block costs one load, one
// affine product and half a three-way xor; loading the matrices from the
// stack doubled the load traffic, which bounded the loop. Two blocks a step:
// four spilled.
#define GFNI_TARGET __attribute__((target("avx512f,avx512bw,gfni")))
#define GFNI_PRODUCT(j, at) _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(s[j] + (at)), matrix[j], 0)
#define GFNI_START(at) (OVERWRITE ? _mm512_setzero_si512() : _mm512_loadu_si512(dst + (at)))
#define GFNI_XOR3(a, b, c) _mm512_ternarylogic_epi64(a, b, c, 0x96)

template <bool OVERWRITE, int N>
GFNI_TARGET size_t rows_gfni_n(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, size_t size) {
  const uint64_t *matrices = fec_gf_bit_matrices();
  __m512i matrix[N];
  const uint8_t *s[N];
#pragma GCC unroll 16
  for (int j = 0; j < N; j++) {
    matrix[j] = _mm512_set1_epi64(static_cast<long long>(matrices[coeffs[j]]));
    s[j] = src[j];
  }
  size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    __m512i a = GFNI_START(i), b = GFNI_START(i + 64);
#pragma GCC unroll 8
    for (int j = 0; j + 2 <= N; j += 2) {
      a = GFNI_XOR3(a, GFNI_PRODUCT(j, i), GFNI_PRODUCT(j + 1, i));
      b = GFNI_XOR3(b, GFNI_PRODUCT(j, i + 64), GFNI_PRODUCT(j + 1, i + 64));
    }
    if (N % 2) {
      a = _mm512_xor_si512(a, GFNI_PRODUCT(N - 1, i));
      b = _mm512_xor_si512(b, GFNI_PRODUCT(N - 1, i + 64));
    }
    _mm512_storeu_si512(dst + i, a);
    _mm512_storeu_si512(dst + i + 64, b);
  }
  if (i + 64 <= size) {
    __m512i a = GFNI_START(i);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) a = _mm512_xor_si512(a, GFNI_PRODUCT(j, i));
    _mm512_storeu_si512(dst + i, a);
    i += 64;
  }
  return i;
}

typedef size_t (*gfni_fn)(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, size_t size);

template <bool OVERWRITE, int... N>
constexpr std::array<gfni_fn, GROUP> gfni_kernels(std::integer_sequence<int, N...>) {
  return {rows_gfni_n<OVERWRITE, N + 1>...};
}

size_t rows_gfni(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size,
                 bool overwrite) {
  static constexpr std::array<gfni_fn, GROUP> adding = gfni_kernels<false>(std::make_integer_sequence<int, GROUP>()),
                                              writing = gfni_kernels<true>(std::make_integer_sequence<int, GROUP>());
  return (overwrite ? writing : adding)[static_cast<size_t>(count - 1)](dst, src, coeffs, size);
}

typedef size_t (*rows_fn)(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size,
                          bool overwrite);

// Runs one kernel over what is left from `done`, and returns the new mark.
size_t rows_from(rows_fn fn, size_t done, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs,
                 int count, size_t size, bool overwrite) {
  const uint8_t *rest[GROUP];
  for (int j = 0; j < count; j++) rest[j] = src[j] + done;
  return done + fn(dst + done, rest, coeffs, count, size - done, overwrite);
}
#endif

// One group of at most GROUP sources, none with a zero coefficient.
void rows_group(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count,
                size_t size, bool overwrite) {
  size_t done = 0;
#if FEC_X86
  if (kernel >= FEC_KERNEL_GFNI) done = rows_gfni(dst, src, coeffs, count, size, overwrite);
  if (kernel >= FEC_KERNEL_AVX2 && size - done >= 32)
    done = rows_from(rows_avx2, done, dst, src, coeffs, count, size, overwrite);
  if (kernel >= FEC_KERNEL_SSSE3 && size - done >= 16)
    done = rows_from(rows_ssse3, done, dst, src, coeffs, count, size, overwrite);
#else
  (void)kernel;
#endif
  if (done == size) return;
  if (overwrite) memset(dst + done, 0, size - done);
  for (int j = 0; j < count; j++) addmul1_portable(dst + done, src[j] + done, coeffs[j], size - done);
}

void rows(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size,
          bool overwrite) {
  // Parity rows rarely hold a zero: such a row of one group goes as it is.
  bool zero = false;
  for (int j = 0; j < count; j++) zero |= coeffs[j] == 0;
  if (!zero && count > 0 && count <= GROUP) {
    rows_group(kernel, dst, src, coeffs, count, size, overwrite);
    return;
  }
  const uint8_t *group_src[GROUP];
  uint8_t group_coeffs[GROUP];
  int n = 0;
  for (int j = 0; j < count; j++) {
    if (coeffs[j] == 0) continue;
    group_src[n] = src[j];
    group_coeffs[n++] = coeffs[j];
    if (n == GROUP) {
      rows_group(kernel, dst, group_src, group_coeffs, n, size, overwrite);
      overwrite = false;
      n = 0;
    }
  }
  if (n) rows_group(kernel, dst, group_src, group_coeffs, n, size, overwrite);
  else if (overwrite) memset(dst, 0, size);
}

// Up to a pass's rows over one group of sources. The vector kernels do the
// whole blocks; the bytes short of a block go one row at a time.
void pass_group(fec_kernel kernel, uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs,
                int stride, int count, size_t size, bool overwrite) {
  size_t done = 0;
#if FEC_X86
  if (kernel >= FEC_KERNEL_AVX2) done = fec_pass_avx2(dst, rows, src, coeffs, stride, count, size, overwrite);
  if (kernel >= FEC_KERNEL_SSSE3 && size - done >= 16) {
    uint8_t *at[FEC_PASS_ROWS];
    const uint8_t *from[FEC_PASS_SOURCES];
    for (int r = 0; r < rows; r++) at[r] = dst[r] + done;
    for (int j = 0; j < count; j++) from[j] = src[j] + done;
    done += fec_pass_ssse3(at, rows, from, coeffs, stride, count, size - done, overwrite);
  }
#else
  (void)kernel;
#endif
  if (done == size) return;
  for (int r = 0; r < rows; r++) {
    if (overwrite) memset(dst[r] + done, 0, size - done);
    for (int j = 0; j < count; j++) addmul1_portable(dst[r] + done, src[j] + done, coeffs[r * stride + j], size - done);
  }
}

void rows_together(fec_kernel kernel, uint8_t *const *dst, int row_count, const uint8_t *const *src,
                   const uint8_t *coeffs, int count, size_t size) {
  // The affine byte instruction does a row at full speed from memory alone.
  if (kernel >= FEC_KERNEL_GFNI || kernel == FEC_KERNEL_PORTABLE) {
    for (int r = 0; r < row_count; r++) rows(kernel, dst[r], src, &coeffs[r * count], count, size, true);
    return;
  }
  for (int r = 0; r < row_count; r += FEC_PASS_ROWS) {
    const int n = row_count - r < FEC_PASS_ROWS ? row_count - r : FEC_PASS_ROWS;
    for (int j = 0; j < count; j += FEC_PASS_SOURCES) {
      const int group = count - j < FEC_PASS_SOURCES ? count - j : FEC_PASS_SOURCES;
      pass_group(kernel, dst + r, n, src + j, &coeffs[r * count + j], count, group, size, j == 0);
    }
    if (count == 0)
      for (int i = 0; i < n; i++) memset(dst[r + i], 0, size);
  }
}

}  // namespace

bool fec_kernel_supported(fec_kernel kernel) {
  switch (kernel) {
    case FEC_KERNEL_PORTABLE: return true;
#if FEC_X86
    case FEC_KERNEL_SSSE3: return __builtin_cpu_supports("ssse3");
    case FEC_KERNEL_AVX2: return __builtin_cpu_supports("avx2");
    case FEC_KERNEL_GFNI:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
#endif
    default: return false;
  }
}

fec_kernel fec_kernel_best() {
  static const fec_kernel best = fec_kernel_supported(FEC_KERNEL_GFNI)    ? FEC_KERNEL_GFNI
                                 : fec_kernel_supported(FEC_KERNEL_AVX2)  ? FEC_KERNEL_AVX2
                                 : fec_kernel_supported(FEC_KERNEL_SSSE3) ? FEC_KERNEL_SSSE3
                                                                         : FEC_KERNEL_PORTABLE;
  return best;
}

void fec_addmul_rows_with(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs,
                          int count, size_t size) {
  rows(kernel, dst, src, coeffs, count, size, false);
}

void fec_mul_rows_with(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count,
                       size_t size) {
  rows(kernel, dst, src, coeffs, count, size, true);
}

void fec_addmul_rows(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size) {
  rows(fec_kernel_best(), dst, src, coeffs, count, size, false);
}

void fec_mul_rows(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size) {
  rows(fec_kernel_best(), dst, src, coeffs, count, size, true);
}

void fec_mul_rows_together_with(fec_kernel kernel, uint8_t *const *dst, int rows, const uint8_t *const *src,
                                const uint8_t *coeffs, int count, size_t size) {
  rows_together(kernel, dst, rows, src, coeffs, count, size);
}

void fec_mul_rows_together(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int count,
                           size_t size) {
  rows_together(fec_kernel_best(), dst, rows, src, coeffs, count, size);
}
