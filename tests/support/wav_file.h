#pragma once
// 16-bit PCM WAV files for tests: writing a canonical one and reading the
// samples of any file's data chunk.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "tests/support/file_bytes.h"

inline void wav_file_write(const std::string &path, const std::vector<int16_t> &samples, uint32_t rate,
                           uint16_t channels = 1) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
  uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2 * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char *>(samples.data()), bytes);
}

// The samples of the data chunk; empty when there is none.
inline std::vector<int16_t> wav_file_read(const std::string &path) {
  std::vector<uint8_t> all = file_bytes(path);
  for (size_t i = 12; i + 8 <= all.size();) {
    uint32_t n;
    memcpy(&n, &all[i + 4], 4);
    if (memcmp(&all[i], "data", 4) == 0) {
      size_t end = std::min(all.size(), i + 8 + n);
      std::vector<int16_t> s((end - i - 8) / 2);
      memcpy(s.data(), &all[i + 8], s.size() * 2);
      return s;
    }
    i += 8 + n + (n & 1);
  }
  return {};
}
