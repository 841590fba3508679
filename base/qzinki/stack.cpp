/*
 * Keeps the shared state of an IPv4 stack: interfaces, a hash table of sockets, timers, a random
 * pool and per-queue full flags. Received packets are matched to a socket by addresses, ports and
 * protocol and handed to its ops. Outgoing ones go straight to a peer socket in the same stack, or
 * get an IP header and wait in the socket's queue for the output callback. The recursive stack
 * lock guards the tables; a separate request lock guards the list that carries timer changes and
 * deferred calls to the loop thread.
 */
#include "base/qzinki/stack.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/hash/lookup3.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzinki/ip_checksum.h"

namespace {

// Room in front of the data for the pktbuf itself, so one allocation holds both.
constexpr size_t DEFAULT_PACKET_HEADER = 64;
static_assert(sizeof(pktbuf) <= DEFAULT_PACKET_HEADER);

// Fills the whole buffer: a short read advances and asks for the rest, an interrupted call is
// retried, and any other failure stops the program through the assertion.
void system_random_source(void *, void *buffer, size_t length) {
  uint8_t *p = static_cast<uint8_t *>(buffer);
  while (length > 0) {
    ssize_t r = getrandom(p, length, 0);
    if (r < 0 && errno == EINTR) continue;
    QZ_ASSERT(r > 0, "getrandom() failed: %m");
    p += r;
    length -= static_cast<size_t>(r);
  }
}

// Packs the fields into a flat key so that no struct padding enters the hash: 4 + 4 + 2 + 2 + 1 =
// 13 bytes for IPv4. Insertion, lookup and removal all compute it afresh, so a socket's addresses
// and protocol must not change while it is in the table.
uint32_t sock_hash(const qz_sock_addr *local, const qz_sock_addr *remote, uint8_t protocol) {
  int family = qz_sock_addr_get_family(local);
  if (family == AF_INET) {
    uint8_t key[13];
    uint32_t a = qz_sock_addr_get_addr4(local), b = qz_sock_addr_get_addr4(remote);
    uint16_t pa = qz_sock_addr_get_port(local), pb = qz_sock_addr_get_port(remote);
    memcpy(key, &a, 4);
    memcpy(key + 4, &b, 4);
    memcpy(key + 8, &pa, 2);
    memcpy(key + 10, &pb, 2);
    key[12] = protocol;
    return jenkins_lookup3_hash(key, sizeof key);
  }
  if (family == AF_INET6) {
    uint8_t key[37];
    uint16_t pa = qz_sock_addr_get_port(local), pb = qz_sock_addr_get_port(remote);
    memcpy(key, qz_sock_addr_get_addr6(local), 16);
    memcpy(key + 16, qz_sock_addr_get_addr6(remote), 16);
    memcpy(key + 32, &pa, 2);
    memcpy(key + 34, &pb, 2);
    key[36] = protocol;
    return jenkins_lookup3_hash(key, sizeof key);
  }
  // Other families share bucket 0; the full comparison in lookup still tells them apart.
  return 0;
}

// List nodes are links embedded in the socket, each with a pointer back to it; this lets one
// socket sit in several lists at once.
inline qzink_sock *link_socket(void *link) { return link ? static_cast<qzink_sock_link *>(link)->socket : nullptr; }

// Under the stack lock.
qzink_sock *lookup(qzink_stack *stack, const qz_sock_addr *local, const qz_sock_addr *remote, uint8_t protocol) {
  // Takes no reference, so a caller that uses the result after unlocking must take one first.
  dlist *bucket = &stack->buckets[sock_hash(local, remote, protocol) & stack->hash_mask];
  for (void *l = dlist_head(bucket); l; l = dlist_next_i(l)) {
    qzink_sock *s = link_socket(l);
    if (s->protocol == protocol && qz_sock_addr_equals(&s->local, local) && qz_sock_addr_equals(&s->remote, remote))
      return s;
  }
  return nullptr;
}

// True on the thread that created the stack, until qzink_stack_set_qzloop_thread names another.
bool on_loop_thread(qzink_stack *stack) { return pthread_equal(pthread_self(), stack->loop_thread); }

// The caller holds the request lock. The list is linked through the requests themselves, so a
// request must not be appended while it is already queued.
void request_append(qzink_stack *stack, qzink_request *r) {
  r->next = nullptr;
  if (stack->request_tail)
    stack->request_tail->next = r;
  else
    stack->request_head = r;
  stack->request_tail = r;
}

// Under the request lock. A withdrawn request must leave the list: its slot
// lives in the timer's owner, which may be freed before the next drain.
void request_unlink(qzink_stack *stack, qzink_request *r) {
  qzink_request *previous = nullptr;
  for (qzink_request *at = stack->request_head; at; previous = at, at = at->next) {
    if (at != r) continue;
    if (previous)
      previous->next = r->next;
    else
      stack->request_head = r->next;
    // If r was the sole entry, previous is null and the tail becomes null together with the head.
    if (stack->request_tail == r) stack->request_tail = previous;
    r->next = nullptr;
    return;
  }
}

void qzink_timer_cb(qzloop_timer *, void *argument) {
  qzink_timer *timer = static_cast<qzink_timer *>(argument);
  timer->callback(timer->argument);
}

// Runs on the loop thread. The callback and argument are stored in the timer before it is armed,
// because qzink_timer_cb reads them from there when it fires.
void timer_schedule_now(qzink_stack *stack, qz_dur delay, qzink_function function, void *argument,
                        qzink_timer *timer) {
  timer->callback = function;
  timer->argument = argument;
  // A deadline that passed while the request was queued gives a negative delay; the timer then
  // fires as soon as it can.
  if (delay < 0) delay = 0;
  error_code err =
      qzloop_timer_schedule_DEPRECATED(stack->loop, QZLOOP_TIMER_ONESHOT, delay, qzink_timer_cb, timer, &timer->handle);
  QZ_ASSERT(err == ERROR_SUCCESS, "Unexpected error scheduling timer: %p{error}", &err);
}

// On the loop thread: runs every request made from other threads, oldest first.
void requests_drain(qzloop_sync_event_waitable *event, void *argument) {
  qzink_stack *stack = static_cast<qzink_stack *>(argument);
  // Reset before the list is read: a request appended during the drain signals again, so it can't
  // be missed. Resetting afterwards could wipe out that signal.
  qzloop_sync_event_reset(event);
  for (;;) {
    os_lock_obtain(&stack->request_lock);
    qzink_request *r = stack->request_head;
    if (!r) {
      os_lock_release(&stack->request_lock);
      return;
    }
    stack->request_head = r->next;
    if (!stack->request_head) stack->request_tail = nullptr;
    // Copied under the lock because a timer's slot may be rewritten by another thread once the
    // lock is released.
    qzink_request copy = *r;
    qz_time deadline = 0;
    if (r->timer) {
      // From here the slot is off the list, and a new request for this timer has to append it
      // again.
      r->timer->request_queued = false;
      deadline = r->timer->deadline;
    }
    os_lock_release(&stack->request_lock);
    if (copy.kind == 0) {
      // The deadline is absolute, so time spent in the queue counts: with a delay of 100 and a
      // drain 30 later, the timer is armed with 70.
      timer_schedule_now(stack, deadline - qzink_stack_get_time(stack), copy.function, copy.argument, copy.timer);
    } else if (copy.kind == 1) {
      qzloop_timer_cancel_DEPRECATED(stack->loop, &copy.timer->handle);
    } else if (copy.kind == 2) {
      // Deferred calls own their heap block. It is freed first and the call runs from the copy,
      // with no lock held, so the function may queue further requests.
      small_free(r);
      copy.function(copy.argument);
    }
  }
}

// A request about a timer: the timer's own slot, so the newest request wins
// and nothing is allocated. kind 3 withdraws a queued one.
void timer_request(qzink_stack *stack, qzink_timer *timer, int kind, qzink_function function, void *argument) {
  os_lock_obtain(&stack->request_lock);
  if (kind == 3) {
    // Nothing to do if the drain has already taken the request.
    if (timer->request_queued) {
      request_unlink(stack, &timer->request);
      timer->request_queued = false;
    }
    os_lock_release(&stack->request_lock);
    return;
  }
  timer->request.kind = kind;
  timer->request.function = function;
  timer->request.argument = argument;
  timer->request.timer = timer;
  // A queued slot is overwritten where it stands: a schedule followed by a cancel before the drain
  // leaves just the cancel, in the schedule's old place. Its first posting has already signalled
  // the event.
  bool post = !timer->request_queued;
  if (post) {
    timer->request_queued = true;
    request_append(stack, &timer->request);
  }
  os_lock_release(&stack->request_lock);
  if (post) qzloop_sync_event_signal(&stack->request_event);
}

}  // namespace

