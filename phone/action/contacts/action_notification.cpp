// The "notifications" action: the kept notifications newer than the
// reader's change sequence, with the latest badge counts.

#include "base/json/arbitree.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/action/notification.h"

namespace {

// Builds the reply of the "notifications" action. The handler checks its arguments, writes the
// badge counts and the current change sequence, then walks the kept list and adds a record for
// each notification newer than the sequence given, up to count. render_kind adds one object to a
// record depending on the notification's type, and for messages goes through conversation, members
// and message down to the payload. The renderers stop at their first error and pass it up. When
// more records qualify than count allows, those nearest the head of the list are left out.
constexpr int64_t DEFAULT_COUNT = 10;

enum : uint32_t { OUTCOME_ANSWERED = 4, STATE_PROGRESS = 1, STATE_PROGRESS_AGAIN = 10, STATE_TOO_LARGE = 6 };

// Null text is written as "", so the field is present either way. Callers that want it absent test
// the pointer first.
error_code add_text(arbitree_node *o, const char *tag, const char *text) {
  return arbitree_add_string_to_object_copied(o, tag, text ? text : "");
}

// Copies the avatar's fields into the messaging type so that the shared renderer can be used. The
// uid may be null, as it is for conversations and for members without one.
error_code render_avatar(arbitree_node *o, const controller_avatar *avatar, const qz_user_uid *uid) {
  im_avatar a = {avatar->type, avatar->colour, avatar->initials};
  return qz_avatar_render(o, &a, uid, nullptr);
}

// Shared by message and attachment notifications. The id is written as a string because readers
// that hold JSON numbers as doubles lose digits above 2^53.
error_code render_conversation(arbitree_node *parent, const notification *n) {
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(parent, &o, "conversation");
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_objectf(o, "conversation_id", "%llu",
                                         static_cast<unsigned long long>(n->conversation.id));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "type", n->conversation.type);
  if (err == ERROR_SUCCESS) err = add_text(o, "title", n->conversation.title);
  if (err == ERROR_SUCCESS) err = render_avatar(o, &n->conversation.avatar, nullptr);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "unread_messages", n->conversation.unread_messages);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "flags", n->conversation.flags);
  return err;
}

error_code render_contact(arbitree_node *parent, const char *tag, const notification_contact *c) {
  // A party that is not present adds no object and is not an error, so the caller can offer all
  // three parties of a call without checking.
  if (!c->present) return ERROR_SUCCESS;
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(parent, &o, tag);
  if (err == ERROR_SUCCESS) err = add_text(o, "number", c->number);
  if (err == ERROR_SUCCESS) err = add_text(o, "display_number", c->display_number);
  // Name and label appear just when known, whereas the number and display number are written even
  // when empty.
  if (err == ERROR_SUCCESS && c->display_name) err = add_text(o, "display_name", c->display_name);
  if (err == ERROR_SUCCESS && c->label) err = add_text(o, "label", c->label);
  return err;
}

error_code render_payload(arbitree_node *message, const notification_message *m) {
  arbitree_node *p = nullptr;
  // Made before the type is looked at, so a message of any type has a payload object, even if
  // empty.
  error_code err = arbitree_add_object_to_object(message, &p, "payload");
  if (err != ERROR_SUCCESS) return err;
  // The type decides which fields are written, so a field filled in for another type does not
  // show.
  switch (m->type) {
    case 0: return add_text(p, "string", m->string);
    case 1:
    case 2:
      err = arbitree_add_integer_to_object(p, "object_index", m->object_index);
      return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(p, "subject_index", m->subject_index) : err;
    case 3:
    case 4:
    case 6:
    case 11:
    case 12:
    case 16:
    case 17:
    case 18: return arbitree_add_integer_to_object(p, "subject_index", m->subject_index);
    case 5:
    // Types 5 and 10 write the title even when there is none, as an empty string.
    case 10:
      err = arbitree_add_integer_to_object(p, "subject_index", m->subject_index);
      return err == ERROR_SUCCESS ? add_text(p, "title", m->title) : err;
    case 9:
      err = arbitree_add_integer_to_object(p, "subject_index", m->subject_index);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "flags", m->flags);
      return err == ERROR_SUCCESS ? add_text(p, "title", m->title) : err;
    case 7:
      err = arbitree_add_integer_to_object(p, "subject_index", m->subject_index);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "outcome", m->call_outcome);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "redirect_reason", m->redirect_reason);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "media_status", m->media_status);
      // Duration is limited to answered calls (outcome 4), but the start time below is written for
      // every outcome. A call with outcome 2 has a start_time and no duration.
      if (err == ERROR_SUCCESS && m->call_outcome == OUTCOME_ANSWERED)
        err = arbitree_add_integer_to_object(p, "duration", m->duration);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "start_time", m->start_time);
      if (err == ERROR_SUCCESS) err = render_contact(p, "subject", &m->subject);
      if (err == ERROR_SUCCESS) err = render_contact(p, "object", &m->object);
      if (err == ERROR_SUCCESS) err = render_contact(p, "original_target", &m->original_target);
      return err;
    case 14: {
      // Text sent with the file is optional and left out when null; the metadata object follows in
      // either case.
      if (m->string) err = add_text(p, "string", m->string);
      arbitree_node *meta = nullptr;
      if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(p, &meta, "metadata");
      return err == ERROR_SUCCESS ? im_attachment_meta_to_json(&m->metadata, meta) : err;
    }
    // Types without a case, such as 8, 13 or 15, keep an empty payload and still count as
    // rendered.
    default: return ERROR_SUCCESS;
  }
}

