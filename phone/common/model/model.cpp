// The phone record: creation, the two resets and the small queries.
#include "phone/common/model/model.h"

#include <cstring>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/path.h"
#include "base/qzc/time/qz_time.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/cpurates/cpu_rates.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model_contacts.h"
#include "phone/common/model/model_internal.h"
#include "phone/common/model/model_lists.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/controller_upgrade.h"
#include "phone/datastore/datastore_worker.h"
#include "phone/datastore/kv_store_async.h"

namespace {

// Static storage starts as zeros, so on the first model_create own_line is null and
// connection_indicator is 0, and the resets push no updates for them.
model_phone_t phone;
// Made by the first model_create and left alone by model_destroy, so a later model_create finds it
// and keeps it.
datastore_worker *datastore;
uint32_t next_photo_id = 1;

// Fills the build fields straight into the phone record. Revision 0 marks a development build. The
// log shows the build time when there is one and the revision otherwise.
bool read_firmware() {
  uint32_t version = 0;
  if (!firmware_get_current_chunk(&phone.recovery_chunk, &phone.chunk_number, &version, &phone.fw_revision,
                                  &phone.build_time))
    return false;
  phone.fw_version = version;
  phone.development_build = phone.fw_revision == 0;
  QZ_INFO(DEBUG_PHONE, "Recovery chunk:    %s", phone.recovery_chunk ? "yes" : "no");
  QZ_INFO(DEBUG_PHONE, "Chunk number:      %u", phone.chunk_number);
  QZ_INFO(DEBUG_PHONE, "Firmware version:  %p{fw}", static_cast<const void *>(&phone.fw_version));
  if (phone.build_time != 0) {
    time_t t = phone.build_time;
    struct tm tm;
    char text[128] = "";
    if (localtime_r(&t, &tm)) strftime(text, sizeof text, "%c", &tm);
    QZ_INFO(DEBUG_PHONE, "Firmware build:    %s", text);
  } else {
    QZ_INFO(DEBUG_PHONE, "Firmware revision: %u", phone.fw_revision);
  }
  return true;
}

// The flag has to be saved before the reset and stored after it, so that prev_valid tells whether
// the stream was valid until now. Two resets in a row make prev_valid describe what the first one
// left.
void reset_stream_keep_previous(media_stream_t *s) {
  uint8_t valid = s->valid;
  model_reset_media_stream(s);
  s->prev_valid = valid;
}

void reset_streams_and_tunnels() {
  for (auto &s : phone.streams) reset_stream_keep_previous(&s);
  phone.media_tone = 0;
  // Tunnels are numbered from 1 but their states are stored from 0: the state of tunnel 9 is in
  // element 8.
  for (uint32_t n = 1; n <= MODEL_MEDIA_TUNNELS; n++) {
    tunnel_stop_media_tunnel(n);
    phone.media_tunnel_states[n - 1] = 0;
  }
}

// Brings the internal clock down to whole seconds before comparing it with wall time. With 500
// seconds on the internal clock and a wall time of 1700000000, clock_offset is -1699999500;
// subtracting it from an internal time gives wall time.
void set_time_offsets() {
  int64_t internal = time_internal_clock() / time_internal_clock_mhz / 1000000;
  time_t now = time(nullptr);
  phone.clock_offset = internal - static_cast<int64_t>(now);
  struct tm tm;
  localtime_r(&now, &tm);
  phone.local_offset = static_cast<int64_t>(mktime(&tm)) - internal;
}

}  // namespace

model_phone_t *model_get_phone() { return &phone; }

bool model_create_read_id_only() {
  if (!model_read_id(&phone)) {
    QZ_ERROR(DEBUG_PHONE, "Failed to read id information");
    return false;
  }
  model_make_user_agent(&phone);
  return true;
}

