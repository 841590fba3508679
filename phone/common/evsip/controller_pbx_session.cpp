// The messages that open and keep a session: HELLO, the WELCOME's parse,
// the connection report, the clock and echo replies, the bandwidth report.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/watchdog/watchdog.h"
#include "phone/net/tunnel/tunnel_media.h"

namespace {

constexpr size_t SUID_CHARS = 32;
constexpr size_t WHITE_LABEL_CHARS = 255;
constexpr uint32_t PHONE_STATUS_IM_TYPING = 4;
constexpr int32_t PHONE_FEATURE_FLAGS = 2;

// Widens narrow text, at most n characters.
void widen(qz_wchar *out, const char *text, size_t n) {
  size_t i = 0;
  for (; text && text[i] && i < n; i++) out[i] = static_cast<uint8_t>(text[i]);
  out[i] = 0;
}

// The SUID is the storage hosts' credential: the message's log line shows
// it redacted, as it shows the sign-in token only by its size.
bool add_secret_string(controller_message_t *msg, uint32_t key, const qz_wchar *text) {
  size_t logged = strbuf_length(&msg->log);
  if (!controller_message_add_string(msg, key, text)) return false;
  strbuf_rewind(&msg->log, strbuf_length(&msg->log) - logged);
  strbuf_appendf(&msg->log, " (key=0x%X, val=[redacted])", key);
  return true;
}

bool hello_item(bool ok, const char *failure) {
  if (!ok) QZ_WARN(DEBUG_PHONE, "%s", failure);
  return ok;
}

}  // namespace

bool controller_pbx_write_phone_connection(controller_message_t *msg, const connectivity_info *connection,
                                           uint16_t media_port) {
  int32_t length = msg->length;
  int32_t open = msg->open_containers;
  size_t log_length = strbuf_length(&msg->log);
  uint32_t failed = 0;
  uint8_t *container = controller_message_add_container(msg, EVSIP_KEY_PHONE_CONNECTION);
  if (!container) failed = EVSIP_KEY_PHONE_CONNECTION;
  int family = qz_sock_addr_get_family(&connection->source);
  if (!failed && family == AF_INET) {
    uint32_t v4 = qz_sock_addr_get_addr4(&connection->source);
    if (!controller_message_add_bytes(msg, 309, &v4, 4)) failed = 309;
  } else if (!failed && family == AF_INET6) {
    if (!controller_message_add_bytes(msg, 309, qz_sock_addr_get_addr6(&connection->source), 16)) failed = 309;
  }
  if (!failed && !controller_message_add_uint32(msg, 310, media_port)) failed = 310;
  if (!failed && !controller_message_add_uint32(msg, 311, static_cast<uint32_t>(connection->type))) failed = 311;
  if (!failed && !controller_message_add_uint32(msg, 312, static_cast<uint32_t>(connection->subtype))) failed = 312;
  controller_connection_timing timing = {};
  bool timed = !failed && controller_connection_timer_finish_invalidate(&timing);
  if (timed && !controller_message_add_uint32(msg, 315, static_cast<uint32_t>(qz_dur_to_ms(timing.elapsed))))
    failed = 315;
  uint32_t flags = 0;
  if (timed) {
    flags |= timing.fast_sign_in ? 1u : 0u;
    flags |= timing.fast_open ? 2u : 0u;
    flags |= timing.tls_resumed ? 4u : 0u;
    flags |= timing.first_connection ? 8u : 0u;
  }
  if (!failed && !controller_message_add_uint32(msg, 316, flags)) failed = 316;
  if (!failed && !controller_message_complete_container(msg, container)) failed = EVSIP_KEY_PHONE_CONNECTION;
  if (!failed) return true;
  if (failed == EVSIP_KEY_PHONE_CONNECTION) QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (at container %u).", failed);
  else QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (at leaf %u).", failed);
  msg->length = length;
  msg->open_containers = open;
  strbuf_rewind(&msg->log, strbuf_length(&msg->log) - log_length);
  return false;
}

bool controller_pbx_send_hello() {
  model_phone_t *phone = model_get_phone();
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_HELLO);
  qz_wchar suid[SUID_CHARS + 1];
  widen(suid, phone->local.suid, SUID_CHARS);
  qz_wchar white_label[WHITE_LABEL_CHARS + 1];
  widen(white_label, white_label_get_identifier(), WHITE_LABEL_CHARS);
  phone->reported_media_port = tunnel_get_local_media_port();
  uint32_t revision = (static_cast<uint32_t>(phone->hw_version_major) << 16) | phone->hw_version_minor;
  bool ok =
      hello_item(controller_message_add_uint32(&msg, 6, phone->device_model_number), "Cannot add device type to HELLO message") &&
      hello_item(controller_message_add_uint32(&msg, 2048, phone->fw_version),
                 "Cannot add firmware version to HELLO message") &&
      hello_item(controller_message_add_uint32(&msg, 2049, phone->fw_revision),
                 "Cannot add firmware revision to HELLO message") &&
      hello_item(controller_message_add_uint32(&msg, 2050, phone->build_time),
                 "Cannot add firmware timestamp to HELLO message") &&
      hello_item(controller_message_add_uint32(&msg, 8, revision), "Cannot add device revision to HELLO message") &&
      hello_item(controller_message_add_string(&msg, 129, phone->local.user_name), "Failed to add username to HELLO message") &&
      hello_item(controller_message_add_bytes(&msg, 130, phone->local.token, sizeof phone->local.token),
                 "Failed to add auth token to HELLO message") &&
      hello_item(add_secret_string(&msg, 135, suid), "Failed to add SUID to HELLO message") &&
      hello_item(controller_message_add_int32(&msg, 1428, phone->reported_media_port),
                 "Failed to add MEDIA_TUNNEL_PORT to HELLO message");
  if (!ok) return false;
  controller_pbx_write_phone_connection(&msg, &phone->network_connection, phone->reported_media_port);
  ok = hello_item(controller_message_add_uint32(&msg, 270, phone->video_mute),
                  "Failed to add PHONE_VIDEO_MUTE to HELLO message") &&
       hello_item(controller_message_add_string(&msg, 291, white_label),
                  "Failed to add PHONE_WHITE_LABEL to HELLO message") &&
       (phone->apns_token_length == 0 ||
        hello_item(controller_message_add_bytes(&msg, 285, phone->apns_token, phone->apns_token_length),
                   "Failed to add APNS token to HELLO message")) &&
       (phone->push_notification_call_id == 0 ||
        hello_item(controller_message_add_uint32(&msg, 289, phone->push_notification_call_id),
                   "Failed to add PHONE_PUSH_NOTIFICATION_CALL_ID to HELLO message")) &&
       hello_item(controller_message_add_uint32(&msg, 276, phone->user_status),
                  "Failed to add PHONE_STATUS to HELLO message") &&
       (phone->user_status != PHONE_STATUS_IM_TYPING ||
        hello_item(controller_message_add_uint64(&msg, 314, phone->typing_conversation),
                   "Failed to add PHONE_STATUS_IM_TYPING_CONVERSATION to HELLO message")) &&
       hello_item(controller_message_add_int32(&msg, 303, PHONE_FEATURE_FLAGS),
                  "Failed to add PHONE_FEATURE_FLAGS to HELLO message") &&
       hello_item(controller_message_add_evsip_version(&msg), "Failed to add EVSIP version to HELLO message");
  return ok && controller_message_send(&msg);
}

