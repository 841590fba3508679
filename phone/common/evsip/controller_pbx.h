#pragma once
// Requests sent to the service over the signalling connection: the greeting,
// the connection report, the clock and echo replies, the bandwidth report.

#include <cstddef>
#include <cstdint>

#include "phone/common/evsip/controller_message.h"
#include "base/tunnel/ptunnel_stats.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_contacts.h"

enum : uint32_t {
  EVSIP_ACTION_HELLO = 256,
  EVSIP_ACTION_TIME_REPLY = 258,
  EVSIP_ACTION_ECHO_RESPONSE = 260,
  EVSIP_ACTION_REPORT_BANDWIDTH = 523,
  EVSIP_ACTION_REPORT_PHONE_CONNECTION = 1920,
};

enum : uint32_t {
  EVSIP_KEY_AUTH_STATUS = 134,
  EVSIP_KEY_PHONE_ID = 256,
  EVSIP_KEY_PHONE_CONNECTION = 308,
  EVSIP_KEY_MISC_ECHO_SEQ = 2306,
};

bool controller_pbx_send_hello();
// The first message of a session; stores AUTH_STATUS and PHONE_ID.
void controller_message_parse_welcome(const uint8_t *body, size_t length, uint32_t *auth_status);
bool controller_pbx_send_connection_info(const connectivity_info *connection, uint16_t media_port);
bool controller_pbx_reply_to_time_message(int64_t server_time, int64_t local_time);
bool controller_pbx_echo_seq(uint32_t sequence);
bool controller_pbx_report_bandwidth_result();
// Writes the phone-connection container; false (the message unchanged) when it does not fit.
bool controller_pbx_write_phone_connection(controller_message_t *msg, const connectivity_info *connection,
                                           uint16_t media_port);

// Requests: each answers true when the message was handed to the
// connection, false when an item did not fit or the connection refused it.

// Calls, participants and the phone's own state.
bool controller_pbx_reject_call(uint32_t call);
bool controller_pbx_add_participant(uint32_t call);
bool controller_pbx_end_call(uint32_t call);
bool controller_pbx_create_conference(uint32_t call);
bool controller_pbx_cancel_conference(uint32_t call);
bool controller_pbx_add_to_conference(uint32_t call);
bool controller_pbx_start_transfer(uint32_t call);
bool controller_pbx_complete_transfer(uint32_t call);
bool controller_pbx_hold_call(uint32_t call);
bool controller_pbx_resume_call(uint32_t call);
bool controller_pbx_ignore_call(uint32_t call);
bool controller_pbx_start_screen_sharing(uint32_t call);
bool controller_pbx_stop_screen_sharing(uint32_t call);
bool controller_pbx_start_recording(uint32_t call);
bool controller_pbx_stop_recording(uint32_t call);
bool controller_pbx_answer_call(uint32_t call, uint32_t call_type);
bool controller_pbx_change_call_type(uint32_t call, uint32_t call_type);
bool controller_pbx_mute_participant(uint32_t call, uint32_t participant);
bool controller_pbx_unmute_participant(uint32_t call, uint32_t participant);
bool controller_pbx_make_presenter(uint32_t call, uint32_t participant);
bool controller_pbx_unmake_presenter(uint32_t call, uint32_t participant);
bool controller_pbx_kick_participant(uint32_t call, uint32_t participant);
bool controller_pbx_conference_control_button_action(uint32_t call, uint32_t button, uint32_t action);
bool controller_pbx_set_selfview(uint32_t call, bool on);
// Below EVSIP 0.15 the layout is only stored on the call (true, nothing sent).
bool controller_pbx_set_call_layout(uint32_t call, uint32_t video_layout);
bool controller_pbx_new_call();
bool controller_pbx_home();
bool controller_pbx_audio_mute();
bool controller_pbx_video_mute();
// 519 HANDSET, 520 HEADSET or 521 SPEAKER.
void controller_pbx_send_offhook_action(uint32_t action);
bool controller_pbx_update_handset(uint32_t state);
bool controller_pbx_update_headset(uint32_t state);
bool controller_pbx_select_line(uint32_t line, uint32_t appearance);
bool controller_pbx_dnd_on();
bool controller_pbx_dnd_off();
// Only a PBX of EVSIP 0.15 or later takes an end time: false otherwise.
bool controller_pbx_dnd_timed(uint64_t end_time);
bool controller_pbx_enable_call_forwarding(uint32_t state, const qz_wchar *number);
bool controller_pbx_disable_call_forwarding();

// Dialling. A request id of 0 draws the next one. The counter is shared by
// every contact request and never gives 0 or 0xFFFFFFFF ("no request id").
extern uint32_t controller_pbx_contact_request_id;
uint32_t controller_pbx_next_contact_request_id();
constexpr size_t CONTROLLER_PBX_UID_SIZE = 15;
constexpr uint32_t CONTROLLER_PBX_NO_LIST = 0xFFFFFFFF;
bool controller_pbx_dial_uid(const uint8_t *uid, uint32_t call_type);
bool controller_pbx_dial_contact(uint32_t contact_type, uint32_t index, const model_phone_number_t *number,
                                 uint32_t call_type, uint32_t request_id);
bool controller_pbx_dial_recent(uint32_t index, uint32_t call_type, uint32_t list, uint32_t request_id);
bool controller_pbx_dial_favourite(uint32_t index, uint32_t call_type);
bool controller_pbx_dial_im_member(uint64_t conversation, uint32_t member, uint32_t call_type, uint32_t request_id);
bool controller_pbx_dial_uri(const qz_wchar *uri, uint32_t container_key, uint32_t call_type, uint32_t request_id);
bool controller_pbx_join_scheduled_conference(uint32_t conference, uint32_t call_type, uint32_t request_id);
bool controller_pbx_dial_vvm_pilot(uint32_t request_id);
bool controller_pbx_send_digits(const qz_wchar *digits, uint32_t call_type);
// The number and the end-of-dialling mark; an empty number sends nothing.
bool controller_pbx_call_number(const qz_wchar *number, uint32_t call_type);
// TELEPHONY_EVENT_START, then END 100 ms later on the same clock.
bool controller_pbx_send_dtmf_digit(uint32_t digit);

