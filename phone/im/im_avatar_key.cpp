#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_model.h"

namespace {

void check_kind(const im_avatar_key *key) {
  QZ_ASSERT(key->kind == IM_AVATAR_KIND_USER || key->kind == IM_AVATAR_KIND_CONVERSATION, "avatar key kind %u",
            key->kind);
}

void print_key(const void *argument, char *buffer, size_t size) {
  im_avatar_key_text_of(static_cast<const im_avatar_key *>(argument), buffer, size);
}

// Reads one to max hexadecimal digits.
bool read_hex(const char **p, size_t max, uint64_t *out) {
  uint64_t v = 0;
  size_t n = 0;
  for (; n < max; n++) {
    char c = (*p)[n];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (n == 0) return false;
  *p += n;
  *out = v;
  return true;
}

bool read_decimal(const char **p, uint64_t max, uint64_t *out) {
  uint64_t v = 0;
  const char *s = *p;
  if (*s < '0' || *s > '9') return false;
  for (; *s >= '0' && *s <= '9'; s++) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *p = s;
  *out = v;
  return true;
}

}  // namespace

void im_avatar_key_from_uid(im_avatar_key *key, const uint8_t *uid) {
  memset(key, 0, sizeof *key);
  key->kind = IM_AVATAR_KIND_USER;
  memcpy(key->uid, uid, sizeof key->uid);
}

void im_avatar_key_from_conversation_id(im_avatar_key *key, uint64_t id) {
  memset(key, 0, sizeof *key);
  key->kind = IM_AVATAR_KIND_CONVERSATION;
  key->conversation_id = id;
}

bool im_avatar_keys_equal(const im_avatar_key *a, const im_avatar_key *b) {
  check_kind(a);
  check_kind(b);
  if (a->kind != b->kind) return false;
  return a->kind == IM_AVATAR_KIND_USER ? memcmp(a->uid, b->uid, sizeof a->uid) == 0
                                        : a->conversation_id == b->conversation_id;
}

bool im_avatar_key_less_than_cmp(const im_avatar_key *a, const im_avatar_key *b) {
  check_kind(a);
  check_kind(b);
  if (a->kind != b->kind) return a->kind < b->kind;
  if (a->kind == IM_AVATAR_KIND_CONVERSATION) return a->conversation_id < b->conversation_id;
  return memcmp(a->uid, b->uid, sizeof a->uid) < 0;
}

void im_avatar_key_text_of(const im_avatar_key *key, char *out, size_t size) {
  check_kind(key);
  if (key->kind == IM_AVATAR_KIND_USER) {
    char uid[QZ_USER_UID_TEXT_SIZE];
    snprintf(out, size, "UID-%s", qz_user_uid_text(key->uid, uid));
  } else {
    snprintf(out, size, "ImConvId-%" PRIu64, key->conversation_id);
  }
}

void im_avatar_key_register_printf() { qz_printf_add_conversion_specifier("im_avatar_key", print_key); }

// The uid's text is eight decimal digits and 16, 4 and 2 hexadecimal ones;
// each field is packed least significant byte first, as the byte-buffer
// writer packs it.
error_code im_avatar_key_from_target_str(const char *text, im_avatar_key *out) {
  if (!text) return ERROR_SYNTAX;
  if (strncmp(text, "UID-", 4) == 0) {
    const char *p = text + 4;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    if (read_decimal(&p, UINT32_MAX, &a) && *p++ == '-' && read_hex(&p, 16, &b) && read_hex(&p, 4, &c) &&
        read_hex(&p, 2, &d)) {
      uint8_t uid[15];
      for (int i = 0; i < 4; i++) uid[i] = static_cast<uint8_t>(a >> (8 * i));
      for (int i = 0; i < 8; i++) uid[4 + i] = static_cast<uint8_t>(b >> (8 * i));
      uid[12] = static_cast<uint8_t>(c);
      uid[13] = static_cast<uint8_t>(c >> 8);
      uid[14] = static_cast<uint8_t>(d);
      im_avatar_key_from_uid(out, uid);
      return ERROR_SUCCESS;
    }
  }
  if (strncmp(text, "ImConvId-", 9) == 0) {
    const char *p = text + 9;
    uint64_t id = 0;
    if (read_decimal(&p, UINT64_MAX, &id)) {
      im_avatar_key_from_conversation_id(out, id);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_SYNTAX;
}

uint32_t im_avatar_key_path_mod(const im_avatar_key *key) {
  check_kind(key);
  return key->kind == IM_AVATAR_KIND_CONVERSATION ? static_cast<uint32_t>(key->conversation_id % 32)
                                                  : static_cast<uint32_t>(key->uid[14] % 32);
}

void im_avatar_local_filename(const im_avatar_key *key, const im_avatar_value *value, uint32_t size, char *out,
                              size_t out_size) {
  QZ_ASSERT(value->type == CONTACT_AVATAR_TYPE_QZ_UPLOADED, "value->type == CONTACT_AVATAR_TYPE_QZ_UPLOADED");
  QZ_ASSERT(size == IM_AVATAR_SIZE_SMALL || size == IM_AVATAR_SIZE_HIGH_RES, "avatar size %u", size);
  char text[IM_AVATAR_KEY_TEXT];
  im_avatar_key_text_of(key, text, sizeof text);
  snprintf(out, out_size, "%s-%u-%u-%s.jpg", text, value->version, 1u, size == IM_AVATAR_SIZE_SMALL ? "small" : "highres");
}

const char *im_avatar_remote_filename(uint32_t size) {
  QZ_ASSERT(size == IM_AVATAR_SIZE_SMALL || size == IM_AVATAR_SIZE_HIGH_RES, "avatar size %u", size);
  return size == IM_AVATAR_SIZE_SMALL ? "300x300" : "highres";
}

// The text form for the state document: a user's uid, else the
// conversation id as the document carries it.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id) {
  if (uid) {
    im_avatar_key key;
    im_avatar_key_from_uid(&key, uid);
    im_avatar_key_text_of(&key, out, size);
  } else {
    snprintf(out, size, "ImConvId-%s", conversation_id ? conversation_id : "");
  }
}
