#pragma once
// Test signals for the narrowband codec and the ffmpeg command as its peer:
// espeak-ng speech and a sine sweep at 8 kHz, RFC 3952 storage files, and
// the segmental signal-to-noise ratio the codec tests measure.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_process.h"
#include "tests/support/file_bytes.h"

inline std::vector<uint8_t> ilbc_peer_read_file(const std::string &path) {
  return file_bytes(path);
}

inline bool ilbc_peer_write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline std::vector<int16_t> ilbc_peer_samples(const std::vector<uint8_t> &bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// seconds of espeak-ng speech at `rate` Hz (the text repeated as needed);
// empty when espeak-ng or sox failed. Repeatable (-R): the dither sox adds
// otherwise differs from run to run, and so would every figure measured on it.
inline std::vector<int16_t> ilbc_peer_speech(const std::string &dir, double seconds, int rate = 8000) {
  const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
  if (!test_run({"espeak-ng", "-w", wav, "-s", "150",
                 "The quick brown fox jumps over the lazy dog while seven wise men sing. "
                 "A large size in stockings is hard to sell, and the birch canoe slid on the smooth planks."}))
    return {};
  if (!test_run({"sox", "-q", "-R", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                 "raw", raw}))
    return {};
  std::vector<int16_t> s = ilbc_peer_samples(ilbc_peer_read_file(raw));
  if (s.empty()) return s;
  std::vector<int16_t> out;
  const size_t n = static_cast<size_t>(seconds * rate);
  while (out.size() < n) out.insert(out.end(), s.begin(), s.end());
  out.resize(n);
  return out;
}

// A logarithmic sweep from 100 Hz to 3600 Hz.
inline std::vector<int16_t> ilbc_peer_sweep(double seconds, double amplitude = 8000) {
  const size_t n = static_cast<size_t>(seconds * 8000);
  std::vector<int16_t> s(n);
  const double f0 = 100, f1 = 3600, k = std::log(f1 / f0) / seconds;
  for (size_t i = 0; i < n; i++) {
    double t = static_cast<double>(i) / 8000;
    double phase = 2 * M_PI * f0 * (std::exp(k * t) - 1) / k;
    s[i] = static_cast<int16_t>(amplitude * std::sin(phase));
  }
  return s;
}

// Decodes a storage file with ffmpeg's own decoder; empty on failure.
inline std::vector<int16_t> ilbc_peer_ffmpeg_decode(const std::string &dir, const std::vector<uint8_t> &file) {
  const std::string in = dir + "/peer.lbc", out = dir + "/peer.raw";
  if (!ilbc_peer_write_file(in, file)) return {};
  if (!test_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "ilbc", "-i", in, "-f", "s16le", "-ac", "1", "-ar",
                 "8000", out}))
    return {};
  return ilbc_peer_samples(ilbc_peer_read_file(out));
}

// Mean over 20 ms segments with speech-like energy of each segment's
// signal-to-noise ratio, each clamped to [-10, 35] dB as is usual; test is
// compared with reference at test[i + delay].
inline double ilbc_peer_segmental_snr(const std::vector<int16_t> &reference, const std::vector<int16_t> &test,
                                      int delay) {
  const size_t seg = 160;
  double sum = 0;
  int count = 0;
  for (size_t at = 0; at + seg <= reference.size(); at += seg) {
    double sig = 0, noise = 0;
    bool inside = true;
    for (size_t i = at; i < at + seg; i++) {
      long j = static_cast<long>(i) + delay;
      if (j < 0 || j >= static_cast<long>(test.size())) {
        inside = false;
        break;
      }
      double x = reference[i], d = x - test[static_cast<size_t>(j)];
      sig += x * x;
      noise += d * d;
    }
    if (!inside || sig < seg * 100.0 * 100.0) continue;
    double snr = noise == 0 ? 35 : 10 * std::log10(sig / noise);
    sum += std::clamp(snr, -10.0, 35.0);
    count++;
  }
  return count ? sum / count : 0;
}

// Plain signal-to-noise ratio of test against reference, sample by sample.
inline double ilbc_peer_snr(const std::vector<int16_t> &reference, const std::vector<int16_t> &test) {
  double sig = 0, noise = 0;
  size_t n = std::min(reference.size(), test.size());
  for (size_t i = 0; i < n; i++) {
    double x = reference[i], d = x - test[i];
    sig += x * x;
    noise += d * d;
  }
  return noise == 0 ? INFINITY : 10 * std::log10(sig / noise);
}
