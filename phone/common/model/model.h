#pragma once
// The phone model: the core's one in-memory picture of the endpoint, its
// settings, its calls and what the service told it. One static record, read
// and written only on "main_thread".

#include <cstddef>
#include <cstdint>

#include "base/ocr/ocr_upload.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/slist.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/wc/qz_wchar.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/model/model_calls.h"
#include "phone/common/model/model_types.h"
#include "phone/common/networking/connectivity.h"
#include "phone/schema/settings/settings_connection.h"

struct kv_store_async;
namespace qz::phone::datastore {
class datastore_worker;
}
using qz::phone::datastore::datastore_worker;

enum : size_t {
  MODEL_USER_NAME_LEN = 255,
  MODEL_DEVICE_TEXT_SIZE = 512,
  MODEL_PIN_LEN = 6,
  MODEL_OCR_HOSTS = 8,
  MODEL_OCR_HOST_SIZE = 256,
  MODEL_TOKEN_SIZE = 128,
  MODEL_LOGIN_DATA_SIZE = 48,
  MODEL_PEM_SIZE = 8192,
  MODEL_MEDIA_TUNNELS = 9,
  MODEL_CAMERA_PRESETS = 5,
  MODEL_USER_AGENT_SIZE = 384,
};

enum : uint32_t {
  MODEL_DEVICE_MODEL_NUMBER = 21,
  MODEL_HW_VERSION_MAJOR = 2,
  MODEL_HW_VERSION_MINOR = 0,
  MODEL_CAPS1 = 0x000C40C7,
  MODEL_CAPS2 = 0x00000008,
  MODEL_IM_SEQ_DEFAULT = 20000000,
  OFFHOOK_STATE_ONHOOK = 1,
};

// The five media streams of the current call, in this order.
enum : int {
  MODEL_STREAM_AUDIO_RX,
  MODEL_STREAM_AUDIO_TX,
  MODEL_STREAM_VIDEO_RX,
  MODEL_STREAM_VIDEO_TX,
  MODEL_STREAM_PC,
  MODEL_STREAM_COUNT,
};

// The local settings: the block that settings.dat keeps. The file writer
// works from a copy of it, so a later change cannot tear a write.
struct model_local_settings_t {
  uint32_t dhcp;
  uint32_t static_ip;  // IPv4 addresses in network byte order
  uint32_t netmask;
  uint32_t gateway;
  uint32_t nameserver;
  uint32_t auto_discovery;
  uint32_t provisioning_ip;
  uint32_t net_port_speed;
  uint32_t pc_port_speed;
  uint32_t language;
  char suid[33];
  qz_wchar user_name[MODEL_USER_NAME_LEN];
  uint8_t auto_login;
  uint8_t second_login;
  uint8_t login_data[MODEL_LOGIN_DATA_SIZE];
  uint32_t login_value;
  char camera_name[MODEL_DEVICE_TEXT_SIZE];
  char camera_id[MODEL_DEVICE_TEXT_SIZE];
  char microphone_name[MODEL_DEVICE_TEXT_SIZE];
  char microphone_id[MODEL_DEVICE_TEXT_SIZE];
  int32_t microphone_gain;
  char speaker_name[MODEL_DEVICE_TEXT_SIZE];
  char speaker_id[MODEL_DEVICE_TEXT_SIZE];
  qz_wchar unlock_pin[MODEL_PIN_LEN];
  qz_sock_addr ocr_hosts[MODEL_OCR_HOSTS];
  char ocr_host[MODEL_OCR_HOST_SIZE];
  uint8_t zel_mac[6];
  uint8_t token_present;
  uint8_t cached_credentials;
  uint8_t token[MODEL_TOKEN_SIZE];
  uint32_t im_seq_num;
};

// The settings the service pushes and the phone sends back.
struct model_pushed_settings_t {
  uint32_t brightness;
  uint32_t internal_layout;
  uint32_t layout_flag;
  uint32_t directory_contact_order;
  qz_wchar contacts_user_name[MODEL_USER_NAME_LEN];
  qz_wchar contacts_password[MODEL_USER_NAME_LEN];  // memory only; cleared at sign-out
  uint32_t second_contact_order;
  uint32_t ringtone;
  uint32_t volume;
  uint32_t volume_companion;  // the device's, on the 0-6 scale
  uint32_t active_speaker;
  uint32_t further[2];
};

enum : size_t {
  MODEL_CAMERA_POSITIONS = 3,
  MODEL_VIDEO_INPUTS = 5,
  MODEL_VIDEO_INPUT_LABEL_LEN = 255,
  MODEL_HELP_TEXT_LEN = 512,
  MODEL_HELP_ITEMS = 4,
  MODEL_ATTACHED_DEVICE_SETTINGS_SIZE = 2920,
};

struct model_camera_position_t {
  int32_t pan, tilt, zoom;
  uint8_t valid;
};

struct model_camera_preset_t {
  qz_wchar name[MODEL_TEXT_LEN];
  uint8_t valid;
  uint32_t active_index;  // 0 to 2
  model_camera_position_t positions[MODEL_CAMERA_POSITIONS];
};

