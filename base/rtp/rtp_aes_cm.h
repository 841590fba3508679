#pragma once
// Mode 1 of the media encryption (RFC 3711 default transform); reached
// through rtp_crypt_init and rtp_packet_encrypt/decrypt.

#include "base/rtp/rtp_aes.h"
#include "base/rtp/rtp_encryption.h"

error_code rtp_aes_cm_init(rtp_crypt_aes_cm_t *cm, const uint8_t *key, size_t key_length);
void rtp_aes_cm_deinit(rtp_crypt_aes_cm_t *cm);
error_code rtp_aes_cm_crypt(rtp_crypt_aes_cm_t *cm, rtp_packet_t *in, rtp_packet_t *out, bool protect);

// Keystream XOR under `key` from `counter_block` (bytes 14 and 15 taken as
// zero); 2 beyond 4096 bytes.
error_code rtp_aes_ctr_run(rtp_aes_keyed *k, const uint8_t *key, const uint8_t *counter_block, const uint8_t *in,
                           uint8_t *out, size_t length);
