/*
 * Holds the socket set-up and teardown common to the TCP and UDP adapters. Opening turns loop
 * options and a tunnel target into stack parameters, creates the socket, then gives it a zeroed
 * block as its callback argument; abandoning reverses this. Event registration is independent of
 * both.
 */
#include "base/qzinki/qzinki_luff.h"

#include <cstring>

#include "base/qzc/os/alloc.h"

namespace {

void sock_params(uint32_t kind, const qz_sock_addr *local, const qz_sock_addr *remote,
                 const qzloop_luff_options *options, const qzink_tunnel_target *target, qzink_sock_params *params) {
  *params = qzink_sock_params{};
  params->kind = kind;
  if (local)
    params->local = *local;
  else
    qz_sock_addr_zero(&params->local);
  params->remote = *remote;
  uint32_t flags = options ? options->flags : 0;
  // Fast open counts for TCP and the downstream check for UDP; on another kind the flag is
  // dropped.
  if (kind == QZINK_SOCK_TCP && (flags & QZINK_LUFF_FLAG_FAST_OPEN)) params->flags |= QZINK_SOCK_FLAG_FAST_OPEN;
  if (kind == QZINK_SOCK_UDP && (flags & QZINK_LUFF_FLAG_CHECK_DOWNSTREAM))
    params->flags |= QZINK_SOCK_FLAG_CHECK_DOWNSTREAM;
  if (options) {
    params->udp_tx_limit = options->stack_words[0];
    params->udp_rx_limit = options->stack_words[1];
  }
  // Without a target both fields stay 0 from the reset above.
  if (target) {
    params->downstream_queue_id = target->queue_id;
    params->tunnel_index = target->tunnel_index;
  }
}

}  // namespace

error_code qzink_luff_socket_open(qzink_stack *stack, uint32_t kind, const qz_sock_addr *local,
                                  const qz_sock_addr *remote, const qzloop_luff_options *options,
                                  const qzink_tunnel_target *target, size_t block_size,
                                  qzink_activity_callback activity, qzink_sock **socket, void **block) {
  qzink_sock_params params;
  sock_params(kind, local, remote, options, target, &params);
  error_code err = qzink_sock_create(stack, &params, socket);
  if (err) return err;
  *block = small_alloc(block_size);
  if (!*block) {
    qzink_sock_destroy(*socket);
    return ERROR_OUT_OF_MEMORY;
  }
  // Cleared before the callback is set, since the socket may call it with this block from then on.
  memset(*block, 0, block_size);
  qzink_sock_set_activity_callback(*socket, activity, *block);
  return ERROR_SUCCESS;
}

void qzink_luff_socket_abandon(qzink_sock *socket, void *block) {
  // Detached first: a reference held elsewhere can keep the socket alive after destroy, and its
  // callback must not reach the freed block.
  qzink_sock_set_activity_callback(socket, nullptr, nullptr);
  qzink_sock_destroy(socket);
  small_free(block);
}

error_code qzink_luff_events_register(qzloop *loop, qzloop_sync_event_waitable *const *events,
                                      const qzloop_sync_event_callback *callbacks, int count, void *arg) {
  for (int i = 0; i < count; i++) {
    error_code err = qzloop_sync_event_register(loop, callbacks[i], arg, events[i]);
    // A failure at i = 2 unregisters events 1 and 0.
    if (err) {
      while (i-- > 0) qzloop_sync_event_unregister(loop, events[i]);
      return err;
    }
    qzloop_sync_event_disable(events[i]);
  }
  return ERROR_SUCCESS;
}
