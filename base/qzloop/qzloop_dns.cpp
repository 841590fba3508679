/*
 * Resolves host names away from the loop. A loop's first lookup creates its resolver, kept as a
 * loop key value, with one worker thread. Lookups go to the worker through the requests list, are
 * resolved there by a blocking getaddrinfo, and return through the results list and a sync event
 * to deliver, which calls back on the loop's thread. Destroying the loop runs resolver_destroy,
 * which stops and joins the worker.
 */
#include "base/qzloop/qzloop_dns.h"

#include <sys/socket.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/ratelimit.h"
#include "base/qzloop/qzloop_sync.h"

namespace {

// One per loop, owned by the loop's key value. The two locks are not held together, so they need
// no order between them.
struct resolver {
  qz_thread thread;
  dlist requests;
  bool stop;
  os_cond cond;  // guards requests and stop
  dlist results;
  os_lock results_lock;
  qzloop_sync_event_waitable event;
  qzloop *loop;
};

// One key serves all loops; each loop's slot holds its own resolver.
qzloop_key resolver_key;
bool resolver_key_made;
os_lock resolver_key_lock;

void *resolver_main(void *arg) {
  auto *r = static_cast<resolver *>(arg);
  for (;;) {
    os_cond_obtain(&r->cond);
    while (dlist_empty(&r->requests)) os_cond_wait(&r->cond);
    // Taking from the back makes the newest request run first: with A, B and C waiting, C is next.
    auto *lu = static_cast<qzloop_dns_lookup *>(dlist_pop_back(&r->requests));
    bool stop = r->stop;
    os_cond_release(&r->cond);
    // The entry popped along with stop is the dummy on resolver_destroy's stack, so the thread
    // leaves without passing it on.
    if (stop) return nullptr;
    // A stopped lookup skips the resolving but still goes through the results, because deliver is
    // what marks it finished.
    if (!lu->stopped.load(std::memory_order_acquire)) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Fixing the socket type and protocol yields one entry per address instead of one for each
      // socket type.
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      stopwatch w;
      stopwatch_init(&w);
      stopwatch_start(&w);
      // This may block for seconds, so no lock is held and the loop can go on queueing lookups.
      lu->returnval = getaddrinfo(lu->host, nullptr, &hints, &lu->result);
      stopwatch_stop(&w);
      lu->duration = stopwatch_get(&w);
    }
    os_lock_obtain(&r->results_lock);
    dlist_push_back_i(&r->results, lu);
    // Only the step from empty to one entry signals. Push and signal share results_lock with the
    // empty check and reset in deliver, so no result is left behind with the event cleared.
    if (dlist_size(&r->results) == 1) qzloop_sync_event_signal(&r->event);
    os_lock_release(&r->results_lock);
  }
}

void deliver(qzloop_sync_event_waitable *, void *arg) {
  auto *r = static_cast<resolver *>(arg);
  for (;;) {
    os_lock_obtain(&r->results_lock);
    auto *lu = static_cast<qzloop_dns_lookup *>(dlist_pop_back(&r->results));
    os_lock_release(&r->results_lock);
    if (!lu) break;
    // Set before the callback, since the result getters assert it.
    lu->finished = true;
    if (!lu->stopped.load(std::memory_order_relaxed)) lu->callback(lu, lu->arg);
    // The record is used again after its callback returns, so the callback must not release it.
    if (lu->result) freeaddrinfo(lu->result);
    lu->result = nullptr;
  }
  os_lock_obtain(&r->results_lock);
  // A result queued after the last pop keeps the event signalled.
  if (dlist_empty(&r->results)) qzloop_sync_event_reset(&r->event);
  os_lock_release(&r->results_lock);
}

// Runs as the key destructor inside qzloop_destroy. The dummy wakes a waiting worker and is popped
// ahead of older requests, which are then not resolved.
void resolver_destroy(void *value) {
  auto *r = static_cast<resolver *>(value);
  qzloop_dns_lookup dummy{};
  dummy.stopped = true;
  os_cond_obtain(&r->cond);
  r->stop = true;
  bool was_empty = dlist_empty(&r->requests);
  dlist_push_back_i(&r->requests, &dummy);
  if (was_empty) os_cond_signal(&r->cond);
  os_cond_release(&r->cond);
  // Waits for a getaddrinfo in progress. Only after the join may the dummy, the event and the
  // locks go away, as the worker uses them all.
  qz_thread_join(r->thread, nullptr);
  qzloop_sync_event_unregister(r->loop, &r->event);
  // Results never delivered still own their address lists.
  while (auto *lu = static_cast<qzloop_dns_lookup *>(dlist_pop_front(&r->results))) {
    if (lu->result) freeaddrinfo(lu->result);
    lu->result = nullptr;
  }
  os_cond_destroy(&r->cond);
  os_lock_deinit(&r->results_lock);
  small_free(r);
}

