#pragma once
// The stack's TCP and UDP sockets as luffs: the owner's callbacks run on the
// luff's loop while the socket lives on the stack's thread.
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzinki/stack.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_sync.h"

// Where a socket's packets go: a transmit-queue id and a tunnel index.
struct qzink_tunnel_target {
  uint32_t queue_id;
  uint32_t tunnel_index;
};

// Luff flags the adapters read (qzloop_luff_options::flags).
enum : uint32_t {
  QZINK_LUFF_FLAG_FAST_OPEN = 1u << 0,
  QZINK_LUFF_FLAG_NO_DELAY = 1u << 8,
  QZINK_LUFF_FLAG_CHECK_DOWNSTREAM = 1u << 9,
};

// options->stack_words hold the UDP transmit and receive limits.
error_code qzloop_luff_qzinki_tcp_create_client(qzloop *loop, qzink_stack *stack, qzloop_luff **luff,
                                                const qz_sock_addr *local, const qz_sock_addr *remote,
                                                const qzloop_luff_options *options, const qzink_tunnel_target *target);
error_code qzloop_luff_qzink_udp_client_create(qzloop *loop, qzink_stack *stack, qzloop_luff **luff,
                                               const qz_sock_addr *local, const qz_sock_addr *remote,
                                               const qzloop_luff_options *options, const qzink_tunnel_target *target);

// Shared by both adapters. Creates the stack socket and a zeroed adapter
// block of block_size bytes whose activity callback the socket calls.
error_code qzink_luff_socket_open(qzink_stack *stack, uint32_t kind, const qz_sock_addr *local,
                                  const qz_sock_addr *remote, const qzloop_luff_options *options,
                                  const qzink_tunnel_target *target, size_t block_size,
                                  qzink_activity_callback activity, qzink_sock **socket, void **block);
// Undoes qzink_luff_socket_open.
void qzink_luff_socket_abandon(qzink_sock *socket, void *block);
// Registers count sync events, all disabled; on failure none stays.
error_code qzink_luff_events_register(qzloop *loop, qzloop_sync_event_waitable *const *events,
                                      const qzloop_sync_event_callback *callbacks, int count, void *arg);
