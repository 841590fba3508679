#pragma once

#include <cstdint>
#include <vector>

// NAL units of an Annex B byte stream, without start codes or trailing zeros.
inline std::vector<std::vector<uint8_t>> h264_split_annexb(const std::vector<uint8_t> &s) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0, n = s.size();
  auto start_code = [&](size_t at) { return at + 3 <= n && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
  while (i < n && !start_code(i)) i++;
  while (i < n) {
    size_t begin = i + 3, end = begin;
    while (end < n && !start_code(end)) end++;
    size_t last = end;
    while (last > begin && s[last - 1] == 0) last--;
    units.emplace_back(s.begin() + static_cast<long>(begin), s.begin() + static_cast<long>(last));
    i = end;
  }
  return units;
}
