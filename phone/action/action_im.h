#pragma once
// The local API's hold on conversations: the user interface subscribes to
// the conversations it shows, and keeps a few it left loaded for a quick
// return. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"

struct im_conversation;
struct im_message;

struct action;

// A reference for the user interface: 23 when one is active already; an
// inactive one becomes active again without a new load.
error_code action_im_ref(uint64_t convid, bool super);
error_code action_im_subscribe(action *a);
error_code action_im_unsubscribe(action *a);
// A conversation's details, members and pages of messages, for the user
// interface that subscribed to it.
error_code action_im_detail(action *a);
error_code action_im_members(action *a);
error_code action_im_messages(action *a);
error_code action_im_messages_older(action *a);
error_code action_im_messages_dirty(action *a);
// The conversation named by "convid", or the action's error and 7.
error_code action_im_find_conversation(action *a, im_conversation **out, uint64_t *id);
// Sending, typing and managing conversations.
error_code action_im_send_message(action *a);
// Shows the message at once and submits its action (a text's send, an
// attachment's upload slot, or its copy or move into the store first), in
// one store transaction; takes the message.
error_code action_im_send_message_internal(im_conversation *c, im_message *m, bool copy, bool move);
// The conversation of "convid" when the user is active in it and may do
// what the permission bit allows; else null, with the action's error.
error_code action_im_find_sendable(action *a, uint32_t permission, const char *what, im_conversation **out);
// The attachment actions.
error_code action_im_send_attachment(action *a);
error_code action_im_copy_then_send_attachment(action *a);
error_code action_im_attachment_upload_cancel(action *a);
error_code action_im_attachment_upload_retry(action *a);
error_code action_im_attachment_download(action *a);
error_code action_im_attachment_download_cancel(action *a);
error_code action_im_attachment_file_not_found(action *a);
error_code action_im_store_reserve_path(action *a);
error_code action_im_set_typing(action *a);
error_code action_im_create_group(action *a);
error_code action_im_create_duologue(action *a);
error_code action_im_join_conversation(action *a);
error_code action_im_commit_conversation(action *a);
error_code action_im_hide_conversation(action *a);
error_code action_im_unhide_conversation(action *a);
error_code action_im_add_member(action *a);
error_code action_im_remove_member(action *a);
error_code action_im_promote_member(action *a);
error_code action_im_demote_member(action *a);
error_code action_im_leave_conversation(action *a);
error_code action_im_make_public(action *a);
error_code action_im_make_private(action *a);
error_code action_im_meet_now(action *a);
error_code action_im_set_properties(action *a);
error_code action_im_add_favourite(action *a);
error_code action_im_remove_favourite(action *a);
// Avatars: a group's picture, what changed, high-resolution pictures and
// missing files.
error_code action_im_set_avatar(action *a);
error_code action_im_unset_avatar(action *a);
error_code action_im_avatars(action *a);
error_code action_im_avatar_download_high_res(action *a);
error_code action_im_avatar_file_not_found(action *a);
