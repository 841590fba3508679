#include "phone/common/evsip/controller_pbx_request.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

namespace {

const qz_wchar EMPTY[1] = {0};

void note(pbx_request *r, bool ok, uint32_t key) {
  if (ok || r->any_failed) return;
  r->any_failed = true;
  r->failed = key;
  if (r->overflow_log) QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (at leaf %u).", key);
}

}  // namespace

void pbx_request_init(pbx_request *r, uint32_t type, uint32_t id, bool overflow_log) {
  controller_message_init(&r->msg, type, id);
  r->id = id;
  r->overflow_log = overflow_log;
  r->failed = 0;
  r->any_failed = false;
}

void pbx_u32(pbx_request *r, uint32_t key, uint32_t value) {
  if (!r->any_failed) note(r, controller_message_add_uint32(&r->msg, key, value), key);
}

void pbx_i32(pbx_request *r, uint32_t key, int32_t value) {
  if (!r->any_failed) note(r, controller_message_add_int32(&r->msg, key, value), key);
}

void pbx_u64(pbx_request *r, uint32_t key, uint64_t value) {
  if (!r->any_failed) note(r, controller_message_add_uint64(&r->msg, key, value), key);
}

void pbx_string(pbx_request *r, uint32_t key, const qz_wchar *text) {
  if (!r->any_failed) note(r, controller_message_add_string(&r->msg, key, text ? text : EMPTY), key);
}

void pbx_raw_string(pbx_request *r, uint32_t key, const char *text) {
  if (!r->any_failed) note(r, controller_message_add_raw_string_utf8(&r->msg, key, text ? text : ""), key);
}

void pbx_bytes(pbx_request *r, uint32_t key, const void *data, size_t size) {
  if (!r->any_failed) note(r, controller_message_add_bytes(&r->msg, key, data, size), key);
}

uint8_t *pbx_open(pbx_request *r, uint32_t key) {
  if (r->any_failed) return nullptr;
  uint8_t *container = controller_message_add_container(&r->msg, key);
  note(r, container != nullptr, key);
  return container;
}

void pbx_close(pbx_request *r, uint8_t *container) {
  if (r->any_failed) return;
  if (!controller_message_complete_container(&r->msg, container)) {
    r->any_failed = true;
    if (r->overflow_log) QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (type %u).", r->id);
  }
}

bool pbx_ok(const pbx_request *r) { return !r->any_failed; }

bool pbx_send(pbx_request *r) {
  if (r->any_failed) {
    if (r->overflow_log && r->failed) QZ_WARN(DEBUG_EVSIP, "EVSIP message overflow (type %u).", r->id);
    return false;
  }
  return controller_message_send(&r->msg);
}

bool pbx_send_items(uint32_t action, const pbx_item *items, size_t count) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, action);
  for (size_t i = 0; i < count; i++) pbx_u32(&r, items[i].key, items[i].value);
  return pbx_send(&r);
}

bool pbx_send_empty(uint32_t action) { return pbx_send_items(action, nullptr, 0); }

uint32_t pbx_request_id(uint32_t given) { return given ? given : controller_pbx_next_contact_request_id(); }

bool pbx_version_at_least_0_15() {
  const model_phone_t *phone = model_get_phone();
  // The model keeps the version unsigned: a major above 0x7FFFFFFF is a negative one.
  int32_t major = static_cast<int32_t>(phone->evsip_version[0]);
  if (major != 0) return major > 0;
  return phone->evsip_version[1] >= 15;
}
