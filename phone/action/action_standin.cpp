/*
 * Supplies weak fallbacks for functions of the contacts library, so that programs without it still
 * link. Notifications and clean-up calls do nothing, requests for a handler report that they are
 * unsupported, and the conversation actions pass on to action_handler_not_built. Each signature
 * must match the real one exactly: C++ encodes the parameter types in the symbol, so a differing
 * parameter would leave two separate functions and the fallback would not be replaced. With a
 * static archive, the linker need not pull in an object just to replace a weak definition.
 */
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/action.h"
#include "phone/action/action_im.h"

// Programs without the contacts library (the API's own tests) drop contact
// answers and start no cache; where it is linked, its definitions win.
__attribute__((weak)) void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

// Reports success because start-up stops at the first false: having no cache must not keep the IM
// model and the parts after it from starting.
__attribute__((weak)) bool action_contacts_create_cache() { return true; }

// Makes action_reset_on_disconnect a no-op in these programs, as no cache was started.
__attribute__((weak)) void action_contacts_clear_cache(bool) {}

// With no contacts library there is no rendered conversation state to mark as stale.
__attribute__((weak)) void state_update_im_invalidate(uint64_t) {}

// Without the contacts library messaging refreshes no views and its contact
// requests find no parser, so they are dropped.
__attribute__((weak)) void action_contacts_cache_invalidate_views(uint32_t, bool) {}

// The out pointer is left as it was, so a caller may use it only after checking for success.
__attribute__((weak)) error_code action_contacts_evsip_create_handler(uint32_t, uint32_t, contacts_request_context **) {
  return ERROR_NOT_SUPPORTED;
}

// Nothing to release, since the create fallback above never makes a handler.
__attribute__((weak)) void action_contacts_evsip_free_handler(uint32_t, uint32_t) {}

// Null stands for no copy, so callers have to cope with a contact that cannot be cloned.
__attribute__((weak)) action_contact *action_contacts_clone_contact(const action_contact *) { return nullptr; }

// The callback is not kept and will never be called; the error tells the caller so.
__attribute__((weak)) error_code action_contacts_evsip_invalidate_register(uint32_t, void *, contacts_invalidate_fn) {
  return ERROR_NOT_SUPPORTED;
}

// Harmless after the failed registration above: there is no entry to remove.
__attribute__((weak)) void action_contacts_evsip_invalidate_unregister(uint32_t) {}

__attribute__((weak)) void action_contacts_clear_invalidation_handlers() {}

// No rendering is ever stored here, so the contact is left untouched.
__attribute__((weak)) void action_contacts_forget_rendering(action_contact *) {}

__attribute__((weak)) void im_state_search_invalidate() {}

// The conversation views are rendered by the contacts library.
__attribute__((weak)) error_code action_im_detail(action *a) { return action_handler_not_built(a); }

// Goes through the common handler, so the client gets a regular error answer instead of an empty
// list.
__attribute__((weak)) error_code action_im_members(action *a) { return action_handler_not_built(a); }

__attribute__((weak)) error_code action_im_messages(action *a) { return action_handler_not_built(a); }

__attribute__((weak)) error_code action_im_messages_older(action *a) { return action_handler_not_built(a); }

__attribute__((weak)) error_code action_im_messages_dirty(action *a) { return action_handler_not_built(a); }

// Without the contacts library messaging cannot send or manage conversations.
__attribute__((weak)) error_code action_im_send_message(action *a) { return action_handler_not_built(a); }
// From here to the avatar actions each fallback only forwards the action, so its caller sees the
// shared handler's result. An action added to action_im.h and implemented in the contacts library
// needs a line here too, or programs without the library fail to link once something refers to it.
__attribute__((weak)) error_code action_im_set_typing(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_send_attachment(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_copy_then_send_attachment(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_attachment_upload_cancel(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_attachment_upload_retry(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_attachment_download(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_attachment_download_cancel(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_attachment_file_not_found(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_store_reserve_path(action *a) { return action_handler_not_built(a); }
// The conversation is not created and no model is touched: the action is the only thing passed on.
__attribute__((weak)) error_code action_im_create_group(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_create_duologue(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_join_conversation(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_commit_conversation(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_hide_conversation(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_unhide_conversation(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_add_member(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_remove_member(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_promote_member(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_demote_member(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_leave_conversation(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_make_public(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_make_private(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_meet_now(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_set_properties(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_add_favourite(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_remove_favourite(action *a) { return action_handler_not_built(a); }
// The avatar actions fail in the same way, before any picture or file is looked at.
__attribute__((weak)) error_code action_im_set_avatar(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_unset_avatar(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_avatars(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_avatar_download_high_res(action *a) { return action_handler_not_built(a); }
__attribute__((weak)) error_code action_im_avatar_file_not_found(action *a) { return action_handler_not_built(a); }

// Does not look at its argument, so a null preview is accepted.
__attribute__((weak)) void action_contacts_free_message_preview(im_message_preview *) {}
