#pragma once
// Reading the values of messaging items: fixed-size numbers that must be
// as long as their type, and texts (plain or decrypted) that enter records
// only as valid UTF-8, invalid sequences replaced by U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt_iv.h"

struct im_conversation;

inline void im_evsip_skip(bytebuf *v) { bytebuf_skip(v, bytebuf_size_remaining(v)); }

// A zeroed small_alloc'd record, or null.
template <typename T>
T *im_small_zeroed() {
  auto *p = static_cast<T *>(small_alloc(sizeof(T)));
  if (p) memset(p, 0, sizeof(T));
  return p;
}

// 13 when the item is shorter than the type; the rest of the item is skipped.
error_code im_evsip_read_u32(bytebuf *v, uint32_t *out);
error_code im_evsip_read_u64(bytebuf *v, uint64_t *out);
// Exactly 16 bytes, else 13.
error_code im_evsip_read_16(bytebuf *v, uint8_t out[16]);
// A user uid of exactly 15 bytes, else 13; *has (when given) is set.
error_code im_evsip_read_uid(bytebuf *v, uint8_t *uid, uint8_t *has);
// A small_alloc'd copy of bytes [0, n) up to the first zero byte, made
// valid UTF-8; null without memory.
char *im_utf8_copy(const uint8_t *bytes, size_t n);
// The item's text replaces *out; 4 without memory.
error_code im_evsip_read_string(bytebuf *v, char **out);
// The whole item decrypted under iv replaces *out; 4 without memory.
error_code im_evsip_decrypt_string(const im_conversation *conversation, const im_crypt_iv *iv, bytebuf *v, char **out);
