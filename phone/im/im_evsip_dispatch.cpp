#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_evsip_response.h"
#include "phone/im/im_evsip_text.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_state.h"

// Alone in its file: test programs that watch the messaging items replace
// just this function.

namespace {

enum : uint32_t {
  KEY_MISSED_CALLS = 259,
  KEY_CAPABILITIES = 280,
  KEY_OWNER = 307,
  KEY_CONVERSATION = 5120,
  KEY_MEMBER_LIST = 5200,
  KEY_MESSAGE_LIST = 5205,
  KEY_RESPONSE = 5215,
  KEY_INVALIDATE_SEARCHES = 5217,
  KEY_END_OF_RESPONSES = 5220,
  KEY_STORAGE = 5280,
  KEY_OWNER_UID = 2852,
  KEY_AVATAR_PORT = 2868,
  KEY_ORG_UID = 2869,
  KEY_NODE_FQDN = 2870,
  KEY_STORAGE_USED_SELF = 5283,
  KEY_STORAGE_LIMIT_SELF = 5284,
  KEY_STORAGE_USED_ORG = 5285,
  KEY_STORAGE_LIMIT_ORG = 5286,
  KEY_MAX_FILE_SIZE = 5287,
  CONTACT_TYPE_IM_CONVERSATION = 7,
};

constexpr uint32_t AVATAR_UPLOAD_BIT = 1u << 16;
constexpr size_t FQDN_LIMIT = 255;

void skip(bytebuf *v) { bytebuf_skip(v, bytebuf_size_remaining(v)); }

error_code owner_item(void *, uint32_t key, bytebuf *v) {
  im_message_parse_state *s = im_evsip_parse_state();
  uint32_t n = 0;
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_OWNER_UID: return im_evsip_read_uid(v, s->owner_uid, nullptr);
    case KEY_AVATAR_PORT:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) im_avatar_controller_set_storage_port(n);
      return err;
    case KEY_ORG_UID:
      if ((err = im_evsip_read_u32(v, &n)) == ERROR_SUCCESS) im_avatar_controller_set_org_uid(n);
      return err;
    case KEY_NODE_FQDN: {
      size_t length = bytebuf_size_remaining(v);
      char *text = im_utf8_copy(v->cur, length > FQDN_LIMIT ? FQDN_LIMIT : length);
      skip(v);
      if (!text) return ERROR_OUT_OF_MEMORY;
      im_avatar_controller_set_node_fqdn(text);
      small_free(text);
      return ERROR_SUCCESS;
    }
    case 2871:
    case 2872: return im_evsip_parse_avatar_item(&s->owner_avatar, key, v);
    default: skip(v); return ERROR_SUCCESS;
  }
}

struct storage_figures {
  int64_t used_self, limit_self, used_org, limit_org, max_file_size;
};

error_code storage_item(void *user, uint32_t key, bytebuf *v) {
  auto *f = static_cast<storage_figures *>(user);
  int64_t *slot = key == KEY_STORAGE_USED_SELF    ? &f->used_self
                  : key == KEY_STORAGE_LIMIT_SELF ? &f->limit_self
                  : key == KEY_STORAGE_USED_ORG   ? &f->used_org
                  : key == KEY_STORAGE_LIMIT_ORG  ? &f->limit_org
                  : key == KEY_MAX_FILE_SIZE      ? &f->max_file_size
                                                  : nullptr;
  if (!slot) {
    skip(v);
    return ERROR_SUCCESS;
  }
  uint64_t w = 0;
  error_code err = im_evsip_read_u64(v, &w);
  if (err == ERROR_SUCCESS) *slot = static_cast<int64_t>(w);
  return err;
}

error_code parse_storage(bytebuf *v) {
  const phone_offline_state_record *offline = phone_offline_state();
  storage_figures f = {};
  if (offline) {
    f = {offline->owner.user_used, offline->owner.user_total, offline->owner.org_used, offline->owner.org_total,
         offline->owner.max_file_size};
  }
  error_code err = bytebuf_parse_evsip(v, &f, storage_item);
  if (err != ERROR_SUCCESS) return err;
  phone_offline_state_set_storage(f.limit_self, f.limit_org, f.used_self, f.used_org);
  phone_offline_state_set_max_file_size(f.max_file_size);
  state_update_push_by_type(STATE_TYPE_ACCOUNT);
  return ERROR_SUCCESS;
}

error_code read_u32_item(bytebuf *v, uint32_t *n) { return im_evsip_read_u32(v, n); }

}  // namespace

void state_update_push_im(uint32_t key, const uint8_t *data, uint32_t length) {
  bytebuf value;
  bytebuf_init(&value, const_cast<uint8_t *>(data), length, 0);
  error_code err = ERROR_SUCCESS;
  uint32_t n = 0;
  im_message_parse_state *s = im_evsip_parse_state();
  switch (key) {
    case KEY_MISSED_CALLS:
      if ((err = read_u32_item(&value, &n)) == ERROR_SUCCESS) im_search_set_missed_call_count(n, 0);
      break;
    case KEY_CAPABILITIES:
      if ((err = read_u32_item(&value, &n)) == ERROR_SUCCESS) im_avatar_controller_set_enabled((n & AVATAR_UPLOAD_BIT) != 0);
      break;
    case KEY_OWNER:
      err = bytebuf_parse_evsip(&value, nullptr, owner_item);
      if (err == ERROR_SUCCESS && s->owner_avatar.custom)
        im_avatar_controller_push_user(s->owner_uid, s->owner_avatar.custom_type, s->owner_avatar.version);
      break;
    case KEY_CONVERSATION: err = im_evsip_parse_conversation(&value); break;
    case KEY_MEMBER_LIST: err = im_evsip_parse_member_list(&value); break;
    case KEY_MESSAGE_LIST: err = im_evsip_parse_message_list(&value); break;
    case KEY_RESPONSE:
      s->response_status = 0;
      err = im_evsip_parse_response(im_cloud_queue_get(), &value);
      break;
    case KEY_INVALIDATE_SEARCHES:
      if ((err = read_u32_item(&value, &n)) != ERROR_SUCCESS) break;
      QZ_DEBUG(DEBUG_IM, "Invalidate all conversation searches (%u).", n);
      action_contacts_cache_invalidate_views(CONTACT_TYPE_IM_CONVERSATION, false);
      break;
    case KEY_END_OF_RESPONSES:
      if ((err = read_u32_item(&value, &n)) != ERROR_SUCCESS) break;
      QZ_DEBUG(DEBUG_IM, "IM_END_OF_RESPONSES %u", n);
      if (im_model *model = im_model_get()) im_model_notify(model, IM_NOTIFY_END_OF_RESPONSES);
      break;
    case KEY_STORAGE: err = parse_storage(&value); break;
    default: return;
  }
  if (err == ERROR_SUCCESS) {
    im_evsip_cycle_check(key);
    return;
  }
  QZ_WARN(DEBUG_IM, "Failed to parse EVSIP fragment (key=%d): %p{error}.", static_cast<int>(key), &err);
  if (key == KEY_CONVERSATION || key == KEY_MEMBER_LIST || key == KEY_MESSAGE_LIST) im_evsip_reject_current_cycle();
}
