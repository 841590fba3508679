#pragma once
// Compares a processed signal with a reference: finds the delay that best
// lines them up (by normalised cross-correlation over a lag window) and the
// signal-to-noise ratio of the aligned overlap. Audio tests of resamplers,
// codecs and echo control measure their output against a peer's this way.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

struct signal_alignment {
  // test[i + delay] lines up with reference[i]; positive: test lags.
  int delay = 0;
  double correlation = 0;  // normalised, -1..1, at that delay
  double snr_db = 0;       // reference energy over the energy of the difference
  size_t overlap = 0;      // samples compared
};

// Samples of either signal outside [skip, length - skip) are left out, so
// that filters' start-up and tail do not count. The delay is searched on at
// most search_span reference samples from the middle (long signals and wide
// lag windows stay cheap); the ratio is taken over the whole overlap. The
// delay is in whole samples: a fractional delay between the two caps the
// ratio (half a sample at a tenth of the rate gives about 10 dB).
inline signal_alignment signal_align(const std::vector<int16_t> &reference, const std::vector<int16_t> &test,
                                     int max_lag, size_t skip = 0, size_t search_span = 16384) {
  signal_alignment best;
  best.correlation = -2;
  const long n_ref = static_cast<long>(reference.size());
  const long n_test = static_cast<long>(test.size());
  const long lo = static_cast<long>(skip);
  long from = lo, to = n_ref - lo;
  if (to - from > static_cast<long>(search_span)) {
    from = (n_ref - static_cast<long>(search_span)) / 2;
    to = from + static_cast<long>(search_span);
  }
  for (int lag = -max_lag; lag <= max_lag; lag++) {
    double xy = 0, xx = 0, yy = 0;
    size_t count = 0;
    for (long i = from; i < to; i++) {
      long j = i + lag;
      if (j < lo || j >= n_test - lo) continue;
      double x = reference[i], y = test[j];
      xy += x * y;
      xx += x * x;
      yy += y * y;
      count++;
    }
    if (count == 0 || xx == 0 || yy == 0) continue;
    double c = xy / std::sqrt(xx * yy);
    if (c > best.correlation) {
      best.correlation = c;
      best.delay = lag;
    }
  }
  if (best.correlation < -1) return signal_alignment{};
  double signal = 0, noise = 0;
  best.overlap = 0;
  for (long i = lo; i < n_ref - lo; i++) {
    long j = i + best.delay;
    if (j < lo || j >= n_test - lo) continue;
    double x = reference[i], d = x - test[j];
    signal += x * x;
    noise += d * d;
    best.overlap++;
  }
  best.snr_db = noise == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(signal / noise);
  return best;
}

// A logarithmic sine sweep from f0 to f1 Hz over n samples at the rate.
inline std::vector<int16_t> signal_sweep(double rate, double f0, double f1, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  const double duration = n / rate;
  const double k = std::log(f1 / f0);
  for (size_t i = 0; i < n; i++) {
    double t = i / rate;
    double phase = 2 * M_PI * f0 * duration / k * (std::exp(t / duration * k) - 1);
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return out;
}

inline std::vector<int16_t> signal_tone(double rate, double frequency, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; i++)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)));
  return out;
}

// The ratio of a tone's power to everything else in the signal (noise,
// distortion, aliases), whatever its phase: a least-squares fit of
// a sin + b cos + c at the known frequency, from sample skip on.
inline double signal_tone_snr_db(const std::vector<int16_t> &x, double rate, double frequency, size_t skip = 0) {
  double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
  for (size_t i = skip; i < x.size(); i++) {
    double w = 2 * M_PI * frequency * i / rate, s = std::sin(w), c = std::cos(w), v = x[i];
    ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c, n += 1;
    xs += v * s, xc += v * c, x1 += v;
  }
  // Normal equations of the 3 × 3 fit, by Cramer's rule.
  double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}}, r[3] = {xs, xc, x1};
  auto det = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double d = det(m), coef[3];
  for (int k = 0; k < 3; k++) {
    double t[3][3];
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) t[i][j] = j == k ? r[i] : m[i][j];
    coef[k] = det(t) / d;
  }
  double tone = 0, rest = 0;
  for (size_t i = skip; i < x.size(); i++) {
    double w = 2 * M_PI * frequency * i / rate;
    double fit = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
    tone += fit * fit;
    rest += (x[i] - fit) * (x[i] - fit);
  }
  return rest == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(tone / rest);
}