// Returns the start of the allocation as the pktbuf, with the data 64 bytes in; that is why the
// matching free can pass the packet pointer straight to small_free. Returns null when memory runs
// out.
pktbuf *qzink_stack_default_packet_alloc(void *, size_t size) {
  uint8_t *block = static_cast<uint8_t *>(small_alloc(size + DEFAULT_PACKET_HEADER));
  if (!block) return nullptr;
  pktbuf *p = reinterpret_cast<pktbuf *>(block);
  pktbuf_init(p, block + DEFAULT_PACKET_HEADER, size);
  return p;
}

void qzink_stack_default_packet_free(void *, pktbuf *packet) { small_free(packet); }

qz_time qzink_stack_default_get_time(void *) { return time_internal_clock(); }

// Queues the call even when made on the loop thread, so the function does not run inside its
// caller. It needs a loop, since requests_drain is what runs it.
void qzink_stack_default_run(void *, qzink_stack *stack, qzink_function function, void *argument) {
  QZ_ASSERT(stack->loop);
  qzink_request *r = static_cast<qzink_request *>(small_alloc(sizeof(qzink_request)));
  QZ_ASSERT(r, "no memory for a deferred call");
  *r = qzink_request{nullptr, 2, function, argument, nullptr};
  os_lock_obtain(&stack->request_lock);
  request_append(stack, r);
  os_lock_release(&stack->request_lock);
  qzloop_sync_event_signal(&stack->request_event);
}

// Builds a stack from the hooks in params, with defaults for most that are null. The output hook
// is required, as there is no other way out for packets. A loop is optional, but timers and the
// default run hook assert that there is one.
error_code qzink_stack_create(const qzink_stack_params *params, qzink_stack **out) {
  qzink_stack *stack = static_cast<qzink_stack *>(small_alloc(sizeof(qzink_stack)));
  if (!stack) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(stack), 0, sizeof *stack);
  if (!params->output) {
    small_free(stack);
    return ERROR_INVALID_ARGUMENT;
  }
  stack->loop = params->loop;
  if (stack->loop) {
    error_code err = qzloop_sync_event_register(stack->loop, requests_drain, stack, &stack->request_event);
    QZ_ASSERT(err == ERROR_SUCCESS, "Unexpected: qzloop_sync_event_register = %d", err);
    stack->request_event_registered = true;
  }
  // Allocator, free function and context are taken as a set, so packets go back to the allocator
  // they came from.
  if (params->packet_alloc) {
    stack->packet_alloc = params->packet_alloc;
    stack->packet_free = params->packet_free;
    stack->alloc_context = params->alloc_context;
  } else {
    stack->packet_alloc = qzink_stack_default_packet_alloc;
    stack->packet_free = qzink_stack_default_packet_free;
    stack->alloc_context = stack;
  }
  // Optional. Its packets are also released through packet_free with the same context, so the two
  // must fit together.
  stack->tcp_packet_alloc = params->tcp_packet_alloc;
  stack->output = params->output;
  stack->get_time = params->get_time ? params->get_time : qzink_stack_default_get_time;
  stack->run = params->run ? params->run : qzink_stack_default_run;
  stack->user = params->user;
  stack->trace = params->trace;
  debug_ratelimit_init(&stack->foreign_limiter, qz_dur_from_secs(1));
  stack->cache = params->cache;
  stack->loop_thread = pthread_self();
  // Recursive because locked paths call functions that lock again: qzink_sock_create draws random
  // ports while holding it.
  os_recursive_lock_init(&stack->lock);
  os_lock_init(&stack->request_lock);
  stack->random_source = system_random_source;
  // A fully used pool makes the first draw fill it.
  stack->random_used = sizeof stack->random_pool;
  for (auto &b : stack->buckets) dlist_init(&b);
  dlist_init(&stack->sockets);
  stack->hash_mask = QZINK_HASH_MASK;
  *out = stack;
  return ERROR_SUCCESS;
}

