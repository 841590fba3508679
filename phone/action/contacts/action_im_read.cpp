// Reading a subscribed conversation: its details, pages of its members and
// messages, the messages that changed since a dirty sequence, and asking
// for older history.

#include <cinttypes>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/action/contacts/action_im_render.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/model/model.h"
#include "phone/im/im_messages_model.h"
#include "phone/im/im_model.h"
#include "phone/im/im_subscription.h"

namespace {

// Also the size of the page arrays on the stack in the message actions below. The upper limit in
// count_arg is what keeps a requested count inside those arrays, so both have to keep using this
// one constant.
constexpr int64_t MAX_PAGE = 50;
constexpr int64_t DEFAULT_MEMBERS = 20;

// Every action here starts with this lookup and passes a failure straight back without setting an
// error of its own.
error_code find_conversation(action *a, im_conversation **out, uint64_t *id) {
  return action_im_find_conversation(a, out, id);
}

// Local API integers become indexes only inside 0 .. 2^32 - 1.
error_code index_arg(action *a, const char *name, bool required, uint32_t *out) {
  // When an optional argument is absent, *out is left untouched, so the caller's initial value
  // serves as the default. The members action relies on this by starting from 0.
  int64_t v = 0;
  error_code err = action_arg_number(a, name, 0, UINT32_MAX, &v);
  if (err == ERROR_NOT_FOUND && !required) {
    // Resets the action's error to 0, because a missing optional argument is not a failure of the
    // request.
    action_set_error(a, 0, nullptr);
    return ERROR_SUCCESS;
  }
  if (err != ERROR_SUCCESS) return err;
  *out = static_cast<uint32_t>(v);
  return ERROR_SUCCESS;
}

// Reads the page size and refuses a bad one instead of clamping it: 1 and 50 pass, while 0 and 51
// fail with an invalid argument. With required set, a missing count is returned as an error and
// the fallback never comes into play.
error_code count_arg(action *a, bool required, int64_t fallback, int64_t *count) {
  *count = fallback;
  error_code err = action_arg_integer(a, "count", count);
  // The fallback is stored again after the lookup, so the result does not depend on what the
  // lookup left in *count.
  if (err == ERROR_NOT_FOUND && !required) {
    action_set_error(a, 0, nullptr);
    *count = fallback;
  } else if (err != ERROR_SUCCESS) {
    return err;
  }
  // The fallback goes through this check as well, so an optional count needs a fallback between 1
  // and MAX_PAGE, as DEFAULT_MEMBERS is.
  if (*count < 1 || *count > MAX_PAGE) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "count must be between 1 and %d", static_cast<int>(MAX_PAGE));
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

// The initialised messages model, or the action's error and 2.
error_code messages_of(action *a, const im_conversation *c, uint64_t id) {
  // A conversation without a model and one whose model is not yet initialised get the same answer.
  // The message actions use c->messages without a null test of their own, so this has to succeed
  // first.
  if (c->messages && im_messages_model_initialised(c->messages)) return ERROR_SUCCESS;
  action_set_error(a, ACTION_ERROR_INVALID_STATE, "%" PRIu64 " messages model not initialised", id);
  return ERROR_INVALID_ARGUMENT;
}

// Without a subscription model the answer is false, and im_render_member then leaves presence out.
bool is_super(uint64_t id) {
  im_subscription_model *s = im_subscription_model_get();
  return s && im_subscription_is_super(s, id);
}

// Hangs the new object under its tag before filling it, so a failed render can leave a partial
// object in the parent. Callers stop at the error and report the whole action as failed.
error_code add_member(arbitree_node *parent, const char *tag, const im_conversation *c, const im_member *m) {
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(parent, &o, tag);
  return err == ERROR_SUCCESS ? im_render_member(o, c, m, is_super(c->id)) : err;
}

// Turns a cloud index into a local message index. The result is 0 when there is no messages model,
// when the cloud index is itself 0 and when the transform fails, so a reader of the reply cannot
// tell these cases apart.
uint32_t local_of_cloud(const im_conversation *c, uint32_t cloud) {
  uint32_t local = 0;
  if (!c->messages || cloud == 0 ||
      im_messages_model_transform(c->messages, cloud, IM_TRANSFORM_AGGREGATE, &local) != ERROR_SUCCESS)
    return 0;
  return local;
}

// Adds at most one conference: the first in the phone's list that belongs to this conversation,
// has a nonzero id and is in state 3 or 4. If none matches, the key is left out and the call still
// succeeds.
error_code add_conference(arbitree_node *r, const im_conversation *c) {
  const model_phone_t *phone = model_get_phone();
  for (const model_scheduled_conference_t &s : phone->scheduled_conferences) {
    if (s.id == 0 || s.conversation_id != c->id || (s.state != 3 && s.state != 4)) continue;
    arbitree_node *o = nullptr;
    error_code err = arbitree_add_object_to_object(r, &o, "conference");
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "id", s.id);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectw(o, "dn", s.dn);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "state", s.state);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "start_time", s.start_time);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "end_time", s.end_time);
    // Returning inside the loop is what limits the reply to one "conference" key, even if later
    // entries match too.
    return err;
  }
  return ERROR_SUCCESS;
}

