// Connection pools: per destination, idle and active pooled clients and the
// requests waiting for one.

#include "base/qzurl/qzurl_connection_pool.h"

#include <pthread.h>

#include <cstring>

#include "base/hash/lookup3.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"
#include "base/qzurl/qzurl_api.h"
#include "base/qzurl/qzurl_request_builder.h"

namespace {

// 365 days of 86,400 seconds. It is the default operation timeout, long enough to amount to no
// limit in practice.
constexpr int64_t YEAR_SECS = 31536000;

qzloop_key pools_key;
pthread_once_t pools_once = PTHREAD_ONCE_INIT;
// Starts at 1 because id 0 marks a loop's default pool.
uint64_t next_pool_id = 1;
int next_client_number = 1;

// Cleanup for the list stored under pools_key. Each pool is unlinked before it is destroyed, since
// qzurl_connection_pool_destroy does not take the pool out of this list.
void destroy_pool_list(void *value) {
  auto *list = static_cast<dlist *>(value);
  while (auto *p = static_cast<qzurl_connection_pool *>(dlist_head(list))) {
    dlist_remove_i(list, p);
    qzurl_connection_pool_destroy(p);
  }
  small_free(list);
}

void make_key() { qzloop_key_create(&pools_key, destroy_pool_list); }

// Returns the loop's list of registered pools. With make false a loop without pools yields null,
// so lookups allocate nothing. A new list belongs to the loop once the key is set; if that fails
// it is freed here.
dlist *loop_pools(qzloop *loop, bool make) {
  pthread_once(&pools_once, make_key);
  void *value = nullptr;
  qzloop_key_get(loop, &pools_key, &value);
  if (!value && make) {
    auto *list = static_cast<dlist *>(small_alloc(sizeof(dlist)));
    if (!list) return nullptr;
    dlist_init(list);
    if (qzloop_key_set(loop, &pools_key, list) != ERROR_SUCCESS) {
      small_free(list);
      return nullptr;
    }
    value = list;
  }
  return static_cast<dlist *>(value);
}

uint32_t key_hash(const void *key, size_t length) { return jenkins_lookup3_hash(key, length); }

// Registration takes the settings away from the builder, so using a setter on a spent builder
// trips this assertion.
qzurl_pool_settings *settings_of(qzurl_connection_pool_builder *b) {
  QZ_ASSERT(b->internal);
  return b->internal;
}

qzurl_connection_pool_builder *b_loop(qzurl_connection_pool_builder *b, qzloop *loop) {
  settings_of(b)->loop = loop;
  return b;
}
qzurl_connection_pool_builder *b_factory(qzurl_connection_pool_builder *b, qzurl_luff_factory_fn fn, void *arg) {
  settings_of(b)->factory = fn;
  b->internal->factory_arg = arg;
  return b;
}
qzurl_connection_pool_builder *b_max(qzurl_connection_pool_builder *b, int32_t max) {
  // Zero or less becomes 1. With a limit of 0, start_pending would find 0 active clients >= 0 and
  // leave requests waiting forever.
  settings_of(b)->max_conns = max < 1 ? 1 : max;
  return b;
}
qzurl_connection_pool_builder *b_connect(qzurl_connection_pool_builder *b, qz_dur t) {
  settings_of(b)->connect_timeout = t;
  return b;
}
qzurl_connection_pool_builder *b_activity(qzurl_connection_pool_builder *b, qz_dur t) {
  settings_of(b)->activity_timeout = t;
  return b;
}
qzurl_connection_pool_builder *b_operation(qzurl_connection_pool_builder *b, qz_dur t) {
  settings_of(b)->operation_timeout = t;
  return b;
}

// Zero means not set, as in the zeroed builder, so a timeout of zero cannot be asked for.
qz_dur or_default(qz_dur value, int64_t secs) { return value ? value : qz_dur_from_secs(secs); }

// Creates a pool from a copy of the settings; the caller keeps s. The pool is not put on the
// loop's list, its id stays 0, and the destinations table is left null until the first enqueue.
error_code pool_from(qzloop *loop, const qzurl_pool_settings *s, qzurl_connection_pool **out) {
  auto *p = static_cast<qzurl_connection_pool *>(small_alloc(sizeof(qzurl_connection_pool)));
  if (!p) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(p), 0, sizeof(*p));
  p->loop = loop;
  p->settings = *s;
  p->settings.loop = loop;
  if (p->settings.max_conns < 1) p->settings.max_conns = 1;
  dlist_init(&p->destination_list);
  *out = p;
  return ERROR_SUCCESS;
}

