/*
 * Checks that the AES sors gives the same bytes however the calls are split, and that what the
 * source encrypts the sink turns back. The helpers write a plain file, read it through an
 * encrypting source in a chosen block size and hand back the ciphertext, which the cases compare
 * with another split, with openssl or with a Python oracle. An empty file, a missing file and a
 * bad mix of flags are covered too.
 */
#include "phone/im/attach/data_sors_aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace {

const uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Stores the low word big-endian in the last four bytes, where the counter runs: 0x10 gives 00 00
// 00 10. The first twelve bytes stay the same for each test.
im_crypt_iv iv_with_low_word(uint32_t low) {
  im_crypt_iv iv = {7, {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0}};
  for (int i = 0; i < 4; i++) iv.iv[12 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
  return iv;
}

std::string hex_of(const uint8_t *b, size_t n) { return hex_text(std::vector<uint8_t>(b, b + n)); }
std::string hex_of(const std::vector<uint8_t> &b) { return hex_text(b); }

void write_file(const std::string &file, const std::vector<uint8_t> &bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The whole source read in blocks of the given size.
std::vector<uint8_t> encrypt_by_reading(const std::string &file, const im_crypt_iv &iv, size_t block) {
  data_sors ds;
  EXPECT_EQ(data_sors_create_aes(&ds, file.c_str(), DATA_SORS_FILE_READ, KEY, &iv), ERROR_SUCCESS);
  std::vector<uint8_t> out, buf(block);
  for (;;) {
    size_t n = 0;
    error_code err = data_sors_read(&ds, buf.data(), block, &n);
    // The end is told by its own error with no bytes, so data and end of file do not arrive in one
    // call.
    if (err == ERROR_END_OF_FILE) {
      EXPECT_EQ(n, 0u);
      break;
    }
    EXPECT_EQ(err, ERROR_SUCCESS);
    if (err != ERROR_SUCCESS) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
  EXPECT_EQ(ds.position, static_cast<int64_t>(out.size()));
  data_sors_destroy(&ds);
  data_sors_destroy(&ds);  // a second destroy does nothing
  return out;
}

TEST(DataSorsAes, EncryptsAlikeWhateverTheSplit) {
  temp_dir dir("qzaes");
  std::string plain = dir.path + "/plain";
  std::vector<uint8_t> bytes = oracle_random_bytes(100003, 5);
  write_file(plain, bytes);
  // 100003 bytes take 6251 blocks, so the counter runs from 16 to 6266 and stays far from a wrap.
  im_crypt_iv iv = iv_with_low_word(0x10);
  std::vector<uint8_t> whole = encrypt_by_reading(plain, iv, bytes.size() + 10);
  ASSERT_EQ(whole.size(), bytes.size());
  // 7 falls out of step with the 16-byte cipher block, 16 matches it, and 65535 stops one byte
  // short of a block's end.
  for (size_t block : {7u, 16u, 65535u}) EXPECT_EQ(encrypt_by_reading(plain, iv, block), whole) << block;
  // openssl's counter mode agrees while the low word does not wrap.
  std::string cipher = dir.path + "/cipher";
  std::string cmd = "openssl enc -aes-128-ctr -nosalt -K " + hex_of(KEY, 16) + " -iv " + hex_of(iv.iv, 16) +
                    " -in " + plain + " -out " + cipher;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_file(cipher), whole);
}

TEST(DataSorsAes, SinkDecryptsInAnySplit) {
  temp_dir dir("qzaes");
  std::string plain = dir.path + "/plain", out = dir.path + "/out";
  std::vector<uint8_t> bytes = oracle_random_bytes(70000, 9);
  write_file(plain, bytes);
  im_crypt_iv iv = iv_with_low_word(3);
  std::vector<uint8_t> cipher = encrypt_by_reading(plain, iv, 4096);
  // Uneven pieces through one sink.
  data_sors ds;
  ASSERT_EQ(data_sors_create_aes(&ds, out.c_str(), DATA_SORS_FILE_WRITE, KEY, &iv), ERROR_SUCCESS);
  // The pieces grow as 1, 4, 13, 40 and so on; after 29524 the total is 44281, and the last piece
  // is cut to the 25719 bytes left.
  size_t done = 0, step = 1;
  while (done < cipher.size()) {
    size_t n = std::min(step, cipher.size() - done), put = 0;
    ASSERT_EQ(data_sors_write(&ds, cipher.data() + done, n, &put), ERROR_SUCCESS);
    ASSERT_EQ(put, n);
    done += n;
    step = step * 3 + 1;
  }
  data_sors_destroy(&ds);
  EXPECT_EQ(read_file(out), bytes);
}

TEST(DataSorsAes, EdgeCases) {
  temp_dir dir("qzaes");
  std::string empty = dir.path + "/empty";
  write_file(empty, {});
  im_crypt_iv iv = iv_with_low_word(0);
  data_sors ds;
  ASSERT_EQ(data_sors_create_aes(&ds, empty.c_str(), DATA_SORS_FILE_READ, KEY, &iv), ERROR_SUCCESS);
  uint8_t b[4];
  // Starts at a value the read must overwrite, so a count left untouched would show.
  size_t n = 99;
  EXPECT_EQ(data_sors_read(&ds, b, sizeof b, &n), ERROR_END_OF_FILE);
  EXPECT_EQ(n, 0u);
  data_sors_destroy(&ds);
  std::string missing = dir.path + "/missing";
  EXPECT_EQ(data_sors_create_aes(&ds, missing.c_str(), DATA_SORS_FILE_READ, KEY, &iv), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(data_sors_create_aes(&ds, missing.c_str(), DATA_SORS_FILE_READ | DATA_SORS_FILE_WRITE, KEY, &iv),
            ERROR_INVALID_ARGUMENT);
}

// 64 bytes are four blocks, counted fffffffe, ffffffff, 00000000, 00000001. A carry into the
// twelve bytes before would change the third block. The 128 letters 'a' are the hex text of the
// same 64 bytes of 0xaa.
TEST(DataSorsAes, CounterWrapsInItsLowWordOnly) {
  std::string py = oracle_ctr32_hex(hex_of(KEY, 16), hex_of(iv_with_low_word(0xfffffffe).iv, 16), std::string(128, 'a'));
  if (py.empty()) GTEST_SKIP() << "python3-cryptography is not available";
  temp_dir dir("qzaes");
  std::string plain = dir.path + "/plain";
  write_file(plain, std::vector<uint8_t>(64, 0xaa));
  EXPECT_EQ(hex_of(encrypt_by_reading(plain, iv_with_low_word(0xfffffffe), 5)), py);
}

}  // namespace
