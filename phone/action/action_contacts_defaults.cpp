#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/action_im.h"

// What the rest of the core calls in the contacts library, for programs
// built without it (tests of other libraries, most fuzzers): contact
// answers are dropped and no cache starts. Weak: where the library is
// linked, its definitions win.
__attribute__((weak)) void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

__attribute__((weak)) bool action_contacts_create_cache() { return true; }

__attribute__((weak)) void action_contacts_clear_cache(bool) {}

__attribute__((weak)) void state_update_im_invalidate(uint64_t) {}

// Without the contacts library messaging refreshes no views and its contact
// requests find no parser, so they are dropped.
__attribute__((weak)) void action_contacts_cache_invalidate_views(uint32_t, bool) {}

__attribute__((weak)) error_code action_contacts_evsip_create_handler(uint32_t, uint32_t, contacts_request_context **) {
  return ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) void action_contacts_evsip_free_handler(uint32_t, uint32_t) {}

__attribute__((weak)) action_contact *action_contacts_clone_contact(const action_contact *) { return nullptr; }

__attribute__((weak)) error_code action_contacts_evsip_invalidate_register(uint32_t, void *, contacts_invalidate_fn) {
  return ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) void action_contacts_evsip_invalidate_unregister(uint32_t) {}

__attribute__((weak)) void action_contacts_clear_invalidation_handlers() {}

__attribute__((weak)) void action_contacts_forget_rendering(action_contact *) {}

__attribute__((weak)) void im_state_search_invalidate() {}

__attribute__((weak)) void action_contacts_free_message_preview(im_message_preview *) {}