// Stops at the first failure of identity, firmware or client identity, with the later fields not
// yet set up and no datastore worker made by that call. A missing white label is no failure and
// leaves an empty one.
bool model_create() {
  if (!model_create_read_id_only()) return false;
  if (!read_firmware()) {
    QZ_ERROR(DEBUG_PHONE, "Failed to read firmware information");
    return false;
  }
  // Needs the user agent that model_create_read_id_only has just built.
  logging_remote_set_user_agent_suffix(model_get_http_user_agent());
  phone.caps1 = MODEL_CAPS1;
  phone.caps2 = MODEL_CAPS2;
  // The defaults go in before the file is loaded; the other way round they would replace the
  // stored settings.
  model_settings_set_defaults();
  model_settings_load_from_mmc();
  if (!model_load_client_identity(&phone)) return false;
  if (!white_label_load(phone.white_label)) phone.white_label[0] = 0;
  for (auto &v : phone.room_system_steps) v = UINT32_MAX;
  phone.tunnel_value = 0;
  phone.tunnel_index = UINT32_MAX;
  qz_sock_addr_clear(&phone.service_address);
  qz_sock_addr_clear(&phone.media_address);
  phone.proxy_settings = {};
  phone.proxy_settings.type = PROXY_TYPE_NONE;
  phone.power_line_frequency = 50;
  phone.camera_resolution = 45;
  phone.device_words[0] = phone.device_words[1] = 0;
  phone.power_values[0] = 1;
  phone.power_values[1] = 1;
  phone.power_values[2] = 1;
  phone.power_values[3] = 2;
  phone.classic_idle_screen = 0;
  phone.composited_layout = 0;
  phone.pip_position = 0;
  phone.self_view = 0;
  phone.pip = 0;
  phone.camera_times[0] = phone.camera_times[1] = 0;
  // Starts an empty queue without freeing any records, so model_destroy must have emptied the old
  // one before the model is made again.
  slist_init(&phone.invites);
  model_reset_disconnected();
  model_reset_pbx_state();
  // Must follow model_reset_pbx_state, which sets local_offset to 0.
  set_time_offsets();
  model_contacts_init();
  phone.microphones.chosen = UINT32_MAX;
  phone.speakers.chosen = UINT32_MAX;
  phone.cameras.chosen = UINT32_MAX;
  int first_rate = 0, second_rate = 0;
  // One positive rate is enough: 0 and 1200 count as valid, 0 and 0 do not.
  phone.media_rates_valid = cpu_get_media_rates(&first_rate, &second_rate) && (first_rate > 0 || second_rate > 0);
  phone.media_rates[0] = static_cast<uint32_t>(first_rate);
  phone.media_rates[1] = static_cast<uint32_t>(second_rate);
  if (!datastore) {  // one worker for the process, however often the model is made
    path datastore_dir;
    QZ_ASSERT(path_init_base_dir(&datastore_dir));
    QZ_ASSERT(ERROR_SUCCESS == datastore_worker_create(ploop_get(), &datastore_dir, &datastore));
  }
  return true;
}

// Clears the store pointer after starting the close, so a second call does not close it again.
// Invitations still queued are freed.
bool model_destroy() {
  if (phone.settings_store) {
    kv_store_async_close(phone.settings_store, nullptr, nullptr);
    phone.settings_store = nullptr;
  }
  model_delete_invites();
  return true;
}

// On success the handle is in the phone record, and model_destroy closes it. Path errors return
// before anything is opened.
error_code model_open_settings_store(qzloop *loop) {
  path p;
  if (!path_init_base_dir(&p)) return ERROR_NOT_FOUND;
  error_code err = path_append_c(&p, "settings.db");
  if (err != ERROR_SUCCESS) return err;
  return kv_store_async_open(&p, 0, loop, &phone.settings_store);
}

datastore_worker *model_get_datastore() { return datastore; }

// Needs the worker that model_create makes. Outstanding work is cancelled before the clear, not
// after it.
void model_clear_datastore() {
  datastore_worker_cancel_all(datastore);
  datastore_worker_clear(datastore);
}

