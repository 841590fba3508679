#pragma once
// Connections of the core: UDP, TCP, or TLS over TCP. Without a tunnel
// target they are operating-system sockets; with one, sockets of the
// user-space stack whose packets go into that tunnel; a target before the
// tunnel interface has handed its stack over gives ERROR_NOT_INITIALISED.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop_luff.h"

// Where a connection is tunnelled; all zero: data in the service tunnel.
struct tunnel_queue_target {
  uint32_t tunnel;  // 0 the service tunnel, 1 to 9 a media tunnel
  uint32_t queue;   // the packet type (data, bandwidth test, ..., low-priority data)
};

enum : uint32_t {
  NET_LUFF_OPTION_TUNNEL_NODELAY = 1,
  NET_LUFF_OPTION_FAST_OPEN = 2,
  NET_LUFF_OPTION_QUEUE_FULL = 4,  // tunnelled UDP holds datagrams while its queue is full
};

struct qzink_stack;
struct qzloop_pktbuf_pool;
// The tunnel interface's stack, its packet allocator and the mapping of a
// tunnel and packet type to a transmit queue.
void net_set_qzink_stack(qzink_stack *stack, const qzloop_pktbuf_pool *allocator,
                         int (*queue_id)(int tunnel, int type));
qzink_stack *net_get_qzink_stack();

error_code net_create_luff_udp(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *remote,
                               const uint32_t *options, const tunnel_queue_target *target, qzloop_luff **datagrams);

error_code net_create_luff_tcp(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qzloop_luff **stream);
// The TLS stream owns its TCP stream and uses the process's session cache.
error_code net_create_luff_tls(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qz_tls_context *context,
                               const char *server_name, qzloop_luff **stream);

struct cache;
// The TLS session cache every later TLS stream resumes from; until one is
// installed the streams share a small one of their own.
void net_set_tls_cache(cache *sessions);
cache *net_get_tls_cache();
// The user-space stack's cache (fast-open cookies, segment sizes), kept for
// the stack, which takes it when it is created or at once when it exists.
void net_set_qzinki_cache(cache *entries);
cache *net_get_qzinki_cache();
