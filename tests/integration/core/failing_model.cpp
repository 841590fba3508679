// A phone model that cannot be created: the core built with it shows the
// start-up failure path.
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_lists.h"
#include "phone/common/model/model_settings.h"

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
// What the signalling items and the controllers' stand-ins reach: nothing
// is held, so nothing is found or made.
model_call_t *model_new_call(uint32_t) { return nullptr; }
model_call_t *model_find_call(uint32_t) { return nullptr; }
model_call_t *model_find_local_call(uint32_t) { return nullptr; }
void model_delete_call(uint32_t) {}
void model_delete_local_call(uint32_t) {}
model_call_t *model_get_first_call() { return nullptr; }
model_call_t *model_get_next_call(const model_call_t *) { return nullptr; }
model_participant_t *model_new_participant(model_call_t *, uint32_t) { return nullptr; }
model_participant_t *model_find_participant(model_call_t *, uint32_t) { return nullptr; }
void model_participant_update_checksum(model_participant_t *) {}
model_shared_line_t *model_new_shared_line(uint32_t, uint32_t) { return nullptr; }
model_shared_line_t *model_find_shared_line(uint32_t, uint32_t) { return nullptr; }
model_scheduled_conference_t *model_new_scheduled_conference(uint32_t) { return nullptr; }
model_scheduled_conference_t *model_find_scheduled_conference(uint32_t) { return nullptr; }
void model_delete_scheduled_conference(uint32_t) {}
media_stream_t *model_find_media_stream(uint32_t, uint32_t, uint32_t) { return nullptr; }
bool model_copy_media_stream(media_stream_t *, const media_stream_t *) { return false; }
void model_reset_media_stream(media_stream_t *) {}
bool model_settings_save_to_mmc() { return false; }
uint32_t controller_pbx_next_contact_request_id() { return 1; }
