// Mode-0 media encryption against the openssl command line, and its edges.
#include "base/rtp/rtp_encryption.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/rtp_crypt_test_util.h"

namespace {

const uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Points into v without copying, so growing v afterwards can leave the packet dangling, and
// in-place work changes v itself. For an output packet the vector's size serves as the capacity.
rtp_packet_t packet_of(std::vector<uint8_t> &v) { return rtp_packet_t{static_cast<int32_t>(v.size()), v.data(), 0, 0}; }

TEST(RtpCbc, MatchesOpensslAndDecryptsBack) {
  // Sizes around the block boundary: 1 and 17 need 15 padding bytes, 15 needs one, 0 and 16 need
  // none, and 1536 is the most that in-place work accepts.
  for (size_t payload : {0, 1, 15, 16, 17, 1536}) {
    SCOPED_TRACE(payload);
    auto plain = crypt_test_packet(payload);
    const size_t header = plain.size() - payload;
    ASSERT_EQ(header, 12u + 8 + 4 + 4);
    const auto original = plain;

    // The outer test keeps whole blocks unpadded: 17 gives 15, but 16 gives 0 and not another
    // block of 16.
    size_t pad = payload % 16 ? 16 - payload % 16 : 0;
    // Exactly the room needed and no more: for 17 payload bytes, 28 + 17 + 15 = 60.
    std::vector<uint8_t> out(plain.size() + pad);
    rtp_packet_t in = packet_of(plain), o = packet_of(out);
    rtp_crypt_t crypt;
    ASSERT_EQ(rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, KEY, 16), ERROR_SUCCESS);
    ASSERT_EQ(rtp_packet_encrypt(&crypt, &in, &o), ERROR_SUCCESS);
    EXPECT_EQ(plain, original) << "the input is only read";
    ASSERT_EQ(static_cast<size_t>(o.length), out.size());

    // The peer: IV = bytes 2-7, 2-7, 2-5 of the header; padding zeros then the count.
    std::vector<uint8_t> iv(original.begin() + 2, original.begin() + 8);
    iv.insert(iv.end(), original.begin() + 2, original.begin() + 8);
    iv.insert(iv.end(), original.begin() + 2, original.begin() + 6);
    std::vector<uint8_t> padded(original.begin() + static_cast<long>(header), original.end());
    if (pad) {
      // A pad of 1 adds no zeros here, just the count byte that follows.
      padded.resize(padded.size() + pad - 1, 0);
      padded.push_back(static_cast<uint8_t>(pad));
    }
    std::vector<uint8_t> expected;
    // An empty payload has no ciphertext, so the tool is not run and expected stays empty.
    // Elsewhere -nopad is needed because the padding has already been added by hand.
    if (!padded.empty()) {
      ASSERT_TRUE(crypt_test_openssl({"-aes-128-cbc", "-nopad", "-K", crypt_test_hex(KEY, 16), "-iv",
                                      crypt_test_hex(iv.data(), 16)},
                                     padded, &expected));
    }
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(header), out.end()), expected);
    // Padding sets the P bit in byte 0, the one header byte that may change, so the rest of the
    // header is compared from byte 1.
    EXPECT_EQ(out[0] & 0x20, pad ? 0x20 : 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + static_cast<long>(header)),
              std::vector<uint8_t>(original.begin() + 1, original.begin() + static_cast<long>(header)));

    // Back, into an output and in place.
    std::vector<uint8_t> back(out.size());
    // back needs room for the padding too, since capacity is checked before the padding is
    // stripped. Decrypting into it clears the P bit in back only; out keeps its ciphertext, P bit
    // and length, so the same packet can be decrypted again in place below.
    rtp_packet_t enc = packet_of(out), b = packet_of(back);
    ASSERT_EQ(rtp_packet_decrypt(&crypt, &enc, &b), ERROR_SUCCESS);
    back.resize(static_cast<size_t>(b.length));
    EXPECT_EQ(back, original);
    if (payload <= 1536) {
      ASSERT_EQ(rtp_packet_decrypt_DEPRECATED(&enc, nullptr, KEY), ERROR_SUCCESS);
      out.resize(static_cast<size_t>(enc.length));
      EXPECT_EQ(out, original);
    }
  }
}

TEST(RtpCbc, InPlaceGrowsByThePadding) {
  auto plain = crypt_test_packet(17);
  const auto original = plain;
  plain.resize(plain.size() + 15);  // the caller's room behind the packet
  // The length is that of the packet without the spare room; packet_of(plain) would count those 15
  // bytes as payload. Encryption pads 17 to 32 and fills the room exactly.
  rtp_packet_t in{static_cast<int32_t>(original.size()), plain.data(), 0, 0};
  ASSERT_EQ(rtp_packet_encrypt_DEPRECATED(&in, nullptr, KEY), ERROR_SUCCESS);
  EXPECT_EQ(static_cast<size_t>(in.length), original.size() + 15);
  EXPECT_TRUE(plain[0] & 0x20);
  ASSERT_EQ(rtp_packet_decrypt_DEPRECATED(&in, nullptr, KEY), ERROR_SUCCESS);
  // Byte 0 is compared as well, so this also shows that decryption cleared the P bit and took the
  // 15 bytes off the length.
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + in.length), original);
}

