#pragma once
// The parser of messages from the PBX: header, the walk over top-level
// items with their catalogue, the shared value readers, the hand-over of
// forwarded items, and what follows the walk.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

struct evsip_parse_context {
  uint16_t major;
  uint16_t minor;
  uint32_t type;
  uint32_t id;
  const uint8_t *start;
  const uint8_t *end;
  bool evsip_utf8;
  uint32_t message_request_id;
  bool has_echo;
  uint32_t echo_sequence;
  bool view_invalidated;
  bool snapshot_dirty;
};

enum evsip_item_kind : uint8_t {
  EVSIP_ITEM_U32,
  EVSIP_ITEM_BOOL,
  EVSIP_ITEM_U64,
  EVSIP_ITEM_I64,
  EVSIP_ITEM_STRING,
  EVSIP_ITEM_URL,
  EVSIP_ITEM_FIXED4,
  EVSIP_ITEM_FIXED8,
  EVSIP_ITEM_FIXED12,
  EVSIP_ITEM_ANY,
  EVSIP_ITEM_IGNORED,
  EVSIP_ITEM_CONTAINER,
  EVSIP_ITEM_TIME,
  EVSIP_ITEM_ECHO_SEQ,
  EVSIP_ITEM_REQUEST_ID,
  EVSIP_ITEM_CONTACT_VIEW_INVALIDATE,
  EVSIP_ITEM_CONTACTS,
  EVSIP_ITEM_API_AUTH,
  EVSIP_ITEM_IM,
  EVSIP_ITEM_IM_VIEW_INVALIDATED,
  EVSIP_ITEM_NOTIFICATION,
};

// A parser of one top-level item; the value lies wholly inside the message.
typedef void (*evsip_item_handler)(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data,
                                   uint32_t length);

struct evsip_catalogue_entry {
  uint32_t key;
  const char *name;
  evsip_item_kind kind;
  evsip_item_handler handler;  // null: checked by kind and skipped
};

// The catalogue entry of a top-level REPLY key, or null.
const evsip_catalogue_entry *evsip_catalogue_find(uint32_t key);

// One message body from the PBX; nothing reaches the caller.
void controller_message_parse(const uint8_t *body, size_t size);

// Readers: each logs under EVSIP at level 2 and answers false on failure.
bool parse_uint32(uint32_t key, const uint8_t *data, uint32_t length, uint32_t *out);
bool parse_int32(uint32_t key, const uint8_t *data, uint32_t length, int32_t *out);
bool parse_qz_bool(uint32_t key, const uint8_t *data, uint32_t length, bool *out);
bool parse_uint64(uint32_t key, const uint8_t *data, uint32_t length, uint64_t *out);
bool parse_int64(uint32_t key, const uint8_t *data, uint32_t length, int64_t *out);
// destination holds capacity wide characters, the terminator included; it
// is cleared first, so a refused string leaves it empty.
bool parse_string(uint32_t key, qz_wchar *destination, size_t capacity, const uint8_t *data, uint32_t length,
                  bool utf8);
bool parse_url(uint32_t key, char *destination, size_t capacity, const uint8_t *data, uint32_t length);

// Walks the items of a container's value; false (with the container's
// "had invalid length" warning) when they do not end exactly at its end.
bool evsip_check_container(const char *name, const uint8_t *data, uint32_t length);

// The time item (the service's clock and the next update).
void parse_time(const uint8_t *data, uint32_t length);

uint32_t evsip_read_u32(const uint8_t *p);
