#pragma once
// The EVSIP message builder: a 12-byte header (version, type, id) and
// big-endian key-length-value items and containers in caller storage, with a
// readable log line built beside it. Every add checks its room first and
// leaves the message unchanged when it fails.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/strbuf.h"
#include "base/qzc/wc/qz_wchar.h"

enum : uint32_t {
  EVSIP_MESSAGE_ACTION = 0,
  EVSIP_MESSAGE_REPLY = 1,
  EVSIP_MESSAGE_TUNNELED = 2,
};

enum : uint32_t {
  EVSIP_REPLY_WELCOME = 0,
  EVSIP_REPLY_REJECT = 1,
  EVSIP_REPLY_UPDATE = 2,
};

// The body's capacity is also what a frame may carry: a frame (4 bytes of
// head and the body) must stay below 18,432 bytes.
constexpr int32_t EVSIP_MAX_MESSAGE_LEN = 18432;
constexpr int32_t EVSIP_FRAME_HEAD = 4;
constexpr int32_t EVSIP_MAX_BODY = EVSIP_MAX_MESSAGE_LEN - EVSIP_FRAME_HEAD - 1;
constexpr int32_t EVSIP_HEADER_LEN = 12;
constexpr uint32_t EVSIP_CLIENT_VERSION = 15;
constexpr int EVSIP_MAX_NESTING = 16;
// Bit 31 of a wide character marks it bold.
constexpr qz_wchar EVSIP_BOLD_BIT = 0x80000000u;

struct controller_message_t {
  int32_t length;
  uint8_t body[EVSIP_MAX_MESSAGE_LEN];
  int32_t open_containers;
  uint32_t container_keys[EVSIP_MAX_NESTING];  // keys of the open containers, for the log's redaction
  char log_text[1024];
  strbuf log;
};

bool controller_message_init(controller_message_t *msg, uint32_t type, uint32_t id);
bool controller_message_add_uint32(controller_message_t *msg, uint32_t key, uint32_t value);
bool controller_message_add_int32(controller_message_t *msg, uint32_t key, int32_t value);
bool controller_message_add_uint64(controller_message_t *msg, uint32_t key, uint64_t value);
bool controller_message_add_string(controller_message_t *msg, uint32_t key, const qz_wchar *text);
bool controller_message_add_string_utf8(controller_message_t *msg, uint32_t key, const qz_wchar *text);
bool controller_message_add_string_utf32(controller_message_t *msg, uint32_t key, const qz_wchar *text);
bool controller_message_add_raw_string_utf8(controller_message_t *msg, uint32_t key, const char *text);
bool controller_message_add_bytes(controller_message_t *msg, uint32_t key, const void *data, size_t size);
// The position of the container's first nested item, or null.
uint8_t *controller_message_add_container(controller_message_t *msg, uint32_t key);
bool controller_message_complete_container(controller_message_t *msg, uint8_t *position);
bool controller_message_add_evsip_version(controller_message_t *msg);
bool controller_message_add_user_id(controller_message_t *msg);
bool controller_message_send(controller_message_t *msg);

// Whether strings of a message with this header version are UTF-8.
bool controller_message_version_is_utf8(uint16_t major, uint16_t minor);
// The header version sent for the PBX's own version.
void controller_message_header_version(uint16_t pbx_major, uint16_t pbx_minor, uint16_t *major, uint16_t *minor);
// Appends a wide text to a log line as the log shows it: without a leading
// "§" and with bit 31 cleared.
void controller_message_log_wide(strbuf *sb, const qz_wchar *text);

const char *controller_message_type_to_string(uint32_t type);
void controller_message_id_to_string(uint32_t type, uint32_t id, char *buffer, size_t size);
