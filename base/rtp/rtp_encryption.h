#pragma once
// Per-packet media encryption of RTP payloads with a stream's key. The
// header, with its CSRCs and extension, stays clear.
//
// Mode 0 (AES-128-CBC, IV from sequence number and timestamp, RTP padding
// to whole blocks, no MAC) is what every peer speaks. Mode 1 is the default
// SRTP transform of RFC 3711 (AES-128 counter mode, HMAC-SHA1 80-bit tag,
// key-derivation rate 0, optional MKI), with a 64-packet replay window.

#include <cstddef>
#include <cstdint>

#include "base/hash/hmac.h"
#include "base/qzc/debug/error.h"
#include "base/rtp/rtp.h"

struct evp_cipher_ctx_st;

enum : int32_t {
  RTP_CRYPT_MODE_AES_CBC = 0,
  RTP_CRYPT_MODE_AES_CM = 1,
};

constexpr size_t RTP_CRYPT_KEY_SIZE = 16;
constexpr size_t RTP_CRYPT_SALT_SIZE = 14;
constexpr size_t RTP_CRYPT_AUTH_KEY_SIZE = 20;
constexpr size_t RTP_CRYPT_TAG_SIZE = 10;
constexpr size_t RTP_CRYPT_MAX_MKI = 16;
constexpr size_t RTP_CRYPT_INPLACE_MAX = 1536;  // payload bytes processed in place
constexpr size_t RTP_CRYPT_CTR_MAX = 4096;      // one-byte block counter: 256 blocks

struct rtp_crypt_aes_cm_t {
  uint32_t roc;
  uint32_t highest_sequence;
  uint32_t guessed_roc;
  uint32_t mki_length;
  uint8_t mki[RTP_CRYPT_MAX_MKI];
  uint8_t highest_sequence_valid;
  uint8_t master_key[RTP_CRYPT_KEY_SIZE];
  uint8_t master_salt[RTP_CRYPT_SALT_SIZE];
  uint8_t session_key[RTP_CRYPT_KEY_SIZE];
  uint8_t session_salt[RTP_CRYPT_SALT_SIZE];
  uint8_t auth_key[RTP_CRYPT_AUTH_KEY_SIZE];
  // Bit k: the packet whose index is k below the highest has been accepted.
  uint64_t replay_window;
  // Kept key schedules of the session key and the authentication key.
  evp_cipher_ctx_st *cipher;
  hmac_sha1_context auth;
};

struct rtp_crypt_t {
  int32_t mode;
  union {
    uint8_t key[RTP_CRYPT_KEY_SIZE];
    rtp_crypt_aes_cm_t aes_cm;
  };
};

// Mode 0 takes a 16-byte key and holds no memory (a record on the stack
// need not be deinitialised). Mode 1 takes the 16-byte master key followed
// by the 14-byte master salt and keeps its key schedules until deinit.
error_code rtp_crypt_init(rtp_crypt_t *crypt, int32_t mode, const uint8_t *key, size_t key_length);
void rtp_crypt_deinit(rtp_crypt_t *crypt);

error_code rtp_crypt_aes_cm_set_mki(rtp_crypt_t *crypt, const uint8_t *mki, size_t mki_length);
error_code rtp_crypt_aes_cm_get_state(const rtp_crypt_t *crypt, uint32_t *highest_sequence, uint32_t *roc);
error_code rtp_crypt_aes_cm_set_state(rtp_crypt_t *crypt, uint32_t highest_sequence, uint32_t roc);

// `out` receives the packet; its `length` is its capacity on entry. With a
// null `out` the packet is processed in `in`: encrypting then GROWS it, by
// up to 15 padding bytes in mode 0 and by the MKI and the 10-byte tag in
// mode 1, so the caller's buffer must have that room behind the packet.
// Decrypting in mode 1 gives 25 for a wrong tag or a replayed packet.
error_code rtp_packet_encrypt(rtp_crypt_t *crypt, rtp_packet_t *in, rtp_packet_t *out);
error_code rtp_packet_decrypt(rtp_crypt_t *crypt, rtp_packet_t *in, rtp_packet_t *out);

// Mode 0 with a bare 16-byte key.
error_code rtp_packet_encrypt_DEPRECATED(rtp_packet_t *in, rtp_packet_t *out, const uint8_t *key);
error_code rtp_packet_decrypt_DEPRECATED(rtp_packet_t *in, rtp_packet_t *out, const uint8_t *key);

// AES-128 counter-mode keystream XOR: block i uses the counter block with
// byte 14 zero and byte 15 i. 2 beyond 4096 bytes (256 blocks).
error_code qz_aes_ctr_crypt(const uint8_t *in, uint8_t *out, size_t length, const uint8_t *counter_block,
                            const uint8_t *key);