void start_pending(qzurl_pool_destination *d, qzurl_connection_pool *pool);

// The caller must already have taken pc off its destination's list, because nothing here does.
// Clearing the callbacks matters because the client reports its own DISPOSE from a later loop
// turn, when pc has been freed.
void free_pool_client(qzurl_pool_client *pc) {
  // The client must not call back into a record that is gone.
  for (int slot = 0; slot < QZURL_CALLBACK_SLOTS; slot++) qzurl_client_set_callback(pc->client, slot, nullptr, nullptr);
  qzurl_client_destroy(pc->client);
  small_free(pc);
}

void destroy_retired(void *arg) { free_pool_client(static_cast<qzurl_pool_client *>(arg)); }

// The request is null when the client is not working for anyone, and then there is nobody to tell.
error_code pc_connected(void *user, int) {
  auto *pc = static_cast<qzurl_pool_client *>(user);
  if (pc->request) qzurl_request_ev_connected(pc->request);
  return ERROR_SUCCESS;
}

// Handles both connection errors and timeouts. A set request pointer means pc is on the active
// list, a null one that it is idle, and the assertions hold the code to that. The request's
// pool_client is cleared before pc is freed, so a later done_with for that request returns at once
// instead of using a dead record.
error_code pc_gone(void *user, int) {
  auto *pc = static_cast<qzurl_pool_client *>(user);
  qzurl_pool_destination *d = pc->parent;
  if (pc->request) {
    QZ_DEBUG(DEBUG_QZURL, "Destroying active client.");
    QZ_ASSERT(dlist_contains(&d->active_clients, pc));
    dlist_remove_i(&d->active_clients, pc);
    pc->request->pool_client = nullptr;
    pc->request = nullptr;
  } else {
    QZ_DEBUG(DEBUG_QZURL, "Destroying idle client.");
    QZ_ASSERT(dlist_contains(&d->idle_clients, pc));
    dlist_remove_i(&d->idle_clients, pc);
  }
  free_pool_client(pc);
  return ERROR_SUCCESS;
}

