#include "phone/im/im_evsip_update.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_evsip_keys.h"
#include "phone/im/im_evsip_text.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_subscription.h"

namespace {


constexpr size_t ATTRIBUTES_LIMIT = 18432;

im_message_parse_state state = [] {
  im_message_parse_state s{};
  dlist_init(&s.cycles);
  return s;
}();

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

constexpr auto skip = im_evsip_skip;

void free_cycle(im_update_cycle *c) {
  dlist_remove_i(&state.cycles, c);
  while (auto *m = static_cast<im_message *>(dlist_pop_front(&c->messages))) im_message_free(m);
  if (c->current_message) im_message_free(c->current_message);
  if (c->current_member && (!c->conversation || !dlist_contains(&c->conversation->members, c->current_member)))
    im_member_free(c->current_member);
  if (state.current_cycle == c) state.current_cycle = nullptr;
  small_free(c);
}

im_update_cycle *find_cycle(uint64_t id) {
  for (auto *c = static_cast<im_update_cycle *>(dlist_head(&state.cycles)); c;
       c = static_cast<im_update_cycle *>(dlist_next_i(c)))
    if (c->conversation_id == id) return c;
  return nullptr;
}

im_messages_model *messages_of(const im_update_cycle *c) { return c->conversation->messages; }

// Conversation container.

error_code conversation_item(void *, uint32_t key, bytebuf *v) {
  im_update_cycle *cycle = state.current_cycle;
  if (key == KEY_CONVERSATION_ID) {
    uint64_t id;
    error_code err = im_evsip_read_u64(v, &id);
    if (err != ERROR_SUCCESS) return err;
    cycle = find_cycle(id);
    if (!cycle) {
      cycle = im_small_zeroed<im_update_cycle>();
      if (!cycle) return ERROR_OUT_OF_MEMORY;
      cycle->fresh = 1;
      cycle->member_count = cycle->message_count = -1;
      cycle->conversation_id = id;
      dlist_init(&cycle->messages);
      dlist_push_back_i(&state.cycles, cycle);
    }
    im_model *model = im_model_get();
    im_conversation *c = nullptr;
    if (model && im_subscription_state(im_subscription_model_get(), id) != IM_SUBSCRIPTION_NONE) {
      c = im_model_find_conversation(model, id);
      if (!c) c = im_model_find_incomplete_conversation(model, id);
      if (!c) c = im_model_create_incomplete_conversation(model, id);
    }
    if (!c) {
      free_cycle(cycle);
      return ERROR_SUCCESS;
    }
    cycle->conversation = c;
    state.current_cycle = cycle;
    return ERROR_SUCCESS;
  }
  if (!cycle || !cycle->conversation) {
    QZ_WARN(DEBUG_IM, "Error parsing conversation (update=%p,update->conv=%p,key=%d)", static_cast<void *>(cycle), nullptr,
            static_cast<int>(key));
    return ERROR_SYNTAX;
  }
  im_conversation *c = cycle->conversation;
  uint32_t n = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_TYPE: return im_evsip_read_u32(v, &c->type);
    case KEY_TITLE: return im_evsip_read_string(v, &c->title);
    case KEY_DESCRIPTION: return im_evsip_read_string(v, &c->description);
    case KEY_MESSAGE_COUNT:
      if ((err = im_evsip_read_u32(v, &c->cloud_message_count)) == ERROR_SUCCESS)
        im_messages_model_set_message_count(messages_of(cycle), c->cloud_message_count);
      return err;
    case KEY_UNREAD: return im_evsip_read_u32(v, &c->unread_messages);
    case KEY_LAST_ACTIVITY: {
      uint64_t t;
      if ((err = im_evsip_read_u64(v, &t)) == ERROR_SUCCESS) c->last_activity = static_cast<int64_t>(t);
      return err;
    }
    case KEY_CHANGE_SEQUENCE:
      if ((err = im_evsip_read_u64(v, &cycle->change_sequence)) != ERROR_SUCCESS) return err;
      if (!cycle->fresh) {
        QZ_WARN(DEBUG_IM, "Update cycle for %llu interrupted", ull(c->id));
        while (auto *m = static_cast<im_message *>(dlist_pop_front(&cycle->messages))) im_message_free(m);
        cycle->current_member = nullptr;
        cycle->current_message = nullptr;
        cycle->members_received = cycle->messages_received = 0;
        // As for a new cycle: the lists that follow belong to the new update.
        cycle->member_count = cycle->message_count = -1;
        cycle->fresh = 1;
      }
      return ERROR_SUCCESS;
    case KEY_FLAGS: {
      bool before = im_conversation_self_is_active(c);
      if ((err = im_evsip_read_u32(v, &n)) != ERROR_SUCCESS) return err;
      c->flags = n;
      if (!before && im_conversation_self_is_active(c)) {
        QZ_WARN(DEBUG_IM, "Resubscribing to %llu, self now active", ull(c->id));
        im_resubscribe(im_subscription_model_get(), c->id, 0);
      }
      return ERROR_SUCCESS;
    }
    case KEY_AGG_DELIVERED: return im_evsip_read_u32(v, &c->aggregate_delivered_index);
    case KEY_AGG_READ:
      if ((err = im_evsip_read_u32(v, &c->aggregate_read_index)) == ERROR_SUCCESS)
        im_messages_model_set_agg_read_index(messages_of(cycle), c->aggregate_read_index);
      return err;
    case KEY_SAPI_PORTS: {
      size_t count = bytebuf_size_remaining(v) / 4;
      if (count > IM_SAPI_PORTS) count = IM_SAPI_PORTS;
      c->sapi_port_count = static_cast<uint32_t>(count);
      for (size_t i = 0; i < IM_SAPI_PORTS; i++) {
        uint32_t port = 0;
        if (i < count) {
          port = bytebuf_read_4(v);
          QZ_TRACE(DEBUG_IM, "SAPI port: %u.", port);
        }
        // A port beyond 16 bits is kept as 0, which is refused like a low port.
        c->sapi_ports[i] = port > 0xFFFF ? 0 : static_cast<uint16_t>(port);
      }
      skip(v);
      im_messages_model_set_sapi_port(messages_of(cycle), c->sapi_ports[0]);
      return ERROR_SUCCESS;
    }
    case KEY_ENCRYPTION_KEY: return im_evsip_read_16(v, c->encryption_key);
    case KEY_PERMITTED: return im_evsip_read_u32(v, &c->permitted_actions);
    case KEY_STORAGE_PORT:
      if ((err = im_evsip_read_u32(v, &c->storage_service_port)) == ERROR_SUCCESS)
        QZ_INFO(DEBUG_IM, "Storage service port: %u", c->storage_service_port);
      return err;
    case KEY_BIRDS_EYE: return im_evsip_read_u32(v, &n);
    default: return im_evsip_parse_avatar_item(&c->avatar, key, v);
  }
}

