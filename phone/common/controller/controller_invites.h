#pragma once
// Invitations of colleagues made at sign-up: sent to the service one at a
// time, the unanswered ones kept under "pasta_invites" in the settings
// store so that they survive a lost connection and a restart. Phone loop
// only.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/slist.h"

// The address field: an address must fit with its terminator.
constexpr size_t PASTA_INVITE_EMAIL_SIZE = 256;
// inviteReason PASTA.
constexpr uint32_t PASTA_INVITE_REASON = 2;

struct pasta_invite {
  slist_node link;
  char email[PASTA_INVITE_EMAIL_SIZE];
  uint8_t sent;  // its INVITE_USER went out on the current connection
};

// The queue of invitations, first in first out (the phone record's).
typedef slist invites_container;

void controller_invites_create();
// 4 when out of memory, 2 for an address that does not fit.
error_code controller_invites_invite(const char *email);
// The service answered the head: it goes, and the next one is sent. 14 when
// the queue is empty.
error_code controller_invites_update();
// Sign-out: every invitation goes, and so does the stored queue.
void controller_invites_invalidate();

// The stored form: {"invites": [{"email": text, "sent": boolean}, ...]}.
// 0, 13 for a wrong type, a missing or additional property or a text too
// long, 4 when allocation failed; each error is logged with its path.
error_code phone_invites_container_to_json(const invites_container *container, arbitree_node *node);
error_code phone_json_to_invites_container(const arbitree_node *node, invites_container *container);
error_code phone_pasta_invite_to_json(const pasta_invite *invite, arbitree_node *node);
error_code phone_json_to_pasta_invite(const arbitree_node *node, pasta_invite *invite);
void phone_reset_invites_container(invites_container *container);
