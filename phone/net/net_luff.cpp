/*
 * Opens UDP, TCP and TLS connections either on operating-system sockets or on the user-space stack
 * that feeds a tunnel. UDP and TCP creation first resolve the optional target through stack_for,
 * then branch on whether a stack came back; TLS creation builds on the TCP one and so follows the
 * same route. The stack record and two session caches are process-wide state, published through
 * atomics. The stack must be handed over before the first tunnelled connection, while its cache
 * may be set before or after.
 */
#include "phone/net/net_luff.h"

#include <pthread.h>

#include <atomic>

#include "base/qzc/debug/debug.h"
#include "base/qzinki/qzinki_luff.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"

namespace {

pthread_once_t session_cache_once = PTHREAD_ONCE_INIT;
// Written only inside the pthread_once call, so read it only after that call. It stays null if
// creation failed, and creation is not tried again.
cache *session_cache;
std::atomic<cache *> installed_sessions;
std::atomic<cache *> qzinki_cache;

struct stack_rec {
  qzink_stack *stack;
  qzloop_pktbuf_pool allocator;
  int (*queue_id)(int tunnel, int type);
};
stack_rec stack_storage;
// Null until stack_storage is completely filled; the pointer doubles as the sign that the record
// may be read.
std::atomic<stack_rec *> tunnel_stack;

void make_session_cache() {
  if (cache_create(64, &session_cache) != ERROR_SUCCESS) session_cache = nullptr;
}

// The stack to follow a target into; none without a target. A target
// before the tunnel interface exists is refused, never made direct.
error_code stack_for(const tunnel_queue_target *target, qzink_tunnel_target *where, stack_rec **out) {
  *out = nullptr;
  // Success with a null *out means a direct connection, so callers must test the record as well as
  // the error.
  if (!target) return ERROR_SUCCESS;
  stack_rec *s = tunnel_stack.load();
  if (!s) {
    QZ_WARN(DEBUG_PNET, "No tunnel stack: a connection into tunnel %u cannot be made", target->tunnel);
    return ERROR_NOT_INITIALISED;
  }
  where->queue_id =
      static_cast<uint32_t>(s->queue_id(static_cast<int>(target->tunnel), static_cast<int>(target->queue)));
  where->tunnel_index = target->tunnel;
  *out = s;
  return ERROR_SUCCESS;
}

qzloop_luff_options luff_options(const stack_rec *s) {
  qzloop_luff_options o = {};
  if (s) o.pool = s->allocator;
  return o;
}

// The tunnel's stack has one address, the tunnel's own, and picks ports
// itself: a machine address (the bind_ip option) is the source of
// operating-system sockets only. Of a local address only a chosen port
// carries over into the stack.
const qz_sock_addr *stack_local(const qz_sock_addr *local, qz_sock_addr *storage) {
  if (!local || !qz_sock_addr_is_valid(local) || qz_sock_addr_get_port(local) == 0) return nullptr;
  qz_sock_addr_construct_addr4_port(storage, 0, qz_sock_addr_get_port(local));
  return storage;
}

}  // namespace

void net_set_qzink_stack(qzink_stack *stack, const qzloop_pktbuf_pool *allocator, int (*queue_id)(int, int)) {
  // Set once, at the tunnel's start-up, before any tunnelled connection.
  stack_storage = stack_rec{stack, *allocator, queue_id};
  // Publish before looking for a cache: net_set_qzinki_cache stores its cache before looking for
  // the stack, so whichever order the two calls interleave in, at least one of them sees both and
  // connects them.
  tunnel_stack = &stack_storage;
  if (cache *c = qzinki_cache.load()) qzink_stack_set_cache(stack, c);
}

qzink_stack *net_get_qzink_stack() {
  stack_rec *s = tunnel_stack.load();
  return s ? s->stack : nullptr;
}

error_code net_create_luff_udp(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *remote,
                               const uint32_t *options, const tunnel_queue_target *target, qzloop_luff **datagrams) {
  qzink_tunnel_target where{};
  stack_rec *s = nullptr;
  if (error_code err = stack_for(target, &where, &s)) return err;
  qzloop_luff_options o = luff_options(s);
  if (!s) return qzloop_luff_socket_udp_create(loop, datagrams, local, remote, &o);
  // Has effect only in a tunnel; the direct path has already returned.
  if (options && (*options & NET_LUFF_OPTION_QUEUE_FULL)) o.flags |= QZINK_LUFF_FLAG_CHECK_DOWNSTREAM;
  qz_sock_addr inner;
  return qzloop_luff_qzink_udp_client_create(loop, s->stack, datagrams, stack_local(local, &inner), remote, &o, &where);
}

error_code net_create_luff_tcp(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qzloop_luff **stream) {
  qzink_tunnel_target where{};
  stack_rec *s = nullptr;
  if (error_code err = stack_for(target, &where, &s)) return err;
  qzloop_luff_options o = luff_options(s);
  // The same option maps to a different flag on each path. Options of 3 set fast open and no-delay
  // in a tunnel, but only fast open on a kernel socket.
  bool fast_open = options && (*options & NET_LUFF_OPTION_FAST_OPEN);
  if (s) {
    if (fast_open) o.flags |= QZINK_LUFF_FLAG_FAST_OPEN;
    if (options && (*options & NET_LUFF_OPTION_TUNNEL_NODELAY)) o.flags |= QZINK_LUFF_FLAG_NO_DELAY;
    qz_sock_addr inner;
    return qzloop_luff_qzinki_tcp_create_client(loop, s->stack, stream, stack_local(local, &inner), destination, &o,
                                                &where);
  }
  if (local && qz_sock_addr_is_valid(local))
    QZ_DEBUG(DEBUG_PNET, "Local address %p{qz_sock_addr} is not bound: the kernel chooses the source",
             static_cast<const void *>(local));
  if (fast_open) o.flags |= QZLOOP_LUFF_OPTION_FAST_OPEN;
  return qzloop_luff_socket_tcp_client_create(loop, stream, destination, &o);
}

error_code net_create_luff_tls(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qz_tls_context *context,
                               const char *server_name, qzloop_luff **stream) {
  qzloop_luff *tcp = nullptr;
  error_code err = net_create_luff_tcp(loop, local, destination, options, target, &tcp);
  if (err != ERROR_SUCCESS) return err;
  // Runs even when a cache is installed, so that the fallback below is ready whichever is chosen.
  pthread_once(&session_cache_once, make_session_cache);
  qzloop_luff_tls_client_params params = {};
  params.inner = tcp;
  params.context = context;
  params.owns_inner = true;
  params.sni = server_name;
  cache *installed = installed_sessions.load();
  params.session_cache = installed ? installed : session_cache;
  err = qzloop_luff_tls_create_client2(loop, &params, stream);
  if (err != ERROR_SUCCESS) qzloop_luff_destroy(tcp);
  return err;
}

void net_set_tls_cache(cache *sessions) { installed_sessions = sessions; }
// Null while streams use the fallback cache, which is not reported here. Setting null brings later
// streams back to that fallback.
cache *net_get_tls_cache() { return installed_sessions; }
void net_set_qzinki_cache(cache *entries) {
  qzinki_cache = entries;
  if (stack_rec *s = tunnel_stack.load()) qzink_stack_set_cache(s->stack, entries);
}
cache *net_get_qzinki_cache() { return qzinki_cache; }