// Member container.

error_code member_item(void *, uint32_t key, bytebuf *v) {
  im_update_cycle *cycle = state.current_cycle;
  im_conversation *c = cycle ? cycle->conversation : nullptr;
  if (!c || (key != KEY_MEMBER_INDEX && !cycle->current_member)) {
    QZ_WARN(DEBUG_IM, "Error parsing member (update=%p,update->conv=%p,update->member=%p,key=%d)",
            static_cast<void *>(cycle), static_cast<void *>(c), cycle ? static_cast<void *>(cycle->current_member) : nullptr,
            static_cast<int>(key));
    skip(v);
    return ERROR_SYNTAX;
  }
  im_member *m = cycle->current_member;
  uint32_t n = 0;
  uint64_t w = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_MEMBER_INDEX:
      if ((err = im_evsip_read_u32(v, &n)) != ERROR_SUCCESS) return err;
      if (m && !dlist_contains(&c->members, m)) im_member_free(m);
      m = im_conversation_find_member(c, n);
      if (!m) {
        m = im_small_zeroed<im_member>();
        if (!m) return ERROR_OUT_OF_MEMORY;
        m->member_index = n;
      }
      cycle->current_member = m;
      return ERROR_SUCCESS;
    case KEY_MEMBER_FLAGS:
      if ((err = im_evsip_read_u32(v, &n)) != ERROR_SUCCESS) return err;
      if ((n & (IM_MEMBER_FLAG_ACTIVE | IM_MEMBER_FLAG_SELF)) == (IM_MEMBER_FLAG_ACTIVE | IM_MEMBER_FLAG_SELF) &&
          !im_conversation_self_is_active(c)) {
        QZ_WARN(DEBUG_IM, "Resubscribing to %llu, self now active", ull(c->id));
        im_resubscribe(im_subscription_model_get(), c->id, 0);
      }
      if (m->flags != n) {
        m->flags = n;
        m->dirty = 1;
      }
      return ERROR_SUCCESS;
    case KEY_LAST_ACTIVE:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) m->last_active_im = static_cast<int64_t>(w);
      return err;
    case KEY_PRESENCE:
      if ((err = im_evsip_read_u32(v, &n)) != ERROR_SUCCESS) return err;
      m->has_presence = 1;
      m->presence = n;
      if (!(n & IM_PRESENCE_DND)) m->dnd_end_time = 0;
      return ERROR_SUCCESS;
    default: break;
  }
  m->dirty = 1;
  switch (key) {
    case KEY_ADDRESS: return im_evsip_read_string(v, &m->address);
    case KEY_NAME: return im_evsip_read_string(v, &m->name);
    case KEY_DISPLAY_ADDRESS: return im_evsip_read_string(v, &m->display_address);
    case KEY_DELIVERED:
      if ((err = im_evsip_read_u32(v, &m->cloud_delivered_index)) == ERROR_SUCCESS)
        im_messages_model_set_delivered_index(c->messages, m->cloud_delivered_index);
      return err;
    case KEY_READ:
      if ((err = im_evsip_read_u32(v, &n)) != ERROR_SUCCESS) return err;
      if (n > m->cloud_read_index) {
        m->cloud_read_index = n;
        im_messages_model_set_read_index(c->messages, n);
      }
      if (im_member_is_self(m) && n > c->self_cloud_read_index) c->self_cloud_read_index = n;
      return ERROR_SUCCESS;
    case KEY_USER_UID: return im_evsip_read_uid(v, m->user_uid, &m->has_user_uid);
    case KEY_DND_END:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) m->dnd_end_time = static_cast<int64_t>(w);
      return err;
    default: return im_evsip_parse_avatar_item(&m->avatar, key, v);
  }
}

