#pragma once
// Message encryption: AES-128 in counter mode under a conversation's key,
// with the IV forms the service expects. Phone loop only, except
// im_crypt_buffer, which touches only its arguments.
//
// The message counter of send IVs is kept in the settings store in blocks:
// a block's end mark is stored before any IV of the block is made, so a
// restart continues behind every counter that may have been used and the
// service's long-lived nonce never meets a counter twice.

#include <cstddef>
#include <cstdint>

#include "base/hash/aes.h"
#include "base/qzc/debug/error.h"
#include "phone/common/imcrypt/im_crypt_iv.h"

struct im_conversation;
struct kv_store_async;

// What a send IV needs of a conversation's active subscription.
struct im_subscription_data {
  uint64_t nonce;
  bool has_nonce;  // the subscribe answer carried 5135
  char *sapi_token;
  char *storage_host;
  char *storage_uri_prefix;
};

constexpr uint32_t IM_CRYPT_COUNTER_BLOCK = 1024;
constexpr const char *IM_CRYPT_COUNTER_KEY = "im_message_counter";

// Reads the stored mark from the settings store (default table) and
// reserves the first block; completions run on the store's loop. Until the
// first reservation is written no send IV is made. Keeps the ready callback.
error_code im_crypt_counter_start(kv_store_async *store);
// Forgets the store, every reservation and the ready callback.
void im_crypt_counter_stop();
// Whether a send IV can be made now.
bool im_crypt_counter_ready();
// Called once each time the counter becomes ready; replaces the last one.
void im_crypt_counter_on_ready(void (*callback)(void *user), void *user);

// The send IV from the subscription's nonce and the next message counter.
// ERROR_NO_DATA_YET without a reserved counter block, ERROR_INVALID_ARGUMENT
// without a nonce (each logs one line); the counter advances only on success.
error_code im_crypt_next_iv(const im_subscription_data *subscription, im_crypt_iv *out);
error_code im_crypt_string_message_iv(uint32_t cloud_index, im_crypt_iv *out);
// out may be base.
error_code im_crypt_evsip_tag_iv(const im_crypt_iv *base, uint16_t key, im_crypt_iv *out);
// Counter mode from iv->iv under the conversation's key; iv is unchanged.
// Encryption and decryption are the same call; in may equal out.
error_code im_crypt_evsip(const im_conversation *conversation, const im_crypt_iv *iv, const uint8_t *in,
                          uint8_t *out, size_t length);
// Counter mode with a caller's key schedule, advancing iv->iv in place, for
// consecutive chunks of one stream.
error_code im_crypt_buffer(aes_encrypt_ctx *schedule, im_crypt_iv *iv, const uint8_t *in, uint8_t *out,
                           size_t length);
// Adds one to bytes 12 to 15 (big-endian); a carry out of byte 12 is dropped.
void im_crypt_counter_increment(uint8_t counter[16]);