TEST(RtpCbc, Edges) {
  log_capture log(DEBUG_LEVEL_WARNING);
  rtp_crypt_t crypt;
  ASSERT_EQ(rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, KEY, 16), ERROR_SUCCESS);
  EXPECT_EQ(rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, KEY, 15), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rtp_crypt_init(&crypt, 7, KEY, 16), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rtp_crypt_aes_cm_set_mki(&crypt, KEY, 4), ERROR_NOT_SUPPORTED);
  // rtp_crypt_init stores the mode before checking it, so the refused call leaves mode 7 in crypt.
  // Without this second init the blocks below would get ERROR_INVALID_ARGUMENT from the dispatch.
  rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, KEY, 16);

  {  // 16 bytes: no padding, P untouched, same length; empty payload unchanged.
    auto p = crypt_test_packet(16);
    rtp_packet_t in = packet_of(p);
    ASSERT_EQ(rtp_packet_encrypt(&crypt, &in, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<size_t>(in.length), p.size());
    EXPECT_FALSE(p[0] & 0x20);
    auto e = crypt_test_packet(0);
    const auto e0 = e;
    rtp_packet_t ein = packet_of(e);
    ASSERT_EQ(rtp_packet_encrypt(&crypt, &ein, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(e, e0);
    EXPECT_EQ(static_cast<size_t>(ein.length), e0.size());
  }
  {  // The output's capacity is checked; nothing is written behind it.
    auto p = crypt_test_packet(17);
    // One byte short: the 28-byte header and 32 padded bytes need 60, and this holds 59.
    std::vector<uint8_t> out(p.size() + 14);
    rtp_packet_t in = packet_of(p), o = packet_of(out);
    EXPECT_EQ(rtp_packet_encrypt(&crypt, &in, &o), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Passed insufficiently large ciphertext packet for encrypt (59 < 60)."));
  }
  {  // In place: 1536 padded bytes pass, 1552 do not.
    auto p = crypt_test_packet(1536);
    rtp_packet_t in = packet_of(p);
    EXPECT_EQ(rtp_packet_encrypt(&crypt, &in, nullptr), ERROR_SUCCESS);
    // The limit applies to the padded size: 1537 + 15 = 1552. The room behind the packet is there,
    // so the limit alone causes the refusal.
    auto q = crypt_test_packet(1537);
    q.resize(q.size() + 15);
    rtp_packet_t qin{static_cast<int32_t>(q.size() - 15), q.data(), 0, 0};
    EXPECT_EQ(rtp_packet_encrypt(&crypt, &qin, nullptr), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Passed too-large packet for in-place encrypt (1552)."));
    // 1552 is 97 whole blocks, so the packet passes the block-size check and reaches the in-place
    // limit.
    auto big = crypt_test_packet(1552);
    rtp_packet_t bin = packet_of(big);
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &bin, nullptr), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Passed too-large packet for in-place decrypt (1552)."));
  }
  {  // Equal sequence number and timestamp: equal IV, equal ciphertext.
    auto a = crypt_test_packet(32, 9, 99), b = crypt_test_packet(32, 9, 99), c = crypt_test_packet(32, 10, 99);
    rtp_packet_t pa = packet_of(a), pb = packet_of(b), pc = packet_of(c);
    rtp_packet_encrypt(&crypt, &pa, nullptr);
    rtp_packet_encrypt(&crypt, &pb, nullptr);
    rtp_packet_encrypt(&crypt, &pc, nullptr);
    EXPECT_EQ(a, b);
    // Compared from byte 28, behind the header: the headers differ in their sequence number
    // anyway, and the ciphertext has to differ too.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 28, a.end()), std::vector<uint8_t>(c.begin() + 28, c.end()));
  }
  {  // Decrypting: whole blocks only; a count beyond the payload gives 1.
    auto p = crypt_test_packet(20);
    rtp_packet_t in = packet_of(p);
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &in, nullptr), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Passed packet which is not a multiple of the block size (20)."));
    std::vector<uint8_t> small(20);
    // This packet was never encrypted, which does not matter: the capacity check (28 + 16 = 44)
    // refuses it before any block is deciphered.
    auto q = crypt_test_packet(16);
    rtp_packet_t qin = packet_of(q), o = packet_of(small);
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &qin, &o), ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("Passed insufficiently large plaintext packet for encrypt (20 < 44)."));

    auto bad = crypt_test_packet(16);
    bad[bad.size() - 1] = 17;  // plaintext count byte beyond the 16 payload bytes
    rtp_packet_t bin = packet_of(bad);
    ASSERT_EQ(rtp_packet_encrypt(&crypt, &bin, nullptr), ERROR_SUCCESS);
    // Sixteen bytes need no padding, so encryption left P clear and treated the 17 as ordinary
    // payload. Setting P by hand makes the decryptor take that byte as the count, and 17 exceeds
    // the 16 bytes present.
    bad[0] |= 0x20;
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &bin, nullptr), ERROR_UNKNOWN);
    // P is cleared before the count is checked, so an in-place packet is already changed when the
    // call fails.
    EXPECT_FALSE(bad[0] & 0x20);
  }
  {  // P set with no payload: there is no count byte, not the header's last byte.
    // The header ends at byte 11 with nothing behind it, so looking for a count at the end of the
    // packet would land on that byte.
    auto p = crypt_test_packet(0, 1, 2, false);
    p[0] |= 0x20;
    p[11] = 0;  // an SSRC byte of 0 would otherwise read as "no padding"
    rtp_packet_t in = packet_of(p);
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &in, nullptr), ERROR_UNKNOWN);
  }
  {  // A truncated header is refused.
    // One byte short of the fixed header. The first byte 0x80 is a valid version 2 start, so the
    // length is the only reason for refusal.
    std::vector<uint8_t> p(11, 0x80);
    rtp_packet_t in = packet_of(p);
    EXPECT_EQ(rtp_packet_encrypt(&crypt, &in, nullptr), ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rtp_packet_decrypt(&crypt, &in, nullptr), ERROR_INVALID_ARGUMENT);
  }
}

}  // namespace
