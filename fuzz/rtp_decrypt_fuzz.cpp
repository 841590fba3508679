// Any bytes as an encrypted RTP packet, mode by the first byte. Beyond not
// crashing: decryption gives a documented code and never grows the packet;
// the same bytes taken as plaintext encrypt and decrypt back to themselves.
#include <vector>

#include "base/rtp/rtp_encryption.h"
#include "fuzz/fuzz_support.h"

namespace {
const uint8_t KEY[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
                         0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};

rtp_packet_t packet_of(std::vector<uint8_t> &v, size_t length) { return rtp_packet_t{(int32_t)length, v.data(), 0, 0}; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  int32_t mode = data[0] & 1;
  bool with_mki = data[0] & 2;
  std::vector<uint8_t> bytes(data + 1, data + size);
  size_t n = bytes.size();

  rtp_crypt_t crypt;
  FUZZ_CHECK(rtp_crypt_init(&crypt, mode, KEY, mode ? 30 : 16) == ERROR_SUCCESS, "init");
  if (with_mki) rtp_crypt_aes_cm_set_mki(&crypt, KEY, 5);

  // Into an output of exactly the input's size, and in place.
  std::vector<uint8_t> in = bytes, out(n);
  rtp_packet_t pin = packet_of(in, n), pout = packet_of(out, n);
  error_code r = rtp_packet_decrypt(&crypt, &pin, &pout);
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_UNKNOWN || r == ERROR_INVALID_ARGUMENT || r == ERROR_AUTH_FAILURE,
             "result %d", (int)r);
  FUZZ_CHECK(in == bytes, "input changed");
  if (r == ERROR_SUCCESS) FUZZ_CHECK(pout.length >= 12 && (size_t)pout.length <= n, "length %d of %zu", pout.length, n);
  std::vector<uint8_t> place = bytes;
  rtp_packet_t pplace = packet_of(place, n);
  error_code rp = rtp_packet_decrypt(&crypt, &pplace, nullptr);
  if (mode == 0) {
    // In place differs only by its size limit.
    FUZZ_CHECK(rp == r || rp == ERROR_INVALID_ARGUMENT, "in place %d, into an output %d", (int)rp, (int)r);
    if (r == ERROR_SUCCESS && rp == ERROR_SUCCESS)
      FUZZ_CHECK(pplace.length == pout.length && std::equal(out.begin(), out.begin() + pout.length, place.begin()),
                 "in place differs");
  }

  // As plaintext: out and back through a fresh receiver.
  std::vector<uint8_t> cipher(n + 32);
  rtp_packet_t pc = packet_of(cipher, cipher.size());
  std::vector<uint8_t> plain_in = bytes;
  rtp_packet_t pp = packet_of(plain_in, n);
  rtp_crypt_t tx, rx;
  rtp_crypt_init(&tx, mode, KEY, mode ? 30 : 16);
  rtp_crypt_init(&rx, mode, KEY, mode ? 30 : 16);
  if (with_mki) {
    rtp_crypt_aes_cm_set_mki(&tx, KEY, 5);
    rtp_crypt_aes_cm_set_mki(&rx, KEY, 5);
  }
  error_code e = rtp_packet_encrypt(&tx, &pp, &pc);
  FUZZ_CHECK(e == ERROR_SUCCESS || e == ERROR_INVALID_ARGUMENT, "encrypt %d", (int)e);
  if (e == ERROR_SUCCESS) {
    std::vector<uint8_t> back((size_t)pc.length);
    rtp_packet_t pb = packet_of(back, back.size());
    error_code d = rtp_packet_decrypt(&rx, &pc, &pb);
    // Mode 0 keeps a P bit the plaintext already had, so its own count byte
    // may then remove more; only a packet without it must come back whole.
    bool had_padding = n && (bytes[0] & 0x20);
    if (mode == 1 || !had_padding) {
      FUZZ_CHECK(d == ERROR_SUCCESS, "decrypt back %d", (int)d);
      back.resize((size_t)pb.length);
      FUZZ_CHECK(back == bytes, "round trip differs");
    }
  }
  rtp_crypt_deinit(&crypt);
  rtp_crypt_deinit(&tx);
  rtp_crypt_deinit(&rx);
  return 0;
}
