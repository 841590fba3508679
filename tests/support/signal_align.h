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
// that filters' start-up and tail do not count.
inline signal_alignment signal_align(const std::vector<int16_t> &reference, const std::vector<int16_t> &test,
                                     int max_lag, size_t skip = 0) {
  signal_alignment best;
  best.correlation = -2;
  const long n_ref = static_cast<long>(reference.size());
  const long n_test = static_cast<long>(test.size());
  const long lo = static_cast<long>(skip);
  for (int lag = -max_lag; lag <= max_lag; lag++) {
    double xy = 0, xx = 0, yy = 0;
    size_t count = 0;
    for (long i = lo; i < n_ref - lo; i++) {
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
      best.overlap = count;
    }
  }
  if (best.correlation < -1) return signal_alignment{};
  double signal = 0, noise = 0;
  for (long i = lo; i < n_ref - lo; i++) {
    long j = i + best.delay;
    if (j < lo || j >= n_test - lo) continue;
    double x = reference[i], d = x - test[j];
    signal += x * x;
    noise += d * d;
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
