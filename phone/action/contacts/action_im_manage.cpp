// Changing conversations at the service: creating, joining, committing,
// hiding, leaving, members, properties, public or private, meetings and
// favourites. Only creation waits for the answer; everything else reaches
// the user interface through the "im" state.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/im/im_action.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"
#include "phone/im/im_subscription.h"
#include "phone/im/im_views.h"

namespace {

// Both limits are compared with code_points, so a title of 256 three-byte characters, 768 bytes,
// is accepted.
constexpr size_t MAX_TITLE = 256;
constexpr size_t MAX_DESCRIPTION = 2048;

// Skips UTF-8 continuation bytes, 10xxxxxx. The "ï" in "naïve" is C3 AF and adds one, so the word
// has 6 bytes and counts as 5.
size_t code_points(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p; p++) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
  return n;
}

error_code convid_arg(action *a, uint64_t *id) {
  return action_arg_id(a, "convid", id);
}

// Local API integers become indexes only inside 0 .. 2^32 - 1.
error_code u32_arg(action *a, const char *name, uint32_t *out) {
  int64_t v = 0;
  // The range is enforced by this call, which makes the cast below lossless.
  error_code err = action_arg_number(a, name, 0, UINT32_MAX, &v);
  if (err != ERROR_SUCCESS) return err;
  *out = static_cast<uint32_t>(v);
  return ERROR_SUCCESS;
}

error_code uid_arg(action *a, qz_user_uid *uid) {
  const char *text = nullptr;
  error_code err = action_arg_string_ref(a, "user_uid", &text);
  if (err != ERROR_SUCCESS) return err;
  if (qz_user_uid_from_string(uid, text) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid user_uid");
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

// The queue's 8 is the service being unreachable.
error_code submit_failed(action *a, error_code err) {
  // Narrows the queue's errors to two outcomes: no connection becomes a PBX error with ERROR_IO,
  // and anything else an internal error with ERROR_UNKNOWN. The original code is not passed on.
  if (err == ERROR_NOT_CONNECTED) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
    return ERROR_IO;
  }
  action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return ERROR_UNKNOWN;
}

// Takes over the message. A null message from a builder and a missing queue end the same way, with
// the message freed here; once submitted it is not touched again, whether or not the queue
// accepted it.
error_code oneshot(action *a, controller_message_t *message) {
  im_cloud_queue *queue = im_cloud_queue_get();
  if (!message || !queue) {
    small_free(message);
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return ERROR_UNKNOWN;
  }
  error_code err = im_cloud_request_submit_oneshot(queue, IM_REQUEST_KIND_GENERIC, message);
  return err == ERROR_SUCCESS ? ERROR_SUCCESS : submit_failed(a, err);
}

// The conversation named by "convid", which the model must hold.
error_code known(action *a, uint64_t *id) {
  im_conversation *c = nullptr;
  return action_im_find_conversation(a, &c, id);
}

// Creation: the action waits for the service's new id.

void new_conversation_answered(im_cloud_request *r) {
  auto *a = static_cast<action *>(r->user);
  if (r->response == IM_CLOUD_RESPONSE_SUCCESS) {
    uint64_t id = r->result;
    action_im_ref(id, true);
    if (im_subscription_model *s = im_subscription_model_get()) im_autosubscribe(s, id, r->id);
    // The largest id, 18446744073709551615, has 20 digits, so with the terminator it needs 21
    // bytes.
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, id);
    if (arbitree_make_string_copied(a->response, text) != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  } else if (r->response == IM_CLOUD_RESPONSE_FAILURE || r->response == IM_CLOUD_RESPONSE_ABORTED) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
  } else {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  }
  // The id, result and response have been read by now, so this call has to stay below the code
  // that uses them. The action's context keeps its non-null value, which in this file is only
  // compared with null and marks the request as made.
  im_cloud_request_finish(r);
  if (a->state == ACTION_STATE_PAUSED) action_unpause(a);
}

// Creating or joining: a request the service answers with a conversation
// id. The message is the request's, or freed when no request is made.
error_code submit_conversation_request(action *a, controller_message_t *message, uint64_t conversation_id,
                                       void (*callback)(im_cloud_request *), void *user, im_cloud_request **out) {
  im_cloud_queue *queue = im_cloud_queue_get();
  im_cloud_request *r = queue && message ? im_cloud_request_create(IM_REQUEST_ID_UNSET, IM_REQUEST_KIND_NEW_CONVERSATION)
                                         : nullptr;
  if (!r) {
    small_free(message);
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to create request");
    return ERROR_UNKNOWN;
  }
  // From here the message belongs to the request, so a failed submit frees the request and not the
  // message beside it.
  r->message = message;
  r->conversation_id = conversation_id;
  r->callback = callback;
  r->user = user;
  error_code err = im_cloud_request_submit(queue, r);
  if (err != ERROR_SUCCESS) {
    im_cloud_request_free(r);
    return submit_failed(a, err);
  }
  // Joining passes null because no action keeps hold of its request.
  if (out) *out = r;
  return ERROR_SUCCESS;
}