struct model_video_input_t {
  uint32_t mode;
  uint32_t icon;
  qz_wchar label[MODEL_VIDEO_INPUT_LABEL_LEN];
};

struct model_presentation_help_t {
  uint32_t enabled;
  qz_wchar heading[MODEL_HELP_TEXT_LEN];
  qz_wchar items[MODEL_HELP_ITEMS][MODEL_HELP_TEXT_LEN];
};

struct model_service_record_t {
  int64_t value;
  uint32_t word;
};

enum : size_t { MODEL_DEVICE_LIST_MAX = 16 };

// One listed device; unique_id is what the device-selection actions take.
struct model_device_entry_t {
  char name[MODEL_DEVICE_TEXT_SIZE];
  char model_id[MODEL_DEVICE_TEXT_SIZE];
  char unique_id[MODEL_DEVICE_TEXT_SIZE];
};

struct model_device_list_t {
  int64_t counter;  // 0 until the devices were first listed, then one more per change
  uint32_t count;
  uint32_t chosen;     // -1: none
  int32_t preferred;   // at least 0 while the list is not empty
  model_device_entry_t entries[MODEL_DEVICE_LIST_MAX];
};

struct model_phone_t {
  // Identity.
  char serial_number[32];
  char model_text[32];
  uint32_t hw_version_major;
  uint32_t hw_version_minor;
  uint8_t mac_address[6];
  const char *pbx_device_name;
  uint32_t device_model_number;
  uint32_t room_system_steps[4];  // the room system's answer: our address, netmask, gateway, nameserver
  connectivity_info network_connection;  // networking's last connectivity report
  // The running build.
  uint8_t recovery_chunk;
  uint32_t chunk_number;
  uint32_t fw_version;  // as %p{fw} prints it
  uint32_t fw_revision;
  uint32_t build_time;
  uint8_t development_build;
  uint32_t caps1;
  uint32_t caps2;
  // Local and pushed settings.
  model_local_settings_t local;
  model_pushed_settings_t pushed;
  uint8_t settings_byte;
  kv_store_async *settings_store;
  uint8_t media_rates_valid;
  uint32_t media_rates[2];
  uint8_t hello_flag;
  uint32_t push_notification_call_id;  // sent in the next hello when not 0, then cleared
  qz_wchar external_dial_url[MODEL_TEXT_LEN];
  int64_t external_dial_time;
  model_device_list_t microphones;
  model_device_list_t speakers;
  model_device_list_t cameras;
  uint32_t tunnel_value;
  uint32_t tunnel_index;
  uint32_t provisioning_value;
  uint32_t white_label[64];
  tunnel_selector tunnel;
  qz_sock_addr stbc_address;  // the tunnel server, on port 69
  int64_t tunnel_keepalive_interval;
  uint32_t tunnel_tos;
  int64_t tunnel_stats_counter;
  qz_sock_addr service_address;  // the PBX's signalling address and port
  struct proxy_settings proxy_settings;  // what the tunnel's transports go through
  uint16_t reported_media_port;  // the tunnel's media port as last sent to the PBX
  uint32_t upgrade_values[4];  // required build version and revision, then the next ones
  char client_certificate[MODEL_PEM_SIZE];
  uint32_t client_certificate_length;
  char client_key[MODEL_PEM_SIZE];
  uint32_t client_key_length;
  qz_sock_addr media_address;
  int64_t disconnect_time;  // internal clock: the disconnect, then each message from the PBX
  // What the service reports.
  uint32_t id;
  uint32_t dnd;
  int64_t dnd_end_time;
  uint32_t forwarding_availability;
  uint32_t forwarding_state;
  qz_wchar forwarding_number[MODEL_TEXT_LEN];
  model_owner_t owner;
  model_meet_me_t meet_me;
  uint32_t capability_mask_1;  // the flags of bits 0 to 12 and 16
  uint8_t capabilities_received;
  uint8_t ui_skin;  // re-skinning is not supported: always 0
  uint32_t invitee_status;
  int64_t audio_mute_time;  // internal clock of the last mute
  int64_t audio_unmute_time;
  model_shared_line_t *own_line;
  uint32_t evsip_version[2];  // the PBX's: major, minor
  uint16_t parser_flags;
  uint8_t parser_bytes[4];  // the attachment-storage byte among them
  int64_t attachment_storage[5];
  qz_wchar attachment_host[MODEL_TEXT_LEN];
  uint32_t personal_contacts_type;
  uint8_t personal_contacts_byte;
  uint32_t offhook_state;
  model_call_t *active_call;
  uint32_t missed_calls;
  uint32_t message_count;
  uint32_t vvm_availability;
  uint32_t send_bandwidth;
  uint32_t receive_bandwidth;
  uint32_t send_pacing;
  uint32_t send_pacing_local;
  uint32_t connection_indicator;
  uint32_t cpu_indicator;
  uint8_t classic_idle[2];
  qz_wchar service_texts[3][MODEL_TEXT_LEN];
  uint32_t service_value1;
  uint8_t service_byte1;
  uint32_t service_value2;
  slist invites;
  uint32_t zel_state;
  model_scheduled_conference_t scheduled_conferences[MODEL_MAX_SCHEDULED_CONFERENCES];
  model_service_record_t service_records[5];
  uint32_t service_word;
  uint8_t service_byte2;
  uint32_t screen_dim_timeout;
  uint32_t adjunct_screen_standby_timeout;
  uint32_t adjunct_camera_standby_timeout;
  uint8_t standby_request;
  uint8_t tv_standby_request;
  uint32_t audio_mute;
  uint32_t video_mute;
  media_stream_t streams[MODEL_STREAM_COUNT];
  uint32_t media_tone;
  uint32_t media_stats_disable;
  uint32_t media_stats_first_interval;
  uint32_t media_stats_interval;
  uint8_t media_timeout_flag;  // the service gave the two media time-outs below
  uint32_t media_timeouts[2];   // seconds
  uint32_t phone_status;
  uint32_t power_line_frequency;
  uint32_t camera_resolution;
  uint32_t attached_device;
  uint32_t device_word;
  uint32_t device_words[2];
  uint32_t device_layout_value;
  uint8_t camera_byte;
  model_camera_preset_t camera_presets[MODEL_CAMERA_PRESETS];
  uint32_t current_preset;
  int64_t camera_times[2];
  uint32_t adjunct_pc_status;
  uint32_t zav_status;
  uint32_t pc_status;
  int64_t clock_offset;  // internal-clock seconds minus the PBX's (wall) time
  int64_t local_offset;  // local wall-clock seconds minus internal-clock seconds
  int64_t midnight_today;  // internal-clock seconds
  int64_t midnight_next;
  int64_t service_time;
  int64_t heartbeat_time;
  qz_wchar wifi_content_label[MODEL_NUMBER_LABEL_LEN];
  int64_t wifi_content_icon;
  uint16_t connectivity_change;
  uint32_t media_tunnel_states[MODEL_MEDIA_TUNNELS];
  uint32_t keypad_modal_state;
  uint32_t use_headset;
  uint32_t audio_call_use_attached_device;
  uint32_t service_value3;
  uint32_t self_view;
  uint32_t pip;
  uint32_t power_values[4];  // the third is handed to each new call
  uint8_t *apns_token;
  size_t apns_token_length;
  uint32_t user_status;
  uint64_t typing_conversation;
  uint64_t typing_value;
  uint8_t classic_idle_screen;
  uint8_t composited_layout;
  uint32_t pip_position;
  uint8_t smart_layout_feature;
  qz_wchar miracast_name[MODEL_TEXT_LEN];
  model_video_input_t video_inputs[MODEL_VIDEO_INPUTS];
  model_presentation_help_t presentation_help;
  // The attached device's settings as the service sent them, forwarded whole.
  uint8_t attached_device_settings[MODEL_ATTACHED_DEVICE_SETTINGS_SIZE];
  uint32_t attached_device_settings_length;
  uint32_t force_phone_audio_for_video_call;
  uint32_t activity_mode;  // 1 after a sign-out
  uint8_t keypad_key_seen;  // the keypad's 0xFF20 key came
};

