/*
 * Connects signalling, settings and sign-out, which hold no pointer to messaging's avatar objects,
 * with the controller and model that do the work. Each call looks its object up afresh through the
 * IM model, so no pointer is kept here that could go stale. Announcements are first turned into a
 * key, for a user or for a conversation, and then take the same path through
 * im_avatar_controller_push.
 */
#include "phone/im/im_avatar.h"

#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"

// Messaging's one model and controller, kept by the IM model; before it is
// made, announcements and settings find nobody and are dropped.

im_avatar_controller *im_avatar_controller_get() {
  im_model *m = im_model_get();
  return m ? m->avatar_controller : nullptr;
}

im_avatar_model *im_avatar_model_get() {
  im_model *m = im_model_get();
  return m ? m->avatar_model : nullptr;
}

void im_evsip_parse_contact_avatar_custom(const uint8_t *uid, uint64_t convid, uint32_t avatar_type,
                                          uint32_t avatar_sequence) {
  // A uid decides the case alone: convid is then ignored, and it counts only when uid is null.
  if (uid) im_avatar_controller_push_user(uid, avatar_type, avatar_sequence);
  else im_avatar_controller_push_conversation(convid, avatar_type, avatar_sequence);
}

void im_avatar_controller_push_user(const uint8_t *uid, uint32_t custom_type, uint32_t version) {
  im_avatar_controller *c = im_avatar_controller_get();
  if (!c) return;
  // The key lives on this stack frame, so whatever outlasts the call needs its own copy, as the
  // controller's fetch record has.
  im_avatar_key key;
  im_avatar_key_from_uid(&key, uid);
  im_avatar_controller_push(c, custom_type, version, &key);
}

void im_avatar_controller_push_conversation(uint64_t conversation_id, uint32_t custom_type, uint32_t version) {
  im_avatar_controller *c = im_avatar_controller_get();
  if (!c) return;
  im_avatar_key key;
  im_avatar_key_from_conversation_id(&key, conversation_id);
  im_avatar_controller_push(c, custom_type, version, &key);
}

void im_avatar_controller_set_enabled(bool enabled) {
  if (im_avatar_controller *c = im_avatar_controller_get()) im_avatar_controller_set_enabled_of(c, enabled);
}

void im_avatar_controller_set_storage_port(uint32_t port) {
  if (im_avatar_controller *c = im_avatar_controller_get()) im_avatar_controller_set_storage_port_of(c, port);
}

void im_avatar_controller_set_org_uid(uint32_t org_uid) {
  if (im_avatar_controller *c = im_avatar_controller_get()) im_avatar_controller_set_org_uid_of(c, org_uid);
}

void im_avatar_controller_set_node_fqdn(const char *fqdn) {
  if (im_avatar_controller *c = im_avatar_controller_get()) im_avatar_controller_set_node_fqdn_of(c, fqdn);
}

void im_avatar_model_clear() { im_avatar_model_clear_entries(im_avatar_model_get()); }