// Resets what belongs to the connection and leaves the PBX's own data, such as id and forwarding,
// to model_reset_pbx_state. The active call is only forgotten here, not freed.
void model_reset_disconnected() {
  QZ_DEBUG(DEBUG_PHONE, "model_reset_disconnected");
  phone.connectivity_change = 0;
  phone.tunnel_stats_counter = 0;
  phone.screen_dim_timeout = 3600;
  phone.adjunct_screen_standby_timeout = 300;
  phone.adjunct_camera_standby_timeout = 60;
  phone.active_call = nullptr;
  reset_streams_and_tunnels();
  controller_min_bw_set(0, 0);
  phone.disconnect_time = time_internal_clock();
  // Only 8 and 9 fall back to 0, and only then is an update pushed. Other values stay, among them
  // the 10 that model_reset_pbx_state sets.
  if (phone.connection_indicator == 8 || phone.connection_indicator == 9) {
    phone.connection_indicator = 0;
    state_update_push_by_type(STATE_TYPE_OPTIONS);
  }
}

void model_reset_pbx_state() {
  QZ_DEBUG(DEBUG_PHONE, "model_reset_pbx_state");
  phone.id = 0;
  phone.dnd = 0;
  phone.dnd_end_time = 0;
  phone.forwarding_state = 0;
  phone.forwarding_number[0] = 0;
  // The pointer is cleared before the push, so whoever reads the record in response finds no line.
  // A repeated reset pushes nothing, as the line is already null.
  if (phone.own_line) {
    phone.own_line = nullptr;
    state_update_push_by_type(STATE_TYPE_LINE);
  }
  phone.active_call = nullptr;
  phone.personal_contacts_type = 1;
  phone.personal_contacts_byte = 1;
  phone.offhook_state = OFFHOOK_STATE_ONHOOK;
  phone.parser_flags = 0;
  std::memset(phone.parser_bytes, 0, sizeof phone.parser_bytes);
  phone.use_headset = 0;
  phone.missed_calls = 0;
  phone.message_count = 0;
  phone.vvm_availability = 1;
  phone.connection_indicator = 10;
  phone.cpu_indicator = 10;
  for (auto &t : phone.service_texts) t[0] = 0;
  phone.service_value1 = 0;
  phone.service_byte1 = 0;
  phone.service_value2 = 0;
  model_reset_scheduled_conferences();
  phone.zel_state = 0;
  static const int64_t service_defaults[5] = {1, 1, 1, 2, 2};
  // Each record takes its value from the table and a word of 0, so the fourth becomes 2 and 0.
  for (int i = 0; i < 5; i++) phone.service_records[i] = {service_defaults[i], 0};
  phone.service_word = 0;
  phone.service_byte2 = 0;
  phone.camera_byte = 0;
  phone.current_preset = UINT32_MAX;
  // Only the flag is cleared; the old name and positions stay in memory, so check valid before
  // using a preset.
  for (auto &p : phone.camera_presets) p.valid = 0;
  phone.audio_mute = 0;
  phone.device_word = 0;
  phone.settings_byte = 0;
  model_reset_shared_lines();
  reset_streams_and_tunnels();
  phone.media_stats_disable = 0;
  phone.media_stats_first_interval = 5;
  phone.media_stats_interval = 15;
  phone.phone_status = 1;
  phone.wifi_content_label[0] = 0;
  phone.wifi_content_icon = 0;
  phone.audio_call_use_attached_device = 0;
  phone.service_time = 0;
  phone.local_offset = 0;
  phone.midnight_today = 0;
  phone.midnight_next = 0;
  phone.typing_conversation = 0;
  phone.typing_value = 0;
  model_favourites_delete_all();
  model_settings_set_pushed_defaults();
  phone.classic_idle[0] = phone.classic_idle[1] = 0;
  phone.service_value3 = 0;
}

// Returns the value before the increment: 1, then 2. Neither reset nor model_destroy restarts the
// count; it wraps to 0 after 4294967295.
uint32_t model_generate_photo_id() { return next_photo_id++; }

// Keeps its own copy and frees the old one first, so the argument must not point into the stored
// token. A null or empty token, or a failed allocation, leaves no token and length 0.
void model_set_apns_token(const uint8_t *token, size_t length) {
  small_free(phone.apns_token);
  phone.apns_token = nullptr;
  phone.apns_token_length = 0;
  if (!token || length == 0) return;
  auto *copy = static_cast<uint8_t *>(small_alloc(length));
  if (!copy) return;
  std::memcpy(copy, token, length);
  phone.apns_token = copy;
  phone.apns_token_length = length;
}