error_code member_list_item(void *, uint32_t key, bytebuf *v) {
  im_update_cycle *cycle = state.current_cycle;
  if (key == KEY_MEMBER_COUNT) {
    uint32_t n;
    error_code err = im_evsip_read_u32(v, &n);
    if (err == ERROR_SUCCESS) cycle->member_count = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
    return err;
  }
  if (key != KEY_MEMBER) {
    skip(v);
    return ERROR_SUCCESS;
  }
  cycle->members_received++;
  error_code err = bytebuf_parse_evsip(v, nullptr, member_item);
  im_member *m = cycle->current_member;
  cycle->current_member = nullptr;
  im_conversation *c = cycle->conversation;
  if (!m) return err == ERROR_SUCCESS ? ERROR_SYNTAX : err;
  bool held = dlist_contains(&c->members, m);
  if (err != ERROR_SUCCESS) {
    if (!held) im_member_free(m);
    return err;
  }
  QZ_TRACE(DEBUG_IM, "Member %u: %p{qz_user_uid} name %s.", m->member_index, m->user_uid, m->name ? m->name : "");
  m->change_seq = c->ecapi_change_sequence + 1;
  if (!held) im_conversation_add_member(c, m);
  if (m->avatar.custom) im_avatar_controller_push_user(m->user_uid, m->avatar.custom_type, m->avatar.version);
  return ERROR_SUCCESS;
}

// Message container.

struct message_context {
  im_update_cycle *cycle;
  im_message *message;
};

error_code string_iv(const im_message *m, uint16_t tag, im_crypt_iv *iv) {
  error_code err = im_crypt_string_message_iv(m->cloud_index, iv);
  if (err == ERROR_SUCCESS && tag) err = im_crypt_evsip_tag_iv(iv, tag, iv);
  return err;
}

// Decrypts the whole item under iv and runs parse on the plain bytes.
error_code decrypt_and_parse(const im_conversation *c, const im_crypt_iv *iv, bytebuf *v, void *record,
                             error_code (*parse)(bytebuf *, void *)) {
  size_t n = bytebuf_size_remaining(v);
  auto *plain = static_cast<uint8_t *>(small_alloc(n ? n : 1));
  if (!plain) {
    // The item is dropped: out of memory is not a reason to end the process.
    skip(v);
    return ERROR_OUT_OF_MEMORY;
  }
  error_code err = im_crypt_evsip(c, iv, v->cur, plain, n);
  skip(v);
  if (err == ERROR_SUCCESS) {
    bytebuf inner;
    bytebuf_init(&inner, plain, n, 0);
    err = parse(&inner, record);
  }
  memset(plain, 0, n);
  small_free(plain);
  return err;
}

error_code parse_meta(bytebuf *v, void *record) {
  return im_evsip_common_parse_message_meta(v, static_cast<message_metadata *>(record));
}

error_code parse_attrs(bytebuf *v, void *record) {
  return im_evsip_common_parse_attachment_attrs(v, static_cast<im_message *>(record));
}

error_code metadata_item(const message_context *mc, bytebuf *v) {
  im_crypt_iv iv;
  error_code err = string_iv(mc->message, KEY_META, &iv);
  if (err != ERROR_SUCCESS) return err;
  im_reset_message_metadata(&mc->message->metadata);
  return decrypt_and_parse(mc->cycle->conversation, &iv, v, &mc->message->metadata, parse_meta);
}