void controller_message_parse_welcome(const uint8_t *body, size_t length, uint32_t *auth_status) {
  if (length <= 11) {
    QZ_WARN(DEBUG_EVSIP, "PBX message has incomplete header");
    return;
  }
  uint32_t type = evsip_read_u32(body + 4);
  uint32_t id = evsip_read_u32(body + 8);
  if (type != EVSIP_MESSAGE_REPLY && id != EVSIP_REPLY_WELCOME) {
    char id_text[32];
    controller_message_id_to_string(type, id, id_text, sizeof id_text);
    QZ_WARN(DEBUG_EVSIP, "Received unexpected PBX message (%s, %s)", controller_message_type_to_string(type), id_text);
    return;
  }
  QZ_INFO(DEBUG_EVSIP, "Received WELCOME message (%i bytes)", static_cast<int>(length));
  size_t at = EVSIP_HEADER_LEN;
  while (at < length) {
    if (length - at < 8) break;
    uint32_t key = evsip_read_u32(body + at);
    uint32_t item_length = evsip_read_u32(body + at + 4);
    QZ_TRACE(DEBUG_EVSIP, "Parsing message item (key=0x%X, length=%u)", key, item_length);
    if (item_length > length - at - 8) break;
    const uint8_t *value = body + at + 8;
    if (key == EVSIP_KEY_AUTH_STATUS || key == EVSIP_KEY_PHONE_ID) {
      uint32_t v;
      if (parse_uint32(key, value, item_length, &v)) {
        if (key == EVSIP_KEY_AUTH_STATUS) {
          *auth_status = v;
          QZ_INFO(DEBUG_EVSIP, "AUTH_STATUS: %u", v);
        } else {
          model_get_phone()->id = v;
          QZ_INFO(DEBUG_EVSIP, "PHONE_ID: %u", v);
        }
      }
    } else {
      QZ_WARN(DEBUG_EVSIP, "Unexpected value (Key: 0x%X, Len: %u)", key, item_length);
    }
    at += 8 + static_cast<size_t>(item_length);
  }
}

bool controller_pbx_send_connection_info(const connectivity_info *connection, uint16_t media_port) {
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_REPORT_PHONE_CONNECTION);
  if (!controller_pbx_write_phone_connection(&msg, connection, media_port)) {
    QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (type %u).", EVSIP_ACTION_REPORT_PHONE_CONNECTION);
    return false;
  }
  return controller_message_send(&msg);
}

bool controller_pbx_reply_to_time_message(int64_t server_time, int64_t local_time) {
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_TIME_REPLY);
  return controller_message_add_int32(&msg, 2, static_cast<int32_t>(server_time)) &&
         controller_message_add_int32(&msg, 3, static_cast<int32_t>(local_time)) && controller_message_send(&msg);
}

bool controller_pbx_echo_seq(uint32_t sequence) {
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_ECHO_RESPONSE);
  return controller_message_add_uint32(&msg, EVSIP_KEY_MISC_ECHO_SEQ, sequence) && controller_message_send(&msg);
}

bool controller_pbx_report_bandwidth_result() {
  const model_phone_t *phone = model_get_phone();
  controller_message_t msg;
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, EVSIP_ACTION_REPORT_BANDWIDTH);
  bool ok = controller_message_add_uint32(&msg, 286, 1) && controller_message_add_uint32(&msg, 287, 2) &&
            controller_message_add_uint32(&msg, 274, 0) && controller_message_add_uint32(&msg, 275, 0) &&
            controller_message_add_uint32(&msg, 294, phone->caps1) &&
            controller_message_add_uint32(&msg, 295, phone->caps2);
  if (ok && phone->media_timeout_flag) {
    uint32_t first = phone->media_timeouts[0] ? phone->media_timeouts[0] * 1000 : 10000;
    uint32_t second = phone->media_timeouts[1] ? phone->media_timeouts[1] * 1000 : 10000;
    ok = controller_message_add_uint32(&msg, 277, first) && controller_message_add_uint32(&msg, 278, second);
  }
  return ok && controller_message_send(&msg);
}