// The conversation is written first, then the member list and the message where the notification
// has them.
error_code render_im(arbitree_node *o, const notification *n) {
  error_code err = render_conversation(o, n);
  // The flag, not the list's length, decides: with has_members set and no members the reader gets
  // an empty array, without it no member_list at all.
  if (err == ERROR_SUCCESS && n->has_members) {
    arbitree_node *list = nullptr;
    err = arbitree_add_array_to_object(o, &list, "member_list");
    for (auto *m = static_cast<const notification_member *>(dlist_head(&n->members)); m && err == ERROR_SUCCESS;
         m = static_cast<const notification_member *>(dlist_next_i(m))) {
      arbitree_node *x = nullptr;
      err = arbitree_add_object_to_array(list, &x);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(x, "index", m->index);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(x, "flags", m->flags);
      // Null when the member has no uid. That leaves out the "user_uid" field and is also what the
      // avatar renderer receives.
      const qz_user_uid *uid = m->has_user_uid ? reinterpret_cast<const qz_user_uid *>(m->user_uid) : nullptr;
      if (err == ERROR_SUCCESS && uid)
        err = arbitree_add_string_to_objectf(x, "user_uid", "%p{qz_user_uid}", m->user_uid);
      if (err == ERROR_SUCCESS && m->name) err = add_text(x, "name", m->name);
      if (err == ERROR_SUCCESS) err = render_avatar(x, &m->avatar, uid);
    }
  }
  if (err != ERROR_SUCCESS || !n->has_message) return err;
  const notification_message *m = &n->message;
  arbitree_node *x = nullptr;
  err = arbitree_add_object_to_object(o, &x, "message");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(x, "index", m->index);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(x, "type", m->type);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(x, "timestamp", static_cast<int64_t>(m->timestamp));
  // Just text (0) and attachments (14) carry an origin; the other types name the people involved
  // by index in their payload.
  if (err == ERROR_SUCCESS && (m->type == 0 || m->type == 14))
    err = arbitree_add_integer_to_object(x, "origin", m->origin);
  return err == ERROR_SUCCESS ? render_payload(x, m) : err;
}

// Adds one object named after the kind of notification. A type outside the ranges tested here adds
// nothing and succeeds, so its record holds just the type and change sequence.
error_code render_kind(arbitree_node *record, const notification *n) {
  arbitree_node *o = nullptr;
  error_code err = ERROR_SUCCESS;
  if (n->type == NOTIFICATION_GENERIC) {
    err = arbitree_add_object_to_object(record, &o, "generic");
    if (err == ERROR_SUCCESS) err = add_text(o, "title", n->title);
    return err == ERROR_SUCCESS ? add_text(o, "body", n->body) : err;
  }
  // Both ends of the range belong to it, here and in the message and attachment ranges below.
  if (n->type >= NOTIFICATION_CALL_FIRST && n->type <= NOTIFICATION_CALL_LAST) {
    arbitree_node *p = nullptr;
    err = arbitree_add_object_to_object(record, &o, "call");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "start_time", n->call.start_time);
    if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(o, &p, "participant");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "call_id", n->call.call_id);
    if (err == ERROR_SUCCESS) err = add_text(p, "name", n->call.name);
    if (err == ERROR_SUCCESS) err = add_text(p, "label", n->call.label);
    if (err == ERROR_SUCCESS) err = add_text(p, "number", n->call.number);
    // The formatter takes a pointer and prints the uid it points to as text.
    return err == ERROR_SUCCESS ? arbitree_add_string_to_objectf(p, "user_uid", "%p{qz_user_uid}", n->call.user_uid)
                                : err;
  }
  if (n->type == NOTIFICATION_CONFERENCE) {
    err = arbitree_add_object_to_object(record, &o, "conference");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "id", n->conference.id);
    if (err == ERROR_SUCCESS) err = add_text(o, "label", n->conference.label);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "start_time", n->conference.start_time);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "end_time", n->conference.end_time);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "state", n->conference.state);
    // Zero means the conference has no conversation, so the field is omitted rather than sent as
    // "0".
    if (err == ERROR_SUCCESS && n->conference.conversation_id)
      err = arbitree_add_string_to_objectf(o, "conversation_id", "%llu",
                                           static_cast<unsigned long long>(n->conference.conversation_id));
    return err;
  }
  if (n->type >= NOTIFICATION_IM_FIRST && n->type <= NOTIFICATION_IM_LAST) {
    err = arbitree_add_object_to_object(record, &o, "im");
    return err == ERROR_SUCCESS ? render_im(o, n) : err;
  }
  if (n->type >= NOTIFICATION_ATTACHMENT_FIRST && n->type <= NOTIFICATION_ATTACHMENT_LAST) {
    arbitree_node *m = nullptr, *meta = nullptr;
    err = arbitree_add_object_to_object(record, &o, "attachment");
    if (err == ERROR_SUCCESS) err = render_conversation(o, n);
    if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(o, &m, "message");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(m, "index", n->attachment.message_index);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(m, "state", n->attachment.state);
    // Progress is written in states 1 and 10 alone; in another state the stored number would mean
    // nothing to the reader.
    if (err == ERROR_SUCCESS && (n->attachment.state == STATE_PROGRESS || n->attachment.state == STATE_PROGRESS_AGAIN))
      err = arbitree_add_integer_to_object(m, "progress", n->attachment.progress);
    // The size limit goes with state 6 alone, where it tells the reader what was exceeded.
    if (err == ERROR_SUCCESS && n->attachment.state == STATE_TOO_LARGE)
      err = arbitree_add_integer_to_object(m, "max_file_size", n->attachment.max_file_size);
    if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(m, &meta, "metadata");
    return err == ERROR_SUCCESS ? im_attachment_meta_to_json(&n->attachment.metadata, meta) : err;
  }
  return ERROR_SUCCESS;
}