// Takes no lock for the list, so other threads must be done with the stack. Sockets are not
// destroyed here, and they keep a pointer to the stack, so they must go first.
void qzink_stack_destroy(qzink_stack *stack) {
  // Unregistered before the list is taken apart, so that no drain is started on it.
  if (stack->request_event_registered) qzloop_sync_event_unregister(stack->loop, &stack->request_event);
  for (qzink_request *r = stack->request_head; r;) {
    qzink_request *next = r->next;
    // Deferred calls still queued are freed without being run. Timer requests are slots inside
    // their timers and belong to the timers' owners.
    if (r->kind == 2 && !r->timer) small_free(r);
    r = next;
  }
  os_lock_deinit(&stack->request_lock);
  os_recursive_lock_deinit(&stack->lock);
  small_free(stack);
}

// on_loop_thread reads this without a lock, so set it before other threads use timers.
void qzink_stack_set_qzloop_thread(qzink_stack *stack, pthread_t thread) { stack->loop_thread = thread; }

void qzink_stack_set_cache(qzink_stack *stack, cache *c) {
  os_recursive_lock_obtain(&stack->lock);
  stack->cache = c;
  os_recursive_lock_release(&stack->lock);
}

void qzink_stack_set_random_source(qzink_stack *stack, qzink_random_source source, void *context) {
  os_recursive_lock_obtain(&stack->lock);
  stack->random_source = source ? source : system_random_source;
  stack->random_context = context;
  // Marks the pool as used up, so no bytes from the previous source are handed out.
  stack->random_used = sizeof stack->random_pool;
  os_recursive_lock_release(&stack->lock);
}

// Hands out 4 bytes of the pool per call and refills it when fewer than 4 remain, which spares a
// call to the source for each number.
uint32_t qzink_stack_random_uint32(qzink_stack *stack) {
  os_recursive_lock_obtain(&stack->lock);
  if (stack->random_used + 4 > sizeof stack->random_pool) {
    stack->random_source(stack->random_context, stack->random_pool, sizeof stack->random_pool);
    stack->random_used = 0;
  }
  uint32_t r;
  memcpy(&r, stack->random_pool + stack->random_used, 4);
  stack->random_used += 4;
  os_recursive_lock_release(&stack->lock);
  return r;
}

// Claims the first free slot and clears it. The new interface has no address family yet, so
// routing skips it until an address is set. With every slot taken it returns ERROR_UNKNOWN.
error_code qzink_stack_interface_create(qzink_stack *stack, uint32_t *index) {
  os_recursive_lock_obtain(&stack->lock);
  for (uint32_t i = 0; i < QZINK_INTERFACES; i++) {
    if (!stack->interfaces[i].in_use) {
      stack->interfaces[i] = qzink_interface{};
      stack->interfaces[i].in_use = true;
      *index = i;
      os_recursive_lock_release(&stack->lock);
      return ERROR_SUCCESS;
    }
  }
  os_recursive_lock_release(&stack->lock);
  return ERROR_UNKNOWN;
}

// Sets or changes an interface's address. When the slot already had one, sockets using the old
// address at either end are reset with ERROR_ADDRESS_NOT_AVAILABLE.
error_code qzink_stack_interface_set_addr_ipv4(qzink_stack *stack, uint32_t index, uint32_t address, uint32_t mask,
                                              bool is_default) {
  if (index >= QZINK_INTERFACES) return ERROR_UNKNOWN;
  os_recursive_lock_obtain(&stack->lock);
  qzink_interface *slot = &stack->interfaces[index];
  if (!slot->in_use) {
    os_recursive_lock_release(&stack->lock);
    return ERROR_UNKNOWN;
  }
  bool had_address = slot->family == AF_INET;
  if (had_address && slot->address == address) {
    // With the same address and mask, leaving or clearing the default flag needs no reset. Turning
    // the flag on, or changing the mask, takes the full path below and resets sockets although the
    // address is the same.
    if (slot->mask == mask && (slot->is_default == is_default || !is_default)) {
      slot->is_default = is_default;
      os_recursive_lock_release(&stack->lock);
      return ERROR_SUCCESS;
    }
  }
  uint32_t previous = slot->address;
  slot->family = AF_INET;
  slot->mtu = 1500;
  slot->address = address;
  slot->mask = mask;
  slot->is_default = is_default;
  qzink_sock **affected = nullptr;
  size_t count = 0;
  if (had_address && dlist_size(&stack->sockets) > 0) {
    // Sized for every socket in the stack, an upper bound on the matches, so the loop below needs
    // no bounds check.
    affected = static_cast<qzink_sock **>(small_alloc(dlist_size(&stack->sockets) * sizeof(qzink_sock *)));
    QZ_ASSERT(affected, "no memory to reset sockets");
    for (void *l = dlist_head(&stack->sockets); l; l = dlist_next_i(l)) {
      qzink_sock *s = link_socket(l);
      bool local = qz_sock_addr_get_family(&s->local) == AF_INET && qz_sock_addr_get_addr4(&s->local) == previous;
      // The remote end counts too: two sockets of this stack may be talking to each other.
      bool remote = qz_sock_addr_get_family(&s->remote) == AF_INET && qz_sock_addr_get_addr4(&s->remote) == previous;
      if (local || remote) {
        // The reference keeps the socket valid after the lock is released, even if its owner
        // destroys it meanwhile.
        qzink_sock_inc_ref(s);
        affected[count++] = s;
      }
    }
  }
  os_recursive_lock_release(&stack->lock);
  // Resets run from the collected array without this function's hold on the lock, so a hook may
  // remove sockets without disturbing the list walk.
  for (size_t i = 0; i < count; i++) {
    if (affected[i]->ops->reset) affected[i]->ops->reset(affected[i], ERROR_ADDRESS_NOT_AVAILABLE);
    qzink_sock_dec_ref(affected[i]);
  }
  small_free(affected);
  return ERROR_SUCCESS;
}

