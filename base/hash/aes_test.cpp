#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/hash/aes.h"
#include "base/hash/sha256.h"
#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// The increment that only carries within bytes 12 to 15.
void increment32(uint8_t c[16]) {
  for (int i = 15; i >= 12; i--)
    if (++c[i] != 0) break;
}

bytes ctr(const bytes &key, bytes counter, const bytes &in, aes_ctr_increment_fn increment = increment32) {
  aes_encrypt_ctx ctx{};
  EXPECT_TRUE(aes_encrypt_key128(key.data(), &ctx));
  bytes out(in.size());
  aes_ctr_crypt(in.data(), out.data(), in.size(), counter.data(), increment, &ctx);
  aes_encrypt_key_release(&ctx);
  return out;
}

bytes random_bytes(size_t n, unsigned seed) { return oracle_random_bytes(n, seed); }

bool openssl_ctr(const bytes &key, const bytes &iv, const bytes &in, bytes *out) {
  temp_dir dir("qz_aes_");
  std::string src = dir.path + "/in", dst = dir.path + "/out";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), static_cast<long>(in.size()));
  std::string log;
  if (!test_run({"openssl", "enc", "-aes-128-ctr", "-K", to_hex(key), "-iv", to_hex(iv), "-in", src, "-out", dst}, &log))
    return false;
  std::ifstream f(dst, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

TEST(AesTest, PublishedVectors) {
  // FIPS-197 C.1: the keystream of a counter block is its encryption.
  EXPECT_EQ(to_hex(ctr(from_hex("000102030405060708090a0b0c0d0e0f"), from_hex("00112233445566778899aabbccddeeff"),
                       bytes(16, 0))),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  // SP 800-38A F.5.1 CTR-AES128.Encrypt.
  EXPECT_EQ(to_hex(ctr(from_hex("2b7e151628aed2a6abf7158809cf4f3c"), from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
                       from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"))),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

TEST(AesTest, MatchesOpensslWhileTheCounterDoesNotWrap) {
  bytes key = random_bytes(16, 1), iv = from_hex("0102030405060708090a0b0c00000001");
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u + 5u}) {
    bytes in = random_bytes(length, static_cast<unsigned>(length)), want;
    ASSERT_TRUE(openssl_ctr(key, iv, in, &want)) << "openssl enc failed";
    EXPECT_EQ(ctr(key, iv, in), want) << "length " << length;
    EXPECT_EQ(ctr(key, iv, in, aes_ctr_increment_be32), want) << "length " << length;
  }
}

TEST(AesTest, CounterWrapStaysInTheLowWordUnlikeEvp) {
  bytes key = random_bytes(16, 2), iv = from_hex("a0a1a2a3a4a5a6a7a8a9aaabfffffffe");
  bytes in = random_bytes(64, 3);
  std::string want = oracle_ctr32_hex(to_hex(key), to_hex(iv), to_hex(in));
  if (want.empty()) GTEST_SKIP() << "python3-cryptography is missing";
  bytes ours = ctr(key, iv, in);
  EXPECT_EQ(to_hex(ours), want);
  EXPECT_EQ(to_hex(ctr(key, iv, in, aes_ctr_increment_be32)), want) << "the fast path for the 32-bit increment";
  bytes evp;
  ASSERT_TRUE(openssl_ctr(key, iv, in, &evp));
  EXPECT_EQ(bytes(evp.begin(), evp.begin() + 32), bytes(ours.begin(), ours.begin() + 32));
  EXPECT_NE(evp, ours) << "EVP carries into byte 11; this mode must not";
}

TEST(AesTest, ChunkedCallsContinueOneKeystream) {
  bytes key = random_bytes(16, 4), iv = random_bytes(16, 5), in = random_bytes(3000, 6);
  bytes whole = ctr(key, iv, in);
  for (aes_ctr_increment_fn increment : {increment32, aes_ctr_increment_be32}) {
    for (std::vector<size_t> cuts : {std::vector<size_t>{1, 15, 17, 0, 1024, 33}, {16, 16, 16}, {5, 5, 5, 5, 1100}}) {
      aes_encrypt_ctx ctx{};
      ASSERT_TRUE(aes_encrypt_key128(key.data(), &ctx));
      bytes counter = iv, out(in.size());
      size_t at = 0;
      for (size_t c : cuts) {
        aes_ctr_crypt(in.data() + at, out.data() + at, c, counter.data(), increment, &ctx);
        at += c;
      }
      aes_ctr_crypt(in.data() + at, out.data() + at, in.size() - at, counter.data(), increment, &ctx);
      aes_encrypt_key_release(&ctx);
      EXPECT_EQ(out, whole);
    }
    // In place, and rekeying a used record.
    aes_encrypt_ctx ctx{};
    ASSERT_TRUE(aes_encrypt_key128(random_bytes(16, 9).data(), &ctx));
    ASSERT_TRUE(aes_encrypt_key128(key.data(), &ctx));
    bytes counter = iv, data = in;
    aes_ctr_crypt(data.data(), data.data(), data.size(), counter.data(), increment, &ctx);
    aes_encrypt_key_release(&ctx);
    EXPECT_EQ(data, whole);
  }
}

TEST(Sha256Test, MatchesHashlib) {
  const char *py = "import hashlib,sys\nfor a in sys.argv[1:]: print(hashlib.sha256(bytes.fromhex(a)).hexdigest())";
  std::vector<bytes> inputs = {{}, from_hex("616263"), random_bytes(55, 7), random_bytes(64, 8), random_bytes(20000, 9)};
  std::vector<std::string> args;
  for (auto &b : inputs) args.push_back(to_hex(b));
  std::vector<std::string> want = split_lines(python_output(py, args));
  ASSERT_EQ(want.size(), inputs.size()) << "python3 failed";
  EXPECT_EQ(want[1], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (size_t i = 0; i < inputs.size(); i++) {
    sha2_sha256_ctx s;
    sha2_SHA256_Init(&s);
    size_t half = inputs[i].size() / 2;
    sha2_SHA256_Update(&s, inputs[i].data(), half);
    sha2_SHA256_Update(&s, inputs[i].data() + half, inputs[i].size() - half);
    char out[SHA256_HEX_SIZE];
    EXPECT_EQ(std::string(SHA256_End(&s, out)), want[i]);
  }
}

}  // namespace
