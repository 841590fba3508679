#include "phone/net/net_luff.h"

#include <pthread.h>

#include <atomic>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"

namespace {

pthread_once_t session_cache_once = PTHREAD_ONCE_INIT;
cache *session_cache;
std::atomic<cache *> installed_sessions;
std::atomic<cache *> qzinki_cache;

void make_session_cache() {
  if (cache_create(64, &session_cache) != ERROR_SUCCESS) session_cache = nullptr;
}

}  // namespace

error_code net_create_luff_tcp(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qzloop_luff **stream) {
  // No tunnel yet: a tunnelled stream goes straight to its destination.
  (void)target;
  if (local && qz_sock_addr_is_valid(local))
    QZ_DEBUG(DEBUG_PNET, "Local address %p{qz_sock_addr} is not bound: the kernel chooses the source",
             static_cast<const void *>(local));
  qzloop_luff_options socket_options = {};
  if (options && (*options & NET_LUFF_OPTION_FAST_OPEN)) socket_options.flags |= QZLOOP_LUFF_OPTION_FAST_OPEN;
  return qzloop_luff_socket_tcp_client_create(loop, stream, destination, &socket_options);
}

error_code net_create_luff_tls(qzloop *loop, const qz_sock_addr *local, const qz_sock_addr *destination,
                               const uint32_t *options, const tunnel_queue_target *target, qz_tls_context *context,
                               const char *server_name, qzloop_luff **stream) {
  qzloop_luff *tcp = nullptr;
  error_code err = net_create_luff_tcp(loop, local, destination, options, target, &tcp);
  if (err != ERROR_SUCCESS) return err;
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
cache *net_get_tls_cache() { return installed_sessions; }
void net_set_qzinki_cache(cache *entries) { qzinki_cache = entries; }
cache *net_get_qzinki_cache() { return qzinki_cache; }