// Start-up: identity, build, settings file, key pair, data folder and
// datastore worker. False for a bad MAC option or no build information.
bool model_create();
// Identity and user agent only, for the crash-report upload path.
bool model_create_read_id_only();
bool model_destroy();
model_phone_t *model_get_phone();
const char *model_get_http_user_agent();
error_code model_open_settings_store(qzloop *loop);
datastore_worker *model_get_datastore();
void model_clear_datastore();

void model_reset_disconnected();
void model_reset_pbx_state();

int model_get_pbx_http_identifier(char *out, size_t out_len);
const char *model_mac_address_to_str(const uint8_t mac[6], char *out, const char *separator, size_t out_len);
media_stream_t *model_find_media_stream(uint32_t other, uint32_t type, uint32_t direction);
uint32_t model_generate_photo_id();
void model_set_apns_token(const uint8_t *token, size_t length);
bool model_audio_call_use_attached_device();
bool model_classic_idle_screen();
bool model_is_vunk();
bool model_is_fennow();
bool model_device_supports_new_layout();
bool model_smart_layout_feature_enabled();
const char *model_device_to_str(uint32_t kind);
const char *model_audio_device_to_str(uint32_t n);
uint32_t model_settings_ringtone_to_tone(uint32_t ringtone);
bool model_tone_is_ringtone(uint32_t tone);
uint32_t model_set_adjunct_pc_status(uint32_t status);
uint32_t model_set_zav_status(uint32_t status);
bool model_cloud_room_system_attached();
bool model_lync_room_system_attached();
bool model_is_composited_layout();

// Queued invitations: each record starts with its list link.
void model_push_invite(void *record);
void *model_peek_next_invite();
void *model_pop_next_invite();
void model_delete_invites();

// The service's contacts password lives in memory only: cleared at sign-out.
void model_clear_contacts_password();