// Clears the slot for reuse and leaves existing sockets alone. Destroying a slot that is not in
// use returns ERROR_UNKNOWN.
error_code qzink_stack_interface_destroy(qzink_stack *stack, uint32_t index) {
  if (index >= QZINK_INTERFACES) return ERROR_UNKNOWN;
  os_recursive_lock_obtain(&stack->lock);
  bool used = stack->interfaces[index].in_use;
  stack->interfaces[index] = qzink_interface{};
  os_recursive_lock_release(&stack->lock);
  return used ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

int qzink_stack_route_lookup(qzink_stack *stack, uint32_t remote) {
  int fallback = -1;
  for (int i = 0; i < QZINK_INTERFACES; i++) {
    const qzink_interface *s = &stack->interfaces[i];
    if (!s->in_use || s->family != AF_INET) continue;
    if ((s->address & s->mask) == (remote & s->mask)) return i;
    if (s->is_default) fallback = i;
  }
  return fallback;
}

qz_time qzink_stack_get_time(qzink_stack *stack) { return stack->get_time(stack->user); }

// The lock is held across the cache call so that qzink_stack_set_cache can't swap the cache in the
// middle. Without a cache the result is ERROR_UNKNOWN.
error_code qzink_stack_cache_set(qzink_stack *stack, const void *key, size_t key_length, const void *value,
                                 size_t value_length, qz_time expiry) {
  os_recursive_lock_obtain(&stack->lock);
  cache *c = stack->cache;
  error_code err = c ? cache_set(c, key, key_length, value, value_length, expiry) : ERROR_UNKNOWN;
  os_recursive_lock_release(&stack->lock);
  return err;
}

error_code qzink_stack_cache_get(qzink_stack *stack, const void *key, size_t key_length, cache_item **item) {
  os_recursive_lock_obtain(&stack->lock);
  cache *c = stack->cache;
  error_code err = c ? cache_get(c, key, key_length, item) : ERROR_UNKNOWN;
  os_recursive_lock_release(&stack->lock);
  return err;
}

// Arms a one-shot timer, directly on the loop thread and through the request list from any other.
// The timer must stay valid until it has fired or been cancelled.
void qzink_stack_timer_schedule(qzink_stack *stack, qz_dur delay, qzink_function function, void *argument,
                                qzink_timer *timer) {
  QZ_ASSERT(stack->loop);
  if (on_loop_thread(stack)) {
    // Withdraws a request still queued from another thread; run later, it would override this
    // newer schedule.
    timer_request(stack, timer, 3, nullptr, nullptr);
    timer_schedule_now(stack, delay, function, argument, timer);
    return;
  }
  // Under the request lock because requests_drain reads the deadline there.
  os_lock_obtain(&stack->request_lock);
  timer->deadline = qzink_stack_get_time(stack) + delay;
  os_lock_release(&stack->request_lock);
  timer_request(stack, timer, 0, function, argument);
}

// On the loop thread the cancel takes effect at once. From another thread it is merely queued, so
// the callback can still run before the drain gets to it, and the timer must outlive that.
void qzink_stack_timer_cancel(qzink_stack *stack, qzink_timer *timer) {
  QZ_ASSERT(stack->loop);
  if (on_loop_thread(stack)) {
    timer_request(stack, timer, 3, nullptr, nullptr);
    qzloop_timer_cancel_DEPRECATED(stack->loop, &timer->handle);
    return;
  }
  timer_request(stack, timer, 1, nullptr, nullptr);
}

void qzink_stack_run(qzink_stack *stack, qzink_function function, void *argument) {
  stack->run(stack->user, stack, function, argument);
}

// Without a loop the function runs right here, on the caller's thread and under whatever locks the
// caller holds.
void qzink_stack_run_or_call(qzink_stack *stack, qzink_function function, void *argument) {
  if (stack->loop)
    qzink_stack_run(stack, function, argument);
  else
    function(argument);
}

// TCP packets may come from an allocator of their own; the other kinds, and TCP without one, use
// the general one.
pktbuf *qzink_stack_packet_alloc(qzink_stack *stack, uint32_t kind, size_t size) {
  if (kind == QZINK_SOCK_TCP && stack->tcp_packet_alloc) return stack->tcp_packet_alloc(stack->alloc_context, size);
  return stack->packet_alloc(stack->alloc_context, size);
}

void qzink_stack_packet_free(qzink_stack *stack, pktbuf *packet) { stack->packet_free(stack->alloc_context, packet); }

// ---- sockets

error_code qzink_sock_create(qzink_stack *stack, const qzink_sock_params *params, qzink_sock **out) {
  // Working copies: the checks below fill in the address, port or remote that the socket is
  // finally stored under.
  qz_sock_addr local = params->local, remote = params->remote;
  bool listen = params->kind == QZINK_SOCK_TCP && (params->flags & QZINK_SOCK_FLAG_LISTEN);
  // The id indexes downstream_full and push_pending, so it is checked before anything stores it.
  if (params->downstream_queue_id >= QZINK_DOWNSTREAM_QUEUES) return ERROR_INVALID_ARGUMENT;
  // IP protocol numbers: TCP 6, UDP 17, ICMP 1. An unknown kind also gets 1 here but is refused at
  // the create step.
  uint8_t protocol = params->kind == QZINK_SOCK_TCP ? 6 : params->kind == QZINK_SOCK_UDP ? 17 : 1;
  os_recursive_lock_obtain(&stack->lock);
  error_code err = ERROR_SUCCESS;
  uint32_t mtu = 1500;
  if (!listen) {
    // Only IPv4 is ever routed.
    if (qz_sock_addr_get_family(&remote) != AF_INET) {
      err = ERROR_INVALID_ARGUMENT;
    } else {
      int route = qzink_stack_route_lookup(stack, qz_sock_addr_get_addr4(&remote));
      if (route < 0) {
        err = ERROR_NO_ROUTE;
      } else {
        const qzink_interface *slot = &stack->interfaces[route];
        mtu = slot->mtu;
        // A given local address must be the routed interface's own or the any-address, which is
        // replaced by the interface's, and its port must not be 0.
        if (qz_sock_addr_is_valid(&local)) {
          if (qz_sock_addr_get_family(&local) != AF_INET ||
              (!qz_sock_addr_is_inaddrany(&local) && qz_sock_addr_get_addr4(&local) != slot->address))
            err = ERROR_INVALID_ARGUMENT;
          else if (qz_sock_addr_get_port(&local) == 0)
            err = ERROR_INVALID_PORT;
          else
            qz_sock_addr_construct_addr4_port(&local, slot->address, qz_sock_addr_get_port(&local));
        } else {
          err = ERROR_INVALID_PORT;
          // Without a valid local address, random ports from 30000 to 59999 are tried: a draw of
          // 65536 gives 30000 + 5536 = 35536. The lookup covers both ends, so one port may serve
          // several remotes. When all draws are taken, ERROR_INVALID_PORT stands.
          for (int i = 0; i < QZINK_PORT_DRAWS; i++) {
            uint16_t port = static_cast<uint16_t>(30000 + qzink_stack_random_uint32(stack) % 30000);
            qz_sock_addr_construct_addr4_port(&local, slot->address, port);
            if (!lookup(stack, &local, &remote, protocol)) {
              err = ERROR_SUCCESS;
              break;
            }
          }
        }
      }
    }
  } else {
    // A listener is stored with an all-zero remote, the key the receive path tries after the exact
    // ones.
    qz_sock_addr_construct_addr4_port(&remote, 0, 0);
    if (qz_sock_addr_get_family(&local) != AF_INET) err = ERROR_INVALID_ARGUMENT;
  }
  // Ping sockets carry the echo identifier as port at both ends, because the receive path uses it
  // for both.
  if (!err && params->kind == QZINK_SOCK_ICMP_PING) qz_sock_addr_set_port(&remote, qz_sock_addr_get_port(&local));
  qzink_sock *s = nullptr;
  if (!err) {
    qzink_sock_params p = *params;
    p.local = local;
    p.remote = remote;
    if (params->kind == QZINK_SOCK_UDP)
      err = qzink_sock_udp_create(stack, mtu, &p, &s);
    else if (params->kind == QZINK_SOCK_TCP)
      err = qzink_sock_tcp_create(stack, mtu, &p, &s);
    else if (params->kind == QZINK_SOCK_ICMP_PING)
      err = qzink_sock_icmp_ping_create(stack, mtu, &p, &s);
    else
      err = ERROR_INVALID_ARGUMENT;
  }
  if (!err) {
    // The fields common to all kinds are set after the kind's own create. This first reference is
    // the owner's, dropped by qzink_sock_destroy.
    s->refs.store(1);
    s->local = local;
    s->remote = remote;
    s->kind = params->kind;
    s->tunnel_target[0] = params->downstream_queue_id;
    s->tunnel_target[1] = params->tunnel_index;
    s->stack = stack;
    s->flags = params->flags;
    dlist_init(&s->tx_queue);
    os_lock_init(&s->tx_lock);
    s->downstream_queue_id = params->downstream_queue_id;
    s->bucket_link.socket = s;
    s->all_link.socket = s;
    s->push_link.socket = s;
    // Still under the lock that covered the port lookup, so no other thread can take the same
    // drawn port in between. The protocol hashed here is the one the kind's create left in the
    // socket.
    dlist_push_back_i(&stack->buckets[sock_hash(&local, &remote, s->protocol) & stack->hash_mask], &s->bucket_link);
    dlist_push_back_i(&stack->sockets, &s->all_link);
    s->hashed = true;
    if (stack->trace && s->kind == QZINK_SOCK_TCP && debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR))
      QZ_ERROR(DEBUG_TEST, "TCP(%p):create: %p{qz_sock_addr} > %p{qz_sock_addr}", static_cast<void *>(s), &s->local,
               &s->remote);
    *out = s;
  }
  os_recursive_lock_release(&stack->lock);
  return err;
}

