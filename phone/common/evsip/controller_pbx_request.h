#pragma once
// One request being built: items are added until the first one that does
// not fit; after that nothing is added and nothing is sent. Requests that
// report their overflow (the byte-writer ones) log the key that failed.

#include <cstddef>
#include <cstdint>

#include "phone/common/evsip/controller_message.h"

struct pbx_request {
  controller_message_t msg;
  uint32_t id;
  bool overflow_log;  // log "EVSIP message overflow" lines
  uint32_t failed;    // key of the first item that did not fit
  bool any_failed;
};

void pbx_request_init(pbx_request *r, uint32_t type, uint32_t id, bool overflow_log = false);
void pbx_u32(pbx_request *r, uint32_t key, uint32_t value);
void pbx_i32(pbx_request *r, uint32_t key, int32_t value);
void pbx_u64(pbx_request *r, uint32_t key, uint64_t value);
// A null text is sent empty.
void pbx_string(pbx_request *r, uint32_t key, const qz_wchar *text);
void pbx_raw_string(pbx_request *r, uint32_t key, const char *text);
void pbx_bytes(pbx_request *r, uint32_t key, const void *data, size_t size);
uint8_t *pbx_open(pbx_request *r, uint32_t key);
void pbx_close(pbx_request *r, uint8_t *container);
bool pbx_ok(const pbx_request *r);
// False without sending when an item failed.
bool pbx_send(pbx_request *r);

// Requests of one ACTION and nothing but unsigned items.
struct pbx_item {
  uint32_t key;
  uint32_t value;
};
bool pbx_send_items(uint32_t action, const pbx_item *items, size_t count);
template <size_t N>
bool pbx_send_items(uint32_t action, const pbx_item (&items)[N]) {
  return pbx_send_items(action, items, N);
}
bool pbx_send_empty(uint32_t action);

// 0 draws the next contact request id.
uint32_t pbx_request_id(uint32_t given);
// Whether the PBX speaks EVSIP 0.15 or later.
bool pbx_version_at_least_0_15();

// A conversation member as the service keys it: the conversation id
// (64 bits) and the member index (32 bits), big-endian.
constexpr size_t PBX_MEMBER_ID_SIZE = 12;
void pbx_member_id(uint8_t *out, uint64_t conversation, uint32_t member);
// A number container: key is the number's kind, holding the number.
void pbx_number(pbx_request *r, uint32_t container_key, const qz_wchar *number);
