#pragma once
// Shared by the calls controller's own files.

#include "base/qzloop/qzloop_timer.h"
#include "phone/common/model/model_calls.h"

enum calls_caller { CALLS_FROM_INSIDE, CALLS_FROM_OUTSIDE };
enum calls_outcome { CALLS_KEPT, CALLS_DELETED, CALLS_REFUSED };

// A move the table does not allow is refused (and logged) when the service
// or the local API asked for it, and a programming error otherwise.
calls_outcome calls_advance(model_call_t *call, uint32_t to, calls_caller caller);
// Deletes the call; the active call and the pending dial go with it.
void calls_delete(model_call_t *call);
void calls_clear_dial_intent();
// Dials the "dial_uri" option when one was given.
void calls_dial_option();
void calls_update_cb(qzloop_timer *timer, void *arg);
