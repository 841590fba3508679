/*
 * Builds the arithmetic tables of GF(2^8) once per process and uses them to make, encode and
 * decode a systematic erasure code. fec_new must run first, because it fills both the tables and
 * the code's matrix. Encoding copies a source packet or combines the sources with a matrix row.
 * Decoding puts received sources in their own slots, inverts the matrix of the rows that were
 * received, and rebuilds the missing sources through scratch space.
 */
#include "codecs/video/h264/rtp/fec_code.h"

#include "codecs/video/h264/rtp/fec_kernels.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace {

// The number of non-zero field elements, and so the period of the exponents. It also serves as the
// 8-bit mask in modnn.
constexpr int GF_SIZE = 255;
// Bit 8 is part of the constant, so the XOR in build_tables also clears the bit that was shifted
// out: 0x80 doubled is 0x100, which becomes 0x1D.
constexpr unsigned GF_POLYNOMIAL = 0x11D;

uint8_t gf_exp[2 * GF_SIZE];
int gf_log[GF_SIZE + 1];
uint8_t gf_inverse[GF_SIZE + 1];
uint8_t gf_mul_table[GF_SIZE + 1][GF_SIZE + 1];
// Per factor c: c * x for x < 16, then c * (x << 4), for the table kernels.
alignas(32) uint8_t gf_nibble_table[GF_SIZE + 1][32];
// Per factor c: the 8x8 bit matrix of x -> c * x, in the row order of the
// affine byte instruction (row for output bit i in byte 7 - i).
uint64_t gf_bit_matrix[GF_SIZE + 1];
pthread_once_t gf_once = PTHREAD_ONCE_INIT;

// Reduces a non-negative x modulo 255 without dividing, since 256 leaves remainder 1. For 600: 600
// - 255 = 345, then 1 + 89 = 90.
int modnn(int x) {
  while (x >= GF_SIZE) {
    x -= GF_SIZE;
    x = (x >> 8) + (x & GF_SIZE);
  }
  return x;
}

void build_tables() {
  unsigned value = 1;
  for (int i = 0; i < GF_SIZE; i++) {
    gf_exp[i] = static_cast<uint8_t>(value);
    gf_log[value] = i;
    value <<= 1;
    if (value & 0x100) value ^= GF_POLYNOMIAL;
  }
  for (int i = GF_SIZE; i < 2 * GF_SIZE; i++) gf_exp[i] = gf_exp[i - GF_SIZE];
  // Zero has no logarithm; 255 is a marker outside the real range 0 to 254. The product table
  // below therefore tests for zero factors before it uses logarithms.
  gf_log[0] = GF_SIZE;
  gf_inverse[0] = 0;
  gf_inverse[1] = 1;
  // The inverse of g^n is g^(255 - n). For 2 the logarithm is 1, so the inverse is gf_exp[254] =
  // 0x8E.
  for (int i = 2; i <= GF_SIZE; i++) gf_inverse[i] = gf_exp[GF_SIZE - gf_log[i]];
  for (int a = 0; a <= GF_SIZE; a++)
    for (int b = 0; b <= GF_SIZE; b++)
      gf_mul_table[a][b] = (a == 0 || b == 0) ? 0 : gf_exp[modnn(gf_log[a] + gf_log[b])];
  for (int c = 0; c <= GF_SIZE; c++) {
    for (int x = 0; x < 16; x++) {
      gf_nibble_table[c][x] = gf_mul_table[c][x];
      gf_nibble_table[c][16 + x] = gf_mul_table[c][x << 4];
    }
    uint64_t m = 0;
    // Output bit i is the parity of those input bits j for which c * 2^j has bit i set. For c = 1
    // the result is 0x0102040810204080.
    for (int i = 0; i < 8; i++) {
      uint64_t row = 0;
      for (int j = 0; j < 8; j++)
        if ((gf_mul_table[c][1 << j] >> i) & 1) row |= uint64_t{1} << j;
      m |= row << (8 * (7 - i));
    }
    gf_bit_matrix[c] = m;
  }
}

inline uint8_t gf_mul(uint8_t a, uint8_t b) { return gf_mul_table[a][b]; }