// A null callback detaches: qzink_sock_notify then does nothing. The two stores take no lock.
error_code qzink_sock_set_activity_callback(qzink_sock *socket, qzink_activity_callback callback, void *argument) {
  socket->activity = callback;
  socket->activity_argument = argument;
  return ERROR_SUCCESS;
}

void qzink_sock_notify(qzink_sock *socket, qzink_activity_event event) {
  if (socket->activity) socket->activity(socket, event, socket->activity_argument);
}

// This and the following wrappers call through the kind's ops table. An operation the kind leaves
// null gives ERROR_NOT_SUPPORTED, or does nothing where the wrapper returns void.
error_code qzink_sock_write(qzink_sock *s, const void *data, size_t length, size_t *written) {
  return s->ops->write ? s->ops->write(s, data, length, written) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_read(qzink_sock *s, void *buffer, size_t length, size_t *read) {
  return s->ops->read ? s->ops->read(s, buffer, length, read) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_write_packet(qzink_sock *s, pktbuf *packet, bool *accepted) {
  return s->ops->write_packet ? s->ops->write_packet(s, packet, accepted) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_read_packet(qzink_sock *s, pktbuf **packet) {
  return s->ops->read_packet ? s->ops->read_packet(s, packet) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_accept(qzink_sock *s, qzink_sock **child) {
  return s->ops->accept ? s->ops->accept(s, child) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_set_ratelimit(qzink_sock *s, uint32_t bits_per_second) {
  return s->ops->set_ratelimit ? s->ops->set_ratelimit(s, bits_per_second) : ERROR_NOT_SUPPORTED;
}
void qzink_sock_reset(qzink_sock *s, error_code error) {
  if (s->ops->reset) s->ops->reset(s, error);
}
void qzink_sock_connect(qzink_sock *s) {
  if (s->ops->connect) s->ops->connect(s);
}
void qzink_sock_close(qzink_sock *s) {
  if (s->ops->close) s->ops->close(s);
}
error_code qzink_sock_set_parameter(qzink_sock *s, const char *name) {
  return s->ops->set_parameter ? s->ops->set_parameter(s, name) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_set_bool_parameter(qzink_sock *s, int id, bool value) {
  return s->ops->set_bool_parameter ? s->ops->set_bool_parameter(s, id, value) : ERROR_NOT_SUPPORTED;
}
error_code qzink_sock_get_bool_parameter(qzink_sock *s, int id, bool *value) {
  return s->ops->get_bool_parameter ? s->ops->get_bool_parameter(s, id, value) : ERROR_NOT_SUPPORTED;
}

void qzink_sock_inc_ref(qzink_sock *socket) { socket->refs.fetch_add(1); }

void qzink_sock_dec_ref(qzink_sock *socket) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (socket->refs.fetch_sub(1) == 1) socket->ops->destroy(socket);
}

// Takes the socket out of the tables, so no new packet finds it, then drops the owner's reference.
// Code still using the socket holds its own reference, and the last one to let go runs
// ops->destroy. The owner must call this once.
void qzink_sock_destroy(qzink_sock *socket) {
  qzink_stack *stack = socket->stack;
  os_recursive_lock_obtain(&stack->lock);
  // Keeps a socket from being unlinked twice.
  if (socket->hashed) {
    dlist_remove_i(&stack->buckets[sock_hash(&socket->local, &socket->remote, socket->protocol) & stack->hash_mask],
                   &socket->bucket_link);
    dlist_remove_i(&stack->sockets, &socket->all_link);
    socket->hashed = false;
  }
  os_recursive_lock_release(&stack->lock);
  qzink_sock_dec_ref(socket);
}

bool qzink_sock_is_downstream_queue_full(qzink_sock *socket) {
  qzink_stack *stack = socket->stack;
  os_recursive_lock_obtain(&stack->lock);
  bool full = stack->downstream_full[socket->downstream_queue_id];
  os_recursive_lock_release(&stack->lock);
  return full;
}

// Frees the packets never sent. It takes no tx_lock, so nobody else may still be using the socket,
// and it leaves the socket's own memory to the caller.
void qzink_sock_final_destroy(qzink_sock *socket) {
  while (pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&socket->tx_queue)))
    qzink_stack_packet_free(socket->stack, p);
  os_lock_deinit(&socket->tx_lock);
}

namespace {

// Needs a full 20-byte IP header to print both addresses. The limiter belongs to the stack, so
// drops from all tunnels share one allowance.
void foreign_tunnel_drop(qzink_stack *stack, int tunnel_index, const uint8_t *ip) {
  QZ_LOG_RATELIMIT(&stack->foreign_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                   "Dropped a packet from tunnel %d for no socket of that tunnel (%u.%u.%u.%u > %u.%u.%u.%u)",
                   tunnel_index, ip[12], ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19]);
}

}  // namespace

error_code qzink_stack_packet_recv_ipv4(qzink_stack *stack, pktbuf *packet) {
  // An index of -1 passes both tunnel checks, so the packet may reach a socket of any tunnel.
  return qzink_stack_packet_recv_ipv4_from(stack, packet, -1);
}

// Checks the headers, finds the socket and passes it the packet without its IP header. Short
// packets, IP options and protocols other than TCP, UDP and ICMP return ERROR_UNKNOWN before any
// lookup.
error_code qzink_stack_packet_recv_ipv4_from(qzink_stack *stack, pktbuf *packet, int tunnel_index) {
  const uint8_t *ip = packet->data;
  size_t size = pktbuf_size(packet);
  if (size < 20) return ERROR_UNKNOWN;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  size_t header = static_cast<size_t>(ip[0] & 15) * 4;
  // IP options are never expected inside the tunnel, and the TCP socket
  // rebuilds a 20-byte header in front of each segment.
  if (header != 20 || size < header) return ERROR_UNKNOWN;
  uint8_t protocol = ip[9];
  uint16_t sport = 0, dport = 0;
  const uint8_t *t = ip + header;
  size_t tlen = size - header;
  if (protocol == 6 || protocol == 17) {
    if (tlen < (protocol == 6 ? 20u : 8u)) return ERROR_UNKNOWN;
    sport = qzink_get16(t);
    dport = qzink_get16(t + 2);
  } else if (protocol == 1) {
    if (tlen < 4) return ERROR_UNKNOWN;
    // Echo request (8) and echo reply (0) carry an identifier at offset 4, used as both ports to
    // find a ping socket. Other ICMP messages keep port 0.
    if ((t[0] == 8 || t[0] == 0) && t[1] == 0) {
      if (tlen < 8) return ERROR_UNKNOWN;
      sport = dport = qzink_get16(t + 4);
    }
  } else {
    return ERROR_UNKNOWN;
  }
  uint32_t src, dst;
  memcpy(&src, ip + 12, 4);
  memcpy(&dst, ip + 16, 4);
  qz_sock_addr local, remote, any_local, any_remote;
  // Seen from this stack, the packet's destination is the local end and its source the remote.
  qz_sock_addr_construct_addr4_port(&local, dst, dport);
  qz_sock_addr_construct_addr4_port(&remote, src, sport);
  qz_sock_addr_construct_addr4_port(&any_local, 0, dport);
  qz_sock_addr_construct_addr4_port(&any_remote, 0, 0);
  os_recursive_lock_obtain(&stack->lock);
  // From most to least specific, so a connected socket wins over a listener on the same port, and
  // a listener on one address over one on any address.
  qzink_sock *s = lookup(stack, &local, &remote, protocol);
  if (!s) s = lookup(stack, &any_local, &remote, protocol);
  if (!s) s = lookup(stack, &local, &any_remote, protocol);
  if (!s) s = lookup(stack, &any_local, &any_remote, protocol);
  // A media peer's packets reach only the sockets of its own tunnel, and
  // never learn of the others: no answer at all.
  if (tunnel_index > 0 && (!s || s->tunnel_target[1] != static_cast<uint32_t>(tunnel_index))) {
    os_recursive_lock_release(&stack->lock);
    foreign_tunnel_drop(stack, tunnel_index, ip);
    return ERROR_NOT_ALLOWED;
  }
  // Tunnel 0 may not reach a socket bound to another tunnel, but a packet from it that matches no
  // socket goes on to the usual answer below.
  if (s && tunnel_index == 0 && s->tunnel_target[1] != 0) {
    os_recursive_lock_release(&stack->lock);
    foreign_tunnel_drop(stack, tunnel_index, ip);
    return ERROR_NOT_ALLOWED;
  }
  // With no socket, ICMP goes to the stack's own handler, whose result is returned. TCP and UDP
  // are answered with port unreachable and return ERROR_UNKNOWN.
  if (!s) {
    error_code err = ERROR_UNKNOWN;
    if (protocol == 1)
      err = qzink_icmp_recv(stack, packet);
    else
      qzink_icmp_send_port_unreachable(stack, packet);
    os_recursive_lock_release(&stack->lock);
    return err;
  }
  if (stack->trace && s->kind == QZINK_SOCK_TCP && sport != 69 &&
      debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR)) {
    char text[512];
    qzink_describe_tcp_packet(ip, size, text, sizeof text);
    QZ_ERROR(DEBUG_TEST, "TCP(%p):recv: %s", static_cast<void *>(s), text);
  }
  // Taken before unlocking, or another thread could destroy the socket before packet_received
  // runs.
  qzink_sock_inc_ref(s);
  os_recursive_lock_release(&stack->lock);
  pktbuf_pull(packet, header);
  s->ops->packet_received(s, packet);
  qzink_sock_dec_ref(s);
  return ERROR_SUCCESS;
}

// Sends one packet that starts at its transport header. It needs 20 bytes of headroom for the IP
// header, and an owner block of at least 12 bytes for the tunnel target.
void qzink_sock_enqueue(qzink_sock *socket, pktbuf *packet) {
  qzink_stack *stack = socket->stack;
  QZ_ASSERT(qz_sock_addr_get_family(&socket->remote) == AF_INET, "qzink_stack_fill_ip_header_or_send: not IPv4");
  os_recursive_lock_obtain(&stack->lock);
  // The ends are swapped to find the other side in this same stack. Such a packet skips the IP
  // header and the queue and arrives as it would after the pull in the receive path. A listener
  // doesn't match, as its remote is zero.
  qzink_sock *peer = lookup(stack, &socket->remote, &socket->local, socket->protocol);
  if (peer) {
    qzink_sock_inc_ref(peer);
    os_recursive_lock_release(&stack->lock);
    peer->ops->packet_received(peer, packet);
    qzink_sock_dec_ref(peer);
    return;
  }
  os_recursive_lock_release(&stack->lock);
  uint8_t *ip = pktbuf_push(packet, 20);
  uint16_t id = socket->ip_id++;
  qzink_write_ipv4_header(ip, 0, static_cast<uint16_t>(pktbuf_size(packet)), id, socket->protocol,
                          qz_sock_addr_get_addr4(&socket->local), qz_sock_addr_get_addr4(&socket->remote));
  // The queue id and tunnel index travel with the packet, in bytes 4 to 11 of its owner.
  memcpy(reinterpret_cast<uint8_t *>(packet->owner) + 4, &socket->tunnel_target[0], 4);
  memcpy(reinterpret_cast<uint8_t *>(packet->owner) + 8, &socket->tunnel_target[1], 4);
  if (stack->trace && socket->kind == QZINK_SOCK_TCP && qz_sock_addr_get_port(&socket->remote) != 69 &&
      debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR)) {
    char text[512];
    qzink_describe_tcp_packet(ip, pktbuf_size(packet), text, sizeof text);
    QZ_ERROR(DEBUG_TEST, "TCP(%p):send: %s", static_cast<void *>(socket), text);
  }
  os_lock_obtain(&socket->tx_lock);
  dlist_push_back_i(&socket->tx_queue, packet);
  os_lock_release(&socket->tx_lock);
  uint32_t left;
  // A limit of 0 means no limit. Packets that can't go out now stay queued for push_cb.
  qzink_sock_tx_flush(stack, socket, 0, &left);
}