// Runs twice for one action. The first pass submits the request, keeps it as the context and
// returns ERROR_NO_DATA_YET; new_conversation_answered writes the reply and unpauses the action;
// the second pass finds the context set and leaves that reply alone.
error_code create(action *a, controller_message_t *message) {
  // Resumed after the answer: the reply the callback wrote stands.
  if (a->context) return ERROR_SUCCESS;
  im_cloud_request *r = nullptr;
  error_code err = submit_conversation_request(a, message, 0, new_conversation_answered, a, &r);
  if (err != ERROR_SUCCESS) return err;
  a->context = r;
  return ERROR_NO_DATA_YET;
}

// On the second pass no message is built, since create returns before using it and nobody would
// free it.
error_code create_group(action *a) { return create(a, a->context ? nullptr : controller_im_create_group()); }

error_code create_duologue(action *a) {
  if (a->context) return ERROR_SUCCESS;
  qz_user_uid uid;
  error_code err = uid_arg(a, &uid);
  if (err != ERROR_SUCCESS) return err;
  bool hidden = false;
  err = action_arg_boolean(a, "start_hidden", &hidden);
  // Leaving out "start_hidden" means false; any other failure to read it ends the request. The
  // builder's flag runs the other way round: true gives 0, false or absent gives 1.
  if (err != ERROR_SUCCESS && !action_arg_absent(a, err)) return err;
  return create(a, controller_im_create_duologue(uid.bytes, hidden ? 0 : 1));
}

// No action waits for this answer: join returned once the request was submitted and left the user
// pointer null, so a refusal can only be logged.
void joined(im_cloud_request *r) {
  if (r->response == IM_CLOUD_RESPONSE_SUCCESS) {
    action_im_ref(r->conversation_id, true);
    if (im_subscription_model *s = im_subscription_model_get()) im_autosubscribe(s, r->conversation_id, r->id);
  } else {
    QZ_WARN(DEBUG_ACTION, "im_join_group failed, err = %d", static_cast<int>(r->error_code));
  }
  im_cloud_request_finish(r);
}

error_code join(action *a) {
  uint64_t id = 0;
  error_code err = convid_arg(a, &id);
  if (err != ERROR_SUCCESS) return err;
  return submit_conversation_request(a, controller_im_join_group(id), id, joined, nullptr, nullptr);
}

// One-shot requests on a conversation.

using by_id = controller_message_t *(*)(uint64_t conversation_id);

// The builder is a template argument, so one body serves the requests that need only a
// conversation id. must_know decides whether the model has to hold the conversation: hiding and
// unhiding take the id as given, the other uses demand a known one.
template <by_id build, bool must_know>
error_code on_conversation(action *a) {
  uint64_t id = 0;
  error_code err = must_know ? known(a, &id) : convid_arg(a, &id);
  return err == ERROR_SUCCESS ? oneshot(a, build(id)) : err;
}

using by_member = controller_message_t *(*)(uint64_t conversation_id, uint32_t member_index);

template <by_member build>
error_code on_member(action *a) {
  uint64_t id = 0;
  uint32_t member = 0;
  error_code err = known(a, &id);
  // Read only after the conversation is found, so an unknown conversation is reported before a bad
  // member index.
  if (err == ERROR_SUCCESS) err = u32_arg(a, "member", &member);
  return err == ERROR_SUCCESS ? oneshot(a, build(id, member)) : err;
}

error_code add_member(action *a) {
  uint64_t id = 0;
  qz_user_uid uid;
  error_code err = known(a, &id);
  if (err == ERROR_SUCCESS) err = uid_arg(a, &uid);
  return err == ERROR_SUCCESS ? oneshot(a, controller_im_add_member_by_uuid(id, uid.bytes)) : err;
}

// A property that is absent, of another type or not UTF-8 is passed over.
const char *optional_text(action *a, const char *name) {
  const char *text = nullptr;
  if (action_arg_string_ref(a, name, &text) == ERROR_SUCCESS) return text;
  // Clears the error the failed lookup left, or a property that was simply not given would make
  // the request look failed.
  action_set_error(a, 0, nullptr);
  return nullptr;
}

