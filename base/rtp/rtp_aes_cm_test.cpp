// Mode-1 media encryption: RFC 3711 vectors through the openssl command
// line, libsrtp2 in both directions, and the safe forms of the receiver.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "base/rtp/rtp_encryption.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtp_crypt_test_util.h"

namespace {

// Checks the counter-mode encryption against published vectors, the openssl command line and
// libsrtp2, and checks what the receiver refuses. Most tests use a sender and a receiver set up
// from the same master key, each with its own counters, so packets can be held back, altered or
// repeated between them. The last test runs such a pair beside libsrtp2 sessions and compares
// packets byte for byte, with and without an MKI. This helper turns hex digits into bytes and
// drops an odd last digit.
std::vector<uint8_t> unhex(const char *s) {
  std::vector<uint8_t> v;
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

TEST(RtpAesCm, Rfc3711KeystreamMatchesOpenssl) {
  // B.2: session key, and the counter block of the salt F0..FD.
  auto key = unhex("2B7E151628AED2A6ABF7158809CF4F3C");
  auto counter = unhex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  // Zeros as input make the output the keystream itself; 4096 bytes is the longest run allowed.
  std::vector<uint8_t> zeros(4096, 0), ours(4096);
  ASSERT_EQ(qz_aes_ctr_crypt(zeros.data(), ours.data(), zeros.size(), counter.data(), key.data()), ERROR_SUCCESS);
  auto rfc = unhex("E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB41E95B3BB0A2E8DD477901E4FCA894C0");
  EXPECT_EQ(std::vector<uint8_t>(ours.begin(), ours.begin() + 48), rfc);
  std::vector<uint8_t> peer;
  ASSERT_TRUE(crypt_test_openssl({"-aes-128-ctr", "-K", crypt_test_hex(key.data(), 16), "-iv",
                                  crypt_test_hex(counter.data(), 16)},
                                 zeros, &peer));
  EXPECT_EQ(peer, ours);  // all 256 blocks
  // Byte 15 of the caller's block is the block counter's place, not an offset.
  counter[15] = 0x33;
  std::vector<uint8_t> again(32);
  qz_aes_ctr_crypt(zeros.data(), again.data(), 32, counter.data(), key.data());
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), std::vector<uint8_t>(ours.begin(), ours.begin() + 32));
  // One byte over the limit is refused whole, not cut short.
  EXPECT_EQ(qz_aes_ctr_crypt(zeros.data(), ours.data(), 4097, counter.data(), key.data()), ERROR_INVALID_ARGUMENT);
}

