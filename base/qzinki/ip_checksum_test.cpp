// The one's-complement sum against a word-by-word reference, over lengths
// around the fast loop's stride, unaligned starts and running sums.
#include "base/qzinki/ip_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Adds big-endian words one at a time in 64 bits, so carries survive until the fold. The single
// byte 0x01 counts as 0x0100 and gives 0xfeff.
uint16_t reference(const uint8_t *p, size_t n, uint32_t start) {
  uint64_t s = start;
  // Written as i + 1 < n because n - 1 would wrap round for n = 0.
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) s += static_cast<uint32_t>(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

TEST(QzinkChecksum, MatchesTheWordByWordSum) {
  // The furthest read ends at 3 + 1599 = 1602 bytes, inside the 1604.
  std::vector<uint8_t> bytes(1604);
  uint32_t x = 12345;
  for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> ones(1604, 0xff);
  // The larger starts need folding themselves: 0x1fffe gives 0xfffe + 1 = 0xffff.
  const uint32_t starts[] = {0, 1, 0xffff, 0x1fffe, 0xffffffffu};
  const size_t lengths[] = {0, 1, 2, 3, 7, 31, 32, 33, 63, 64, 65, 95, 1459, 1460, 1500, 1599};
  for (const auto *data : {&bytes, &ones})
    for (size_t offset = 0; offset < 4; offset++)
      for (size_t n : lengths)
        for (uint32_t start : starts)
          ASSERT_EQ(qzink_fold(qzink_sum(data->data() + offset, n, start)), reference(data->data() + offset, n, start))
              << "offset " << offset << ", length " << n << ", start " << start;
}

// A sum carried from one even-length piece into the next equals the whole's.
TEST(QzinkChecksum, PiecesChainIntoTheWhole) {
  std::vector<uint8_t> bytes(1500);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // Every cut is even: an odd head would be padded with a zero byte and shift the pairing of the
  // bytes after it.
  for (size_t cut : {0u, 20u, 40u, 64u, 1000u, 1498u}) {
    uint32_t head = qzink_sum(bytes.data(), cut, 0);
    EXPECT_EQ(qzink_fold(qzink_sum(bytes.data() + cut, bytes.size() - cut, head)),
              qzink_fold(qzink_sum(bytes.data(), bytes.size(), 0)))
        << "cut at " << cut;
  }
}

}  // namespace