// Contact lists, favourites and history.
void controller_pbx_open_contact_list();
bool controller_pbx_fetch_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                   int32_t count, const qz_wchar *search, uint32_t list, uint32_t filter,
                                   uint32_t fields);
bool controller_pbx_subscribe_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                       int32_t count, uint32_t filter, uint32_t fields, uint32_t extra);
bool controller_pbx_close_contact_list(uint32_t type, uint32_t list);
bool controller_pbx_fetch_detailed_contact(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                           uint32_t contact_id, const qz_wchar *search, uint32_t list);
bool controller_pbx_fetch_detailed_contact_by_user_uid(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                                       const uint8_t *uid);
bool controller_pbx_fetch_detailed_im_contact(uint32_t request_id, uint64_t conversation, uint32_t member);
bool controller_pbx_add_favourite(uint32_t type, uint32_t index, const model_phone_number_t *number);
bool controller_pbx_delete_favourite(uint32_t index);
bool controller_pbx_add_conversation_favourite(uint64_t conversation);
bool controller_pbx_remove_conversation_favourite(uint64_t conversation);
bool controller_pbx_new_personal_contact(const model_contact_t *contact);
bool controller_pbx_update_personal_contact(const model_contact_t *contact);
bool controller_pbx_delete_personal_contact(uint32_t index);
bool controller_pbx_clear_recent_calls();
bool controller_pbx_clear_missed_call_count(uint32_t value);
// Either may be null: it is then left out.
bool controller_pbx_send_contacts_login(const qz_wchar *user, const qz_wchar *password);

// Devices, media and network reports.
bool controller_pbx_attach_device(uint32_t type, uint32_t firmware_version, uint32_t screens, uint32_t capabilities_1,
                                  uint32_t capabilities_2);
bool controller_pbx_update_video_device();
bool controller_pbx_attach_audio_device(uint32_t type);
bool controller_pbx_detach_device(uint32_t type);
bool controller_pbx_video_fast_update(uint32_t device, uint32_t type, uint32_t seq);
bool controller_pbx_ack_media_stream(uint32_t device, uint32_t type, uint32_t seq);
bool controller_pbx_nack_media_stream(uint32_t device, uint32_t type, uint32_t seq, uint32_t reason);
// A jitter buffer's report: six counters, then latency, fill, lip sync and
// jitter as three figures each.
struct controller_pbx_jb_stats {
  uint32_t counters[6];
  uint32_t latency[3];
  uint32_t fill[3];
  uint32_t lip_sync[3];
  uint32_t jitter[3];
};
// d of -1 is left out; jb may be null.
bool controller_pbx_send_call_stats(uint32_t device, uint32_t type, uint32_t seq, uint32_t a, uint32_t b, uint32_t c,
                                    int32_t d, const controller_pbx_jb_stats *jb);
bool controller_pbx_control_camera(uint32_t param, uint32_t start, uint32_t duration);
// From a pcomms frame of the video device; failures are logged.
void controller_pbx_send_camera_positions(const uint8_t *frame);
void controller_pbx_send_camera_positions_failed(const uint8_t *frame);
struct controller_pbx_peripheral {
  const char *name;  // UTF-8
  const char *id;    // "usb:%x:%x", "pci:%x:%x" or any other form
};
struct controller_pbx_peripherals {
  const controller_pbx_peripheral *devices;
  size_t count;
};
bool controller_pbx_report_phone_peripherals(uint32_t type, const controller_pbx_peripherals *microphones,
                                             const controller_pbx_peripherals *speakers,
                                             const controller_pbx_peripherals *cameras);
bool controller_pbx_report_aec_latency(uint32_t latency);
bool controller_pbx_report_media_tunnel_state(uint32_t index, uint32_t seq, uint32_t state, const char *text);
bool controller_pbx_send_tunnel_stats(uint32_t index, uint32_t request_id, int64_t position, int32_t resets,
                                      const ptunnel_stats_bucket *buckets, int32_t count);

// Settings, status, invitations, voicemail and the item-less requests.
bool controller_pbx_save_settings();
bool controller_pbx_set_status(uint32_t status);
bool controller_pbx_set_status_typing(uint64_t conversation);
bool controller_pbx_send_phone_status(uint32_t status, uint64_t conversation);
bool controller_pbx_invite_guest(const qz_wchar *email, uint32_t reason);
bool controller_pbx_send_apns_token(const uint8_t *token, size_t length);
// TUNNEL_OPEN, then the first request inside the tunnel.
bool controller_pbx_open_messages(uint32_t tunnel_id, uint32_t start, uint32_t count);
bool controller_pbx_read_message(uint32_t tunnel_id, uint32_t message);
bool controller_pbx_delete_message(uint32_t tunnel_id, uint32_t message);
bool controller_pbx_close_messages(uint32_t tunnel_id);
bool controller_pbx_change_mailbox_greeting();
bool controller_pbx_open_external_mailbox();
bool controller_pbx_manage_conferences();
bool controller_pbx_open_support();
void controller_pbx_start_bandwidth_test();
bool controller_pbx_im_acknowledge(uint32_t value);
bool controller_pbx_send_firmware_download_status();
bool controller_pbx_report_cached_firmware();