// Sends queued packets until the queue is empty, the limit is reached or the downstream queue is
// full, and stores how many remain. The two locks are taken in turn, not nested, so tx_lock is
// free while output runs.
bool qzink_sock_tx_flush(qzink_stack *stack, qzink_sock *socket, uint32_t limit, uint32_t *left) {
  // UDP without the check flag is sent even while its downstream queue is full; all else waits.
  bool honour = !(socket->kind == QZINK_SOCK_UDP && !(socket->flags & QZINK_SOCK_FLAG_CHECK_DOWNSTREAM));
  uint32_t sent = 0;
  os_lock_obtain(&socket->tx_lock);
  pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&socket->tx_queue));
  os_lock_release(&socket->tx_lock);
  while (p && (limit == 0 || sent < limit)) {
    os_recursive_lock_obtain(&stack->lock);
    if (honour && stack->downstream_full[socket->downstream_queue_id]) {
      os_recursive_lock_release(&stack->lock);
      break;
    }
    // Called under the stack lock, so output calls from different sockets don't overlap.
    stack->output(stack->user, stack, p);
    os_recursive_lock_release(&stack->lock);
    sent++;
    os_lock_obtain(&socket->tx_lock);
    p = static_cast<pktbuf *>(dlist_pop_front(&socket->tx_queue));
    os_lock_release(&socket->tx_lock);
  }
  os_lock_obtain(&socket->tx_lock);
  // A packet popped but not sent goes back to the front, which keeps the order.
  if (p) dlist_push_front_i(&socket->tx_queue, p);
  *left = static_cast<uint32_t>(dlist_size(&socket->tx_queue));
  os_lock_release(&socket->tx_lock);
  // True after more than 20 packets, or when something was sent and nothing remains. One sent with
  // two left is false, and so is an empty queue.
  return sent > 20 || (sent > 0 && *left == 0);
}

