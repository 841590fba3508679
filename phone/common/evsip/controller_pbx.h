#pragma once
// Requests sent to the service over the signalling connection: the greeting,
// the connection report, the clock and echo replies, the bandwidth report.

#include <cstddef>
#include <cstdint>

#include "phone/common/evsip/controller_message.h"
#include "phone/common/model/model.h"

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

bool controller_pbx_send_apns_token(const uint8_t *token, size_t length);

// Contact lists, voicemail and settings: true when the message was handed to
// the connection.
uint32_t controller_pbx_next_contact_request_id();
bool controller_pbx_fetch_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                   int32_t count, const qz_wchar *search, uint32_t list, uint32_t filter,
                                   uint32_t fields);
bool controller_pbx_fetch_detailed_contact(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                           uint32_t contact_id, const qz_wchar *search, uint32_t list);
bool controller_pbx_close_contact_list(uint32_t type, uint32_t list);
bool controller_pbx_open_messages(uint32_t tunnel_id, uint32_t start, uint32_t count);
bool controller_pbx_close_messages(uint32_t tunnel_id);
bool controller_pbx_save_settings();