error_code text_item(const message_context *mc, bytebuf *v, char **out) {
  im_crypt_iv iv;
  error_code err = string_iv(mc->message, 0, &iv);
  if (err != ERROR_SUCCESS) return err;
  return im_evsip_decrypt_string(mc->cycle->conversation, &iv, v, out);
}

error_code attachment_item(void *user, uint32_t key, bytebuf *v) {
  auto *mc = static_cast<message_context *>(user);
  im_message *m = mc->message;
  const im_conversation *c = mc->cycle->conversation;
  error_code err = ERROR_SUCCESS;
  uint64_t w = 0;
  im_crypt_iv iv;
  switch (key) {
    case KEY_ATTACHMENT_INDEX: return im_evsip_read_u32(v, &m->attachment_index);
    case KEY_FILE_SIZE:
      if ((err = im_evsip_read_u64(v, &w)) == ERROR_SUCCESS) m->attachment_meta.filesize = static_cast<int64_t>(w);
      return err;
    case KEY_ATTACHMENT_ID: return im_evsip_read_string(v, &m->attachment_id);
    case KEY_HASH: return im_evsip_read_16(v, m->attachment_hash);
    case KEY_IV: return im_evsip_read_16(v, m->attachment_iv.iv);
    case KEY_FILE_NAME:
      if ((err = im_crypt_evsip_tag_iv(&m->attachment_iv, KEY_FILE_NAME, &iv)) != ERROR_SUCCESS) return err;
      return im_evsip_decrypt_string(c, &iv, v, &m->attachment_meta.filename);
    case KEY_MIME_TYPE: return im_evsip_read_string(v, &m->attachment_meta.mimetype);
    case KEY_ATTRIBUTES:
      if (bytebuf_size_remaining(v) > ATTRIBUTES_LIMIT) err = ERROR_SYNTAX;
      else if ((err = im_crypt_evsip_tag_iv(&m->attachment_iv, KEY_ATTRIBUTES, &iv)) == ERROR_SUCCESS)
        err = decrypt_and_parse(c, &iv, v, m, parse_attrs);
      skip(v);
      if (err != ERROR_SUCCESS)
        QZ_WARN(DEBUG_IM, "Failed to parse IM_ATTACHMENT_ATTRIBUTES %llu/%u, skipping...!", ull(c->id), m->cloud_index);
      return ERROR_SUCCESS;
    default: skip(v); return ERROR_SUCCESS;
  }
}

error_code payload_item(void *user, uint32_t key, bytebuf *v) {
  auto *mc = static_cast<message_context *>(user);
  im_message *m = mc->message;
  error_code err = ERROR_SUCCESS;
  if (m->type == IM_MESSAGE_STRING || m->type == IM_MESSAGE_ATTACHMENT) {
    switch (key) {
      case KEY_TEXT: return text_item(mc, v, &m->payload_string);
      case KEY_META: return metadata_item(mc, v);
      case KEY_ATTACHMENT:
        if (m->type != IM_MESSAGE_ATTACHMENT) break;
        if ((err = bytebuf_parse_evsip(v, mc, attachment_item)) == ERROR_SUCCESS) m->attachment_state = ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED;
        return err;
      default: break;
    }
    skip(v);
    return ERROR_SUCCESS;
  }
  if (key == KEY_ENCRYPTED_TITLE) return text_item(mc, v, &m->interstice_title);
  return im_evsip_parse_interstice_item(m, key, v, false);
}

error_code message_item(void *user, uint32_t key, bytebuf *v) {
  auto *mc = static_cast<message_context *>(user);
  im_message *m = mc->message;
  if (key != KEY_PAYLOAD) return im_evsip_parse_message_head(m, key, v, &m->cloud_index);
  if (im_evsip_message_has_payload(m->type)) return bytebuf_parse_evsip(v, mc, payload_item);
  QZ_WARN(DEBUG_IM, "Unsupported message type:%d.", static_cast<int>(m->type));
  skip(v);
  return ERROR_SUCCESS;
}

