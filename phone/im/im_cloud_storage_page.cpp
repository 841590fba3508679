// Reading one page of the cloud message history: every element becomes a
// message record; one that cannot be read stays in the page as a DUMMY so
// the range stays whole.

#include <cstring>
#include <limits>

#include "base/qzc/debug/debug.h"
#include "base/hash/base64.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_cloud_storage.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_records.h"

namespace {

enum : uint16_t { TAG_META = 5188, TAG_FILENAME = 5238, TAG_ATTRIBUTES = 5248 };

bool is_b64(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'; }

// The members of one element, with what went wrong in reading them.
struct reader {
  const arbitree_node *object;
  bool bad;
};

const arbitree_node *find(const arbitree_node *object, const char *key, int32_t type) {
  arbitree_node *n = nullptr;
  if (!object || arbitree_find_in_object(object, &n, key) != ERROR_SUCCESS || !n) return nullptr;
  return arbitree_get_type(n) == type ? n : nullptr;
}

bool present(const arbitree_node *object, const char *key) {
  arbitree_node *n = nullptr;
  return object && arbitree_find_in_object(object, &n, key) == ERROR_SUCCESS && n;
}

// A missing member leaves the field; one of another type or out of range
// spoils the message.
template <typename T>
void integer(reader *r, const arbitree_node *object, const char *key, T *field) {
  if (!present(object, key)) return;
  const arbitree_node *n = find(object, key, ARBITREE_INTEGER);
  int64_t v = n ? arbitree_get_integer(n) : -1;
  using limits = std::numeric_limits<T>;
  if (!n || v < static_cast<int64_t>(limits::min()) ||
      (static_cast<uint64_t>(v) > static_cast<uint64_t>(limits::max()) && v >= 0)) {
    r->bad = true;
    return;
  }
  *field = static_cast<T>(v);
}

char *plain_string(const arbitree_node *object, const char *key) {
  const arbitree_node *n = find(object, key, ARBITREE_STRING);
  char *out = nullptr;
  if (n) im_copy_string(&out, arbitree_get_string(n));
  return out;
}

// The decrypted bytes of a base64 member (heap, length + 1 with a zero);
// 7 when the member is missing.
error_code decrypt(const im_conversation *c, const arbitree_node *object, const char *key, const im_crypt_iv *iv,
                   uint8_t **out, size_t *length) {
  *out = nullptr;
  *length = 0;
  const arbitree_node *n = find(object, key, ARBITREE_STRING);
  if (!n) return ERROR_NOT_FOUND;
  auto *bytes = static_cast<uint8_t *>(small_alloc(IM_SAPI_TEXT + 1));
  if (!bytes) return ERROR_OUT_OF_MEMORY;
  error_code err = im_cloud_storage_base64_decode(arbitree_get_string(n), bytes, IM_SAPI_TEXT, length);
  if (err == ERROR_SUCCESS) err = im_crypt_evsip(c, iv, bytes, bytes, *length);
  if (err != ERROR_SUCCESS) {
    small_free(bytes);
    *length = 0;
    return err;
  }
  bytes[*length] = 0;
  *out = bytes;
  return ERROR_SUCCESS;
}

void decrypt_text(const im_conversation *c, const arbitree_node *object, const char *key, const im_crypt_iv *iv,
                  char **field) {
  uint8_t *bytes = nullptr;
  size_t n = 0;
  if (decrypt(c, object, key, iv, &bytes, &n) != ERROR_SUCCESS) return;
  small_free(*field);
  *field = reinterpret_cast<char *>(bytes);
}

error_code metadata(const im_conversation *c, const arbitree_node *payload, uint32_t cloud_index, im_message *m) {
  im_crypt_iv iv;
  im_crypt_string_message_iv(cloud_index, &iv);
  im_crypt_evsip_tag_iv(&iv, TAG_META, &iv);
  uint8_t *bytes = nullptr;
  size_t n = 0;
  error_code err = decrypt(c, payload, "5188", &iv, &bytes, &n);
  if (err == ERROR_NOT_FOUND) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) return err;
  if (n == 0) {
    small_free(bytes);
    return ERROR_SUCCESS;
  }
  bytebuf bb;
  bytebuf_init(&bb, bytes, n, BYTEBUF_BIG_ENDIAN);
  err = im_evsip_common_parse_message_meta(&bb, &m->metadata);
  small_free(bytes);
  return err;
}

im_interstice_contact *contact(const arbitree_node *object, const char *key) {
  const arbitree_node *o = find(object, key, ARBITREE_OBJECT);
  if (!o) return nullptr;
  auto *p = static_cast<im_interstice_contact *>(small_alloc(sizeof(im_interstice_contact)));
  if (!p) return nullptr;
  p->number = plain_string(o, "2842");
  p->display_number = plain_string(o, "2857");
  p->label = plain_string(o, "2843");
  p->display_name = plain_string(o, "2825");
  return p;
}

// 0, or 8 when the attachment makes the message a DUMMY.
bool attachment(reader *r, const im_conversation *c, const arbitree_node *payload, uint64_t conv, im_message *m) {
  m->attachment_state = ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED;
  const arbitree_node *list = nullptr;
  if (present(payload, "5232")) {
    list = find(payload, "5232", ARBITREE_ARRAY);
    if (!list) return false;
  }
  uint32_t count = 0;
  if (list) arbitree_array_size(list, &count);
  if (count != 1) {
    QZ_WARN(DEBUG_IM, "Unexpected number of attachments (%u) in %llu/%u", count, static_cast<unsigned long long>(conv),
            m->cloud_index);
    return true;
  }
  arbitree_node *a = nullptr;
  arbitree_index_in_array(list, &a, 0);
  if (!a || arbitree_get_type(a) != ARBITREE_OBJECT) return false;
  integer(r, a, "5233", &m->attachment_index);
  m->attachment_id = plain_string(a, "5235");
  const arbitree_node *iv_text = find(a, "5237", ARBITREE_STRING);
  size_t n = 0;
  if (!iv_text || im_cloud_storage_base64_decode(arbitree_get_string(iv_text), m->attachment_iv.iv, 16, &n) !=
                      ERROR_SUCCESS || n != 16) {
    QZ_WARN(DEBUG_IM, "Unexpected IV length %zu in %llu/%u", n, static_cast<unsigned long long>(conv), m->cloud_index);
    return false;
  }
  im_crypt_iv tagged;
  im_crypt_evsip_tag_iv(&m->attachment_iv, TAG_FILENAME, &tagged);
  decrypt_text(c, a, "5238", &tagged, &m->attachment_meta.filename);
  integer(r, a, "5234", &m->attachment_meta.filesize);
  m->attachment_meta.mimetype = plain_string(a, "5240");
  const arbitree_node *hash = find(a, "5236", ARBITREE_STRING);
  if (!hash || im_cloud_storage_base64_decode(arbitree_get_string(hash), m->attachment_hash, 16, &n) != ERROR_SUCCESS ||
      n != 16)
    return false;
  if (present(a, "5248")) {
    im_crypt_evsip_tag_iv(&m->attachment_iv, TAG_ATTRIBUTES, &tagged);
    uint8_t *bytes = nullptr;
    error_code err = decrypt(c, a, "5248", &tagged, &bytes, &n);
    if (err == ERROR_SUCCESS && n > 0) {
      bytebuf bb;
      bytebuf_init(&bb, bytes, n, BYTEBUF_BIG_ENDIAN);
      err = im_evsip_common_parse_attachment_attrs(&bb, m);
    }
    small_free(bytes);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to parse IM_ATTACHMENT_ATTRIBUTES %llu/%u, skipping...!",
              static_cast<unsigned long long>(conv), m->cloud_index);
      return false;
    }
  }
  return true;
}

