// Mode 1: AES-128 counter mode with HMAC-SHA1 80-bit tags, session keys
// derived at rate 0, roll-over counting and a 64-packet replay window.
#include "base/rtp/rtp_aes_cm.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/rtp/rtp_bytes.h"

namespace {

// Protects and unprotects RTP packets with an AES counter-mode keystream and an HMAC-SHA1 tag.
// Setup derives the session keys and salt from the master key and keys one cipher context, which
// each packet reuses with its own IV. For a packet, the 16-bit sequence number is first widened to
// a full index by guessing its roll-over count; that index feeds the replay check, the tag and the
// IV. The counters move only in the last step, so a refused packet leaves them as they were. A
// saved state can be loaded to continue a stream.
constexpr size_t BLOCK = 16;
constexpr uint64_t REPLAY_WINDOW = 64;

void counter_iv(const uint8_t *counter_block, uint8_t *iv) {
  std::memcpy(iv, counter_block, 14);
  // The last two bytes count blocks within one message, so they start at zero.
  iv[14] = iv[15] = 0;
}

// One derived session value (RFC 3711 4.3.1, rate 0): the keystream of
// the salt with the label in byte 7.
error_code derive(rtp_crypt_aes_cm_t *cm, uint8_t label, uint8_t *value, size_t length) {
  uint8_t block[BLOCK] = {};
  std::memcpy(block, cm->master_salt, RTP_CRYPT_SALT_SIZE);
  block[7] ^= label;
  // Encrypting zeros yields the bare keystream. 32 bytes are enough for the longest value asked
  // for, the authentication key.
  uint8_t zeros[32] = {};
  // A local context is used and freed, which also wipes its copy of the master key.
  rtp_aes_keyed k;
  error_code r = rtp_aes_ctr_run(&k, cm->master_key, block, zeros, value, length);
  rtp_aes_keyed_free(&k);
  return r;
}

// v of RFC 3711 appendix A, as a signed value so that "one period before
// the first" stays below every real index.
int64_t guess_roc(const rtp_crypt_aes_cm_t *cm, uint32_t highest, uint16_t s) {
  // The period is chosen that puts the packet within half the number space of the highest one.
  // With highest 65535, number 2 is below 65535 - 32768 = 32767 and belongs to the next period.
  // With highest 2, number 65534 is above 32770 and belongs to the previous one.
  int64_t roc = cm->roc;
  if (highest < 32768) return s > highest + 32768 ? roc - 1 : roc;
  return s < highest - 32768 ? roc + 1 : roc;
}

// 0 when the packet of index `index` may be accepted, 25 for a replay or a
// packet older than the window.
error_code replay_check(const rtp_crypt_aes_cm_t *cm, int64_t index) {
  if (!cm->highest_sequence_valid) return ERROR_SUCCESS;
  int64_t highest = static_cast<int64_t>(cm->roc) << 16 | cm->highest_sequence;
  if (index > highest) return ERROR_SUCCESS;
  uint64_t delta = static_cast<uint64_t>(highest - index);
  // Bit n of the window stands for the index n below the highest. With highest 79, index 16 is bit
  // 63 and still checked; index 15 is 64 below and refused. The range test comes first because a
  // shift by 64 is undefined.
  if (delta >= REPLAY_WINDOW || (cm->replay_window >> delta & 1)) return ERROR_AUTH_FAILURE;
  return ERROR_SUCCESS;
}

// Counters move only for packets that are accepted (after the tag matched
// when unprotecting).
void commit(rtp_crypt_aes_cm_t *cm, int64_t v, uint16_t s) {
  if (!cm->highest_sequence_valid) {
    cm->highest_sequence = s;
    cm->highest_sequence_valid = 1;
    // Bit 0 is the highest packet itself, now seen.
    cm->replay_window = 1;
    return;
  }
  int64_t highest = static_cast<int64_t>(cm->roc) << 16 | cm->highest_sequence;
  int64_t index = v << 16 | s;
  if (index > highest) {
    uint64_t shift = static_cast<uint64_t>(index - highest);
    // Moving from 10 to 13 shifts by 3 and turns the window 1 into binary 1001. A jump of 64 or
    // more leaves nothing of the old window and must not reach the shift.
    cm->replay_window = shift >= REPLAY_WINDOW ? 1 : (cm->replay_window << shift) | 1;
  } else if (static_cast<uint64_t>(highest - index) < REPLAY_WINDOW) {
    cm->replay_window |= uint64_t{1} << (highest - index);
  }
  // A late packet from the previous period matches neither branch: its window bit is set, but the
  // period and highest number stay.
  if (v == static_cast<int64_t>(cm->roc) + 1) {
    cm->roc = static_cast<uint32_t>(v);
    cm->highest_sequence = s;
  } else if (v == cm->roc && s > cm->highest_sequence) {
    cm->highest_sequence = s;
  }
}

// The roll-over count is authenticated though the packet does not carry it, so a wrong guess shows
// up as a tag mismatch.
void compute_tag(rtp_crypt_aes_cm_t *cm, const uint8_t *data, size_t length, uint32_t v, uint8_t *tag) {
  uint8_t roc_bytes[4];
  rtp_put32(roc_bytes, v);
  hmac_sha1_reset(&cm->auth);
  hmac_sha1_update(&cm->auth, data, length);
  hmac_sha1_update(&cm->auth, roc_bytes, sizeof roc_bytes);
  hmac_sha1_finish(&cm->auth, tag, RTP_CRYPT_TAG_SIZE);
}

}  // namespace

