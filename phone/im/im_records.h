#pragma once
// The records of messaging that the signalling parsers fill, the local API
// renders and the message store keeps: conversations with their members,
// avatars and messages. Strings are small_alloc'd UTF-8, owned by the record.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/dlist.h"
#include "phone/common/imcrypt/im_crypt_iv.h"
#include "phone/schema/im/im_action_send_attachment.h"
#include "phone/schema/im/im_message_meta.h"

struct im_messages_model;

constexpr size_t QZ_USER_UID_SIZE = 15;
constexpr size_t IM_ENCRYPTION_KEY_SIZE = 16;
constexpr uint32_t IM_SAPI_PORTS = 16;

enum : uint32_t {
  IM_CONVERSATION_TYPE_DUOLOGUE = 0,
  IM_CONVERSATION_TYPE_GROUP = 1,
  IM_CONVERSATION_TYPE_CHANNEL = 2,
};

// imMessageTypes.
enum : uint32_t {
  IM_MESSAGE_STRING = 0,
  IM_MESSAGE_MEMBER_ADDED = 1,
  IM_MESSAGE_MEMBER_REMOVED = 2,
  IM_MESSAGE_MEMBER_JOINED = 3,
  IM_MESSAGE_MEMBER_LEFT = 4,
  IM_MESSAGE_CONVERSATION_COMMITTED_OLD = 5,
  IM_MESSAGE_MEET_NOW = 6,
  IM_MESSAGE_CALL = 7,
  IM_MESSAGE_DUMMY = 8,
  IM_MESSAGE_CONVERSATION_COMMITTED = 9,
  IM_MESSAGE_TITLE_CHANGED = 10,
  IM_MESSAGE_MAKING_PUBLIC = 11,
  IM_MESSAGE_MAKING_PRIVATE = 12,
  IM_MESSAGE_DUOLOGUE_START = 13,
  IM_MESSAGE_ATTACHMENT = 14,
  IM_MESSAGE_UNSUPPORTED = 15,
  IM_MESSAGE_GUEST_SIGNED_IN = 16,
  IM_MESSAGE_ALREADY_SIGNED_UP = 17,
  IM_MESSAGE_AVATAR_CHANGED = 18,
};

struct qz_avatar {
  uint32_t type;  // 2 marks a room
  uint32_t colour;
  char *initials;
  uint8_t custom;  // a custom picture exists
  uint32_t custom_type;
  uint32_t version;
};

struct im_member {
  dlist_node link;
  uint32_t member_index;
  uint8_t has_user_uid;
  uint8_t user_uid[QZ_USER_UID_SIZE];
  char *address;
  char *display_address;
  char *name;  // may hold 0x08 markers between first and last name
  qz_avatar avatar;
  uint32_t read_index;
  uint32_t cloud_read_index;
  uint32_t cloud_delivered_index;
  uint32_t flags;
  uint8_t has_presence;
  uint32_t presence;
  int64_t last_active_im;
  int64_t dnd_end_time;
  uint8_t stored;
  uint8_t dirty;
  uint64_t change_seq;
};

struct im_conversation {
  dlist_node link;
  uint64_t id;
  uint32_t type;
  char *title;
  char *description;
  qz_avatar avatar;
  uint32_t cloud_message_count;
  uint32_t unread_messages;
  uint32_t aggregate_delivered_index;
  uint32_t aggregate_read_index;
  int64_t last_activity;
  uint32_t flags;
  uint32_t permitted_actions;
  uint64_t change_sequence;
  uint64_t ecapi_change_sequence;  // rendered "change_seq"
  uint8_t encryption_key[IM_ENCRYPTION_KEY_SIZE];  // never logged; cleansed when freed
  uint32_t sapi_port_count;
  uint16_t sapi_ports[IM_SAPI_PORTS];
  uint32_t storage_service_port;
  dlist members;  // of im_member
  im_messages_model *messages;  // owned by the model's record, never by a clone
  uint8_t dirty;
  uint8_t incomplete;
  uint32_t self_cloud_read_index;
};

// A caller or callee that a call message names.
struct im_interstice_contact {
  char *display_name;
  char *number;
  char *display_number;
  char *label;
};

// What a message's `attachment_state` holds; the local API and the store
// carry the same numbers.
enum ECAPI_IM_ATTACHMENT_STATE : uint32_t {
  ECAPI_IM_ATTACHMENT_UPLOAD_WAITING = 0,  // queued, or to be retried
  ECAPI_IM_ATTACHMENT_UPLOADING = 1,
  ECAPI_IM_ATTACHMENT_UPLOAD_STOPPED = 2,  // cancelled, or the copy into the store failed
  ECAPI_IM_ATTACHMENT_UPLOADED = 3,
  ECAPI_IM_ATTACHMENT_QUOTA_EXCEEDED = 4,
  ECAPI_IM_ATTACHMENT_REFUSED = 5,  // by the service, or the upload was forbidden
  ECAPI_IM_ATTACHMENT_TOO_LARGE = 6,
  ECAPI_IM_ATTACHMENT_FILE_NOT_FOUND = 7,
  ECAPI_IM_ATTACHMENT_NOT_DOWNLOADED = 8,
  ECAPI_IM_ATTACHMENT_DOWNLOAD_WAITING = 9,  // requested, or to be retried
  ECAPI_IM_ATTACHMENT_DOWNLOADING = 10,
  ECAPI_IM_ATTACHMENT_DOWNLOADED = 11,
  ECAPI_IM_ATTACHMENT_DELETED = 12,  // from the service's storage
  ECAPI_IM_ATTACHMENT_DOWNLOAD_FORBIDDEN = 13,
  ECAPI_IM_ATTACHMENT_STORING = 14,  // being copied or moved into the store
};

struct im_message {
  dlist_node link;
  uint8_t local;
  uint32_t message_index;
  uint32_t cloud_index;
  uint32_t state;
  message_metadata metadata;
  uint32_t type;
  int64_t timestamp;
  uint32_t origin;
  char *payload_string;  // a text's body or an attachment's caption
  // Calls and other interstices.
  uint32_t interstice_subject_index;
  uint32_t interstice_object_index;
  char *interstice_title;
  uint32_t interstice_conv_flags;
  uint32_t interstice_call_outcome;
  uint32_t interstice_call_redirect_reason;
  uint32_t interstice_call_media_status;
  int64_t interstice_call_duration;
  int64_t interstice_call_start_time;
  im_interstice_contact *interstice_subject;  // each owned, or null
  im_interstice_contact *interstice_object;
  im_interstice_contact *interstice_original_target;
  // Attachments.
  uint32_t attachment_index;
  char *attachment_id;
  im_crypt_iv attachment_iv;
  uint8_t attachment_hash[16];
  char *attachment_path;
  struct attachment_meta attachment_meta;
  uint32_t attachment_state;
  uint32_t attachment_progress;
  uint8_t *attachment_preview;
  uint32_t attachment_preview_length;
  char *attachment_preview_path;
  int64_t attachment_max_file_size;
  uint8_t stored;
  uint32_t dirty_sequence;
};

void qz_avatar_reset(qz_avatar *avatar);
// Deep copies; null without memory. A clone is outside every list.
im_member *im_member_clone(const im_member *member);
void im_member_free(im_member *member);
// Without a messages model.
im_conversation *im_conversation_clone(const im_conversation *conversation);
void im_conversation_free(im_conversation *conversation);
im_message *im_message_clone(const im_message *message);
void im_message_free(im_message *message);
// A copy of text in *out (null for null); false without memory.
bool im_copy_string(char **out, const char *text);
