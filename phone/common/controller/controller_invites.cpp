// The invitation queue: only its head is ever out at the service, and the
// queue is stored after each change.
#include "phone/common/controller/controller_invites.h"

#include <cstring>

#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"

namespace {

// Invitations wait in the phone model's queue and go out one at a time while signalling is
// connected. The head's sent flag stops it going out twice; the answer pops it and lets the next
// one go, while a lost connection clears the flag so that the next connect sends it again. The
// queue is kept as JSON under one key and loaded asynchronously at creation.
constexpr size_t JSON_SIZE = 8096;
const char KEY[] = "pasta_invites";

invites_container *queue() { return &model_get_phone()->invites; }
kv_store_async *store() { return model_get_phone()->settings_store; }

void send_head() {
  auto *head = static_cast<pasta_invite *>(model_peek_next_invite());
  // Callers can use this after any change: an empty queue, a head still awaiting its answer or a
  // missing connection makes it do nothing.
  if (!head || head->sent || !controller_evsip_is_connected()) return;
  qz_wchar email[PASTA_INVITE_EMAIL_SIZE + 1];
  qz_mbstowcs(email, head->email, PASTA_INVITE_EMAIL_SIZE + 1);
  // Ends the text inside the array even if the conversion filled every element.
  email[PASTA_INVITE_EMAIL_SIZE] = 0;
  // A refused send leaves the flag clear, so a later call tries the same head again.
  if (controller_pbx_invite_guest(email, PASTA_INVITE_REASON)) head->sent = 1;
}

void save() {
  if (!store()) return;
  // The static arena is shared by all calls, so two saves must not overlap.
  alignas(8) static uint8_t arena[JSON_SIZE];
  arbitree tree;
  error_code err = arbitree_init(&tree, arena, sizeof arena);
  QZ_ASSERT(err == ERROR_SUCCESS);
  // On failure nothing is written and the previously stored text stays.
  if ((err = phone_invites_container_to_json(queue(), arbitree_get_root(&tree)))) {
    QZ_WARN(DEBUG_PHONE, "Failed to serialize pasta_invites: %p{error}", &err);
  } else {
    static char text[JSON_SIZE];
    if ((err = arbitree_to_json(arbitree_get_root(&tree), text, sizeof text)))
      QZ_WARN(DEBUG_PHONE, "Failed to json pasta_invites: %p{error}", &err);
    else
      kv_store_async_insert_text(store(), KEY, text, nullptr, nullptr);
  }
  arbitree_destroy(&tree);
}

void loaded(kv_store_op *op, void *) {
  error_code err = kv_store_op_status(op);
  // Nothing stored yet is an ordinary case and gets no warning.
  if (err == ERROR_NOT_FOUND) return;
  if (err) {
    QZ_WARN(DEBUG_PHONE, "Error getting pasta_invites: %p{error}", &err);
    return;
  }
  const char *text = nullptr;
  if ((err = kv_store_op_text(op, &text))) {
    QZ_WARN(DEBUG_PHONE, "Error getting pasta_invites text: %p{error}", &err);
    return;
  }
  alignas(8) static uint8_t arena[JSON_SIZE];
  arbitree tree;
  err = arbitree_init(&tree, arena, sizeof arena);
  QZ_ASSERT(err == ERROR_SUCCESS);
  if ((err = arbitree_from_json(&tree, text))) {
    QZ_WARN(DEBUG_PHONE, "Error parsing stored pasta_invites (%s): %p{error}", text, &err);
  } else {
    // Emptied only once the text has parsed, so unreadable text leaves the queue as it was.
    phone_reset_invites_container(queue());
    if ((err = phone_json_to_invites_container(arbitree_get_root(&tree), queue())))
      QZ_WARN(DEBUG_PHONE, "Error deserializing pasta_invites (%s) into struck: %p{error}", text, &err);
    else
      send_head();
  }
  arbitree_destroy(&tree);
}

void connected(qzloop_message *message, void *) {
  if (message->word1 == 1) {
    send_head();
    return;
  }
  // The answer to an invitation sent on a lost connection never comes.
  if (auto *head = static_cast<pasta_invite *>(model_peek_next_invite())) head->sent = 0;
}

}  // namespace

void controller_invites_create() {
  ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, connected, nullptr);
  // Without a settings store the queue still works, but only in memory.
  if (!store()) return;
  error_code err = kv_store_async_get_text(store(), KEY, loaded, nullptr);
  if (err) QZ_WARN(DEBUG_PHONE, "Error queueing async load of pasta_invites: %p{error}", &err);
}

error_code controller_invites_invite(const char *email) {
  size_t length = strnlen(email, PASTA_INVITE_EMAIL_SIZE);
  // Reaching the limit means no terminating zero was found within it. An accepted address is at
  // least one byte shorter, so the copy below, zero included, stays within the limit.
  if (length >= PASTA_INVITE_EMAIL_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Invitation refused: the address is %zu bytes or longer", PASTA_INVITE_EMAIL_SIZE);
    return ERROR_INVALID_ARGUMENT;
  }
  auto *invite = static_cast<pasta_invite *>(small_alloc(sizeof(pasta_invite)));
  if (!invite) return ERROR_OUT_OF_MEMORY;
  memset(invite, 0, sizeof *invite);
  memcpy(invite->email, email, length + 1);
  // From here the queue holds the allocation; it is freed after the pop in
  // controller_invites_update.
  model_push_invite(invite);
  save();
  // If an earlier invitation is still out, this does nothing, and the new one waits until those
  // ahead are answered.
  send_head();
  return ERROR_SUCCESS;
}

error_code controller_invites_update() {
  void *head = model_pop_next_invite();
  if (!head) return ERROR_NO_DATA;
  // Answered whether or not we still knew it was out: it goes either way.
  small_free(head);
  save();
  send_head();
  return ERROR_SUCCESS;
}

void controller_invites_invalidate() {
  model_delete_invites();
  // Stores the emptied queue, as the old invitations would otherwise be loaded again at the next
  // start.
  save();
}
