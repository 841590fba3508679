#include "phone/action/notification.h"

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/im/im_evsip_text.h"

namespace {

dlist kept = [] {
  dlist l;
  dlist_init(&l);
  return l;
}();
uint64_t notification_cache_global;
uint32_t badge_missed_calls, badge_message_count, badge_unread_im;

void free_text(char **text) {
  small_free(*text);
  *text = nullptr;
}

void free_contact(notification_contact *c) {
  for (char **t : {&c->number, &c->display_number, &c->display_name, &c->label}) free_text(t);
}

}  // namespace

notification *notification_create() {
  auto *n = im_small_zeroed<notification>();
  if (n) dlist_init(&n->members);
  return n;
}

void notification_free(notification *n) {
  if (!n) return;
  for (char **t : {&n->title, &n->body, &n->call.name, &n->call.label, &n->call.number, &n->conference.label,
                   &n->conversation.title, &n->message.string, &n->message.title})
    free_text(t);
  controller_avatar_clear(&n->conversation.avatar);
  while (auto *m = static_cast<notification_member *>(dlist_pop_front(&n->members))) {
    free_text(&m->name);
    controller_avatar_clear(&m->avatar);
    small_free(m);
  }
  for (notification_contact *c : {&n->message.subject, &n->message.object, &n->message.original_target})
    free_contact(c);
  im_reset_attachment_meta(&n->message.metadata);
  im_reset_attachment_meta(&n->attachment.metadata);
  small_free(n);
}

void action_notification_push(notification *n) {
  while (dlist_size(&kept) >= NOTIFICATIONS_KEPT)
    notification_free(static_cast<notification *>(dlist_pop_front(&kept)));
  n->received = time_internal_clock();
  n->change_seq = ++notification_cache_global;
  if (n->badges) {
    badge_missed_calls = n->missed_calls;
    badge_message_count = n->message_count;
    badge_unread_im = n->unread_im;
  }
  dlist_push_back_i(&kept, n);
  state_update_push_by_type(STATE_TYPE_NOTIFICATIONS);
}

uint64_t notification_change_sequence() { return notification_cache_global; }

const dlist *notification_list() { return &kept; }

void notification_badges(uint32_t *missed_calls, uint32_t *message_count, uint32_t *unread_im) {
  *missed_calls = badge_missed_calls;
  *message_count = badge_message_count;
  *unread_im = badge_unread_im;
}

void state_update_push_notification(uint32_t, const uint8_t *data, uint32_t length) {
  notification *n = notification_create();
  if (!n) return;
  error_code err = notification_parse(n, data, length);
  if (err == ERROR_SUCCESS) {
    action_notification_push(n);
    return;
  }
  QZ_WARN(DEBUG_ACTION, "Failed to parse EVSIP notification: %p{error}.", &err);
  notification_free(n);
}
