// The controllers that have nothing to drive on this platform: no Crestron
// panel, no SSH server, no conference-room booking.
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/controller/small/controller_small.h"

void controller_crestron_create() {}

void controller_crestron_message_received(const uint8_t *, uint32_t) {}

void controller_sshd_enable() {}

void controller_conference_create() {}

void controller_conference_init_auth(const uint8_t *, bool) {}

void controller_conference_push(const model_scheduled_conference_t *) {}