bool model_audio_call_use_attached_device() { return phone.audio_call_use_attached_device != 0; }
bool model_classic_idle_screen() { return phone.classic_idle[1] == 0 && !phone.classic_idle_screen; }
bool model_is_vunk() { return phone.device_model_number == 47 || phone.device_model_number == 34; }
bool model_is_fennow() { return false; }

bool model_device_supports_new_layout() {
  return phone.attached_device == 2 || phone.attached_device == 5 || phone.attached_device == 6;
}

bool model_smart_layout_feature_enabled() { return model_device_supports_new_layout() && phone.smart_layout_feature; }

// The null check must precede the reads through call. A layout button value of 3 rules the layout
// out whatever else is set. After that either route suffices: layout mode 4 with
// device_layout_value 1 gives true even if the call's composited flag is 0.
bool model_is_composited_layout() {
  const model_call_t *call = phone.active_call;
  if (!model_smart_layout_feature_enabled() || !call || call->conference_buttons[CONFERENCE_BUTTON_LAYOUT] == 3) return false;
  if (call->composited && phone.composited_layout) return true;
  return (call->layout_mode == 3 || call->layout_mode == 4) && phone.device_layout_value == 1;
}

// Kinds count from 1, hence the shift by one. Kind 3, like 0 or 8, gives an empty string, never
// null.
const char *model_device_to_str(uint32_t kind) {
  static const char *const names[7] = {"Hollin Monitor", "Hollin Monitor QKT", "", "Hollin Room",
                                       "Hollin Room",    "Hollin Room",        "Hollin Dock"};
  return kind >= 1 && kind <= 7 ? names[kind - 1] : "";
}

const char *model_audio_device_to_str(uint32_t n) {
  static const char *const names[7] = {"null", "ringer", "handset", "speaker", "headset", "video adjunct", "force csd"};
  return n < 7 ? names[n] : "unknown device";
}

// Ringtones 1 to 7 become tones 10 to 16, and any other value becomes 9, so the result always
// satisfies model_tone_is_ringtone.
uint32_t model_settings_ringtone_to_tone(uint32_t r) { return r >= 1 && r <= 7 ? r + 9 : 9; }
bool model_tone_is_ringtone(uint32_t t) { return t >= 9 && t <= 16; }

namespace {

// A 1 from either source beats a 2 from the other: adjunct 2 with zav 1 gives 1. Values other than
// 1 and 2 count as 0.
uint32_t combine_pc_status() {
  if (phone.adjunct_pc_status == 1 || phone.zav_status == 1)
    phone.pc_status = 1;
  else if (phone.adjunct_pc_status == 2 || phone.zav_status == 2)
    phone.pc_status = 2;
  else
    phone.pc_status = 0;
  return phone.pc_status;
}

}  // namespace

// The other source keeps its last value, so setting 0 here still returns 1 while zav_status is 1.
uint32_t model_set_adjunct_pc_status(uint32_t s) {
  phone.adjunct_pc_status = s;
  return combine_pc_status();
}

uint32_t model_set_zav_status(uint32_t s) {
  phone.zav_status = s;
  return combine_pc_status();
}

bool model_cloud_room_system_attached() {
  int m = room_system_get_model();
  return m == 32 || m == 28;
}

bool model_lync_room_system_attached() {
  int m = room_system_get_model();
  return m == 42 || m == 36;
}

// The queue links the record itself and owns it until it is popped. Records must come from
// small_alloc, because model_delete_invites releases them with small_free.
void model_push_invite(void *record) { slist_push_back_i(&phone.invites, record); }
// The record stays queued and owned by the queue, so the caller must not free it; after a pop, the
// caller has to.
void *model_peek_next_invite() { return slist_head(&phone.invites); }
void *model_pop_next_invite() { return slist_pop_front(&phone.invites); }

void model_delete_invites() {
  while (void *record = slist_pop_front(&phone.invites)) small_free(record);
}

// Overwrites the whole array, not just its first character, so no part of the password remains in
// this field.
void model_clear_contacts_password() {
  std::memset(phone.pushed.contacts_password, 0, sizeof phone.pushed.contacts_password);
}