// The message at cloud index `at` of the page.
im_message *decode(const arbitree_node *e, const im_conversation *c, uint64_t conv, uint32_t at) {
  auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  dlist_init(&m->metadata.mentions);
  m->state = IM_MESSAGE_STATE_CONFIRMED;
  reader r{e, arbitree_get_type(e) != ARBITREE_OBJECT};
  integer(&r, e, "5169", &m->cloud_index);
  integer(&r, e, "5172", &m->type);
  integer(&r, e, "5171", &m->timestamp);
  // A member that names another index (or none) cannot be placed: it stands
  // as a DUMMY where the page says it is.
  if (m->cloud_index != at) {
    r.bad = true;
    m->cloud_index = at;
  }
  QZ_TRACE(DEBUG_IM, "Message: index %u timestamp %llu type %u.", m->cloud_index,
           static_cast<unsigned long long>(m->timestamp), m->type);
  if (!c) {
    QZ_WARN(DEBUG_IM, "Conversation %llu not found", static_cast<unsigned long long>(conv));
    r.bad = true;
  }
  const arbitree_node *p = find(e, "5178", ARBITREE_OBJECT);
  im_crypt_iv iv;
  im_crypt_string_message_iv(m->cloud_index, &iv);
  if (!r.bad) {
    switch (m->type) {
      case IM_MESSAGE_STRING:
        integer(&r, e, "5170", &m->origin);
        decrypt_text(c, p, "5179", &iv, &m->payload_string);
        if (metadata(c, p, m->cloud_index, m) != ERROR_SUCCESS) {
          QZ_WARN(DEBUG_IM, "Failed to parse IM_MESSAGE_META_DATA %llu/%u, skipping...!",
                  static_cast<unsigned long long>(conv), m->cloud_index);
          r.bad = true;
        }
        break;
      case IM_MESSAGE_ATTACHMENT:
        integer(&r, e, "5170", &m->origin);
        if (metadata(c, p, m->cloud_index, m) != ERROR_SUCCESS) {
          r.bad = true;
          break;
        }
        decrypt_text(c, p, "5179", &iv, &m->payload_string);
        if (!attachment(&r, c, p, conv, m)) r.bad = true;
        break;
      case IM_MESSAGE_MEMBER_ADDED:
      case IM_MESSAGE_MEMBER_REMOVED:
        integer(&r, p, "5181", &m->interstice_subject_index);
        integer(&r, p, "5182", &m->interstice_object_index);
        break;
      case IM_MESSAGE_CONVERSATION_COMMITTED_OLD:
        integer(&r, p, "5181", &m->interstice_subject_index);
        m->interstice_title = plain_string(p, "5123");
        break;
      case IM_MESSAGE_CALL:
        integer(&r, p, "5181", &m->interstice_subject_index);
        integer(&r, p, "2858", &m->interstice_call_outcome);
        integer(&r, p, "2860", &m->interstice_call_redirect_reason);
        integer(&r, p, "2859", &m->interstice_call_media_status);
        integer(&r, p, "2832", &m->interstice_call_duration);
        integer(&r, p, "2834", &m->interstice_call_start_time);
        m->interstice_subject = contact(p, "5183");
        m->interstice_object = contact(p, "5184");
        m->interstice_original_target = contact(p, "2861");
        break;
      case IM_MESSAGE_CONVERSATION_COMMITTED:
      case IM_MESSAGE_TITLE_CHANGED:
        integer(&r, p, "5181", &m->interstice_subject_index);
        if (m->type == IM_MESSAGE_CONVERSATION_COMMITTED) integer(&r, p, "5129", &m->interstice_conv_flags);
        decrypt_text(c, p, "5138", &iv, &m->interstice_title);
        break;
      case IM_MESSAGE_MEMBER_JOINED:
      case IM_MESSAGE_MEMBER_LEFT:
      case IM_MESSAGE_MEET_NOW:
      case IM_MESSAGE_MAKING_PUBLIC:
      case IM_MESSAGE_MAKING_PRIVATE:
      case IM_MESSAGE_GUEST_SIGNED_IN:
      case IM_MESSAGE_ALREADY_SIGNED_UP:
      case IM_MESSAGE_AVATAR_CHANGED:
        integer(&r, p, "5181", &m->interstice_subject_index);
        break;
      default:
        QZ_WARN(DEBUG_IM, "Unsupported message type:%d index:%u", static_cast<int>(m->type), m->cloud_index);
        break;
    }
  }
  if (r.bad) {
    // Nothing half-read is kept.
    uint32_t index = m->cloud_index;
    int64_t timestamp = m->timestamp;
    im_message_free(m);
    m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
    if (!m) return nullptr;
    memset(m, 0, sizeof *m);
    dlist_init(&m->metadata.mentions);
    m->state = IM_MESSAGE_STATE_CONFIRMED;
    m->cloud_index = index;
    m->timestamp = timestamp;
    m->type = IM_MESSAGE_DUMMY;
  }
  return m;
}

}  // namespace

