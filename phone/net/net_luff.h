#pragma once
// Streams to the service: TCP, or TLS over TCP. Until the tunnels exist
// both run over operating-system sockets to the same destination.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop_luff.h"

// Where a stream is tunnelled; all zero: the service tunnel.
struct tunnel_queue_target {
  uint32_t tunnel;
  uint32_t queue;
};

enum : uint32_t {
  NET_LUFF_OPTION_TUNNEL_NODELAY = 1,
  NET_LUFF_OPTION_FAST_OPEN = 2,
};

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
// the stack, which takes it when it is created.
void net_set_qzinki_cache(cache *entries);
cache *net_get_qzinki_cache();
