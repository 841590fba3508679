#pragma once
// Conversation members and messages as the JSON objects the user interface
// decodes (its message view receives the message objects as they are).

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "phone/im/im_records.h"

error_code im_render_member(arbitree_node *object, const im_conversation *conversation, const im_member *member,
                            bool super);
error_code im_render_message(arbitree_node *object, const im_messages_model *model, const im_message *message);
error_code im_render_message_interstice_contact(arbitree_node *object, const im_interstice_contact *party);
