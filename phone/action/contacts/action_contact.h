#pragma once
// One contact as the service sends it, and the routing of the service's
// contact answers to whoever asked: a consumer registers a context under its
// request id (or, for unasked pushes, under a contact type) and is called
// back with the records it supplies.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/wc/qz_wchar.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/im/im_preview.h"

// Contact types (CONTACT_TYPE).
enum : uint32_t {
  CONTACT_GLOBAL = 1,
  CONTACT_PERSONAL = 2,
  CONTACT_RECENT = 3,
  CONTACT_FAVOURITE = 4,
  CONTACT_OMNI = 5,
  CONTACT_RECENT_EMAIL = 6,
  CONTACT_IM_CONVERSATION = 7,
  CONTACT_DIALSTRING = 15,
  CONTACT_IM_MEMBER = 20,
  CONTACT_TYPE_LAST = 20,
};

constexpr uint32_t CONTACT_NO_INDEX = 0xFFFFFFFFu;
constexpr uint32_t CONTACT_NO_REQUEST = 0xFFFFFFFFu;
constexpr size_t CONTACT_NAME_LEN = 60;  // 59 characters and the terminator
constexpr size_t CONTACT_LABEL_LEN = 255;
constexpr size_t CONTACT_NUMBERS = 5;
constexpr size_t CONTACT_TYPING_NAME_SIZE = 241;
constexpr size_t CONTACT_UID_SIZE = 15;

struct action_contact_number {
  bool used;
  uint32_t key;  // the container key the number came in
  qz_wchar label[CONTACT_LABEL_LEN];
  qz_wchar number[CONTACT_NAME_LEN];
  qz_wchar display_number[CONTACT_NAME_LEN];
  bool is_favourite;
};

struct action_contact {
  dlist_node link;
  uint32_t type;
  uint32_t index;  // CONTACT_NO_INDEX: unknown
  uint32_t id;
  bool detailed;
  uint32_t match_mask;
  bool has_user_uid;
  uint8_t user_uid[CONTACT_UID_SIZE];
  bool has_duologue;
  uint64_t duologue_id;
  char *email;  // owned
  bool has_photo;
  bool has_avatar;
  controller_avatar avatar;  // owned initials
  bool has_presence;
  uint32_t presence;
  uint64_t last_active;
  uint64_t dnd_end;
  // The display name (bit 31 on bold characters): of the person, the
  // favourite, the conversation (its title) or the dial string by type.
  qz_wchar name[CONTACT_NAME_LEN];
  action_contact_number numbers[CONTACT_NUMBERS];
  uint32_t type_id;  // the id copy; the favourite id for favourites
  bool is_conversation;  // a favourite standing for a conversation
  // Recent calls; a favourite's presence also sits in duration.
  uint32_t call_count;
  uint32_t call_time;
  uint32_t call_outcome;
  uint32_t call_duration;
  uint32_t media_status;
  // Conversations.
  uint64_t conversation_id;
  uint32_t conversation_type;
  char *description;  // owned
  uint32_t description_length;  // untruncated
  uint32_t unread;
  uint64_t last_activity;
  uint32_t member_flags;
  uint32_t conversation_flags;
  uint32_t typing_count;
  char typing_name[CONTACT_TYPING_NAME_SIZE];
  uint32_t active_members;
  im_message_preview *preview;  // owned
  // IM members, as the IM contact cache records them.
  uint64_t member_conversation_id;
  uint32_t member_index;
  // A chat list's change counter when the entry last changed.
  uint32_t search_sequence;
  // The contacts cache's index of its view by index, and when the record
  // last came to the front of the view's list.
  action_contact *index_next;
  action_contact **index_link;
  uint64_t used;
  // The record as a page's JSON text, kept until the record changes, and
  // the shape of request it was written for.
  char *rendered;  // owned
  size_t rendered_length;
  uint64_t rendered_key;
};

struct contacts_list_info {
  uint32_t type;
  bool has_ribbon;
  uint32_t ribbon[27];
  bool has_total;
  uint32_t total;
  bool has_unread;
  uint32_t unread;
  uint32_t view_sequence;
};

struct contacts_request_context;
typedef action_contact *(*contacts_get_contact_fn)(uint32_t key, uint32_t contact_type,
                                                   contacts_request_context *context);
struct contacts_request_context {
  dlist_node link;
  uint32_t request_id;
  uint32_t type;  // 0: keyed by request id
  void *user_data;
  // While one container is decoded.
  uint32_t parse_type;
  bool numbers_seen;
  action_contact *contact;
  contacts_list_info *list_info;
  contacts_get_contact_fn get_contact_by_index;
  contacts_get_contact_fn get_contact_by_id;
  void (*push_contact)(action_contact *contact, contacts_request_context *context);
  void (*push_list_info)(const contacts_list_info *info, contacts_request_context *context);
  void (*push_view_sequence)(uint32_t view_sequence, contacts_request_context *context);
  void (*remove_contact)(uint32_t id, uint32_t contact_type, contacts_request_context *context);
  // Sets the index of a record that had none (else the parser sets it).
  void (*set_index)(action_contact *contact, uint32_t index, contacts_request_context *context);
  void (*list_end)(contacts_request_context *context);
};

error_code action_contacts_evsip_create_handler(uint32_t request_id, uint32_t type, contacts_request_context **out);
void action_contacts_evsip_free_handler(uint32_t request_id, uint32_t type);
typedef void (*contacts_invalidate_fn)(void *user_data, uint32_t view_sequence);
error_code action_contacts_evsip_invalidate_register(uint32_t view_sequence, void *user_data,
                                                     contacts_invalidate_fn function);
void action_contacts_evsip_invalidate_unregister(uint32_t view_sequence);
void action_contacts_clear_invalidation_handlers();

// The record is about to change: its kept JSON text goes.
void action_contacts_forget_rendering(action_contact *contact);
// Owned data of a record: freed by clear, copied by clone (but its kept text).
void action_contacts_clear_contact(action_contact *contact);
action_contact *action_contacts_clone_contact(const action_contact *contact);
im_message_preview *action_contacts_clone_message_preview(const im_message_preview *preview);
void action_contacts_free_message_preview(im_message_preview *preview);
