#pragma once
// What the signalling items hand to the controllers: calls, invitations,
// conferences and the camera.

#include <cstdint>

#include "phone/common/controller/controller_calls.h"
#include "phone/common/controller/controller_invites.h"

struct model_scheduled_conference_t;

// Nothing to do on this platform.
void controller_sshd_enable();
void controller_conference_init_auth(const uint8_t *uid, bool uid_valid);
void controller_conference_push(const model_scheduled_conference_t *conference);
void controller_camera_forward_to_vm(const uint32_t *parameters, uint32_t count, uint32_t start, uint32_t duration);

// The change sequence of a meeting's details; always 0 on this platform.
uint32_t controller_conference_get_detail_change_sequence(const model_scheduled_conference_t *conference);