bool is_address_literal(const char *host) {
  qz_sock_addr a;
  return qz_sock_addr_parse_str_ext(&a, host, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS;
}

// Supplies the stream when the client wants to connect. A configured factory does the whole job
// and is told whether TLS is wanted; otherwise a TCP stream is opened here and wrapped in TLS if
// the destination needs it.
error_code pc_get_connection(void *user, int event) {
  QZ_ASSERT(event == QZURL_EVENT_GET_CONNECTION);
  auto *pc = static_cast<qzurl_pool_client *>(user);
  qzurl_pool_destination *d = pc->parent;
  const qzurl_pool_settings &s = pc->pool->settings;
  // The certificate must name the host asked for; an address is checked as such.
  const char *server_name = d->host[0] && !is_address_literal(d->host) ? d->host : nullptr;
  qzloop_luff *stream = nullptr;
  error_code err;
  if (s.factory) {
    err = s.factory(s.factory_arg, pc->pool->loop, &d->key.address, d->use_tls, server_name, &stream);
  } else {
    err = qzloop_luff_socket_tcp_client_create(pc->pool->loop, &stream, &d->key.address, nullptr);
    if (!err && d->use_tls) {
      qzloop_luff *tcp = stream;
      qzloop_luff_tls_client_params params{tcp, qz_tls_system(), true, server_name, nullptr};
      // Cleared so that a failed TLS setup does not leave the plain TCP stream as the result. In
      // that case the TCP stream is destroyed here.
      stream = nullptr;
      err = qzloop_luff_tls_create_client2(pc->pool->loop, &params, &stream);
      if (err) qzloop_luff_destroy(tcp);
    }
  }
  if (err) return err;
  // A factory may report success without delivering a stream; this keeps a null from being set as
  // the connection.
  if (!stream) return ERROR_NOT_CONNECTED;
  return qzurl_client_set_option(pc->client, QZURL_OPT_CONNECTION, stream);
}

// The new client is on no list and has no request; start_pending does both. On failure nothing is
// left behind and null is returned.
qzurl_pool_client *make_pool_client(qzurl_connection_pool *pool, qzurl_pool_destination *d) {
  auto *pc = static_cast<qzurl_pool_client *>(small_alloc(sizeof(qzurl_pool_client)));
  if (!pc) return nullptr;
  memset(static_cast<void *>(pc), 0, sizeof(*pc));
  pc->pool = pool;
  pc->parent = d;
  if (qzurl_client_create_standalone(&pc->client, pool->loop) != ERROR_SUCCESS) {
    small_free(pc);
    return nullptr;
  }
  const qzurl_pool_settings &s = pool->settings;
  // Unset timeouts get their defaults here. A pool configured with just a 5 second connect timeout
  // ends up with 5 seconds, 30 seconds and a year.
  qz_dur connect = or_default(s.connect_timeout, 30), activity = or_default(s.activity_timeout, 30),
         operation = or_default(s.operation_timeout, YEAR_SECS);
  uint8_t on = 1, off = 0;
  int32_t http = 0;
  char name[32];
  // The number only tells clients apart by name. Even the largest int gives 18 characters, well
  // within the buffer.
  qz_sprintf(name, sizeof(name), "qzurlh[%d]", next_client_number++);
  qzurl_client *c = pc->client;
  qzurl_client_set_option(c, QZURL_OPT_CONNECT_TIMEOUT, &connect);
  qzurl_client_set_option(c, QZURL_OPT_ACTIVITY_TIMEOUT, &activity);
  qzurl_client_set_option(c, QZURL_OPT_OPERATION_TIMEOUT, &operation);
  // The pool gives a client one request at a time, so there is nothing to pipeline. With both
  // retries off, a lost exchange is reported as a failure and not sent a second time on another
  // connection.
  qzurl_client_set_option(c, QZURL_OPT_NO_PIPELINING, &on);
  qzurl_client_set_option(c, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(c, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(c, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(c, QZURL_OPT_VERBOSE, &on);
  qzurl_client_set_option(c, QZURL_OPT_PROTOCOL, &http);
  qzurl_client_set_option(c, QZURL_OPT_NAME, name);
  qzurl_client_set_callback(c, QZURL_EVENT_CONNECTED, pc_connected, pc);
  qzurl_client_set_callback(c, QZURL_EVENT_CONNECTION_ERROR, pc_gone, pc);
  qzurl_client_set_callback(c, QZURL_EVENT_TIMED_OUT, pc_gone, pc);
  qzurl_client_set_callback(c, QZURL_EVENT_GET_CONNECTION, pc_get_connection, pc);
  return pc;
}

// Starts at most one waiting request per call, in arrival order; the loop goes round again only
// after a request that could not be started. A client is created only when none is idle and the
// active ones are below the limit, so idle and active together stay within max_conns for each
// destination.
void start_pending(qzurl_pool_destination *d, qzurl_connection_pool *pool) {
  while (!dlist_empty(&d->pending)) {
    if (dlist_empty(&d->idle_clients) && dlist_size(&d->active_clients) >= static_cast<uint64_t>(pool->settings.max_conns))
      return;
    auto *r = static_cast<qzurl_request *>(dlist_pop_front(&d->pending));
    // An empty list gives null, which selects the branch that makes a new client.
    qzurl_pool_client *pc = static_cast<qzurl_pool_client *>(dlist_pop_front(&d->idle_clients));
    if (pc) {
      qzurl_request_ev_use_existing_client(r);
    } else {
      pc = make_pool_client(pool, d);
      if (!pc) {
        // No connection can be made for it: it fails alone, the others wait.
        qzurl_request_cancel_operation(r);
        continue;
      }
    }
    // Request and client are linked and pc is made active before the start, so a callback that
    // runs during it finds the state pc_gone asserts.
    pc->request = r;
    r->pool_client = pc;
    r->pool = pool;
    dlist_push_back_i(&d->active_clients, pc);
    if (qzurl_request_start_operation(r, pc->client) != ERROR_SUCCESS) {
      // Undo the link before cancelling, so that a done_with for this request finds no client. The
      // client goes back to idle, and the next round of the loop can use it for the next request.
      dlist_remove_i(&d->active_clients, pc);
      pc->request = nullptr;
      r->pool_client = nullptr;
      dlist_push_back_i(&d->idle_clients, pc);
      qzurl_request_cancel_operation(r);
      continue;
    }
    return;
  }
}

}  // namespace

// Returns null if the settings cannot be allocated. The defaults are one connection per
// destination and unset timeouts; the loop has no default, and registering without one trips an
// assertion.
qzurl_connection_pool_builder *qzurl_connection_pool_create_builder(qzurl_connection_pool_builder *b) {
  memset(b, 0, sizeof(*b));
  b->set_qzloop = b_loop;
  b->set_luff_factory = b_factory;
  b->set_max_conns = b_max;
  b->set_connect_timeout = b_connect;
  b->set_activity_timeout = b_activity;
  b->set_operation_timeout = b_operation;
  b->internal = static_cast<qzurl_pool_settings *>(small_alloc(sizeof(qzurl_pool_settings)));
  if (!b->internal) return nullptr;
  memset(b->internal, 0, sizeof(*b->internal));
  b->internal->max_conns = 1;
  return b;
}

namespace {

// Takes the builder's settings over; the builder is spent either way.
error_code register_with(qzurl_connection_pool_builder *b, uint64_t id, qzurl_connection_pool **out) {
  QZ_ASSERT(b->internal);
  QZ_ASSERT(b->internal->loop);
  qzurl_pool_settings *s = b->internal;
  b->internal = nullptr;
  qzloop *loop = s->loop;
  dlist *pools = loop_pools(loop, true);
  error_code err = pools ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
  // A loop has at most one default pool. Checking before pool_from means a duplicate creates
  // nothing that would need undoing.
  if (!err && id == 0 && qzurl_connection_pool_get_default(loop)) err = ERROR_ALREADY_EXISTS;
  qzurl_connection_pool *p = nullptr;
  if (!err) err = pool_from(loop, s, &p);
  // pool_from has copied the settings, so they are freed on success and failure alike.
  small_free(s);
  if (err) return err;
  p->id = id;
  dlist_push_back_i(pools, p);
  if (out) *out = p;
  return ERROR_SUCCESS;
}

}  // namespace

error_code qzurl_connection_pool_register(qzurl_connection_pool_builder *b, qzurl_connection_pool_handle *handle) {
  QZ_ASSERT(handle);
  // Read now, because register_with frees the settings that hold it.
  qzloop *loop = b->internal ? b->internal->loop : nullptr;
  qzurl_connection_pool *p = nullptr;
  error_code err = register_with(b, next_pool_id, &p);
  if (err) return err;
  // Advanced only after success, so a failed registration uses up no id.
  next_pool_id++;
  handle->loop = loop;
  handle->id = p->id;
  return ERROR_SUCCESS;
}

error_code qzurl_connection_pool_register_default(qzurl_connection_pool_builder *b) {
  return register_with(b, 0, nullptr);
}

// Returns null for a null loop, for a loop without pools and for an unknown id. It creates
// nothing.
qzurl_connection_pool *qzurl_connection_pool_get(qzloop *loop, uint64_t id) {
  dlist *pools = loop ? loop_pools(loop, false) : nullptr;
  for (auto *p = pools ? static_cast<qzurl_connection_pool *>(dlist_head(pools)) : nullptr; p;
       p = static_cast<qzurl_connection_pool *>(dlist_next_i(p)))
    if (p->id == id) return p;
  return nullptr;
}

qzurl_connection_pool *qzurl_connection_pool_get_default(qzloop *loop) { return qzurl_connection_pool_get(loop, 0); }

// The pool is unlinked first so that lookups cannot find it while it is being torn down. The
// handle is then cleared, so a second call with it gives ERROR_INVALID_ARGUMENT, while a copy of
// the old handle gives ERROR_NOT_FOUND.
error_code qzurl_connection_pool_search_and_destroy(qzurl_connection_pool_handle *handle) {
  if (!handle || !handle->loop) return ERROR_INVALID_ARGUMENT;
  qzurl_connection_pool *p = qzurl_connection_pool_get(handle->loop, handle->id);
  if (!p) return ERROR_NOT_FOUND;
  dlist_remove_i(loop_pools(handle->loop, false), p);
  qzurl_connection_pool_destroy(p);
  handle->loop = nullptr;
  handle->id = 0;
  return ERROR_SUCCESS;
}

// Makes a pool that is not registered with the loop: lookups do not find it and the loop's cleanup
// does not cover it, so the caller has to destroy it.
error_code qzurl_connection_pool_create(qzloop *loop, qzurl_connection_pool **out) {
  qzurl_pool_settings s{};
  s.max_conns = 1;
  return pool_from(loop, &s, out);
}

// Requests with the same key text share a destination. use_tls and host are stored from the first
// one and ignored for later ones, so the key text must differ whenever they do. On an error the
// request has not been queued; success means it was accepted, not that it has started.
error_code qzurl_connection_pool_enqueue(qzurl_connection_pool *pool, const qzurl_pool_key *key, bool use_tls,
                                         const char *host, qzurl_request *request) {
  if (!pool->destinations) {
    error_code err = cache_hash_table_create(cache_hash_table_probe_linear_find, key_hash, 32, &pool->destinations);
    if (err) return err;
  }
  // Bounded by the field size, so a text that fills the field without a terminator is still
  // measured correctly.
  size_t key_length = strnlen(key->text, sizeof(key->text));
  const void *found = nullptr;
  qzurl_pool_destination *d = nullptr;
  if (cache_hash_table_get(pool->destinations, key->text, key_length, &found) == ERROR_SUCCESS) {
    d = static_cast<qzurl_pool_destination *>(const_cast<void *>(found));
  } else {
    d = static_cast<qzurl_pool_destination *>(small_alloc(sizeof(qzurl_pool_destination)));
    if (!d) return ERROR_OUT_OF_MEMORY;
    memset(static_cast<void *>(d), 0, sizeof(*d));
    dlist_init(&d->idle_clients);
    dlist_init(&d->active_clients);
    dlist_init(&d->pending);
    d->key = *key;
    d->use_tls = use_tls;
    qz_sprintf(d->host, sizeof(d->host), "%s", host ? host : "");
    // The table is given the record's own copy of the key, which does not depend on the caller's
    // key staying around.
    error_code err = cache_hash_table_set(pool->destinations, d->key.text, key_length, d, sizeof(*d));
    if (err) {
      small_free(d);
      return err;
    }
    dlist_push_back_i(&pool->destination_list, d);
    pool->destination_count++;
  }
  dlist_push_back_i(&d->pending, request);
  start_pending(d, pool);
  return ERROR_SUCCESS;
}

// Called when a request has finished with its client. It does nothing if the link is already gone,
// as after pc_gone, or if the pool is being destroyed. The client leaves the active list before
// start_pending runs, so its place counts as free: with a limit of 1 and one request waiting, a
// good client is reused from idle, and a failed one leaves 0 active, which allows a new one.
error_code qzurl_connection_pool_done_with(qzurl_connection_pool *pool, qzurl_request *request) {
  qzurl_pool_client *pc = request->pool_client;
  if (!pc || pool->destroying) return ERROR_SUCCESS;
  qzurl_pool_destination *d = pc->parent;
  request->pool_client = nullptr;
  pc->request = nullptr;
  dlist_remove_i(&d->active_clients, pc);
  if (request->failed) {
    // A connection that lost its exchange must not take the next request
    // down with it: it goes, and the next request gets a fresh one.
    for (int slot = 0; slot < QZURL_CALLBACK_SLOTS; slot++)
      qzurl_client_set_callback(pc->client, slot, nullptr, nullptr);
    // Destruction is left to a loop callback, so the client still exists while the current calls
    // return. It is on neither list by now and no longer counts towards the limit.
    if (qzloop_callback_schedule(pool->loop, destroy_retired, pc) != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_QZURL, "Cannot release a failed pool client.");
  } else {
    dlist_push_back_i(&d->idle_clients, pc);
  }
  start_pending(d, pool);
  return ERROR_SUCCESS;
}

// Does not unlink the pool from the loop's list; callers with a registered pool do that first.
void qzurl_connection_pool_destroy(qzurl_connection_pool *pool) {
  // Set before anything is torn down, so a done_with reached from the cancellations below returns
  // without starting another request.
  pool->destroying = true;
  while (auto *d = static_cast<qzurl_pool_destination *>(dlist_pop_front(&pool->destination_list))) {
    for (dlist *list : {&d->idle_clients, &d->active_clients}) {
      while (auto *pc = static_cast<qzurl_pool_client *>(dlist_pop_front(list))) {
        // Active requests lose their link before the client goes, so they are not left pointing at
        // freed memory.
        if (pc->request) pc->request->pool_client = nullptr;
        pc->request = nullptr;
        free_pool_client(pc);
      }
    }
    while (auto *r = static_cast<qzurl_request *>(dlist_pop_front(&d->pending))) qzurl_request_cancel_operation(r);
    small_free(d);
  }
  // The table is null if nothing was ever enqueued.
  if (pool->destinations) cache_hash_table_destroy(pool->destinations);
  small_free(pool);
}
