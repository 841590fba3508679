#include "phone/im/im_evsip_text.h"

#include <cstring>

#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt.h"

namespace {

// Length of the valid sequence at p (at most n bytes), 0 when invalid.
size_t valid_sequence(const uint8_t *p, size_t n) {
  uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

void skip_rest(bytebuf *v) { bytebuf_skip(v, bytebuf_size_remaining(v)); }

}  // namespace

error_code im_evsip_read_u32(bytebuf *v, uint32_t *out) {
  if (bytebuf_size_remaining(v) < 4) {
    skip_rest(v);
    return ERROR_SYNTAX;
  }
  *out = bytebuf_read_4(v);
  skip_rest(v);
  return ERROR_SUCCESS;
}

error_code im_evsip_read_u64(bytebuf *v, uint64_t *out) {
  if (bytebuf_size_remaining(v) < 8) {
    skip_rest(v);
    return ERROR_SYNTAX;
  }
  *out = bytebuf_read_8(v);
  skip_rest(v);
  return ERROR_SUCCESS;
}

error_code im_evsip_read_16(bytebuf *v, uint8_t out[16]) {
  if (bytebuf_size_remaining(v) != 16) {
    skip_rest(v);
    return ERROR_SYNTAX;
  }
  bytebuf_read_blob(v, out, 16);
  return ERROR_SUCCESS;
}

error_code im_evsip_read_uid(bytebuf *v, uint8_t *uid, uint8_t *has) {
  constexpr size_t UID_SIZE = 15;
  if (bytebuf_size_remaining(v) != UID_SIZE) {
    skip_rest(v);
    return ERROR_SYNTAX;
  }
  bytebuf_read_blob(v, uid, UID_SIZE);
  if (has) *has = 1;
  return ERROR_SUCCESS;
}

char *im_utf8_copy(const uint8_t *bytes, size_t n) {
  const void *zero = n ? memchr(bytes, 0, n) : nullptr;
  if (zero) n = static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes);
  // Each invalid byte becomes three.
  char *out = static_cast<char *>(small_alloc(n * 3 + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    size_t len = valid_sequence(bytes + i, n - i);
    if (len) {
      memcpy(out + o, bytes + i, len);
      o += len;
      i += len;
    } else {
      memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
      i++;
    }
  }
  out[o] = 0;
  return out;
}

error_code im_evsip_read_string(bytebuf *v, char **out) {
  size_t n = bytebuf_size_remaining(v);
  char *text = im_utf8_copy(v->cur, n);
  skip_rest(v);
  if (!text) return ERROR_OUT_OF_MEMORY;
  small_free(*out);
  *out = text;
  return ERROR_SUCCESS;
}

error_code im_evsip_decrypt_string(const im_conversation *conversation, const im_crypt_iv *iv, bytebuf *v, char **out) {
  size_t n = bytebuf_size_remaining(v);
  auto *plain = static_cast<uint8_t *>(small_alloc(n ? n : 1));
  if (!plain) {
    skip_rest(v);
    return ERROR_OUT_OF_MEMORY;
  }
  error_code err = im_crypt_evsip(conversation, iv, v->cur, plain, n);
  skip_rest(v);
  char *text = err == ERROR_SUCCESS ? im_utf8_copy(plain, n) : nullptr;
  memset(plain, 0, n);
  small_free(plain);
  if (err != ERROR_SUCCESS) return err;
  if (!text) return ERROR_OUT_OF_MEMORY;
  small_free(*out);
  *out = text;
  return ERROR_SUCCESS;
}
