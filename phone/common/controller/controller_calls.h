#pragma once
// The calls controller: the local side of every call, the pending dial
// intent, dials of every kind, hang-up, reject and ignore. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/common/model/model_contacts.h"

// Each dial writes the new intent's local id to `local_id`, or 0 when the
// request went to the service at once.
error_code controller_calls_dial_uri(const char *uri, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_string(const qz_wchar *text, uint32_t container_key, uint32_t call_type,
                                        uint32_t *local_id);
error_code controller_calls_dial_vvm(uint32_t *local_id);
error_code controller_calls_dial_member(uint64_t conversation, uint32_t member, uint32_t call_type,
                                        uint32_t *local_id);
error_code controller_calls_dial_recent(uint32_t index, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_conf_id(uint32_t conference, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_contact(uint32_t contact_type, uint32_t index, const model_phone_number_t *number,
                                         uint32_t call_type, uint32_t *local_id);

error_code controller_calls_hangup(uint32_t local_id, bool hide);
error_code controller_calls_reject(uint32_t local_id);
error_code controller_calls_ignore(uint32_t local_id);