error_code rtp_aes_ctr_run(rtp_aes_keyed *k, const uint8_t *key, const uint8_t *counter_block, const uint8_t *in,
                           uint8_t *out, size_t length) {
  // The limit of 4096 bytes is 256 blocks.
  if (length > RTP_CRYPT_CTR_MAX) return ERROR_INVALID_ARGUMENT;
  uint8_t iv[BLOCK];
  counter_iv(counter_block, iv);
  if (!rtp_aes_keyed_start(k, EVP_aes_128_ctr(), 1, key, iv) || !rtp_aes_keyed_run(k, in, out, length))
    return ERROR_UNKNOWN;
  return ERROR_SUCCESS;
}

error_code rtp_aes_cm_init(rtp_crypt_aes_cm_t *cm, const uint8_t *key, size_t key_length) {
  *cm = rtp_crypt_aes_cm_t{};
  if (key_length != RTP_CRYPT_KEY_SIZE + RTP_CRYPT_SALT_SIZE || !key) {
    QZ_WARN(DEBUG_BASE, "AES_CM requires 30-byte key: 16-byte master key with 14-byte master salt.");
    return ERROR_INVALID_ARGUMENT;
  }
  std::memcpy(cm->master_key, key, RTP_CRYPT_KEY_SIZE);
  std::memcpy(cm->master_salt, key + RTP_CRYPT_KEY_SIZE, RTP_CRYPT_SALT_SIZE);
  // Labels 0, 1 and 2 give the encryption key, the authentication key and the salt. Each step runs
  // only if the one before succeeded, and any failure ends in the one cleanup below.
  error_code r = derive(cm, 0, cm->session_key, RTP_CRYPT_KEY_SIZE);
  if (r == ERROR_SUCCESS) r = derive(cm, 1, cm->auth_key, RTP_CRYPT_AUTH_KEY_SIZE);
  if (r == ERROR_SUCCESS) r = derive(cm, 2, cm->session_salt, RTP_CRYPT_SALT_SIZE);
  if (r == ERROR_SUCCESS) r = hmac_sha1_init(&cm->auth, cm->auth_key, RTP_CRYPT_AUTH_KEY_SIZE);
  if (r == ERROR_SUCCESS) {
    cm->cipher = EVP_CIPHER_CTX_new();
    // This IV only completes the setup; every packet sets its own before use.
    uint8_t iv[BLOCK] = {};
    if (!cm->cipher || EVP_EncryptInit_ex(cm->cipher, EVP_aes_128_ctr(), nullptr, cm->session_key, iv) != 1)
      r = ERROR_OUT_OF_MEMORY;
  }
  if (r != ERROR_SUCCESS) rtp_aes_cm_deinit(cm);
  return r;
}

void rtp_aes_cm_deinit(rtp_crypt_aes_cm_t *cm) {
  EVP_CIPHER_CTX_free(cm->cipher);
  // Setup may have failed before the HMAC existed. Wiping comes last because it also clears the
  // two pointers, after which the record is refused for packets.
  if (cm->auth.state) hmac_sha1_deinit(&cm->auth);
  OPENSSL_cleanse(cm, sizeof *cm);
}

