#include "codecs/audio/ilbc/ilbc_lpc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kHalf = ILBC_ORDER / 2;

// Multiplies the quadratic factors 1 - 2cos(w)z^-1 + z^-2 of every other
// frequency starting at first: degree ORDER.
void product_of_pairs(const float *lsf, int first, double *poly) {
  double p[ILBC_ORDER + 1] = {1.0};
  int degree = 0;
  for (int i = first; i < ILBC_ORDER; i += 2) {
    double c = -2.0 * std::cos(static_cast<double>(lsf[i]));
    for (int k = degree + 2; k >= 0; k--) {
      double v = p[k];
      if (k >= 1) v += c * p[k - 1];
      if (k >= 2) v += p[k - 2];
      p[k] = v;
    }
    degree += 2;
  }
  std::memcpy(poly, p, sizeof(p));
}

// The symmetric polynomial of degree ORDER evaluated on the unit circle,
// with the linear phase removed; cos(k w) come from the Chebyshev
// recurrence, one cosine per point.
double symmetric_value(const double *p, double w) {
  const double c = std::cos(w);
  double t_prev = 1.0, t = c;  // cos(0 w), cos(1 w)
  double v = p[kHalf];
  for (int k = 1; k <= kHalf; k++) {
    v += 2.0 * p[kHalf - k] * t;
    double next = 2.0 * c * t - t_prev;
    t_prev = t;
    t = next;
  }
  return v;
}

int roots_of(const double *p, float *roots, int max_roots) {
  constexpr int kGrid = 640;
  int found = 0;
  double prev_w = 0.0;
  double prev_v = symmetric_value(p, prev_w);
  for (int g = 1; g <= kGrid && found < max_roots; g++) {
    double w = M_PI * g / kGrid;
    double v = symmetric_value(p, w);
    if ((prev_v <= 0.0 && v > 0.0) || (prev_v >= 0.0 && v < 0.0)) {
      double lo = prev_w, hi = w, vlo = prev_v;
      for (int it = 0; it < 30; it++) {
        double mid = 0.5 * (lo + hi);
        double vm = symmetric_value(p, mid);
        if ((vlo <= 0.0) == (vm <= 0.0)) {
          lo = mid;
          vlo = vm;
        } else {
          hi = mid;
        }
      }
      roots[found++] = static_cast<float>(0.5 * (lo + hi));
    }
    prev_w = w;
    prev_v = v;
  }
  return found;
}

}  // namespace

void ilbc_lsf_to_lpc(const float *lsf, float *a) {
  double p[ILBC_ORDER + 1], q[ILBC_ORDER + 1];
  product_of_pairs(lsf, 0, p);
  product_of_pairs(lsf, 1, q);
  a[0] = 1.0f;
  for (int k = 1; k <= ILBC_ORDER; k++) {
    // (1 + z^-1) P'(z) and (1 - z^-1) Q'(z), averaged.
    double pk = p[k] + p[k - 1];
    double qk = q[k] - q[k - 1];
    a[k] = static_cast<float>(0.5 * (pk + qk));
  }
}

bool ilbc_lpc_to_lsf(const float *a, float *lsf) {
  double full_p[ILBC_ORDER + 2], full_q[ILBC_ORDER + 2];
  for (int k = 0; k <= ILBC_ORDER + 1; k++) {
    double ak = k <= ILBC_ORDER ? a[k] : 0.0;
    double ar = ILBC_ORDER + 1 - k <= ILBC_ORDER ? a[ILBC_ORDER + 1 - k] : 0.0;
    full_p[k] = ak + ar;
    full_q[k] = ak - ar;
  }
  // Remove the trivial roots at z = -1 and z = 1.
  double p[ILBC_ORDER + 1], q[ILBC_ORDER + 1];
  p[0] = full_p[0];
  q[0] = full_q[0];
  for (int k = 1; k <= ILBC_ORDER; k++) {
    p[k] = full_p[k] - p[k - 1];
    q[k] = full_q[k] + q[k - 1];
  }
  float rp[kHalf], rq[kHalf];
  if (roots_of(p, rp, kHalf) != kHalf || roots_of(q, rq, kHalf) != kHalf) return false;
  float out[ILBC_ORDER];
  for (int i = 0; i < kHalf; i++) {
    out[2 * i] = rp[i];
    out[2 * i + 1] = rq[i];
  }
  for (int i = 1; i < ILBC_ORDER; i++)
    if (out[i] <= out[i - 1]) return false;
  std::memcpy(lsf, out, sizeof(out));
  return true;
}

void ilbc_autocorr(const float *x, int n, float *r) {
  for (int lag = 0; lag <= ILBC_ORDER; lag++) {
    double s = 0.0;
    for (int i = 0; i + lag < n; i++) s += static_cast<double>(x[i]) * x[i + lag];
    r[lag] = static_cast<float>(s);
  }
}