// An absent argument keeps its default.
error_code optional_integer(action *a, const char *name, int64_t *value) {
  error_code err = action_arg_integer(a, name, value);
  if (err != ERROR_NOT_FOUND) return err;
  // The failed lookup left an error on the action; without clearing it, a request relying on the
  // default would carry that error.
  action_set_error(a, 0, nullptr);
  return ERROR_SUCCESS;
}

error_code action_notifications(action *a) {
  int64_t count = DEFAULT_COUNT, change_seq = 0;
  error_code err = optional_integer(a, "count", &count);
  if (err == ERROR_SUCCESS) err = optional_integer(a, "change_seq", &change_seq);
  if (err != ERROR_SUCCESS) return err;
  // Checked before anything is written to the response, and because count is at least 1 here, the
  // cast to size_t below cannot wrap.
  if (count < 1 || count > static_cast<int64_t>(NOTIFICATIONS_KEPT)) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "count must be between 1 and %d",
                     static_cast<int>(NOTIFICATIONS_KEPT));
    return ERROR_INVALID_ARGUMENT;
  }
  uint32_t missed = 0, messages = 0, unread = 0;
  notification_badges(&missed, &messages, &unread);
  arbitree_node *results = nullptr;
  err = arbitree_make_object(a->response);
  // Passing this value back as change_seq yields the records numbered above it.
  if (err == ERROR_SUCCESS)
    err =
        arbitree_add_integer_to_object(a->response, "change_seq", static_cast<int64_t>(notification_change_sequence()));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "missed_calls", missed);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "message_count", messages);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "unread_im", unread);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  // Without the outer object and its array there is nowhere to put records, so failing here fails
  // the action, unlike a failure inside one record.
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return err;
  }
  // A negative sequence is before every record.
  uint64_t after = change_seq < 0 ? 0 : static_cast<uint64_t>(change_seq);
  const dlist *list = notification_list();
  // First of two passes: the number of matching records must be known before deciding how many to
  // skip.
  size_t newer = 0;
  for (auto *n = static_cast<const notification *>(dlist_head(list)); n;
       n = static_cast<const notification *>(dlist_next_i(n)))
    newer += n->change_seq > after;
  // With sequences 4 to 8 in list order, change_seq 5 and count 2, three records are newer, so one
  // is skipped: 6 is dropped, 7 and 8 are returned. The test avoids an unsigned wrap when fewer
  // than count are newer.
  size_t skip = newer > static_cast<size_t>(count) ? newer - static_cast<size_t>(count) : 0;
  for (auto *n = static_cast<const notification *>(dlist_head(list)); n;
       n = static_cast<const notification *>(dlist_next_i(n))) {
    // Must be the same test as in the counting pass, or skip would be used up on the wrong
    // records.
    if (n->change_seq <= after) continue;
    if (skip) {
      skip--;
      continue;
    }
    arbitree_node *record = nullptr;
    // err is set anew for each record, so one that fails does not stop those after it.
    err = arbitree_add_object_to_array(results, &record);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(record, "type", n->type);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_integer_to_object(record, "change_seq", static_cast<int64_t>(n->change_seq));
    // A record that fails to render stays as far as it got.
    if (err == ERROR_SUCCESS) render_kind(record, n);
  }
  // Success even if a record was cut short; the badge counts and change sequence are already in
  // the reply.
  return ERROR_SUCCESS;
}

// Registered under the full feature, not the messaging one, since its records also cover calls and
// conferences.
action_handler action_notification_handlers[] = {
    {nullptr, "notifications", action_notifications, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(notification, action_notification_handlers)