// Gauss-Jordan with full pivoting, in place on a k x k matrix.
int invert_matrix(uint8_t *src, int k) {
  int indxc[256], indxr[256], ipiv[256];
  uint8_t id_row[256];
  memset(id_row, 0, static_cast<size_t>(k));
  memset(ipiv, 0, sizeof ipiv);
  for (int col = 0; col < k; col++) {
    int irow = -1, icol = -1;
    // Takes the diagonal element when it can, which spares the search and the row swap. Otherwise
    // any non-zero element in a row and column not yet used will do.
    if (ipiv[col] != 1 && src[col * k + col] != 0) {
      irow = col;
      icol = col;
    } else {
      for (int row = 0; row < k && icol < 0; row++) {
        if (ipiv[row] == 1) continue;
        for (int ix = 0; ix < k; ix++) {
          if (ipiv[ix] == 0) {
            if (src[row * k + ix] != 0) {
              irow = row;
              icol = ix;
              break;
            }
          } else if (ipiv[ix] > 1) {
            fprintf(stderr, "singular matrix\n");
            return 1;
          }
        }
      }
      if (icol < 0) {
        fprintf(stderr, "XXX pivot not found!\n");
        return 1;
      }
    }
    ++ipiv[icol];
    // Moves the pivot onto the diagonal. The swap is recorded in indxr and indxc, because the
    // columns of the result have to be swapped back at the end.
    if (irow != icol) {
      for (int ix = 0; ix < k; ix++) {
        uint8_t t = src[irow * k + ix];
        src[irow * k + ix] = src[icol * k + ix];
        src[icol * k + ix] = t;
      }
    }
    indxr[col] = irow;
    indxc[col] = icol;
    uint8_t *pivot_row = &src[icol * k];
    uint8_t c = pivot_row[icol];
    if (c == 0) {
      fprintf(stderr, "singular matrix 2\n");
      return 1;
    }
    if (c != 1) {
      c = gf_inverse[c];
      // Setting the pivot to 1 before scaling leaves its inverse in that place, so the inverse
      // grows inside src without a second matrix. Clearing p[icol] in the elimination below serves
      // the same end.
      pivot_row[icol] = 1;
      for (int ix = 0; ix < k; ix++) pivot_row[ix] = gf_mul(c, pivot_row[ix]);
    }
    id_row[icol] = 1;
    // A pivot row that is already a unit row would clear p[icol] and add the same value back, so
    // the elimination can be skipped.
    if (memcmp(pivot_row, id_row, static_cast<size_t>(k)) != 0) {
      for (int ix = 0; ix < k; ix++) {
        if (ix == icol) continue;
        uint8_t *p = &src[ix * k];
        c = p[icol];
        p[icol] = 0;
        addmul1_portable(p, pivot_row, c, static_cast<size_t>(k));
      }
    }
    id_row[icol] = 0;
  }
  // Undoes the row swaps as column swaps, last one first; another order would scramble the
  // inverse.
  for (int col = k - 1; col >= 0; col--) {
    if (indxr[col] < 0 || indxr[col] >= k) {
      fprintf(stderr, "AARGH, indxr[col] %d\n", indxr[col]);
    } else if (indxc[col] < 0 || indxc[col] >= k) {
      fprintf(stderr, "AARGH, indxc[col] %d\n", indxc[col]);
    } else if (indxr[col] != indxc[col]) {
      for (int row = 0; row < k; row++) {
        uint8_t t = src[row * k + indxr[col]];
        src[row * k + indxr[col]] = src[row * k + indxc[col]];
        src[row * k + indxc[col]] = t;
      }
    }
  }
  return 0;
}

}  // namespace

void addmul1_portable(uint8_t *dst, const uint8_t *src, uint8_t c, size_t size) {
  if (c == 0) return;
  const uint8_t *row = gf_mul_table[c];
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    for (size_t j = 0; j < 16; j++) dst[i + j] ^= row[src[i + j]];
  }
  for (; i < size; i++) dst[i] ^= row[src[i]];
}

void addmul1(uint8_t *dst, const uint8_t *src, uint8_t c, size_t size) { fec_addmul_rows(dst, &src, &c, 1, size); }

const uint8_t *fec_gf_nibble_tables(uint8_t c) { return gf_nibble_table[c]; }

const uint64_t *fec_gf_bit_matrices() { return gf_bit_matrix; }