// Writes an explicit null while the model is not ready, which keeps that case distinct from a
// ready model that holds no messages.
error_code add_messages_summary(arbitree_node *r, const im_conversation *c) {
  if (!c->messages || !im_messages_model_initialised(c->messages)) return arbitree_add_null_to_object(r, "messages");
  const im_messages_model *m = c->messages;
  uint32_t start = im_messages_model_start(m), count = im_messages_model_count(m);
  // Index 0 stands for the conversation's beginning once its first message is held.
  if (start == 1) {
    // A model holding messages 1 to 30 has start 1 and count 30 and is reported as start 0 and
    // count 31. action_im_messages honours this by rendering a placeholder for index 0, so the two
    // must change together.
    start = 0;
    count++;
  }
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_object(r, &o, "messages");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "start", start);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "count", count);
  // This is the same counter that action_im_messages_dirty takes as its dirty_sequence argument
  // and returns with its results, so a reader can go on from this summary.
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "dirty_sequence", im_messages_model_dirty_sequence(m));
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(o, "fetching_newer", im_messages_model_fetching_newer(m));
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(o, "fetching_older", im_messages_model_fetching_older(m));
  return err;
}

// Fills the reply for one conversation. Each step runs only while err is still success, so the
// first failure skips the rest and is what the caller gets.
error_code render_detail(arbitree_node *r, const im_conversation *c) {
  auto text = [](const char *t) { return t ? t : ""; };
  // The id is sent as decimal text, because a reader that holds numbers as doubles would lose
  // digits above 2^53.
  error_code err = arbitree_add_string_to_objectf(r, "conversation_id", "%" PRIu64, c->id);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "type", c->type);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(r, "title", text(c->title));
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(r, "description", text(c->description));
  // May be null, so both uses below test it: the choice of avatar key and the "other" object.
  const im_member *other = im_conversation_find_other(c);
  if (err == ERROR_SUCCESS) {
    im_avatar avatar = {c->avatar.type, c->avatar.colour, c->avatar.initials};
    char id_text[24];
    snprintf(id_text, sizeof id_text, "%" PRIu64, c->id);
    qz_user_uid uid;
    // The avatar is tied to a user only in a duologue whose other member has a user uid. Every
    // other conversation is identified by its own id as text. Exactly one of the two pointers
    // passed to qz_avatar_render is non-null, and uid is filled only when it is the one passed.
    bool by_uid = c->type == IM_CONVERSATION_TYPE_DUOLOGUE && other && other->has_user_uid;
    if (by_uid) memcpy(uid.bytes, other->user_uid, sizeof uid.bytes);
    err = qz_avatar_render(r, &avatar, by_uid ? &uid : nullptr, by_uid ? nullptr : id_text);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "last_activity", c->last_activity);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "flags", c->flags);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "change_seq", static_cast<int64_t>(c->ecapi_change_sequence));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "permitted_actions", c->permitted_actions);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(r, "aggregate_delivered_index", local_of_cloud(c, c->aggregate_delivered_index));
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(r, "aggregate_read_index", local_of_cloud(c, c->aggregate_read_index));
  // If the conversation has no self member, member_flags, self_index and self are all left out
  // without an error.
  if (const im_member *self = im_conversation_find_self(c); err == ERROR_SUCCESS && self) {
    err = arbitree_add_integer_to_object(r, "member_flags", self->flags);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "self_index", self->member_index);
    if (err == ERROR_SUCCESS) err = add_member(r, "self", c, self);
  }
  if (err == ERROR_SUCCESS && c->type == IM_CONVERSATION_TYPE_DUOLOGUE && other) err = add_member(r, "other", c, other);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "member_count", dlist_size(&c->members));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "unread_messages", c->unread_messages);
  if (err == ERROR_SUCCESS) err = add_conference(r, c);
  arbitree_node *typing = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(r, &typing, "typing");
  // Lists the indexes of the members who are typing, without the local user. The array is present
  // even when nobody is, so an empty one means that typing has stopped.
  for (auto *m = static_cast<const im_member *>(dlist_head(&c->members)); err == ERROR_SUCCESS && m;
       m = static_cast<const im_member *>(dlist_next_i(m))) {
    if ((m->flags & IM_MEMBER_FLAG_TYPING) && !(m->flags & IM_MEMBER_FLAG_SELF))
      err = arbitree_add_integer_to_array(typing, m->member_index);
  }
  return err == ERROR_SUCCESS ? add_messages_summary(r, c) : err;
}

