#pragma once
// Packets and peers shared by the media encryption tests.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/rtp/rtp.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

// A packet with two CSRCs and a one-word extension, `payload` bytes behind
// it, in a vector of exactly its size (ASan traps anything behind it).
inline std::vector<uint8_t> crypt_test_packet(size_t payload, uint16_t sequence = 0x1234, uint32_t timestamp = 0xA1B2C3D4,
                                              bool extended = true) {
  rtp_header_t h{};
  h.payload_type = 0;
  h.sequence_number = sequence;
  h.timestamp = timestamp;
  h.ssrc = 0xCAFEBABE;
  if (extended) {
    h.csrc_count = 2;
    h.csrc[0] = 11;
    h.csrc[1] = 22;
    h.extension = 1;
    h.extension_profile = 0xBEDE;
    h.extension_length = 1;
  }
  std::vector<uint8_t> p(rtp_header_get_size(&h) + payload);
  size_t length = p.size();
  rtp_header_write(&h, p.data(), &length);
  for (size_t i = length - (extended ? 4 : 0); i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

inline std::string crypt_test_hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// `openssl enc` over the bytes; empty on failure.
inline bool crypt_test_openssl(const std::vector<std::string> &cipher_args, const std::vector<uint8_t> &in,
                               std::vector<uint8_t> *out) {
  temp_dir dir("qz_rtpenc_");
  std::string src = dir.path + "/in", dst = dir.path + "/out";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), static_cast<long>(in.size()));
  std::vector<std::string> args = {"openssl", "enc"};
  args.insert(args.end(), cipher_args.begin(), cipher_args.end());
  args.insert(args.end(), {"-in", src, "-out", dst});
  std::string log;
  if (!test_run(args, &log)) return false;
  std::ifstream f(dst, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}