void fec_new(fec_code_t *code, int k, int n) {
  // Comes before the parameter check, so the field tables exist even after a refused call.
  pthread_once(&gf_once, build_tables);
  if (k < 1 || n < k || k > GF_SIZE + 1 || n > GF_SIZE + 1 || n * k > FEC_MAX_MATRIX) {
    fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, GF_SIZE);
    return;
  }
  // Up to 32 KiB of work space, kept off the stack and separate for each thread.
  static thread_local uint8_t tmp[FEC_MAX_MATRIX];
  memset(tmp, 0, static_cast<size_t>(n * k));
  // The first row is 1, 0, 0, ... and row r holds powers of g^(r-1), which makes a Vandermonde
  // matrix with distinct points.
  tmp[0] = 1;
  for (int r = 1; r < n; r++)
    for (int c = 0; c < k; c++) tmp[r * k + c] = gf_exp[modnn((r - 1) * c)];
  invert_matrix(tmp, k);
  code->k = k;
  code->n = n;
  memset(code->enc_matrix, 0, static_cast<size_t>(k * k));
  for (int i = 0; i < k; i++) code->enc_matrix[i * k + i] = 1;
  for (int r = k; r < n; r++) {
    uint8_t *out = &code->enc_matrix[r * k];
    memset(out, 0, static_cast<size_t>(k));
    // Multiplies the lower rows by the inverse of the top k x k block. The same product turns the
    // top block into the identity, which is why source packets can be sent unchanged.
    for (int i = 0; i < k; i++) addmul1_portable(out, &tmp[i * k], tmp[r * k + i], static_cast<size_t>(k));
  }
}

void fec_encode(const fec_code_t *code, const uint8_t *const *sources, uint8_t *out, int index,
                size_t size) {
  if (index < 0 || index >= code->n) {
    fprintf(stderr, "Invalid index %d (max %d)\n", index, code->n - 1);
    return;
  }
  if (index < code->k) {
    memcpy(out, sources[index], size);
    return;
  }
  fec_mul_rows(out, sources, &code->enc_matrix[index * code->k], code->k, size);
}

void fec_encode_parity(const fec_code_t *code, const uint8_t *const *sources, uint8_t *const *outs, int first,
                       int count, size_t size) {
  if (count < 0 || first < code->k || first + count > code->n) {
    fprintf(stderr, "Invalid parity %d + %d (k %d, n %d)\n", first, count, code->k, code->n);
    return;
  }
  fec_mul_rows_together(outs, count, sources, &code->enc_matrix[first * code->k], code->k, size);
}

// Reorders packets and indices in place, and they stay reordered when a later step returns 1. The
// parity packets' buffers are overwritten with the rebuilt sources.
int fec_decode(const fec_code_t *code, uint8_t **packets, int *indices, size_t size, uint8_t *scratch) {
  int k = code->k;
  if (k < 1 || k > FEC_MAX_DECODE_K) return 1;
  // Swaps each received source into its own slot, looking at slot i again after a swap. With k =
  // 3, indices {1, 3, 0} become {0, 1, 3}: parity packet 3 ends up in the slot of lost source 2.
  for (int i = 0; i < k;) {
    int c = indices[i];
    if (c < 0) return 1;
    if (c >= k || c == i) {
      i++;
      continue;
    }
    // The slot already holds that source, so this is a duplicate; swapping two equal indices would
    // never end.
    if (indices[c] == c) return 1;
    uint8_t *p = packets[i];
    packets[i] = packets[c];
    packets[c] = p;
    indices[i] = indices[c];
    indices[c] = c;
  }
  uint8_t matrix[FEC_MAX_DECODE_K * FEC_MAX_DECODE_K];
  memset(matrix, 0, static_cast<size_t>(k * k));
  for (int i = 0; i < k; i++) {
    if (indices[i] < k) {
      matrix[i * k + i] = 1;
    } else if (indices[i] < code->n) {
      memcpy(&matrix[i * k], &code->enc_matrix[indices[i] * k], static_cast<size_t>(k));
    } else {
      return 1;
    }
  }
  // The same parity packet given twice produces two equal rows, which is caught here as a singular
  // matrix.
  if (invert_matrix(matrix, k) != 0) return 1;
  // The lost packets' rows of the inverse, side by side, so that one pass
  // over the received packets rebuilds several of them.
  uint8_t lost_rows[FEC_MAX_DECODE_K * FEC_MAX_DECODE_K];
  uint8_t *outs[FEC_MAX_DECODE_K];
  int rebuilt = 0;
  for (int i = 0; i < k; i++) {
    if (indices[i] < k) continue;
    memcpy(&lost_rows[rebuilt * k], &matrix[i * k], static_cast<size_t>(k));
    outs[rebuilt] = scratch + static_cast<size_t>(rebuilt) * size;
    rebuilt++;
  }
  // The results go to scratch because every packet, parity included, is still an input until all
  // lost rows are computed.
  fec_mul_rows_together(outs, rebuilt, packets, lost_rows, k, size);
  rebuilt = 0;
  for (int i = 0; i < k; i++) {
    if (indices[i] < k) continue;
    memcpy(packets[i], scratch + static_cast<size_t>(rebuilt++) * size, size);
    indices[i] = i;
  }
  return 0;
}