// Properties go out as separate requests, in the order title, description, mute, read_index, and
// nothing is taken back. With a good title and a description of 2049 code points, the title has
// already been submitted when ERROR_TRUNCATED is returned.
error_code set_properties(action *a) {
  uint64_t id = 0;
  error_code err = known(a, &id);
  if (err != ERROR_SUCCESS) return err;
  if (const char *title = optional_text(a, "title")) {
    if (code_points(title) > MAX_TITLE) {
      action_set_error(a, ACTION_ERROR_TOO_LONG, "title");
      return ERROR_TRUNCATED;
    }
    if ((err = oneshot(a, controller_im_set_title(id, title))) != ERROR_SUCCESS) return err;
  }
  if (const char *description = optional_text(a, "description")) {
    if (code_points(description) > MAX_DESCRIPTION) {
      action_set_error(a, ACTION_ERROR_TOO_LONG, "description");
      return ERROR_TRUNCATED;
    }
    if ((err = oneshot(a, controller_im_set_description(id, description))) != ERROR_SUCCESS) return err;
  }
  bool mute = false;
  // Three cases: true mutes, false unmutes, and absence sends nothing and goes on to read_index.
  err = action_arg_boolean(a, "mute", &mute);
  if (err == ERROR_SUCCESS) {
    err = oneshot(a, mute ? controller_im_mute_conversation(id) : controller_im_unmute_conversation(id));
    if (err != ERROR_SUCCESS) return err;
  } else if (!action_arg_absent(a, err)) {
    return err;
  }
  int64_t v = 0;
  err = action_arg_integer(a, "read_index", &v);
  if (action_arg_absent(a, err)) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) return err;
  // Tested before the cast below, where 4294967296 would turn into 0.
  if (v < 0 || v > UINT32_MAX) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "read_index out of range");
    return ERROR_INVALID_ARGUMENT;
  }
  im_action *receipt = nullptr;
  im_action_cache *cache = im_action_cache_get();
  // The order of the conditions decides ownership: the receipt is freed only when it was created
  // and the cache then did not accept it. With no cache or a failed creation there is nothing to
  // free. None of these failures is reported, and the request still succeeds.
  if (cache && im_action_set_receipts_create(id, static_cast<uint32_t>(v), &receipt) == ERROR_SUCCESS &&
      im_action_cache_submit(cache, receipt) != ERROR_SUCCESS)
    im_action_free(receipt);
  return ERROR_SUCCESS;
}

// Favourites do not go through oneshot: the template argument is the function that sends the
// request for the id. It reports failure only as false, so the action gets the general internal
// error.
template <bool (*send)(uint64_t)>
error_code favourite(action *a) {
  uint64_t id = 0;
  error_code err = known(a, &id);
  if (err != ERROR_SUCCESS) return err;
  if (send(id)) return ERROR_SUCCESS;
  action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return ERROR_UNKNOWN;
}

}  // namespace

error_code action_im_create_group(action *a) { return create_group(a); }
error_code action_im_create_duologue(action *a) { return create_duologue(a); }
error_code action_im_join_conversation(action *a) { return join(a); }
error_code action_im_commit_conversation(action *a) { return on_conversation<controller_im_commit_group, true>(a); }
error_code action_im_hide_conversation(action *a) { return on_conversation<controller_im_hide_conversation, false>(a); }
error_code action_im_unhide_conversation(action *a) {
  return on_conversation<controller_im_unhide_conversation, false>(a);
}
error_code action_im_add_member(action *a) { return add_member(a); }
error_code action_im_remove_member(action *a) { return on_member<controller_im_remove_member>(a); }
error_code action_im_promote_member(action *a) { return on_member<controller_im_promote_member>(a); }
error_code action_im_demote_member(action *a) { return on_member<controller_im_demote_member>(a); }
error_code action_im_leave_conversation(action *a) {
  return on_conversation<controller_im_leave_conversation, true>(a);
}
error_code action_im_make_public(action *a) { return on_conversation<controller_im_make_public, true>(a); }
error_code action_im_make_private(action *a) { return on_conversation<controller_im_make_private, true>(a); }
error_code action_im_meet_now(action *a) { return on_conversation<controller_im_meet_now, true>(a); }
error_code action_im_set_properties(action *a) { return set_properties(a); }
error_code action_im_add_favourite(action *a) { return favourite<controller_pbx_add_conversation_favourite>(a); }
error_code action_im_remove_favourite(action *a) { return favourite<controller_pbx_remove_conversation_favourite>(a); }
