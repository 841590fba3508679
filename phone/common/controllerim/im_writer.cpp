#include "phone/common/controllerim/im_writer.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_records.h"

namespace {

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Room for a head and n value bytes; otherwise the writer overflows and
// counts what it could not write.
uint8_t *reserve(im_writer *w, uint32_t key, size_t n) {
  if (w->failed || w->overflow) return nullptr;
  if (w->capacity - w->length < 8 || w->capacity - w->length - 8 < n) {
    w->overflow = true;
    return nullptr;
  }
  uint8_t *p = w->base + w->length;
  put_u32(p, key);
  put_u32(p + 4, static_cast<uint32_t>(n));
  w->length += 8 + n;
  return p + 8;
}

void leaf_check(im_writer *w, uint32_t key) {
  if (!w->overflow || w->failed) return;
  QZ_WARN(DEBUG_PHONE, "EVSIP message overflow (at leaf %u).", key);
  w->failed = true;
}

}  // namespace

void im_writer_for_message(im_writer *w, controller_message_t *msg) {
  memset(w, 0, sizeof *w);
  w->base = msg->body;
  w->capacity = EVSIP_MAX_BODY;
  w->length = static_cast<size_t>(msg->length);
  w->log = &msg->log;
}

void im_writer_for_scratch(im_writer *w, uint8_t *area, size_t capacity) {
  memset(w, 0, sizeof *w);
  w->base = area;
  w->capacity = capacity;
}

bool im_writer_finish(im_writer *w, controller_message_t *msg, uint32_t action) {
  if (!w->failed && (w->overflow || w->depth != 0)) {
    QZ_WARN(DEBUG_PHONE, "EVSIP message overflow (type %u).", action);
    w->failed = true;
  }
  if (w->failed) return false;
  msg->length = static_cast<int32_t>(w->length);
  return true;
}

void im_write_u32(im_writer *w, uint32_t key, uint32_t value) {
  if (uint8_t *p = reserve(w, key, 4)) {
    put_u32(p, value);
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, val=%u)", key, value);
  }
  leaf_check(w, key);
}

void im_write_u64(im_writer *w, uint32_t key, uint64_t value) {
  if (uint8_t *p = reserve(w, key, 8)) {
    put_u32(p, static_cast<uint32_t>(value >> 32));
    put_u32(p + 4, static_cast<uint32_t>(value));
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, val=%llu)", key, static_cast<unsigned long long>(value));
  }
  leaf_check(w, key);
}

void im_write_string(im_writer *w, uint32_t key, const char *text) {
  if (!text) text = "";
  size_t n = strnlen(text, EVSIP_MAX_MESSAGE_LEN + 1);
  if (uint8_t *p = reserve(w, key, n + 1)) {
    memcpy(p, text, n);
    p[n] = 0;
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, val=\"%s\")", key, text);
  }
  leaf_check(w, key);
}

void im_write_uid(im_writer *w, uint32_t key, const uint8_t *uid) {
  if (uint8_t *p = reserve(w, key, QZ_USER_UID_SIZE)) {
    memcpy(p, uid, QZ_USER_UID_SIZE);
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, val=%p{qz_user_uid}[%zu])", key, uid, QZ_USER_UID_SIZE);
  }
  leaf_check(w, key);
}

void im_write_bytes16(im_writer *w, uint32_t key, const uint8_t *bytes) {
  if (uint8_t *p = reserve(w, key, 16)) {
    memcpy(p, bytes, 16);
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, val=%p[%zu])", key, static_cast<const void *>(bytes), size_t{16});
  }
  leaf_check(w, key);
}

void im_write_blob(im_writer *w, uint32_t key, const void *bytes, size_t length) {
  if (uint8_t *p = reserve(w, key, length)) {
    if (length) memcpy(p, bytes, length);
    if (w->log) strbuf_appendf(w->log, " (key=0x%X, len=%zu)", key, length);
  }
  leaf_check(w, key);
}

void im_write_encrypted(im_writer *w, uint32_t key, const uint8_t *plain, size_t length,
                        const im_conversation *conversation, const im_crypt_iv *iv) {
  uint8_t *p = reserve(w, key, length);
  if (!p) return;
  if (im_crypt_evsip(conversation, iv, plain, p, length) != ERROR_SUCCESS) {
    // Neither the plain bytes nor a half-made cipher may go out: the whole
    // message fails as an overflowing one does.
    memset(p, 0, length);
    QZ_WARN(DEBUG_PHONE, "EVSIP item 0x%X could not be encrypted.", key);
    w->failed = true;
    return;
  }
  // Message contents stay out of the log: only the key and the length.
  if (w->log) strbuf_appendf(w->log, " (key=0x%X, encrypted, len=%zu)", key, length);
}

void im_open(im_writer *w, uint32_t key) {
  int d = w->depth++;
  if (d >= static_cast<int>(sizeof w->open / sizeof w->open[0])) {
    w->overflow = true;
    return;
  }
  w->open_keys[d] = key;
  if (reserve(w, key, 0)) {
    w->open[d] = w->length;
    if (w->log) strbuf_appendf(w->log, " (key=0x%X)[", key);
  }
}

void im_close(im_writer *w) {
  if (w->depth <= 0) return;
  int d = --w->depth;
  if (w->failed) return;
  if (w->overflow || d >= static_cast<int>(sizeof w->open / sizeof w->open[0])) {
    QZ_WARN(DEBUG_PHONE, "EVSIP message overflow (at container %u).", d < 8 ? w->open_keys[d] : 0u);
    w->failed = true;
    return;
  }
  size_t length = w->length - w->open[d];
  put_u32(w->base + w->open[d] - 4, static_cast<uint32_t>(length));
  if (w->log) strbuf_appendf(w->log, " ](len=%zu)", length);
}
