// Stand-ins until the conference controller is built.
#include "phone/common/controller/controller_items.h"

void controller_sshd_enable() {}

void controller_conference_init_auth(const uint8_t *, bool) {}

void controller_conference_push(const model_scheduled_conference_t *) {}