error_code message_list_item(void *, uint32_t key, bytebuf *v) {
  im_update_cycle *cycle = state.current_cycle;
  if (key == KEY_MESSAGE_COUNT_OF_CYCLE) {
    uint32_t n;
    error_code err = im_evsip_read_u32(v, &n);
    if (err == ERROR_SUCCESS) cycle->message_count = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
    return err;
  }
  if (key != KEY_MESSAGE) {
    skip(v);
    return ERROR_SUCCESS;
  }
  cycle->messages_received++;
  im_message *m = im_small_zeroed<im_message>();
  if (!m) return ERROR_OUT_OF_MEMORY;
  m->state = IM_MESSAGE_STATE_CONFIRMED;
  cycle->current_message = m;
  message_context mc = {cycle, m};
  error_code err = bytebuf_parse_evsip(v, &mc, message_item);
  cycle->current_message = nullptr;
  if (err != ERROR_SUCCESS) {
    im_message_free(m);
    return err;
  }
  QZ_TRACE(DEBUG_IM, "Message %u origin %u.", m->cloud_index, m->origin);
  m->stored = 0;
  dlist_push_back_i(&cycle->messages, m);
  return ERROR_SUCCESS;
}

error_code need_cycle(const char *what) {
  im_update_cycle *cycle = state.current_cycle;
  if (cycle && cycle->conversation) return ERROR_SUCCESS;
  QZ_WARN(DEBUG_IM, "Error parsing %s (update=%p,update->conv=%p,key=%d)", what, static_cast<void *>(cycle), nullptr, 0);
  return ERROR_SYNTAX;
}

}  // namespace

im_message_parse_state *im_evsip_parse_state() { return &state; }

void im_evsip_clear_parse_state() {
  state.response_status = 0;
  while (auto *c = static_cast<im_update_cycle *>(dlist_head(&state.cycles))) free_cycle(c);
  state.current_cycle = nullptr;
}

error_code im_evsip_parse_conversation(bytebuf *value) {
  state.current_cycle = nullptr;
  error_code err = bytebuf_parse_evsip(value, nullptr, conversation_item);
  if (err == ERROR_SUCCESS && !state.current_cycle) err = ERROR_SYNTAX;
  if (err == ERROR_SUCCESS && state.current_cycle) {
    const im_conversation *c = state.current_cycle->conversation;
    if (c->type != IM_CONVERSATION_TYPE_DUOLOGUE && c->avatar.custom)
      im_avatar_controller_push_conversation(c->id, c->avatar.custom_type, c->avatar.version);
  }
  return err;
}

error_code im_evsip_parse_member_list(bytebuf *value) {
  error_code err = need_cycle("member list");
  return err == ERROR_SUCCESS ? bytebuf_parse_evsip(value, nullptr, member_list_item) : err;
}

error_code im_evsip_parse_message_list(bytebuf *value) {
  error_code err = need_cycle("message list");
  return err == ERROR_SUCCESS ? bytebuf_parse_evsip(value, nullptr, message_list_item) : err;
}

void im_evsip_forget_conversation(const im_conversation *conversation) {
  for (auto *c = static_cast<im_update_cycle *>(dlist_head(&state.cycles)); c;) {
    auto *next = static_cast<im_update_cycle *>(dlist_next_i(c));
    if (c->conversation == conversation) free_cycle(c);
    c = next;
  }
}

void im_evsip_reject_current_cycle() {
  im_update_cycle *cycle = state.current_cycle;
  if (!cycle) return;
  QZ_WARN(DEBUG_IM, "Rejecting update cycle for %llu", ull(cycle->conversation ? cycle->conversation->id : 0));
  free_cycle(cycle);
}

void im_evsip_cycle_check(uint32_t key) {
  im_update_cycle *cycle = state.current_cycle;
  if (!cycle) return;
  cycle->fresh = 0;
  bool complete = cycle->message_count >= 0 && cycle->member_count >= 0 &&
                  cycle->messages_received == static_cast<uint32_t>(cycle->message_count) &&
                  cycle->members_received == static_cast<uint32_t>(cycle->member_count);
  if (!complete) {
    if (key == 5205)
      QZ_INFO(DEBUG_IM,
              "Partial update cycle for %llu, change_sequence = %llu, message_count = %u/%u, member_count = %u/%u",
              ull(cycle->conversation_id), ull(cycle->change_sequence), cycle->messages_received,
              static_cast<uint32_t>(cycle->message_count), cycle->members_received,
              static_cast<uint32_t>(cycle->member_count));
    return;
  }
  im_model *model = im_model_get();
  im_conversation *c = cycle->conversation;
  im_subscription_update(im_subscription_model_get(), c->id);
  if (!dlist_empty(&cycle->messages)) im_messages_model_push(c->messages, &cycle->messages);
  c->change_sequence = cycle->change_sequence;
  if (c->incomplete) im_model_complete_conversation(model, c);
  else im_model_update_conversation(model, c->id);
  im_messages_model_update(c->messages);
  im_action_cache_update(nullptr, c->id);
  free_cycle(cycle);
}