TEST(RtpAesCm, Rfc3711KeyDerivation) {
  // 30 bytes: 16 of master key followed by 14 of salt.
  auto master = unhex("E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6");
  rtp_crypt_t c;
  ASSERT_EQ(rtp_crypt_init(&c, RTP_CRYPT_MODE_AES_CM, master.data(), master.size()), ERROR_SUCCESS);
  EXPECT_EQ(crypt_test_hex(c.aes_cm.session_key, 16), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(crypt_test_hex(c.aes_cm.session_salt, 14), "30cbbc08863d8c85d49db34a9ae1");
  EXPECT_EQ(crypt_test_hex(c.aes_cm.auth_key, 20), "cebe4ab1fe3776777c465212694ad1a2fe4a7645");
  uint32_t s, roc;
  // Setup alone sets no highest sequence number, so there is no state to report yet.
  EXPECT_EQ(rtp_crypt_aes_cm_get_state(&c, &s, &roc), ERROR_NO_DATA);
  // An MKI may have at most 16 bytes, so 17 is refused and 16 accepted.
  EXPECT_EQ(rtp_crypt_aes_cm_set_mki(&c, master.data(), 17), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(rtp_crypt_aes_cm_set_mki(&c, master.data(), 16), ERROR_SUCCESS);
  rtp_crypt_deinit(&c);

  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(rtp_crypt_init(&c, RTP_CRYPT_MODE_AES_CM, master.data(), 16), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("AES_CM requires 30-byte key: 16-byte master key with 14-byte master salt."));
  // The message about a bad key must not show the key, so no logged line may hold its first bytes.
  for (const auto &line : log.take()) EXPECT_EQ(line.find("e1f97a"), std::string::npos) << line;
}

// Shared by both sides of the pair and by the libsrtp2 sessions, so each can read what the others
// produce.
const uint8_t MASTER[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Two records with one key, because a single record would mix the sender's counters with the
// receiver's and refuse its own packets as replays. Both are released when the test ends.
struct cm_pair {
  rtp_crypt_t tx, rx;
  cm_pair() {
    rtp_crypt_init(&tx, RTP_CRYPT_MODE_AES_CM, MASTER, 30);
    rtp_crypt_init(&rx, RTP_CRYPT_MODE_AES_CM, MASTER, 30);
  }
  ~cm_pair() {
    rtp_crypt_deinit(&tx);
    rtp_crypt_deinit(&rx);
  }
  std::vector<uint8_t> protect(uint16_t seq, size_t payload = 40) {
    // The timestamp follows from the sequence number, so a test can rebuild the expected plain
    // packet: 10 gives 1600.
    auto p = crypt_test_packet(payload, seq, seq * 160u);
    // Exactly the packet, the MKI and the 10-byte tag, so the whole buffer is the protected
    // packet.
    std::vector<uint8_t> out(p.size() + tx.aes_cm.mki_length + 10);
    rtp_packet_t in{static_cast<int32_t>(p.size()), p.data(), 0, 0}, o{static_cast<int32_t>(out.size()), out.data(), 0, 0};
    EXPECT_EQ(rtp_packet_encrypt(&tx, &in, &o), ERROR_SUCCESS);
    return out;
  }
  // The packet is taken by value because decryption works in place; the caller's copy stays
  // protected and can be sent again as a replay. After a refusal the length is unchanged, so the
  // plain output then holds the packet as it came.
  error_code unprotect(std::vector<uint8_t> p, std::vector<uint8_t> *plain = nullptr) {
    rtp_packet_t in{static_cast<int32_t>(p.size()), p.data(), 0, 0};
    error_code r = rtp_packet_decrypt(&rx, &in, nullptr);
    if (plain) plain->assign(p.begin(), p.begin() + in.length);
    return r;
  }
};

TEST(RtpAesCm, ForgedFirstPacketMovesNothing) {
  cm_pair c;
  auto good = c.protect(10);
  auto forged = c.protect(40000);
  forged.back() ^= 1;
  EXPECT_EQ(c.unprotect(forged), ERROR_AUTH_FAILURE);
  uint32_t s, roc;
  EXPECT_EQ(rtp_crypt_aes_cm_get_state(&c.rx, &s, &roc), ERROR_NO_DATA);
  std::vector<uint8_t> plain;
  // This fails if the forged packet leaves a trace. With 40000 kept as highest, number 10 would be
  // below 40000 - 32768 = 7232, be placed in the next period and miss its tag.
  EXPECT_EQ(c.unprotect(good, &plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, crypt_test_packet(40, 10, 1600));
  EXPECT_EQ(c.unprotect(good), ERROR_AUTH_FAILURE) << "replay";
}

TEST(RtpAesCm, RollOverAndReplayWindow) {
  cm_pair c;
  EXPECT_EQ(c.unprotect(c.protect(65535)), ERROR_SUCCESS);
  auto late = c.protect(65534);
  // From 65535 to 2 passes the wrap, so the period becomes 1 and the highest index 65536 + 2 =
  // 65538.
  EXPECT_EQ(c.unprotect(c.protect(2)), ERROR_SUCCESS);
  uint32_t s, roc;
  ASSERT_EQ(rtp_crypt_aes_cm_get_state(&c.rx, &s, &roc), ERROR_SUCCESS);
  EXPECT_EQ(s, 2u);
  EXPECT_EQ(roc, 1u);
  // Index 65534 is 4 below 65538, so it is checked against bit 4 of the window, still clear the
  // first time and set the second.
  EXPECT_EQ(c.unprotect(late), ERROR_SUCCESS) << "late but inside the window, previous period";
  EXPECT_EQ(c.unprotect(late), ERROR_AUTH_FAILURE);
  // Raises the highest number to 79, which puts 16 at the edge of the window and 15 just outside.
  for (uint16_t q = 3; q < 80; q++) ASSERT_EQ(c.unprotect(c.protect(q)), ERROR_SUCCESS);
  auto old = c.protect(15);  // 64 below the highest: outside the window
  EXPECT_EQ(c.unprotect(old), ERROR_AUTH_FAILURE);
  EXPECT_EQ(rtp_crypt_aes_cm_get_state(&c.rx, &s, &roc), ERROR_SUCCESS);
  EXPECT_EQ(s, 79u);
}

TEST(RtpAesCm, LengthsAreCheckedFirst) {
  cm_pair c;
  uint8_t mki[4] = {9, 8, 7, 6};
  rtp_crypt_aes_cm_set_mki(&c.rx, mki, 4);
  // Shorter than header + MKI + tag.
  auto p = crypt_test_packet(13, 5, 5, false);
  rtp_packet_t in{static_cast<int32_t>(p.size()), p.data(), 0, 0};
  // Refused for its length before a tag is computed, hence not an authentication failure.
  EXPECT_EQ(rtp_packet_decrypt(&c.rx, &in, nullptr), ERROR_INVALID_ARGUMENT);
  // An output that cannot hold the packet with MKI and tag.
  rtp_crypt_aes_cm_set_mki(&c.tx, mki, 4);
  auto q = crypt_test_packet(40);
  const auto q0 = q;
  // One byte short of the 4-byte MKI and 10-byte tag.
  std::vector<uint8_t> out(q.size() + 13);
  rtp_packet_t qin{static_cast<int32_t>(q.size()), q.data(), 0, 0}, o{static_cast<int32_t>(out.size()), out.data(), 0, 0};
  EXPECT_EQ(rtp_packet_encrypt(&c.tx, &qin, &o), ERROR_INVALID_ARGUMENT);
  // Input and counters must both be untouched: the room is checked before anything is written or
  // committed.
  EXPECT_EQ(q, q0);
  uint32_t s, roc;
  EXPECT_EQ(rtp_crypt_aes_cm_get_state(&c.tx, &s, &roc), ERROR_NO_DATA);
  // A payload beyond the one-byte block counter is refused, not asserted.
  auto big = crypt_test_packet(4097);
  // The output has room for MKI and tag, so the payload length is what gets refused.
  std::vector<uint8_t> bigout(big.size() + 14);
  rtp_packet_t bin{static_cast<int32_t>(big.size()), big.data(), 0, 0},
      bo{static_cast<int32_t>(bigout.size()), bigout.data(), 0, 0};
  EXPECT_EQ(rtp_packet_encrypt(&c.tx, &bin, &bo), ERROR_INVALID_ARGUMENT);
  // In place the packet grows by MKI and tag in the caller's room.
  auto r = crypt_test_packet(100);
  const auto r0 = r;
  r.resize(r.size() + 14);
  // The length is that of the plain packet, while the buffer behind it is 14 bytes longer.
  rtp_packet_t rin{static_cast<int32_t>(r0.size()), r.data(), 0, 0};
  ASSERT_EQ(rtp_packet_encrypt(&c.tx, &rin, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(static_cast<size_t>(rin.length), r.size());
  // The MKI lies between the encrypted payload and the tag, in the clear.
  EXPECT_EQ(std::vector<uint8_t>(r.end() - 14, r.end() - 10), std::vector<uint8_t>(mki, mki + 4));
  // The receiver was given the same MKI length above; without it the tag would be sought in the
  // wrong place.
  ASSERT_EQ(rtp_packet_decrypt(&c.rx, &rin, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + rin.length), r0);
}

// ---- libsrtp2 as the peer

struct srtp_peer {
  srtp_t session = nullptr;
  srtp_master_key_t master{};
  // Points at a member of the same object, so a copied peer would still refer to the original's
  // master key.
  srtp_master_key_t *keys[1] = {&master};
  uint8_t key[30];
  uint8_t mki[4] = {0xA0, 0xB1, 0xC2, 0xD3};
  bool use_mki;
  srtp_peer(bool inbound, bool with_mki) : use_mki(with_mki) {
    // A static initialiser runs the library setup once, however many peers are made.
    static bool once = (srtp_init(), true);
    (void)once;
    std::memcpy(key, MASTER, 30);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // A session serves one direction and any SSRC, so the test needs one peer to send and another
    // to receive.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    if (with_mki) {
      master.key = key;
      master.mki_id = mki;
      master.mki_size = 4;
      policy.keys = keys;
      policy.num_master_keys = 1;
    } else {
      policy.key = key;
    }
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  }
  ~srtp_peer() { srtp_dealloc(session); }
  srtp_err_status_t protect(std::vector<uint8_t> *p) {
    int len = static_cast<int>(p->size());
    // The library appends the trailer in place, so the vector is grown first by the largest one
    // and then cut to the length reported.
    p->resize(p->size() + SRTP_MAX_TRAILER_LEN);
    srtp_err_status_t r = srtp_protect_mki(session, p->data(), &len, use_mki, 0);
    p->resize(static_cast<size_t>(len));
    return r;
  }
  srtp_err_status_t unprotect(std::vector<uint8_t> *p) {
    int len = static_cast<int>(p->size());
    srtp_err_status_t r = srtp_unprotect_mki(session, p->data(), &len, use_mki);
    // After a failure the packet keeps its size.
    if (r == srtp_err_status_ok) p->resize(static_cast<size_t>(len));
    return r;
  }
};

class RtpAesCmSrtp : public testing::TestWithParam<bool> {};

TEST_P(RtpAesCmSrtp, BothDirections) {
  const bool with_mki = GetParam();
  srtp_peer peer_rx(true, with_mki), peer_tx(false, with_mki);
  cm_pair ours;
  if (with_mki) {
    rtp_crypt_aes_cm_set_mki(&ours.tx, peer_rx.mki, 4);
    rtp_crypt_aes_cm_set_mki(&ours.rx, peer_rx.mki, 4);
  }
  // Across the wrap; then up the second period in steps below half the
  // number space, and a jump from 65535 to 2 into the third.
  std::vector<uint16_t> sequence;
  // The cast folds 65536 to 65541 into 0 to 5.
  for (uint32_t s = 65530; s <= 65541; s++) sequence.push_back(static_cast<uint16_t>(s));
  // A direct step from 5 to 60000 would exceed 5 + 32768 and be taken for the previous period, so
  // the numbers climb by 10000 at most.
  for (uint16_t s : {10000, 20000, 30000, 40000, 50000, 60000, 65535, 2, 3}) sequence.push_back(s);
  for (uint16_t s : sequence) {
    SCOPED_TRACE(s);
    auto plain = crypt_test_packet(160, s, s * 160u);
    auto a = ours.protect(s, 160);
    auto b = plain;
    ASSERT_EQ(peer_tx.protect(&b), srtp_err_status_ok);
    // Compared before the peer decrypts, because that overwrites the packet in place.
    EXPECT_EQ(a, b) << "same keys and counters give the same bytes";
    ASSERT_EQ(peer_rx.unprotect(&a), srtp_err_status_ok);
    EXPECT_EQ(a, plain);
    std::vector<uint8_t> mine;
    ASSERT_EQ(ours.unprotect(b, &mine), ERROR_SUCCESS);
    EXPECT_EQ(mine, plain);
  }
  uint32_t hs, roc;
  ASSERT_EQ(rtp_crypt_aes_cm_get_state(&ours.rx, &hs, &roc), ERROR_SUCCESS);
  // Two wraps were passed, from 65535 to 0 and from 65535 to 2, and 3 was the last number sent.
  EXPECT_EQ(roc, 2u);
  EXPECT_EQ(hs, 3u);

  // A flipped tag bit, and a replay, are refused by both.
  auto b = crypt_test_packet(160, 4, 640);
  ASSERT_EQ(peer_tx.protect(&b), srtp_err_status_ok);
  auto flipped = b;
  flipped.back() ^= 0x10;
  EXPECT_EQ(ours.unprotect(flipped), ERROR_AUTH_FAILURE);
  // The true packet is accepted after its altered copy was refused, so the refusal did not mark
  // number 4 as seen.
  EXPECT_EQ(ours.unprotect(b), ERROR_SUCCESS);
  EXPECT_EQ(ours.unprotect(b), ERROR_AUTH_FAILURE);
  auto a = ours.protect(5, 160);
  auto again = a;
  auto aflip = a;
  aflip.back() ^= 0x10;
  EXPECT_EQ(peer_rx.unprotect(&aflip), srtp_err_status_auth_fail);
  EXPECT_EQ(peer_rx.unprotect(&a), srtp_err_status_ok);
  // The library tells a replay from a bad tag, whereas our receiver returns the same error for
  // both.
  EXPECT_EQ(peer_rx.unprotect(&again), srtp_err_status_replay_fail);
}

// Runs the exchange twice, first without and then with an MKI.
INSTANTIATE_TEST_SUITE_P(Mki, RtpAesCmSrtp, testing::Values(false, true));

}  // namespace