error_code rtp_aes_cm_crypt(rtp_crypt_aes_cm_t *cm, rtp_packet_t *in, rtp_packet_t *out, bool protect) {
  if (!cm->cipher || !in || !in->data || in->length < 0) return ERROR_INVALID_ARGUMENT;
  rtp_header_t header;
  size_t header_length = static_cast<size_t>(in->length);
  error_code r = rtp_header_read(&header, in->data, &header_length);
  if (r != ERROR_SUCCESS) return r;
  size_t trailer = cm->mki_length + RTP_CRYPT_TAG_SIZE;
  size_t total = static_cast<size_t>(in->length);
  // Bytes covered by the tag: header and encrypted payload.
  size_t covered = protect ? total : total - trailer;
  // Must stand before any use of the covered length, which wraps around for a packet shorter than
  // its trailer. With a 4-byte MKI and a plain 12-byte header the minimum is 12 + 4 + 10 = 26
  // bytes.
  if (!protect && total < header_length + trailer) return ERROR_INVALID_ARGUMENT;
  size_t payload = covered - header_length;
  if (payload > RTP_CRYPT_CTR_MAX) return ERROR_INVALID_ARGUMENT;
  // When protecting in place, the caller must have room for the trailer behind the packet; the
  // length field gives only the packet's own size.
  size_t produced = protect ? total + trailer : covered;
  if (out) {
    if (out->length < 0 || static_cast<size_t>(out->length) < produced) return ERROR_INVALID_ARGUMENT;
  } else if (payload > RTP_CRYPT_INPLACE_MAX) {
    return ERROR_INVALID_ARGUMENT;
  }

  uint16_t s = header.sequence_number;
  // For the first packet its own number stands in as the highest, so the guess is the stored
  // period unchanged.
  uint32_t highest = cm->highest_sequence_valid ? cm->highest_sequence : s;
  int64_t v = guess_roc(cm, highest, s);
  // Recorded even if the packet is then refused, unlike the counters that the commit moves.
  cm->guessed_roc = static_cast<uint32_t>(v);
  if (!protect) {
    // Replay and tag are checked before anything is written, so a refused packet stays as it came.
    if (replay_check(cm, v * 65536 + s) != ERROR_SUCCESS) return ERROR_AUTH_FAILURE;
    uint8_t tag[RTP_CRYPT_TAG_SIZE];
    compute_tag(cm, in->data, covered, static_cast<uint32_t>(v), tag);
    // The MKI is stepped over: it is neither compared nor covered by the tag.
    if (!hmac_equal(tag, in->data + covered + cm->mki_length, RTP_CRYPT_TAG_SIZE)) return ERROR_AUTH_FAILURE;
  }

  uint8_t iv[BLOCK] = {};
  std::memcpy(iv, cm->session_salt, RTP_CRYPT_SALT_SIZE);
  uint8_t field[4];
  rtp_put32(field, header.ssrc);
  // Over the 14 salt bytes go the SSRC at 4 to 7, the period at 8 to 11 and the sequence number at
  // 12 and 13. Bytes 14 and 15 stay zero for the block count.
  for (int i = 0; i < 4; i++) iv[4 + i] ^= field[i];
  rtp_put32(field, static_cast<uint32_t>(v));
  for (int i = 0; i < 4; i++) iv[8 + i] ^= field[i];
  iv[12] ^= static_cast<uint8_t>(s >> 8);
  iv[13] ^= static_cast<uint8_t>(s);
  uint8_t *target = out ? out->data : in->data;
  // A move rather than a copy keeps the header right if the two buffers overlap.
  if (out) std::memmove(target, in->data, header_length);
  int done = 0;
  // Null cipher and key keep the expanded key and change only the IV. Encrypting also serves for
  // decryption, since counter mode is an XOR with the same keystream.
  if (EVP_EncryptInit_ex(cm->cipher, nullptr, nullptr, nullptr, iv) != 1 ||
      (payload && EVP_EncryptUpdate(cm->cipher, target + header_length, &done, in->data + header_length,
                                    static_cast<int>(payload)) != 1))
    return ERROR_UNKNOWN;

  if (protect) {
    std::memcpy(target + covered, cm->mki, cm->mki_length);
    // Computed after encryption, because the tag covers the header and the encrypted payload.
    compute_tag(cm, target, covered, static_cast<uint32_t>(v), target + covered + cm->mki_length);
  }
  (out ? out : in)->length = static_cast<int32_t>(produced);
  commit(cm, v, s);
  return ERROR_SUCCESS;
}

error_code rtp_crypt_aes_cm_set_mki(rtp_crypt_t *crypt, const uint8_t *mki, size_t mki_length) {
  if (crypt->mode != RTP_CRYPT_MODE_AES_CM) return ERROR_NOT_SUPPORTED;
  if (mki_length > RTP_CRYPT_MAX_MKI) return ERROR_OUT_OF_MEMORY;
  // A null pointer keeps the stored bytes and changes only the length.
  if (mki) std::memcpy(crypt->aes_cm.mki, mki, mki_length);
  crypt->aes_cm.mki_length = static_cast<uint32_t>(mki_length);
  return ERROR_SUCCESS;
}

error_code rtp_crypt_aes_cm_get_state(const rtp_crypt_t *crypt, uint32_t *highest_sequence, uint32_t *roc) {
  if (crypt->mode != RTP_CRYPT_MODE_AES_CM) return ERROR_NOT_SUPPORTED;
  if (!crypt->aes_cm.highest_sequence_valid) return ERROR_NO_DATA;
  *highest_sequence = crypt->aes_cm.highest_sequence;
  *roc = crypt->aes_cm.roc;
  return ERROR_SUCCESS;
}

error_code rtp_crypt_aes_cm_set_state(rtp_crypt_t *crypt, uint32_t highest_sequence, uint32_t roc) {
  if (crypt->mode != RTP_CRYPT_MODE_AES_CM) return ERROR_NOT_SUPPORTED;
  crypt->aes_cm.highest_sequence = highest_sequence;
  crypt->aes_cm.roc = roc;
  crypt->aes_cm.highest_sequence_valid = 1;
  // With an empty window, packets up to 63 below the given highest, and that one itself, are each
  // accepted once.
  crypt->aes_cm.replay_window = 0;
  return ERROR_SUCCESS;
}