// Creates the resolver on first use. The thread starts last because it uses the lists, locks and
// event at once, and a failed step undoes the earlier ones.
error_code resolver_get(qzloop *loop, resolver **out) {
  os_lock_obtain(&resolver_key_lock);
  if (!resolver_key_made) {
    qzloop_key_create(&resolver_key, resolver_destroy);
    resolver_key_made = true;
  }
  os_lock_release(&resolver_key_lock);
  void *value = nullptr;
  error_code err = qzloop_key_get(loop, &resolver_key, &value);
  QZ_ASSERT(err == ERROR_SUCCESS);
  if (value) {
    *out = static_cast<resolver *>(value);
    return ERROR_SUCCESS;
  }
  auto *r = static_cast<resolver *>(small_alloc(sizeof(resolver)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(r), 0, sizeof(*r));
  r->loop = loop;
  err = qzloop_sync_event_register(loop, deliver, r, &r->event);
  if (err) {
    small_free(r);
    return err;
  }
  qzloop_sync_event_enable(&r->event);
  dlist_init(&r->requests);
  os_cond_init(&r->cond);
  dlist_init(&r->results);
  os_lock_init(&r->results_lock);
  err = qz_thread_create(&r->thread, resolver_main, r, "qzloop_dns", -1);
  if (err) {
    qzloop_sync_event_unregister(loop, &r->event);
    os_cond_destroy(&r->cond);
    os_lock_deinit(&r->results_lock);
    small_free(r);
    return err;
  }
  // From here the loop owns the resolver and destroys it through the key.
  err = qzloop_key_set(loop, &resolver_key, r);
  QZ_ASSERT(err == ERROR_SUCCESS);
  *out = r;
  return ERROR_SUCCESS;
}

}  // namespace

error_code qzloop_dns_lookup_start(qzloop *loop, const char *host, qzloop_dns_callback callback, void *arg,
                                   qzloop_dns_lookup *lu) {
  lu->link = dlist_node{};
  lu->finished = false;
  lu->stopped.store(false);
  lu->result = nullptr;
  lu->returnval = 0;
  lu->duration = 0;
  memset(lu->host, 0, sizeof(lu->host));
  resolver *r = nullptr;
  error_code err = resolver_get(loop, &r);
  // On failure nothing is queued and the callback will not run.
  if (err) return err;
  lu->callback = callback;
  lu->arg = arg;
  // Copies the name, cut to 255 characters, so the caller's string may go away after this call.
  qz_sprintf(lu->host, sizeof(lu->host), "%s", host);
  os_cond_obtain(&r->cond);
  bool was_empty = dlist_empty(&r->requests);
  // The worker may read the record as soon as the lock is released, so every field is set before
  // this.
  dlist_push_back_i(&r->requests, lu);
  if (was_empty) os_cond_signal(&r->cond);
  os_cond_release(&r->cond);
  return ERROR_SUCCESS;
}

void qzloop_dns_lookup_stop(qzloop_dns_lookup *lu) { lu->stopped.store(true, std::memory_order_release); }
bool qzloop_dns_lookup_finished(const qzloop_dns_lookup *lu) { return lu->finished; }

bool qzloop_dns_lookup_succeeded(const qzloop_dns_lookup *lu) {
  QZ_ASSERT(lu->finished);
  // Reads no address list, so it also works after deliver has freed it.
  return !lu->stopped.load() && lu->returnval == 0;
}

int qzloop_dns_lookup_get_returnval(const qzloop_dns_lookup *lu) {
  QZ_ASSERT(lu->finished);
  return lu->returnval;
}

const addrinfo *qzloop_dns_lookup_get_addrinfo(const qzloop_dns_lookup *lu) {
  QZ_ASSERT(lu->finished);
  return lu->result;
}

error_code qzloop_dns_lookup_get_v4(const qzloop_dns_lookup *lu, qz_sock_addr *addresses, size_t n, size_t *count) {
  QZ_ASSERT(lu->finished);
  *count = 0;
  if (lu->stopped.load() || lu->returnval != 0) return ERROR_INVALID_ARGUMENT;
  // Other families are skipped without being counted. With n of 1 and three IPv4 entries, the
  // first is copied and count is 1.
  for (const addrinfo *ai = lu->result; ai && *count < n; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    QZ_ASSERT(ai->ai_addrlen <= sizeof(qz_sock_addr_t));
    qz_sock_addr *a = &addresses[(*count)++];
    // Cleared first because an IPv4 address may be shorter than the record it is copied into.
    qz_sock_addr_clear(a);
    memcpy(a, ai->ai_addr, ai->ai_addrlen);
  }
  return ERROR_SUCCESS;
}