void ilbc_levinson(const float *r, float *a) {
  std::fill(a, a + ILBC_ORDER + 1, 0.0f);
  a[0] = 1.0f;
  if (!(r[0] > 0.0f)) return;
  double alpha = r[0];
  double coef[ILBC_ORDER + 1] = {1.0};
  for (int m = 1; m <= ILBC_ORDER; m++) {
    double acc = r[m];
    for (int i = 1; i < m; i++) acc += coef[i] * r[m - i];
    double k = -acc / alpha;
    double next[ILBC_ORDER + 1];
    std::memcpy(next, coef, sizeof(next));
    for (int i = 1; i < m; i++) next[i] = coef[i] + k * coef[m - i];
    next[m] = k;
    std::memcpy(coef, next, sizeof(coef));
    alpha *= 1.0 - k * k;
    if (alpha <= 0.0) break;
  }
  for (int i = 0; i <= ILBC_ORDER; i++) a[i] = static_cast<float>(coef[i]);
}

void ilbc_bw_expand(float *out, const float *in, float chirp) {
  float c = 1.0f;
  for (int i = 0; i <= ILBC_ORDER; i++) {
    out[i] = in[i] * c;
    c *= chirp;
  }
}

void ilbc_lsf_check(float *lsf, int sets) {
  constexpr float kMinGap = 0.039f;  // about 50 Hz
  constexpr float kPush = 0.0195f;
  constexpr float kHighest = 3.14f;
  constexpr float kLowest = 0.01f;
  for (int pass = 0; pass < 2; pass++) {
    for (int s = 0; s < sets; s++) {
      float *f = lsf + s * ILBC_ORDER;
      for (int k = 0; k < ILBC_ORDER - 1; k++) {
        if (f[k + 1] - f[k] < kMinGap) {
          if (f[k + 1] < f[k]) {
            // Crossed: the upper one is put just above the lower, which
            // stays where it was.
            f[k + 1] = f[k] + kPush;
          } else {
            f[k] -= kPush;
            f[k + 1] += kPush;
          }
        }
        f[k] = std::clamp(f[k], kLowest, kHighest);
      }
    }
  }
}

void ilbc_lsf_interpolate(float *a, const float *lsf1, const float *lsf2, float coef) {
  float mixed[ILBC_ORDER];
  for (int i = 0; i < ILBC_ORDER; i++) mixed[i] = coef * lsf1[i] + (1.0f - coef) * lsf2[i];
  ilbc_lsf_to_lpc(mixed, a);
}

void ilbc_ana_filter(const float *in, const float *a, int n, float *out, float *mem) {
  for (int i = 0; i < n; i++) {
    float acc = in[i];
    for (int k = 1; k <= ILBC_ORDER; k++) {
      float past = i - k >= 0 ? in[i - k] : mem[ILBC_ORDER + i - k];
      acc += a[k] * past;
    }
    out[i] = acc;
  }
  if (n >= ILBC_ORDER) {
    std::memcpy(mem, in + n - ILBC_ORDER, ILBC_ORDER * sizeof(float));
  } else {
    std::memmove(mem, mem + n, (ILBC_ORDER - n) * sizeof(float));
    std::memcpy(mem + ILBC_ORDER - n, in, n * sizeof(float));
  }
}

void ilbc_synt_filter(float *io, const float *a, int n, float *mem) {
  float buf[ILBC_ORDER + ILBC_BLOCK_MAX];
  std::memcpy(buf, mem, ILBC_ORDER * sizeof(float));
  for (int done = 0; done < n;) {
    int chunk = std::min(n - done, ILBC_BLOCK_MAX);
    std::memcpy(buf + ILBC_ORDER, io + done, chunk * sizeof(float));
    ilbc_all_pole(buf + ILBC_ORDER, a, chunk);
    std::memcpy(io + done, buf + ILBC_ORDER, chunk * sizeof(float));
    std::memmove(buf, buf + chunk, ILBC_ORDER * sizeof(float));
    done += chunk;
  }
  std::memcpy(mem, buf, ILBC_ORDER * sizeof(float));
}

void ilbc_all_pole(float *io, const float *a, int n) {
  for (int i = 0; i < n; i++) {
    // The older outputs first, in two sums, so that the newest output is
    // waited on for one multiply and add only.
    float even = 0.0f, odd = 0.0f;
#pragma GCC unroll 8
    for (int k = 2; k <= ILBC_ORDER; k += 2) even += a[k] * io[i - k];
#pragma GCC unroll 8
    for (int k = 3; k <= ILBC_ORDER; k += 2) odd += a[k] * io[i - k];
    io[i] = (io[i] - (even + odd)) - a[1] * io[i - 1];
  }
}

void ilbc_biquad(const float *in, float *out, int n, const float *zero, const float *pole, float *mem) {
  float x1 = mem[0], x2 = mem[1], y1 = mem[2], y2 = mem[3];
  for (int i = 0; i < n; i++) {
    float x = in[i];
    float y = zero[0] * x + zero[1] * x1 + zero[2] * x2 - pole[1] * y1 - pole[2] * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = y;
  }
  mem[0] = x1;
  mem[1] = x2;
  mem[2] = y1;
  mem[3] = y2;
}
