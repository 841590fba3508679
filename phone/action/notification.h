#pragma once
// The notifications the service sends for the user's desktop (missed and
// incoming calls, conferences, messages, texts), with messaging's
// attachment transfers: the last 50 kept in order, counted by a change
// sequence, with the latest badge counts. Phone loop only.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/schema/im/im_action_send_attachment.h"

constexpr size_t NOTIFICATIONS_KEPT = 50;

enum : uint32_t {
  NOTIFICATION_GENERIC = 1,
  NOTIFICATION_GENERIC_SILENT = 2,
  NOTIFICATION_CALL_FIRST = 30,
  NOTIFICATION_CALL_LAST = 32,
  NOTIFICATION_IM_FIRST = 60,
  NOTIFICATION_IM_LAST = 61,
  NOTIFICATION_CONFERENCE = 90,
  NOTIFICATION_ATTACHMENT_FIRST = 9001,
  NOTIFICATION_ATTACHMENT_LAST = 9003,
};

struct notification_contact {
  char *number, *display_number, *display_name, *label;
  bool present;
};

struct notification_member {
  dlist_node link;
  uint32_t index, flags;
  bool has_user_uid;
  uint8_t user_uid[15];
  char *name;
  controller_avatar avatar;
};

struct notification_message {
  uint32_t index, type, origin;
  uint64_t timestamp;
  char *string;
  char *title;
  uint32_t subject_index, object_index, flags, call_outcome, redirect_reason, media_status;
  int64_t duration, start_time;
  notification_contact subject, object, original_target;
  attachment_meta metadata;
};

struct notification {
  dlist_node link;
  uint32_t type;
  qz_time received;
  uint64_t change_seq;
  bool badges;
  uint32_t missed_calls, message_count, unread_im;
  char *title, *body;  // generic
  struct {
    int64_t start_time;
    uint32_t call_id;
    char *name, *label, *number;
    uint8_t user_uid[15];
  } call;
  struct {
    uint32_t id, state;
    char *label;
    int64_t start_time, end_time;
    uint64_t conversation_id;
  } conference;
  struct {
    uint64_t id;
    uint32_t type, unread_messages, flags;
    char *title;
    controller_avatar avatar;
  } conversation;
  bool has_members;
  dlist members;  // of notification_member
  bool has_message;
  notification_message message;
  struct {
    uint32_t message_index, state;
    int64_t progress, max_file_size;
    attachment_meta metadata;
  } attachment;
};

// A zeroed record with its lists made, or null.
notification *notification_create();
void notification_free(notification *n);
// Takes the record: the oldest goes beyond 50, the counter rises, the
// badges follow, and the "notifications" state is pushed.
void action_notification_push(notification *n);
uint64_t notification_change_sequence();
// The kept records, oldest first.
const dlist *notification_list();
void notification_badges(uint32_t *missed_calls, uint32_t *message_count, uint32_t *unread_im);
// Parses one NOTIFICATION item's value into a record made by
// notification_create; 13 for a walk that does not tile or an item shorter
// than its type, 4 when a text cannot be kept.
error_code notification_parse(notification *n, const uint8_t *data, uint32_t length);
