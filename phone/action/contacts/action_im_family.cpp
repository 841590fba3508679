// The "im" actions, registered with their access bits where the messaging
// handlers are linked.

#include "phone/action/action.h"
#include "phone/action/action_im.h"

namespace {

// Maps each action name to the function that carries it out. The fields are positional: the name,
// the handler and the access bits stand between two pointers that are null throughout. Each name
// is the handler's own name without its "action_" prefix, and each entry asks for
// ACTION_FEATURE_MESSAGING. Handlers do not all end alike: most answer before they return,
// creating a group or duologue returns ERROR_NO_DATA_YET and is run again once the service has
// answered, and the high-resolution avatar is finished from a callback. The name strings are what
// the table offers to callers, so changing one changes the interface.
action_handler action_im_handlers[] = {
    {nullptr, "im_subscribe", action_im_subscribe, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_unsubscribe", action_im_unsubscribe, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_send_message", action_im_send_message, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_send_attachment", action_im_send_attachment, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_copy_then_send_attachment", action_im_copy_then_send_attachment, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_attachment_upload_cancel", action_im_attachment_upload_cancel, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_attachment_upload_retry", action_im_attachment_upload_retry, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_attachment_download", action_im_attachment_download, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_attachment_download_cancel", action_im_attachment_download_cancel, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_attachment_file_not_found", action_im_attachment_file_not_found, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_detail", action_im_detail, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_members", action_im_members, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_messages", action_im_messages, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_messages_older", action_im_messages_older, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_messages_dirty", action_im_messages_dirty, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_create_group", action_im_create_group, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_create_duologue", action_im_create_duologue, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_commit_conversation", action_im_commit_conversation, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_hide_conversation", action_im_hide_conversation, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_unhide_conversation", action_im_unhide_conversation, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_add_member", action_im_add_member, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_remove_member", action_im_remove_member, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_leave_conversation", action_im_leave_conversation, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_set_properties", action_im_set_properties, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_promote_member", action_im_promote_member, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_demote_member", action_im_demote_member, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_join_conversation", action_im_join_conversation, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_make_public", action_im_make_public, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_make_private", action_im_make_private, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_set_avatar", action_im_set_avatar, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_unset_avatar", action_im_unset_avatar, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_add_favourite", action_im_add_favourite, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_remove_favourite", action_im_remove_favourite, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_meet_now", action_im_meet_now, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_set_typing", action_im_set_typing, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_store_reserve_path", action_im_store_reserve_path, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_avatars", action_im_avatars, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_avatar_download_high_res", action_im_avatar_download_high_res, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_avatar_file_not_found", action_im_avatar_file_not_found, ACTION_FEATURE_MESSAGING, nullptr},
};

}  // namespace

// Hands the whole table over under the bare token im, which is not a string. The array lives in
// the unnamed namespace, so the registration has to stand in the same file, below the table; the
// array has static storage and remains valid as long as the program runs. A new action needs a
// handler with external linkage, declared in action_im.h, and a line in the table; nothing has to
// change here. Handlers kept inside an unnamed namespace elsewhere, such as set_avatar, are
// reached through thin public functions for this reason.
ACTION_REGISTER_FAMILY(im, action_im_handlers)
