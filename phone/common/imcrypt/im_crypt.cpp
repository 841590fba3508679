#include "phone/common/imcrypt/im_crypt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/im/im_records.h"

void im_crypt_counter_increment(uint8_t counter[16]) { aes_ctr_increment_be32(counter); }

error_code im_crypt_string_message_iv(uint32_t cloud_index, im_crypt_iv *out) {
  memset(out, 0, sizeof *out);
  out->iv[8] = static_cast<uint8_t>(cloud_index >> 24);
  out->iv[9] = static_cast<uint8_t>(cloud_index >> 16);
  out->iv[10] = static_cast<uint8_t>(cloud_index >> 8);
  out->iv[11] = static_cast<uint8_t>(cloud_index);
  return ERROR_SUCCESS;
}

error_code im_crypt_evsip_tag_iv(const im_crypt_iv *base, uint16_t key, im_crypt_iv *out) {
  if (out != base) *out = *base;
  out->iv[0] = static_cast<uint8_t>(key >> 8);
  out->iv[1] = static_cast<uint8_t>(key);
  memset(out->iv + 12, 0, 4);
  return ERROR_SUCCESS;
}

error_code im_crypt_buffer(aes_encrypt_ctx *schedule, im_crypt_iv *iv, const uint8_t *in, uint8_t *out,
                           size_t length) {
  aes_ctr_crypt(in, out, length, iv->iv, aes_ctr_increment_be32, schedule);
  return ERROR_SUCCESS;
}

error_code im_crypt_evsip(const im_conversation *conversation, const im_crypt_iv *iv, const uint8_t *in,
                          uint8_t *out, size_t length) {
  // One context per thread, rekeyed for every item: no allocation after the
  // first call, and the conversation's schedule is overwritten afterwards.
  static thread_local aes_encrypt_ctx schedule{};
  static const uint8_t blank[AES_KEY128_SIZE] = {};
  if (!aes_encrypt_key128(conversation->encryption_key, &schedule)) return ERROR_OUT_OF_MEMORY;
  uint8_t counter[16];
  memcpy(counter, iv->iv, sizeof counter);
  aes_ctr_crypt(in, out, length, counter, aes_ctr_increment_be32, &schedule);
  aes_encrypt_key128(blank, &schedule);
  OPENSSL_cleanse(counter, sizeof counter);
  return ERROR_SUCCESS;
}