namespace {

// Restarts sending on the queues that have room again. Every socket has a single push_link, so two
// runs must not overlap; the default run hook ensures this by going through the loop.
void push_cb(void *argument) {
  qzink_stack *stack = static_cast<qzink_stack *>(argument);
  for (uint32_t q = 0; q < QZINK_DOWNSTREAM_QUEUES; q++) {
    os_recursive_lock_obtain(&stack->lock);
    if (!stack->push_pending[q]) {
      os_recursive_lock_release(&stack->lock);
      continue;
    }
    // Cleared under the lock before the work, so a notice that comes during it sets the flag again
    // and several notices before it cost one pass.
    stack->push_pending[q] = false;
    dlist waiting, done;
    dlist_init(&waiting);
    dlist_init(&done);
    for (void *l = dlist_head(&stack->sockets); l; l = dlist_next_i(l)) {
      qzink_sock *s = link_socket(l);
      if (s->downstream_queue_id != q) continue;
      // The reference lets the socket outlive the lock while it sits in the waiting list.
      qzink_sock_inc_ref(s);
      dlist_push_back_i(&waiting, &s->push_link);
    }
    os_recursive_lock_release(&stack->lock);
    // Asked again before each send, since the queue may fill up as packets go out.
    auto full = [&] {
      os_recursive_lock_obtain(&stack->lock);
      bool f = stack->downstream_full[q];
      os_recursive_lock_release(&stack->lock);
      return f;
    };
    // While two or more sockets wait, each sends one packet per round, so a long queue can't
    // starve the others. Those with nothing left move to done.
    while (!full() && dlist_size(&waiting) >= 2) {
      void *l = dlist_head(&waiting);
      while (l && !full()) {
        // Read first, because moving l to the done list changes its links.
        void *next = dlist_next_i(l);
        uint32_t left = 0;
        qzink_sock_tx_flush(stack, link_socket(l), 1, &left);
        if (left == 0) {
          dlist_remove_i(&waiting, l);
          dlist_push_back_i(&done, l);
        }
        l = next;
      }
    }
    // A lone socket has nobody to share with and flushes without a limit.
    if (!full() && dlist_size(&waiting) == 1) {
      void *l = dlist_head(&waiting);
      uint32_t left = 0;
      if (qzink_sock_tx_flush(stack, link_socket(l), 0, &left)) {
        dlist_remove_i(&waiting, l);
        dlist_push_back_i(&done, l);
      }
    }
    // Sockets that got through are told there is room again, outside the stack lock. Those still
    // waiting just lose their reference and keep their packets for a later push.
    while (void *l = dlist_pop_front(&done)) {
      qzink_sock *s = link_socket(l);
      if (s->ops->set_downstream_full) s->ops->set_downstream_full(s, false);
      qzink_sock_dec_ref(s);
    }
    while (void *l = dlist_pop_front(&waiting)) qzink_sock_dec_ref(link_socket(l));
  }
}

}  // namespace

// Records whether a downstream queue is full. Setting it makes tx_flush hold packets back;
// clearing it schedules push_cb to send what has piled up.
void qzink_stack_downstream_full(qzink_stack *stack, uint32_t queue_id, bool full) {
  QZ_ASSERT(queue_id < QZINK_DOWNSTREAM_QUEUES, "downstream_queue_id < ARRAY_LENGTH(stack->downstream_full): ");
  os_recursive_lock_obtain(&stack->lock);
  stack->downstream_full[queue_id] = full;
  // Set before push_cb is scheduled, which skips queues without this flag.
  if (!full) stack->push_pending[queue_id] = true;
  os_recursive_lock_release(&stack->lock);
  if (!full) qzink_stack_run(stack, push_cb, stack);
}
