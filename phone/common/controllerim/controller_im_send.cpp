#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/controllerim/im_writer.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_records.h"

namespace {

constexpr size_t SCRATCH_SIZE = 18432;

enum : uint32_t {
  KEY_CONVERSATION = 5120,
  KEY_CONVERSATION_ID = 5121,
  KEY_MEMBER_INDEX = 5153,
  KEY_MESSAGE = 5168,
  KEY_INDEX = 5169,
  KEY_ORIGIN = 5170,
  KEY_TIMESTAMP = 5171,
  KEY_TYPE = 5172,
  KEY_COUNTER = 5173,
  KEY_PAYLOAD = 5178,
  KEY_TEXT = 5179,
  KEY_META_DATA = 5188,
  KEY_META_VERSION = 5189,
  KEY_REPLY = 5190,
  KEY_MENTION = 5191,
  KEY_MENTION_START = 5192,
  KEY_MENTION_END = 5193,
  KEY_ATTACHMENT = 5232,
  KEY_FILE_SIZE = 5234,
  KEY_ATTACHMENT_ID = 5235,
  KEY_HASH = 5236,
  KEY_ATTACHMENT_IV = 5237,
  KEY_FILE_NAME = 5238,
  KEY_MIME_TYPE = 5240,
  KEY_ATTRIBUTES = 5248,
  KEY_WIDTH = 5249,
  KEY_HEIGHT = 5250,
  KEY_PREVIEW = 5251,
};

void write_text(im_writer *w, uint32_t key, const char *text, const im_conversation *c, const im_crypt_iv *iv) {
  const char *t = text ? text : "";
  im_write_encrypted(w, key, reinterpret_cast<const uint8_t *>(t), strlen(t), c, iv);
}

bool wants_metadata(const message_metadata *m) { return m->reply.index != 0 || !dlist_empty(&m->mentions); }

// The metadata of a reply or mentions, encrypted; left out (with its
// overflow line) when it does not fit its scratch area.
void write_metadata(im_writer *w, const message_metadata *m, const im_conversation *c, const im_crypt_iv *iv) {
  if (!wants_metadata(m)) return;
  uint8_t area[SCRATCH_SIZE];
  im_writer s;
  im_writer_for_scratch(&s, area, sizeof area);
  im_write_u32(&s, KEY_META_VERSION, m->version);
  if (m->reply.index != 0) {
    im_open(&s, KEY_REPLY);
    im_write_u32(&s, KEY_INDEX, m->reply.index);
    im_write_u32(&s, KEY_TYPE, m->reply.type);
    im_write_u32(&s, KEY_ORIGIN, m->reply.origin);
    im_write_u64(&s, KEY_TIMESTAMP, static_cast<uint64_t>(m->reply.timestamp));
    im_open(&s, KEY_PAYLOAD);
    im_write_string(&s, KEY_TEXT, m->reply.payload.string);
    im_close(&s);
    im_close(&s);
  }
  for (auto *x = static_cast<const message_mention *>(dlist_head(&m->mentions)); x && !s.failed;
       x = static_cast<const message_mention *>(dlist_next_i(x))) {
    im_open(&s, KEY_MENTION);
    im_write_u32(&s, KEY_MENTION_START, x->start);
    im_write_u32(&s, KEY_MENTION_END, x->end);
    im_write_u32(&s, KEY_MEMBER_INDEX, x->member_index);
    im_close(&s);
  }
  if (!s.failed && !s.overflow) im_write_encrypted(w, KEY_META_DATA, area, s.length, c, iv);
}

void write_attachment(im_writer *w, const im_message *m, const im_conversation *c) {
  im_crypt_iv name_iv, attributes_iv;
  im_crypt_evsip_tag_iv(&m->attachment_iv, KEY_FILE_NAME, &name_iv);
  im_crypt_evsip_tag_iv(&m->attachment_iv, KEY_ATTRIBUTES, &attributes_iv);
  im_open(w, KEY_ATTACHMENT);
  write_text(w, KEY_FILE_NAME, m->attachment_meta.filename, c, &name_iv);
  im_write_string(w, KEY_ATTACHMENT_ID, m->attachment_id);
  im_write_u64(w, KEY_FILE_SIZE, static_cast<uint64_t>(m->attachment_meta.filesize));
  im_write_string(w, KEY_MIME_TYPE, m->attachment_meta.mimetype);
  im_write_bytes16(w, KEY_HASH, m->attachment_hash);
  im_write_bytes16(w, KEY_ATTACHMENT_IV, m->attachment_iv.iv);
  uint8_t area[SCRATCH_SIZE];
  im_writer s;
  im_writer_for_scratch(&s, area, sizeof area);
  im_write_u32(&s, KEY_WIDTH, static_cast<uint32_t>(m->attachment_meta.image.width));
  im_write_u32(&s, KEY_HEIGHT, static_cast<uint32_t>(m->attachment_meta.image.height));
  if (m->attachment_preview && m->attachment_preview_length)
    im_write_blob(&s, KEY_PREVIEW, m->attachment_preview, m->attachment_preview_length);
  if (s.failed) w->failed = true;  // its line is out already
  else im_write_encrypted(w, KEY_ATTRIBUTES, area, s.length, c, &attributes_iv);
  im_close(w);
}

}  // namespace

controller_message_t *controller_im_send_message(const im_conversation *conversation,
                                                 const im_subscription_data *subscription, const im_message *message) {
  if (message->type != IM_MESSAGE_STRING && message->type != IM_MESSAGE_ATTACHMENT) {
    QZ_WARN(DEBUG_IM, "failed to send message in %llu, unsupported message tyoe %d",
            static_cast<unsigned long long>(conversation->id), static_cast<int>(message->type));
    return nullptr;
  }
  im_crypt_iv iv, meta_iv;
  if (im_crypt_next_iv(subscription, &iv) != ERROR_SUCCESS) return nullptr;
  im_crypt_evsip_tag_iv(&iv, KEY_META_DATA, &meta_iv);
  auto *msg = static_cast<controller_message_t *>(small_alloc(sizeof(controller_message_t)));
  if (!msg) return nullptr;
  controller_message_init(msg, EVSIP_MESSAGE_ACTION, IM_SEND_MESSAGE);
  im_writer w;
  im_writer_for_message(&w, msg);
  im_open(&w, KEY_CONVERSATION);
  im_write_u64(&w, KEY_CONVERSATION_ID, conversation->id);
  im_close(&w);
  im_open(&w, KEY_MESSAGE);
  im_write_u32(&w, KEY_TYPE, message->type);
  im_write_u32(&w, KEY_COUNTER, iv.counter);
  im_open(&w, KEY_PAYLOAD);
  if (message->type == IM_MESSAGE_STRING) {
    write_text(&w, KEY_TEXT, message->payload_string, conversation, &iv);
  } else {
    if (message->payload_string && message->payload_string[0])
      write_text(&w, KEY_TEXT, message->payload_string, conversation, &iv);
    write_attachment(&w, message, conversation);
  }
  write_metadata(&w, &message->metadata, conversation, &meta_iv);
  im_close(&w);
  im_close(&w);
  if (!im_writer_finish(&w, msg, IM_SEND_MESSAGE)) {
    small_free(msg);
    return nullptr;
  }
  return msg;
}