// The index-0 placeholder before a conversation's first message.
error_code add_synthetic_first(arbitree_node *results, const im_conversation *c) {
  // Zero filling gives the placeholder message index 0 and an empty reply, so render_metadata
  // writes no reply for it.
  im_message first = {};
  // render_metadata tests this list for emptiness and may walk it, so it has to be initialised as
  // a list and not merely zeroed.
  dlist_init(&first.metadata.mentions);
  if (c->type == IM_CONVERSATION_TYPE_DUOLOGUE) {
    first.type = IM_MESSAGE_DUOLOGUE_START;
    // The first member without the self flag becomes the object of the start message. If there is
    // none, the object index stays 0.
    for (auto *m = static_cast<const im_member *>(dlist_head(&c->members)); m;
         m = static_cast<const im_member *>(dlist_next_i(m))) {
      if (!(m->flags & IM_MEMBER_FLAG_SELF)) {
        first.interstice_object_index = m->member_index;
        break;
      }
    }
  } else {
    // For this type im_render_message leaves the payload object empty, so no further fields need
    // filling.
    first.type = IM_MESSAGE_DUMMY;
  }
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_array(results, &o);
  return err == ERROR_SUCCESS ? im_render_message(o, c->messages, &first) : err;
}

}  // namespace

// Replies with the full detail of one conversation. A failed lookup keeps its own error, while a
// failure in building the reply is reported as internal.
error_code action_im_detail(action *a) {
  im_conversation *c = nullptr;
  uint64_t id = 0;
  error_code err = find_conversation(a, &c, &id);
  if (err != ERROR_SUCCESS) return err;
  err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS) err = render_detail(a->response, c);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}

// Replies with a page of members, chosen by lowest index and, optionally, by change sequence. It
// does not need an initialised messages model, unlike the message actions.
error_code action_im_members(action *a) {
  im_conversation *c = nullptr;
  uint64_t id = 0;
  int64_t count = 0, change_seq = 0;
  uint32_t start = 0;
  error_code err = find_conversation(a, &c, &id);
  if (err == ERROR_SUCCESS) err = count_arg(a, false, DEFAULT_MEMBERS, &count);
  if (err == ERROR_SUCCESS) {
    // A missing change_seq leaves the value at 0, which turns the filter off. Any other error ends
    // the action before a reply is built.
    error_code seq = action_arg_integer(a, "change_seq", &change_seq);
    if (seq == ERROR_NOT_FOUND) action_set_error(a, 0, nullptr);
    else err = seq;
  }
  if (err == ERROR_SUCCESS) err = index_arg(a, "start", false, &start);
  if (err != ERROR_SUCCESS) return err;
  arbitree_node *results = nullptr;
  err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  int64_t n = 0;
  // Looked up once for the whole page, as the answer depends only on the conversation.
  bool super = is_super(id);
  // The count limits members written, not members visited: skipped ones do not use it up, so the
  // walk goes on until the page is full or the list ends.
  for (auto *m = static_cast<const im_member *>(dlist_head(&c->members)); err == ERROR_SUCCESS && m && n < count;
       m = static_cast<const im_member *>(dlist_next_i(m))) {
    // start is the lowest member index wanted, not an offset into the list.
    if (m->member_index < start) continue;
    // With change_seq 7, a member at 7 is skipped and one at 8 is kept. The test for at least 1
    // also keeps a negative value from turning into a huge unsigned number in the cast.
    if (change_seq >= 1 && m->change_seq <= static_cast<uint64_t>(change_seq)) continue;
    arbitree_node *o = nullptr;
    err = arbitree_add_object_to_array(results, &o);
    if (err == ERROR_SUCCESS) err = im_render_member(o, c, m, super);
    n++;
  }
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}

