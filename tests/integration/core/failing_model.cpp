// A phone model that cannot be created: the core built with it shows the
// start-up failure path.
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

// Crash reports: no identity and no settings file to read.
bool model_create_read_id_only() { return false; }
void model_settings_set_defaults() {}
void model_settings_load_from_mmc() {}
bool settings_load(int64_t, void *, size_t *) { return false; }
uint32_t settings_get_u32(const uint8_t *) { return 0; }
const uint32_t settings_section_offset[SETTINGS_SECTION_COUNT] = {};
const uint32_t settings_section_payload[SETTINGS_SECTION_COUNT] = {};
