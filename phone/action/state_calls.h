#pragma once
// The mappings of the "calls" part from the phone model's raw states to the
// values the user interface shows.

#include <cstdint>

struct model_call_t;

// ECAPI_CALL_STATE; -1 for a call that is not shown.
int32_t state_call_state(uint32_t local_state, uint32_t evsip_state);
// The participants' states: the service-state column alone.
int32_t state_participant_state(uint32_t evsip_state);
// ECAPI_CALL_ENDED_REASON of a call in state 6.
int32_t state_call_ended_reason(uint32_t local_state, uint32_t evsip_state);
// ECAPI_RECORDING_STATE; -1 when the member is left out.
int32_t state_call_recording(uint32_t has_record);
bool state_call_is_conference(const model_call_t *call);
// ECAPI_CALL_CLASSIFICATION.
int32_t state_call_classification(const model_call_t *call);
