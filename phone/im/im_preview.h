#pragma once
// The messaging records a contact's message preview carries: its members
// and one message, as the signalling parsers fill them.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/wc/qz_wchar.h"

struct im_member {
  uint32_t index;
  char *name;  // small_alloc'd UTF-8 with 0x08 bold markers, or null
};

// A caller or callee that a call message names.
struct im_message_party {
  bool present;
  qz_wchar number[60];
  qz_wchar display_number[60];
  qz_wchar display_name[60];
  qz_wchar label[255];
};

enum : uint32_t {
  IM_MESSAGE_STRING = 0,
  IM_MESSAGE_MEMBER_ADDED = 1,
  IM_MESSAGE_MEMBER_REMOVED = 2,
  IM_MESSAGE_CALL = 7,
  IM_MESSAGE_DUOLOGUE_START = 13,
  IM_MESSAGE_ATTACHMENT = 14,
};

struct im_message {
  uint32_t type;
  uint32_t origin;
  char *text;  // small_alloc'd UTF-8, or null
  uint32_t object_index;
  uint32_t subject_index;
  uint32_t outcome;
  uint32_t redirect_reason;
  uint32_t media_status;
  uint32_t duration;
  uint64_t start_time;
  im_message_party subject, object, original_target;
};

// A conversation's preview: its member list and its latest message.
struct im_message_preview {
  im_member **members;
  uint32_t member_count;
  im_message *message;
};

// Read the message item (5168) and the member list item (5200) of a preview.
error_code im_evsip_common_parse_message(bytebuf *reader, im_message *message);
error_code im_evsip_common_parse_member_list(bytebuf *reader, im_message_preview *preview);

im_message *im_message_clone(const im_message *message);
void im_message_free(im_message *message);
im_member *im_member_clone(const im_member *member);
void im_member_free(im_member *member);
