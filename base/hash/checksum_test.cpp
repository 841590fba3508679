#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hash/base64.h"
#include "base/hash/crc32.h"
#include "base/hash/hex.h"
#include "base/hash/hmac.h"
#include "base/hash/lookup3.h"
#include "base/hash/md5.h"
#include "tests/support/python_oracle.h"

namespace {

std::string hex_of(const void *data, size_t length) {
  std::string s(length * 2 + 1, '\0');
  EXPECT_EQ(binary_to_hex_string(s.data(), s.size(), data, length), ERROR_SUCCESS);
  s.pop_back();
  return s;
}
std::string hex_of(const std::string &s) { return hex_of(s.data(), s.size()); }

std::vector<std::string> random_inputs(unsigned seed, int count, size_t max_length) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    std::string s(rng() % (max_length + 1), '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    out.push_back(s);
  }
  return out;
}

// A file holding the text, in the test's temporary folder.
std::string write_temp(const std::string &text) {
  const char *tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qz_hash_oracle_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

}  // namespace

TEST(Crc32, KnownValuesAndChaining) {
  EXPECT_EQ(crc32_calculate("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_calculate("123456789", 0), 0u);
  EXPECT_EQ(crc32_calculate("123456789", -1), 0u);
  EXPECT_EQ(crc32_iter(crc32_iter(0, "1234", 4), "56789", 5), 0xCBF43926u);
  const qz_wchar a[] = {'A', 0};
  const uint8_t a_bytes[] = {0x41, 0, 0, 0};
  EXPECT_EQ(crc32_wstr(a), crc32_calculate(a_bytes, 4));
  const qz_wchar wide[] = {0x1F600, 'x', 0};
  const uint8_t wide_bytes[] = {0x00, 0xF6, 0x01, 0x00, 'x', 0, 0, 0};
  EXPECT_EQ(crc32_wstr(wide), crc32_calculate(wide_bytes, 8));
  const qz_wchar empty[] = {0};
  EXPECT_EQ(crc32_wstr(empty), 0u);
}

// RFC 1321's suite, whole and fed in pieces.
TEST(Md5, RfcSuite) {
  const std::pair<const char *, const char *> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto &[text, want] : cases) {
    uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(text, strlen(text), d);
    EXPECT_EQ(hex_of(d, sizeof d), want) << text;
    md5_state_t s;
    md5_init(&s);
    for (const char *p = text; *p; p++) md5_append(&s, p, 1);
    md5_finish(&s, d);
    EXPECT_EQ(hex_of(d, sizeof d), want) << text;
  }
}

TEST(Lookup3, PublishedDriverValues) {
  EXPECT_EQ(jenkins_lookup3_hash("", 0), 0xdeadbeefu);
  EXPECT_EQ(jenkins_lookup3_hash("Four score and seven years ago", 30), 0x17770551u);
  // Unaligned input hashes the same as aligned.
  alignas(8) char buf[40] = " Four score and seven years ago";
  EXPECT_EQ(jenkins_lookup3_hash(buf + 1, 30), 0x17770551u);
}

TEST(Hmac, RfcVectors) {
  const std::string k20(20, '\x0b'), k16(16, '\x0b'), k80(80, '\xaa'), k131(131, '\xaa');
  const std::string jefe_data = "what do ya want for nothing?";
  const std::string big_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct {
    hmac_function f;
    size_t size;
    std::string key, data, mac;
  } cases[] = {
      // RFC 2202
      {hmac_md5, 16, k16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {hmac_md5, 16, "Jefe", jefe_data, "750c783e6ab0b503eaa86e310a5db738"},
      {hmac_md5, 16, k80, big_key_data, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {hmac_sha1, 20, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {hmac_sha1, 20, "Jefe", jefe_data, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {hmac_sha1, 20, k80, big_key_data, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231
      {hmac_sha256, 32, k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hmac_sha256, 32, "Jefe", jefe_data, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {hmac_sha256, 32, k131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto &c : cases) {
    uint8_t mac[32];
    c.f(c.data.data(), c.data.size(), c.key.data(), c.key.size(), mac);
    EXPECT_EQ(hex_of(mac, c.size), c.mac) << c.data;
  }
}

TEST(Hmac, ReusableSha1ContextMatchesOneShot) {
  for (size_t key_length : {0, 5, 64, 65, 200}) {
    std::string key(key_length, 'k');
    hmac_sha1_context ctx;
    ASSERT_EQ(hmac_sha1_init(&ctx, key.data(), key.size()), ERROR_SUCCESS);
    for (const std::string msg : {"first message", "", "a third, split message"}) {
      hmac_sha1_update(&ctx, msg.data(), msg.size() / 2);
      hmac_sha1_update(&ctx, msg.data() + msg.size() / 2, msg.size() - msg.size() / 2);
      uint8_t got[20], cut[10], want[20];
      hmac_sha1_finish(&ctx, got, sizeof got);
      hmac_sha1_reset(&ctx);
      hmac_sha1_update(&ctx, msg.data(), msg.size());
      hmac_sha1_finish(&ctx, cut, sizeof cut);
      hmac_sha1_reset(&ctx);
      hmac_sha1(msg.data(), msg.size(), key.data(), key.size(), want);
      EXPECT_TRUE(hmac_equal(got, want, 20)) << key_length << " " << msg;
      EXPECT_EQ(hex_of(cut, 10), hex_of(want, 10));
    }
    hmac_sha1_deinit(&ctx);
  }
  EXPECT_FALSE(hmac_equal("abcd", "abce", 4));
}

TEST(Pbkdf2, RfcVectorsAndArgumentChecks) {
  struct {
    std::string password, salt;
    uint32_t rounds;
    size_t length;
    bool sha256;
    std::string key;
  } cases[] = {
      // RFC 6070
      {"password", "salt", 1, 20, false, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, false, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, false, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25, false,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, false,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      // RFC 7914 section 11
      {"passwd", "salt", 1, 64, true,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> key(c.length);
    int r = c.sha256 ? pkcs5_pbkdf2_hmac(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                                         key.data(), key.size(), c.rounds, hmac_sha256, 32)
                     : pkcs5_pbkdf2(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                                    key.data(), key.size(), c.rounds);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(hex_of(key.data(), key.size()), c.key) << c.password << " " << c.rounds;
  }
  uint8_t key[8];
  EXPECT_EQ(pkcs5_pbkdf2("p", 1, "", 0, key, 8, 1), -1);
  EXPECT_EQ(pkcs5_pbkdf2("p", 1, "s", 1, key, 0, 1), -1);
  EXPECT_EQ(pkcs5_pbkdf2("p", 1, "s", 1, key, 8, 0), -1);
  EXPECT_EQ(pkcs5_pbkdf2_hmac("p", 1, "s", 1, key, 8, 1, hmac_sha256, 513), -1);
}

// Python's zlib, hmac, hashlib and base64 as the reference on random inputs.
TEST(ChecksumOracle, MatchesPythonOnRandomInputs) {
  const auto data = random_inputs(7, 60, 300);
  const auto keys = random_inputs(8, 60, 150);
  std::string input;
  for (size_t i = 0; i < data.size(); i++) input += hex_of(data[i]) + " " + hex_of(keys[i]) + "\n";
  const char *script = R"(
import sys, zlib, hmac, hashlib, base64
for line in open(sys.argv[1]):
    parts = line.split(' ')
    d, k = bytes.fromhex(parts[0]), bytes.fromhex(parts[1].strip())
    salt = k or b's'
    b = base64.b64encode(d).decode()
    wrapped = ''.join(b[i:i + 72] + '\n' for i in range(0, len(b), 72))
    if len(d) % 54 == 0: wrapped += '\n'
    print(zlib.crc32(d), hmac.new(k, d, 'md5').hexdigest(), hmac.new(k, d, 'sha1').hexdigest(),
          hmac.new(k, d, 'sha256').hexdigest(), hashlib.pbkdf2_hmac('sha1', d, salt, 3, 45).hex(),
          hashlib.pbkdf2_hmac('sha256', d, salt, 2, 70).hex(), b or '-', wrapped.encode().hex() or '-')
)";
  const std::string path = write_temp(input);
  auto lines = split_lines(python_output(script, {path}));
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), data.size());
  for (size_t i = 0; i < data.size(); i++) {
    const std::string &d = data[i], &k = keys[i];
    std::string salt = k.empty() ? "s" : k;
    uint8_t md5[16], sha1[20], sha256[32], p1[45], p2[70];
    hmac_md5(d.data(), d.size(), k.data(), k.size(), md5);
    hmac_sha1(d.data(), d.size(), k.data(), k.size(), sha1);
    hmac_sha256(d.data(), d.size(), k.data(), k.size(), sha256);
    ASSERT_EQ(pkcs5_pbkdf2(d.data(), d.size(), salt.data(), salt.size(), p1, sizeof p1, 3), 0);
    ASSERT_EQ(pkcs5_pbkdf2_hmac(d.data(), d.size(), salt.data(), salt.size(), p2, sizeof p2, 2, hmac_sha256, 32),
              0);
    std::string b64(d.size() * 2 + 8, '\0'), wrapped(d.size() * 2 + 16, '\0');
    b64.resize(base64_encode_blob_no_newlines(b64.data(), d.data(), d.size()));
    wrapped.resize(base64_encode_blob(wrapped.data(), d.data(), d.size()));
    std::ostringstream mine;
    mine << crc32_calculate(d.data(), static_cast<int64_t>(d.size())) << " " << hex_of(md5, 16) << " "
         << hex_of(sha1, 20) << " " << hex_of(sha256, 32) << " " << hex_of(p1, 45) << " " << hex_of(p2, 70)
         << " " << (b64.empty() ? "-" : b64) << " " << (wrapped.empty() ? "-" : hex_of(wrapped));
    EXPECT_EQ(mine.str(), lines[i]) << "input " << i << " of length " << d.size();
    // Decoding both forms gives the input back.
    std::string back(base64_decode_len(wrapped.c_str()), '\0');
    back.resize(base64_decode_string(back.data(), wrapped.c_str()));
    EXPECT_EQ(back, d);
    std::string exact(d.size(), '\0');
    size_t written = 0;
    EXPECT_EQ(base64_decode_string_checked(exact.data(), exact.size(), wrapped.c_str(), &written), ERROR_SUCCESS);
    EXPECT_EQ(exact.substr(0, written), d);
  }
}

TEST(Base64, EncodingLayout) {
  struct {
    std::string in, wrapped, plain;
  } cases[] = {
      // RFC 4648 section 10
      {"", "\n", ""},
      {"f", "Zg==\n", "Zg=="},
      {"fo", "Zm8=\n", "Zm8="},
      {"foo", "Zm9v\n", "Zm9v"},
      {"foob", "Zm9vYg==\n", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=\n", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy\n", "Zm9vYmFy"},
      // A full line of 54 bytes ends in two newlines.
      {std::string(54, '\0'), std::string(72, 'A') + "\n\n", std::string(72, 'A')},
      {std::string(55, '\0'), std::string(72, 'A') + "\nAA==\n", std::string(72, 'A') + "AA=="},
  };
  for (const auto &c : cases) {
    char out[200];
    EXPECT_EQ(base64_encode_blob(out, c.in.data(), c.in.size()), c.wrapped.size());
    EXPECT_EQ(std::string(out), c.wrapped);
    EXPECT_EQ(base64_encode_blob_no_newlines(out, c.in.data(), c.in.size()), c.plain.size());
    EXPECT_EQ(std::string(out), c.plain);
    if (c.in.find('\0') == std::string::npos) {
      base64_encode_string(out, c.in.c_str());
      EXPECT_EQ(std::string(out), c.wrapped);
      base64_encode_string_no_newlines(out, c.in.c_str());
      EXPECT_EQ(std::string(out), c.plain);
    }
  }
}

TEST(Base64, DecodingSkipsForeignCharactersAndBoundsOutput) {
  struct {
    std::string text, bytes;
    size_t len;
  } cases[] = {
      {"YW Jj", "abc", 3},
      {"YWJj\n", "abc", 3},
      {"QQ==", "A", 1},
      {"QUI=", "AB", 2},
      {"QUJD\nRA==\n", "ABCD", 8},
      {"QUJDRA", "ABCD", 6},  // incomplete group yields the bytes it completes
      {"QUJDR", "ABC", 3},
      {"", "", 0},
      // The plain estimate would say 2 and 1: the real length is never under-reported.
      {"AAAA=", std::string(3, '\0'), 3},
      {"AAA==", std::string(2, '\0'), 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(base64_decode_len(c.text.c_str()), c.len) << c.text;
    char out[16];
    EXPECT_EQ(std::string(out, base64_decode_string(out, c.text.c_str())), c.bytes) << c.text;
    size_t written = 99;
    EXPECT_EQ(base64_decode_string_checked(out, c.bytes.size(), c.text.c_str(), &written), ERROR_SUCCESS);
    EXPECT_EQ(written, c.bytes.size());
  }
  char small[4] = {0, 0, 0, 'X'};
  size_t written = 0;
  EXPECT_EQ(base64_decode_string_checked(small, 3, "QUJDRA==", &written), ERROR_TRUNCATED);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(std::string(small, 4), "ABCX");
  EXPECT_EQ(base64_encode_value(63), '/');
  EXPECT_EQ(base64_encode_value(64), '=');
  EXPECT_LT(base64_decode_value('='), 0);
}

TEST(Hex, EncodeAndDecode) {
  const uint8_t two[] = {0x01, 0xAB};
  struct {
    size_t size;
    error_code result;
    std::string text;
  } encode_cases[] = {{5, ERROR_SUCCESS, "01ab"}, {4, ERROR_TRUNCATED, "01a"}, {2, ERROR_TRUNCATED, "0"}};
  for (const auto &c : encode_cases) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(binary_to_hex_string(out, c.size, two, 2), c.result) << c.size;
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(out[c.size], 'Z');
  }
  char raw[3] = {'Z', 'Z', 'Z'};
  EXPECT_EQ(binary_to_hex(raw, 3, two, 2), ERROR_TRUNCATED);
  EXPECT_EQ(std::string(raw, 3), "01a");
  EXPECT_EQ(binary_to_hex_string(raw, 0, two, 2), ERROR_INVALID_ARGUMENT);

  struct {
    std::string hex;
    size_t size;
    error_code result;
    std::string bytes;  // the output's first bytes afterwards
  } decode_cases[] = {
      {"ABc", 4, ERROR_SUCCESS, "\xab"},
      {"00fF", 2, ERROR_SUCCESS, std::string("\x00\xff", 2)},
      {"0G", 4, ERROR_INVALID_ARGUMENT, ""},
      {"abcdef", 2, ERROR_TRUNCATED, "\xab\xcd"},
      {"ab 0", 4, ERROR_INVALID_ARGUMENT, "\xab"},
  };
  for (const auto &c : decode_cases) {
    char out[4] = {};
    EXPECT_EQ(hex_string_to_binary(out, c.size, c.hex.c_str()), c.result) << c.hex;
    EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes) << c.hex;
  }
}
