#pragma once
// The service's pushes of messaging: update cycles of conversations with
// their members and messages (5120, 5200, 5205) collected until complete,
// then handed to the IM model, and the reduced parsers of message previews
// and cloud history. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/ds/dlist.h"
#include "phone/im/im_records.h"

struct im_update_cycle {
  dlist_node link;
  uint8_t fresh;
  im_member *current_member;
  int32_t member_count;  // -1 until known
  uint32_t members_received;
  im_message *current_message;
  int32_t message_count;  // -1 until known
  uint32_t messages_received;
  dlist messages;
  uint64_t change_sequence;
  uint64_t conversation_id;
  im_conversation *conversation;
};

struct im_message_parse_state {
  uint32_t response_status;
  uint8_t owner_uid[QZ_USER_UID_SIZE];
  qz_avatar owner_avatar;
  dlist cycles;
  im_update_cycle *current_cycle;
};

im_message_parse_state *im_evsip_parse_state();
void im_evsip_clear_parse_state();

// Keys 5120, 5200 and 5205 of state_update_push_im.
error_code im_evsip_parse_conversation(bytebuf *value);
error_code im_evsip_parse_member_list(bytebuf *value);
error_code im_evsip_parse_message_list(bytebuf *value);
// After each successful item.
void im_evsip_cycle_check(uint32_t key);
// Drops the open cycles of a conversation the model is freeing.
void im_evsip_forget_conversation(const im_conversation *conversation);
// Drops the current cycle after a failed 5120, 5200 or 5205.
void im_evsip_reject_current_cycle();

// One avatar item (2855, 2856, 2863, 2868, 2871, 2872) into avatar.
error_code im_evsip_parse_avatar_item(qz_avatar *avatar, uint32_t key, bytebuf *value);

// Items shared by the update and the preview parsers. The head fills
// origin, timestamp and type, and the cloud index into *index.
bool im_evsip_message_has_payload(uint32_t type);
error_code im_evsip_parse_message_head(im_message *message, uint32_t key, bytebuf *value, uint32_t *index);
// An interstice's plain items; in a preview 2861 fills the object.
error_code im_evsip_parse_interstice_item(im_message *message, uint32_t key, bytebuf *value, bool preview);

error_code im_evsip_common_parse_message_meta(bytebuf *value, message_metadata *metadata);
error_code im_evsip_common_parse_attachment_attrs(bytebuf *value, im_message *message);
