// Stand-ins until the call, invitation, conference and camera controllers
// are built: the least the signalling items need to keep the call records
// in step.
#include "phone/common/controller/controller_items.h"

#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

void controller_calls_cleanup_ended() {
  model_call_t *call = model_get_first_call();
  while (call) {
    model_call_t *next = model_get_next_call(call);
    if (call->local_state == CALL_LOCAL_STATE_ENDED_REMOTE) model_delete_call(call->evsip_id);
    call = next;
  }
}

void controller_calls_pushed(uint32_t evsip_id) {
  model_call_t *call = model_find_call(evsip_id);
  if (!call || call->local_state == CALL_LOCAL_STATE_NORMAL) return;
  if (call->local_id == 0) call->local_id = controller_pbx_next_contact_request_id();
  call->local_state = CALL_LOCAL_STATE_NORMAL;
}

void controller_invites_update() {}

void controller_sshd_enable() {}

void controller_conference_init_auth(const uint8_t *, bool) {}

void controller_conference_push(const model_scheduled_conference_t *) {}

void controller_camera_forward_to_vm(const uint32_t *, uint32_t, uint32_t, uint32_t) {}