error_code im_cloud_storage_base64_decode(const char *text, uint8_t *out, size_t size, size_t *length) {
  *length = 0;
  size_t n = strlen(text);
  if (n % 4 != 0) return ERROR_INVALID_ARGUMENT;
  size_t pad = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '=') {
      if (i < n - 2) return ERROR_INVALID_ARGUMENT;
      pad++;
    } else if (pad || !is_b64(text[i])) {
      return ERROR_INVALID_ARGUMENT;
    }
  }
  size_t bytes = n / 4 * 3 - pad;
  if (bytes > size) return ERROR_OUT_OF_MEMORY;
  size_t written = 0;
  error_code err = base64_decode_blob_checked(out, size, text, n, &written);
  if (err != ERROR_SUCCESS || written != bytes) return ERROR_INVALID_ARGUMENT;
  *length = bytes;
  return ERROR_SUCCESS;
}

error_code im_cloud_storage_decode_page(const arbitree_node *root, const im_conversation *c, uint64_t conv,
                                        uint32_t start, uint32_t limit, dlist *messages) {
  uint32_t count = 0;
  arbitree_array_size(root, &count);
  if (count != limit) {
    QZ_WARN(DEBUG_IM, "Unexpected SAPI response length for %llu, expected %u, got %u.",
            static_cast<unsigned long long>(conv), limit, count);
    return ERROR_INVALID_ARGUMENT;
  }
  if (count > 0) {
    arbitree_node *first = nullptr;
    arbitree_index_in_array(root, &first, 0);
    const arbitree_node *n = find(first, "5169", ARBITREE_INTEGER);
    int64_t v = n ? arbitree_get_integer(n) : 0;
    if (v != start) {
      QZ_WARN(DEBUG_IM, "Unexpected SAPI response start for %llu, expected %u, got %u.",
              static_cast<unsigned long long>(conv), start, static_cast<uint32_t>(v));
      return ERROR_INVALID_ARGUMENT;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    arbitree_node *e = nullptr;
    arbitree_index_in_array(root, &e, i);
    im_message *m = decode(e, c, conv, start + i);
    if (!m) {
      while (auto *x = static_cast<im_message *>(dlist_pop_front(messages))) im_message_free(x);
      return ERROR_OUT_OF_MEMORY;
    }
    dlist_push_back_i(messages, m);
  }
  return ERROR_SUCCESS;
}
