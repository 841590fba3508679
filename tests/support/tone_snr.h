#pragma once
// Test tones and how well a tone survives a codec path: a sine of a given
// pitch, and the median block-wise signal-to-noise ratio of a fitted sine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> tone_sine(double hz, uint32_t rate, double seconds, double amplitude) {
  constexpr double PI = 3.14159265358979323846;
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(amplitude * std::sin(2 * PI * hz * i / rate));
  return s;
}

// Median over 20 ms blocks of the ratio between a fitted sine of `hz` and
// what is left, in dB; blocks of near silence are left out, and fewer than
// ten loud blocks give -100. A block-wise fit keeps one concealed or
// stretched frame from ruling the figure.
inline double tone_snr_db(const std::vector<int16_t> &x, double hz, uint32_t rate) {
  constexpr double PI = 3.14159265358979323846;
  size_t block = rate / 50;
  std::vector<double> figures;
  for (size_t b = 0; b + block <= x.size(); b += block) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, energy = 0;
    for (size_t i = b; i < b + block; i++) {
      double c = std::cos(2 * PI * hz * i / rate), s = std::sin(2 * PI * hz * i / rate), v = x[i];
      cc += c * c, ss += s * s, cs += c * s, xc += v * c, xs += v * s, energy += v * v;
    }
    if (energy / block < 1000 * 1000 / 4) continue;
    double det = cc * ss - cs * cs;
    double a = (xc * ss - xs * cs) / det, bb = (xs * cc - xc * cs) / det;
    double noise = 0, signal = 0;
    for (size_t i = b; i < b + block; i++) {
      double fit = a * std::cos(2 * PI * hz * i / rate) + bb * std::sin(2 * PI * hz * i / rate);
      signal += fit * fit;
      noise += (x[i] - fit) * (x[i] - fit);
    }
    figures.push_back(10 * std::log10(signal / std::max(noise, 1e-9)));
  }
  if (figures.size() < 10) return -100;
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}
