// The erasure code against python3-zfec (the same code family, so parity
// must be byte-equal) and its own rebuild from every choice of k packets.

#include "codecs/video/h264/rtp/fec_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex_bytes(const std::string &hex) {
  std::string raw = from_hex(hex);
  return bytes(raw.begin(), raw.end());
}

// Splits at single spaces. The last item has no space after it, so the end of the line stands in
// for one.
std::vector<bytes> hex_list(const std::string &line) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    out.push_back(hex_bytes(line.substr(at, sp - at)));
    at = sp + 1;
  }
  return out;
}

// Sources made by Python, then zfec's parity for m = 1 to 4, one line each.
constexpr const char *zfec_script = R"(
import random, sys, zfec
r = random.Random(int(sys.argv[1]))
k, size = int(sys.argv[2]), int(sys.argv[3])
src = [bytes(r.getrandbits(8) for _ in range(size)) for _ in range(k)]
print(' '.join(s.hex() for s in src))
for m in range(1, 5):
    print(' '.join(b.hex() for b in zfec.Encoder(k, k + m).encode(src)[k:]))
)";

// Returns all n packets of a group, sources first. src must not be empty, and its entries must
// share the length of src[0].
std::vector<bytes> encode_all(const fec_code_t &code, const std::vector<bytes> &src) {
  std::vector<const uint8_t *> ptrs;
  for (auto &s : src) ptrs.push_back(s.data());
  std::vector<bytes> out;
  for (int i = 0; i < code.n; i++) {
    out.emplace_back(src[0].size());
    fec_encode(&code, ptrs.data(), out.back().data(), i, src[0].size());
  }
  return out;
}

TEST(FecCode, ParityEqualsZfec) {
  struct row {
    int k;
    // 1472 is a multiple of 16, while 3 and 17 leave a remainder for loops that work in blocks; k
    // = 1 is the smallest code.
    int size;
  } rows[] = {{8, 1472}, {8, 3}, {1, 100}, {5, 17}};
  for (auto r : rows) {
    SCOPED_TRACE("k " + std::to_string(r.k) + " size " + std::to_string(r.size));
    // The seed comes from k and size, for example 8 * 31 + 1472 = 1720, so a failing row can be
    // repeated with the same sources.
    auto lines = split_lines(python_output(
        zfec_script, {std::to_string(r.k * 31 + r.size), std::to_string(r.k), std::to_string(r.size)},
        "/usr/bin/python3"));
    // One line of sources and four of parity; a script that could not import zfec fails here.
    ASSERT_EQ(lines.size(), 5u) << "python3-zfec is not installed for /usr/bin/python3";
    auto src = hex_list(lines[0]);
    for (int m = 1; m <= 4; m++) {
      auto code = std::make_unique<fec_code_t>();
      fec_new(code.get(), r.k, r.k + m);
      auto all = encode_all(*code, src);
      auto expected = hex_list(lines[m]);
      ASSERT_EQ(expected.size(), static_cast<size_t>(m));
      for (int j = 0; j < r.k; j++) EXPECT_EQ(all[j], src[j]);
      for (int j = 0; j < m; j++) EXPECT_EQ(all[r.k + j], expected[j]) << "m " << m << " parity " << j;
      // The same rows computed together, as the packetiser asks for them.
      std::vector<const uint8_t *> ptrs;
      for (auto &s : src) ptrs.push_back(s.data());
      std::vector<bytes> together(static_cast<size_t>(m), bytes(src[0].size()));
      std::vector<uint8_t *> outs;
      for (auto &t : together) outs.push_back(t.data());
      fec_encode_parity(code.get(), ptrs.data(), outs.data(), r.k, m, src[0].size());
      EXPECT_EQ(together, expected) << "m " << m << ", rows together";
    }
  }
}

