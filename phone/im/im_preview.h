#pragma once
// The messaging records a contact's message preview carries: its members
// and one message, as the signalling parsers fill them.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"
#include "phone/im/im_records.h"

// A conversation's preview: its member list and its latest message.
struct im_message_preview {
  im_member **members;
  uint32_t member_count;
  im_message *message;
};

// Read the message item (5168) and the member list item (5200) of a preview.
error_code im_evsip_common_parse_message(bytebuf *reader, im_message *message);
error_code im_evsip_common_parse_member_list(bytebuf *reader, im_message_preview *preview);
