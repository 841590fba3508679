// A phone model that cannot be created: the core built with it shows the
// start-up failure path.
#include "phone/common/model/model.h"
#include "phone/common/model/model_calls.h"
#include "phone/common/model/model_lists.h"

namespace {

model_phone_t phone;

}  // namespace

bool model_create() { return false; }
error_code model_open_settings_store(qzloop *) { return ERROR_SUCCESS; }
void model_set_apns_token(const uint8_t *, size_t) {}
const char *model_get_http_user_agent() { return "Quorvane"; }
// What the signalling connection linked in beside it reaches.
model_phone_t *model_get_phone() { return &phone; }
void model_reset_disconnected() {}
void model_reset_pbx_state() {}
int64_t model_messages_get_tunnel_id() { return -1; }
// The item parsers reach these; the model never exists, so none is called.
#include "phone/common/model/model_contacts.h"
#include "phone/common/model/model_settings.h"
extern const model_contact_list_handler model_contact_list_handlers[4] = {};
void model_contacts_global_set_ribbon_index(const uint8_t *, uint32_t) {}
void model_contacts_global_set_size(uint32_t) {}
void model_contacts_personal_set_ribbon_index(const uint8_t *, uint32_t) {}
void model_contacts_personal_set_size(uint32_t) {}
void model_delete_participant(uint32_t, uint32_t) {}
void model_delete_scheduled_conference(uint32_t) {}
void model_delete_shared_line(uint32_t, uint32_t) {}
void model_favourites_delete_favourite(uint32_t) {}
media_stream_t *model_find_media_stream(uint32_t, uint32_t, uint32_t) { return nullptr; }
model_scheduled_conference_t *model_find_scheduled_conference(uint32_t) { return nullptr; }
void model_history_set_size(uint32_t) {}
void model_messages_delete_message(uint32_t) {}
void model_messages_get_by_id(uint32_t, model_message_t *) {}
void model_messages_set_count(uint32_t) {}
bool model_messages_update_message(uint32_t, const model_message_t *, int32_t) { return false; }
void model_reset_phone_number(model_phone_number_t *) {}
bool model_settings_save_to_mmc() { return false; }
model_call_t *model_find_call(uint32_t) { return nullptr; }
