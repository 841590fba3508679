#pragma once
// Pools of client connections per destination for one-shot requests. Each
// loop keeps its pools (one of them the default, identifier 0); everything
// runs on the pool's loop thread.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"

struct qzurl_request;
struct qzurl_client;

// Makes the stream to a destination. The server name (null for an address
// literal) is what a TLS stream verifies the peer's certificate against.
typedef error_code (*qzurl_luff_factory_fn)(void *arg, qzloop *loop, const qz_sock_addr *destination, bool use_tls,
                                            const char *server_name, qzloop_luff **stream);

struct qzurl_pool_settings {
  qzloop *loop;
  qzurl_luff_factory_fn factory;
  void *factory_arg;
  int32_t max_conns;
  qz_dur connect_timeout, activity_timeout, operation_timeout;  // 0: the defaults
};

struct qzurl_connection_pool_builder {
  qzurl_connection_pool_builder *(*set_qzloop)(qzurl_connection_pool_builder *self, qzloop *loop);
  qzurl_connection_pool_builder *(*set_luff_factory)(qzurl_connection_pool_builder *self, qzurl_luff_factory_fn fn,
                                                     void *arg);
  qzurl_connection_pool_builder *(*set_max_conns)(qzurl_connection_pool_builder *self, int32_t max);
  qzurl_connection_pool_builder *(*set_connect_timeout)(qzurl_connection_pool_builder *self, qz_dur timeout);
  qzurl_connection_pool_builder *(*set_activity_timeout)(qzurl_connection_pool_builder *self, qz_dur timeout);
  qzurl_connection_pool_builder *(*set_operation_timeout)(qzurl_connection_pool_builder *self, qz_dur timeout);
  qzurl_pool_settings *internal;
};

// The key of a destination: scheme, host name, address and port, so that a
// TLS request never meets a plain connection or one made for another name.
constexpr size_t QZURL_POOL_KEY_TEXT = 768;
struct qzurl_pool_key {
  char text[QZURL_POOL_KEY_TEXT];
  qz_sock_addr address;
};
static_assert(sizeof(qzurl_pool_key) == 896);

struct qzurl_connection_pool_handle {
  qzloop *loop;
  uint64_t id;
};

struct qzurl_pool_destination;

struct qzurl_connection_pool {
  dlist_node link;
  uint64_t id;
  qzloop *loop;
  cache_hash_table *destinations;
  dlist destination_list;
  uint64_t destination_count;
  qzurl_pool_settings settings;
  bool destroying;
};

struct qzurl_pool_destination {
  dlist_node link;
  dlist idle_clients;
  dlist active_clients;
  dlist pending;  // qzurl_request
  qzurl_pool_key key;
  bool use_tls;
  char host[256];
};

struct qzurl_pool_client {
  dlist_node link;
  qzurl_client *client;
  qzurl_connection_pool *pool;
  qzurl_pool_destination *parent;
  qzurl_request *request;
};

qzurl_connection_pool_builder *qzurl_connection_pool_create_builder(qzurl_connection_pool_builder *builder);
error_code qzurl_connection_pool_register(qzurl_connection_pool_builder *builder,
                                          qzurl_connection_pool_handle *handle);
error_code qzurl_connection_pool_register_default(qzurl_connection_pool_builder *builder);
qzurl_connection_pool *qzurl_connection_pool_get(qzloop *loop, uint64_t id);
qzurl_connection_pool *qzurl_connection_pool_get_default(qzloop *loop);
error_code qzurl_connection_pool_search_and_destroy(qzurl_connection_pool_handle *handle);
error_code qzurl_connection_pool_create(qzloop *loop, qzurl_connection_pool **pool);
// use_tls and host describe how the destination's connections are made.
error_code qzurl_connection_pool_enqueue(qzurl_connection_pool *pool, const qzurl_pool_key *key, bool use_tls,
                                         const char *host, qzurl_request *request);
error_code qzurl_connection_pool_done_with(qzurl_connection_pool *pool, qzurl_request *request);
void qzurl_connection_pool_destroy(qzurl_connection_pool *pool);
