#pragma once
// Byte strings for the RTCP tests.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/rtcp/rtcp.h"

using rtcp_bytes = std::vector<uint8_t>;

inline rtcp_bytes rtcp_cat(std::initializer_list<rtcp_bytes> parts) {
  rtcp_bytes all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A packet: header with count and type, the body padded to whole words.
inline rtcp_bytes rtcp_make(uint8_t count, uint8_t type, rtcp_bytes body) {
  while (body.size() % 4) body.push_back(0);
  size_t words = body.size() / 4;
  // Sized once and filled: GCC 12 at -O2 takes an insert behind a 4-byte
  // vector for a write past it.
  rtcp_bytes p(4 + body.size());
  p[0] = static_cast<uint8_t>(0x80 | count);
  p[1] = type;
  p[2] = static_cast<uint8_t>(words >> 8);
  p[3] = static_cast<uint8_t>(words);
  std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

inline rtcp_bytes rtcp_word(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The records are tens of kilobytes: keep them off the test's stack.
template <typename T>
std::unique_ptr<T> rtcp_zeroed() {
  auto p = std::make_unique<T>();
  return p;
}
