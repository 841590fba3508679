/*
 * Answers the dial, hang-up, reject and ignore requests without placing or changing a call. Each
 * returns ERROR_NOT_SUPPORTED, and the dials also set *local_id to zero, so a caller that goes by
 * the id alone finds no call either. The functions carry the names and signatures of the real
 * ones, so a program links either these or the real ones; both together would be duplicate
 * definitions.
 */
#include "phone/common/controller/controller_calls.h"

#include "base/qzc/debug/debug.h"

// Stand-in until the calls controller is built: every dial and hang-up is
// logged and refused.

error_code controller_calls_dial_uri(const char *uri, uint32_t call_type, uint32_t *local_id) {
  QZ_DEBUG(DEBUG_PHONE, "controller_calls_dial_uri(%s, %u)", uri, call_type);
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

// The text parameter is unnamed and left out of the log; the key and call type are what shows.
error_code controller_calls_dial_string(const qz_wchar *, uint32_t container_key, uint32_t call_type,
                                        uint32_t *local_id) {
  QZ_DEBUG(DEBUG_PHONE, "controller_calls_dial_string(%u, %u)", container_key, call_type);
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_dial_vvm(uint32_t *local_id) {
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_dial_member(uint64_t, uint32_t, uint32_t, uint32_t *local_id) {
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_dial_recent(uint32_t, uint32_t, uint32_t *local_id) {
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_dial_conf_id(uint32_t, uint32_t, uint32_t *local_id) {
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_dial_contact(uint32_t, uint32_t, const model_phone_number_t *, uint32_t,
                                         uint32_t *local_id) {
  *local_id = 0;
  return ERROR_NOT_SUPPORTED;
}

// There is no id to hand back here, so the error is the whole answer.
error_code controller_calls_hangup(uint32_t local_id, bool hide) {
  QZ_DEBUG(DEBUG_PHONE, "controller_calls_hangup(%u, %d)", local_id, hide);
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_reject(uint32_t local_id) {
  QZ_DEBUG(DEBUG_PHONE, "controller_calls_reject(%u)", local_id);
  return ERROR_NOT_SUPPORTED;
}

error_code controller_calls_ignore(uint32_t local_id) {
  QZ_DEBUG(DEBUG_PHONE, "controller_calls_ignore(%u)", local_id);
  return ERROR_NOT_SUPPORTED;
}