// Every choice of k of the n packets, handed over in a shuffled order.
TEST(FecCode, AnyKPacketsRebuildTheSources) {
  constexpr int k = 8;
  constexpr size_t size = 1472;
  std::mt19937 rng(7);
  std::vector<bytes> src(k, bytes(size));
  for (auto &s : src)
    for (auto &b : s) b = static_cast<uint8_t>(rng());
  for (int m = 1; m <= 4; m++) {
    auto code = std::make_unique<fec_code_t>();
    fec_new(code.get(), k, k + m);
    auto all = encode_all(*code, src);
    int n = k + m, choices = 0;
    // Runs through every bit mask of n packets and keeps those with k bits set: 9 choices for m =
    // 1, then 45, 165 and 495.
    for (unsigned mask = 0; mask < (1u << n); mask++) {
      if (__builtin_popcount(mask) != k) continue;
      choices++;
      std::vector<int> indices;
      for (int i = 0; i < n; i++)
        if (mask & (1u << i)) indices.push_back(i);
      std::shuffle(indices.begin(), indices.end(), rng);
      std::vector<bytes> held;
      // Copies, because the decode writes rebuilt sources over the parity buffers and all is
      // needed again for the next mask.
      for (int i : indices) held.push_back(all[i]);
      std::vector<uint8_t *> ptrs;
      for (auto &h : held) ptrs.push_back(h.data());
      // At most m of the k packets can be parity, so m packets of scratch are enough.
      bytes scratch(size * m);
      ASSERT_EQ(fec_decode(code.get(), ptrs.data(), indices.data(), size, scratch.data()), 0);
      // Compared through ptrs and not held, since the decode swaps the pointers and leaves the
      // vectors in their shuffled order.
      for (int i = 0; i < k; i++) ASSERT_TRUE(std::equal(src[i].begin(), src[i].end(), ptrs[i])) << mask;
    }
    EXPECT_GT(choices, 0);
  }
}

// Parity is a linear combination, so zero sources can give only zeros. With k = 1 the matrix has a
// single column, whose exponent is 0 in each row, so every factor is 1 and each packet repeats the
// source.
TEST(FecCode, ZeroSourcesGiveZeroParityAndOneSourceIsRepeated) {
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), 8, 10);
  auto zero = encode_all(*code, std::vector<bytes>(8, bytes(64)));
  EXPECT_EQ(zero[8], bytes(64));
  EXPECT_EQ(zero[9], bytes(64));
  fec_new(code.get(), 1, 5);
  bytes one = {1, 2, 3, 250, 0, 9};
  for (auto &p : encode_all(*code, {one})) EXPECT_EQ(p, one);
}

TEST(FecCode, BadIndicesAndParametersAreRefused) {
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), 8, 10);
  std::vector<bytes> src(8, bytes(16, 5));
  std::vector<const uint8_t *> ptrs;
  for (auto &s : src) ptrs.push_back(s.data());
  // The fill pattern shows afterwards that a refused encode left the output alone.
  bytes out(16, 0xAA);
  testing::internal::CaptureStderr();
  fec_encode(code.get(), ptrs.data(), out.data(), 10, out.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid index 10 (max 9)\n");
  EXPECT_EQ(out, bytes(16, 0xAA));

  testing::internal::CaptureStderr();
  fec_new(code.get(), 9, 8);
  fec_new(code.get(), 257, 257);
  fec_new(code.get(), 200, 200);  // n * k beyond the fixed matrix
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid parameters k 9 n 8 GF_SIZE 255\nInvalid parameters k 257 n 257 GF_SIZE 255\n"
            "Invalid parameters k 200 n 200 GF_SIZE 255\n");
  // The earlier 8 of 10 code has survived the three refused calls.
  EXPECT_EQ(code->k, 8);
  EXPECT_EQ(code->n, 10);

  struct row {
    const char *what;
    std::vector<int> indices;
  } rows[] = {
      {"source 3 twice", {0, 1, 2, 3, 3, 5, 6, 7}},
      {"index n", {0, 1, 2, 3, 4, 5, 6, 10}},
      {"negative index", {0, 1, 2, 3, 4, 5, 6, -1}},
      {"parity 8 twice", {0, 1, 2, 3, 4, 5, 8, 8}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<bytes> held(8, bytes(16, 1));
    std::vector<uint8_t *> p;
    for (auto &h : held) p.push_back(h.data());
    bytes scratch(16 * 8);
    // Captured and thrown away, because the inversion prints a line for a singular matrix.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fec_decode(code.get(), p.data(), r.indices.data(), 16, scratch.data()), 1);
    testing::internal::GetCapturedStderr();
  }
}

TEST(FecCode, AddmulEqualsTheProductTableForEveryFactor) {
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), 1, 1);  // builds the field
  // Sixteen blocks of 16 bytes and a tail of 13. As 7 is odd, i * 7 takes every byte value within
  // the first 256 entries.
  bytes src(256 + 13);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7);
  for (int c = 0; c < 256; c++) {
    // A non-zero start tells adding into the destination apart from overwriting it.
    bytes a(src.size(), 0x5C), b = a;
    addmul1(a.data(), src.data(), static_cast<uint8_t>(c), a.size());
    addmul1_portable(b.data(), src.data(), static_cast<uint8_t>(c), b.size());
    ASSERT_EQ(a, b) << c;
  }
  // 2 * 0x80 wraps through the polynomial 0x11D.
  bytes d = {0};
  bytes s = {0x80};
  addmul1(d.data(), s.data(), 2, 1);
  EXPECT_EQ(d[0], 0x1D);
}

}  // namespace