// Replies with held messages from a required start and count. It reads only what the model already
// has; older history has to be requested through action_im_messages_older.
error_code action_im_messages(action *a) {
  im_conversation *c = nullptr;
  uint64_t id = 0;
  uint32_t start = 0;
  int64_t count = 0;
  error_code err = find_conversation(a, &c, &id);
  if (err == ERROR_SUCCESS) err = messages_of(a, c, id);
  if (err == ERROR_SUCCESS) err = index_arg(a, "start", true, &start);
  if (err == ERROR_SUCCESS) err = count_arg(a, true, 0, &count);
  if (err != ERROR_SUCCESS) return err;
  arbitree_node *results = nullptr;
  err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  // The placeholder uses up one place of the page. With start 0 and count 50 it is followed by up
  // to 49 messages from index 1; with count 1 it is the whole reply, since n becomes 0 and the
  // range call is skipped.
  if (err == ERROR_SUCCESS && start == 0 && im_messages_model_start(c->messages) == 1) {
    err = add_synthetic_first(results, c);
    start = 1;
    count--;
  }
  // One past the last held index.
  uint32_t held_end = im_messages_model_start(c->messages) + im_messages_model_count(c->messages);
  uint32_t n = static_cast<uint32_t>(count);
  // Shortens a page that runs over the end: with messages 1 to 30 held, held_end is 31, so start
  // 25 and count 20 give n = 6. A start at or beyond held_end is passed on unshortened, and an
  // error from the range call then becomes the out of bounds reply.
  if (start < held_end && n > held_end - start) n = held_end - start;
  if (err == ERROR_SUCCESS && n > 0) {
    // n cannot exceed MAX_PAGE, as count_arg has limited it and the steps above only lower it. The
    // entries are not freed here, unlike those in action_im_messages_dirty.
    im_message *page[MAX_PAGE] = {};
    error_code range = im_messages_model_get_range(c->messages, start, n, page);
    if (range != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "Failed to get messages for %" PRIu64 ", err = %p{error}", id, &range);
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to get cached messages, request out of bounds");
      return ERROR_UNKNOWN;
    }
    for (uint32_t i = 0; err == ERROR_SUCCESS && i < n; i++) {
      // Empty slots are dropped, so a reply can hold fewer than n messages and readers should go
      // by each message's index.
      if (!page[i]) continue;
      arbitree_node *o = nullptr;
      err = arbitree_add_object_to_array(results, &o);
      if (err == ERROR_SUCCESS) err = im_render_message(o, c->messages, page[i]);
    }
  }
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}

// Asks the model for older history and writes nothing to the response. The detail reply shows
// through fetching_older whether such a fetch is under way.
error_code action_im_messages_older(action *a) {
  im_conversation *c = nullptr;
  uint64_t id = 0;
  error_code err = find_conversation(a, &c, &id);
  if (err == ERROR_SUCCESS) err = messages_of(a, c, id);
  if (err != ERROR_SUCCESS) return err;
  err = im_messages_model_fetch_older(c->messages);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INVALID_STATE, "invalid state for messages_older, check bounds");
  return err;
}

// Replies with messages changed since a given dirty sequence, together with the model's current
// one. All three arguments are required.
error_code action_im_messages_dirty(action *a) {
  im_conversation *c = nullptr;
  uint64_t id = 0;
  uint32_t start = 0, since = 0;
  int64_t count = 0;
  error_code err = find_conversation(a, &c, &id);
  if (err == ERROR_SUCCESS) err = messages_of(a, c, id);
  if (err == ERROR_SUCCESS) err = count_arg(a, true, 0, &count);
  if (err == ERROR_SUCCESS) err = index_arg(a, "start", true, &start);
  if (err == ERROR_SUCCESS) err = index_arg(a, "dirty_sequence", true, &since);
  if (err != ERROR_SUCCESS) return err;
  // Starts out as all nulls, so slots that the model does not fill are recognised and skipped
  // below.
  im_message *page[MAX_PAGE] = {};
  err = im_messages_model_dirty(c->messages, since, start, static_cast<uint32_t>(count), page);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to get dirty messages for %" PRIu64 ", err = %p{error}", id, &err);
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to get dirty messages");
    return ERROR_UNKNOWN;
  }
  err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(a->response, "dirty_sequence", im_messages_model_dirty_sequence(c->messages));
  arbitree_node *results = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  // This loop must not stop at an error: every filled slot has to reach im_message_free. A failure
  // therefore only turns off the rendering for the remaining messages.
  for (int64_t i = 0; i < count; i++) {
    if (!page[i]) continue;
    arbitree_node *o = nullptr;
    if (err == ERROR_SUCCESS) err = arbitree_add_object_to_array(results, &o);
    if (err == ERROR_SUCCESS) err = im_render_message(o, c->messages, page[i]);
    im_message_free(page[i]);
  }
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}
