/*
 * Routes calls on luffs and gaffs through each object's operation table and supplies the parts
 * that do not depend on the kind: owner callbacks, deferred destruction and a bounded error
 * history. Teardown first detaches the owner, then schedules a callback on the object's loop, and
 * that callback runs the kind's destroy. An error stack must be initialised before its first push
 * or pop. The dump functions never touch a stack directly but go through the object's
 * error_stack_pop slot, so they work for any kind.
 */
#include "base/qzloop/qzloop_luff.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzloop/qzloop_internal.h"

// A null slot answers ERROR_NOT_SUPPORTED and leaves output arguments untouched, so callers check
// the result before reading them. The object expression is evaluated more than once, so pass a
// plain variable. ##__VA_ARGS__ drops the comma for operations without further arguments, such as
// shutdown_write.
#define FORWARD(object, slot, ...) \
  ((object)->ops->slot ? (object)->ops->slot(object, ##__VA_ARGS__) : ERROR_NOT_SUPPORTED)

error_code qzloop_luff_write(qzloop_luff *l, const void *d, size_t n, size_t *w) { return FORWARD(l, write, d, n, w); }
error_code qzloop_luff_write_pktbuf(qzloop_luff *l, pktbuf *p, bool *s) { return FORWARD(l, write_pktbuf, p, s); }
error_code qzloop_luff_read(qzloop_luff *l, void *b, size_t n, size_t *r) { return FORWARD(l, read, b, n, r); }
error_code qzloop_luff_read_pktbuf(qzloop_luff *l, pktbuf **p) { return FORWARD(l, read_pktbuf, p); }
error_code qzloop_luff_accept(qzloop_luff *l, qzloop_luff **a) { return FORWARD(l, accept, a); }
error_code qzloop_luff_shutdown_write(qzloop_luff *l) { return FORWARD(l, shutdown_write); }
error_code qzloop_luff_set_ratelimit(qzloop_luff *l, int64_t r) { return FORWARD(l, set_ratelimit, r); }
error_code qzloop_luff_set_want_write(qzloop_luff *l, bool on) { return FORWARD(l, set_want_write, on); }
error_code qzloop_luff_set_want_read(qzloop_luff *l, bool on) { return FORWARD(l, set_want_read, on); }
error_code qzloop_luff_set_parameter(qzloop_luff *l, int id, const int64_t *v) { return FORWARD(l, set_parameter, id, v); }
error_code qzloop_luff_get_parameter(qzloop_luff *l, int id, int64_t *v) { return FORWARD(l, get_parameter, id, v); }
error_code qzloop_luff_set_bool_parameter(qzloop_luff *l, int id, bool v) { return FORWARD(l, set_bool_parameter, id, v); }
error_code qzloop_luff_error_stack_pop(qzloop_luff *l, qzloop_error_record *r) { return FORWARD(l, error_stack_pop, r); }
error_code qzloop_luff_get_bool_parameter(qzloop_luff *l, int id, bool *v) { return FORWARD(l, get_bool_parameter, id, v); }
error_code qzloop_luff_get_dest_id(qzloop_luff *l, char *t, size_t n) { return FORWARD(l, get_dest_id, t, n); }
error_code qzloop_luff_get_sock_name(qzloop_luff *l, qz_sock_addr *a) { return FORWARD(l, get_sock_name, a); }

error_code qzloop_gaff_accept(qzloop_gaff *g, qzloop_luff **l) { return FORWARD(g, accept, l); }
error_code qzloop_gaff_set_want_accept(qzloop_gaff *g, bool on) { return FORWARD(g, set_want_accept, on); }
error_code qzloop_gaff_get_sock_name(qzloop_gaff *g, qz_sock_addr *a) { return FORWARD(g, get_sock_name, a); }
error_code qzloop_gaff_error_stack_pop(qzloop_gaff *g, qzloop_error_record *r) { return FORWARD(g, error_stack_pop, r); }

namespace {

// An acceptor-only kind has no reading interest to set.
bool reads(const qzloop_luff *l) { return !(l->ops->accept && !l->ops->read); }

// Calls the destroy slot without a null check: a kind may leave other slots empty, but must fill
// this one.
void luff_destroy_deferred(void *arg) {
  auto *l = static_cast<qzloop_luff *>(arg);
  l->ops->destroy(l);
}

void gaff_destroy_deferred(void *arg) {
  auto *g = static_cast<qzloop_gaff *>(arg);
  g->ops->destroy(g);
}

// All eight entries start on the free list, so a push never allocates. The lists link entries
// inside the same struct, so an initialised stack must not be copied or moved.
void stack_init(qzloop_error_stack *s) {
  memset(static_cast<void *>(s), 0, sizeof(*s));
  dlist_init(&s->used);
  dlist_init(&s->free);
  for (auto &e : s->entries) dlist_push_back_i(&s->free, &e);
}

void stack_push(qzloop_error_stack *s, const qzloop_error_record *r) {
  void *e = dlist_pop_front(&s->free);
  // With no free entry the oldest record gives way: a ninth push without a pop reuses the first
  // one's entry, leaving records 2 to 9.
  if (!e) e = dlist_pop_front(&s->used);
  static_cast<qzloop_error_entry *>(e)->record = *r;
  dlist_push_back_i(&s->used, e);
}

// Call it right after the failure, before anything else can change errno. For call "bind" the
// record's call is "bind()" and its text is "bind(): " followed by the system's message.
void stack_push_errno(qzloop_error_stack *s, const char *call) {
  int saved = errno;
  qzloop_error_record r{};
  r.type = QZLOOP_ERROR_SYSCALL;
  r.code = saved;
  r.time = time_internal_clock();
  qz_sprintf(r.call, sizeof(r.call), "%s()", call);
  // %m formats the current errno, which the clock or the first format may have changed.
  errno = saved;
  qz_sprintf(r.text, sizeof(r.text), "%s(): %m", call);
  stack_push(s, &r);
  errno = saved;
}

error_code stack_pop(qzloop_error_stack *s, qzloop_error_record *r) {
  // Newest first: pushes add at the back, and the front is taken only when a push runs out of
  // entries. On an empty stack *r stays as it was.
  void *e = dlist_pop_back(&s->used);
  if (!e) return ERROR_NO_DATA;
  *r = static_cast<qzloop_error_entry *>(e)->record;
  dlist_push_back_i(&s->free, e);
  return ERROR_SUCCESS;
}

// Empties the stack while printing, so a second dump shows only errors recorded since. A kind
// without the pop slot answers ERROR_NOT_SUPPORTED, which ends the loop before any output. Ages
// are all measured against one clock reading.
template <typename T>
void dump(T *object, error_code (*pop)(T *, qzloop_error_record *), const char *what, int tag, int level) {
  qzloop_error_record r;
  qz_time now = time_internal_clock();
  for (int i = 0; pop(object, &r) == ERROR_SUCCESS; i++) {
    QZ_LOG(tag, level, "%2d %s(%3dms ago,t=%d,c=%10d) %16s :: %s", i, what, static_cast<int>(qz_dur_to_ms(now - r.time)),
           r.type, r.code, r.call, r.text);
  }
}

}  // namespace

// The function pointer is compared before arg is cast, because only the function tells what arg
// points to.
bool qzloop_callback_is_deferred_destroy(qzloop_callback_function fn, void *arg) {
  if (fn == luff_destroy_deferred) return qzloop_luff_is_system_socket(static_cast<const qzloop_luff *>(arg));
  if (fn == gaff_destroy_deferred) return qzloop_gaff_is_system_socket(static_cast<const qzloop_gaff *>(arg));
  return false;
}

error_code qzloop_luff_set_callbacks(qzloop_luff *l, qzloop_luff_io_callback read_cb, qzloop_luff_io_callback write_cb,
                                     qzloop_luff_event_callback event_cb, void *arg) {
  l->read_cb = read_cb;
  l->write_cb = write_cb;
  l->event_cb = event_cb;
  l->arg = arg;
  // Read interest follows the read callback: on when one is given, off when it is null.
  if (reads(l) && l->ops->set_want_read) l->ops->set_want_read(l, read_cb != nullptr);
  // Write interest is only cleared here. Giving a write callback does not turn it on; the owner
  // asks for that with qzloop_luff_set_want_write.
  if (!write_cb && l->ops->set_want_write) l->ops->set_want_write(l, false);
  return ERROR_SUCCESS;
}

// The callbacks are cleared before interest is dropped and the destroy is queued, so the owner
// cannot be reached through them in between. The result is that of the scheduling.
error_code qzloop_luff_destroy(qzloop_luff *l) {
  l->read_cb = nullptr;
  l->write_cb = nullptr;
  l->event_cb = nullptr;
  l->arg = nullptr;
  if (reads(l) && l->ops->set_want_read) l->ops->set_want_read(l, false);
  if (l->ops->set_want_write) l->ops->set_want_write(l, false);
  return qzloop_callback_schedule(l->loop, luff_destroy_deferred, l);
}

error_code qzloop_gaff_set_callback(qzloop_gaff *g, qzloop_gaff_callback callback, void *arg) {
  g->callback = callback;
  g->arg = arg;
  return ERROR_SUCCESS;
}

// The gaff stays allocated until the scheduled callback runs, so a kind must expect a null
// callback in the meantime.
error_code qzloop_gaff_destroy(qzloop_gaff *g) {
  g->callback = nullptr;
  g->arg = nullptr;
  return qzloop_callback_schedule(g->loop, gaff_destroy_deferred, g);
}

void qzloop_luff_error_stack_dump(qzloop_luff *l, int tag, int level) {
  dump(l, qzloop_luff_error_stack_pop, "luff_error", tag, level);
}

void qzloop_gaff_error_stack_dump(qzloop_gaff *g, int tag, int level) {
  dump(g, qzloop_gaff_error_stack_pop, "gaff_error", tag, level);
}

void qzloop_luff_error_stack_init(qzloop_error_stack *s) { stack_init(s); }
void qzloop_luff_error_stack_push_internal(qzloop_error_stack *s, const qzloop_error_record *r) { stack_push(s, r); }
void qzloop_luff_error_stack_push_internal_errno(qzloop_error_stack *s, const char *call) { stack_push_errno(s, call); }
error_code qzloop_luff_error_stack_pop_internal(qzloop_error_stack *s, qzloop_error_record *r) { return stack_pop(s, r); }
void qzloop_gaff_error_stack_init(qzloop_error_stack *s) { stack_init(s); }
void qzloop_gaff_error_stack_push_internal(qzloop_error_stack *s, const qzloop_error_record *r) { stack_push(s, r); }
void qzloop_gaff_error_stack_push_internal_errno(qzloop_error_stack *s, const char *call) { stack_push_errno(s, call); }
error_code qzloop_gaff_error_stack_pop_internal(qzloop_error_stack *s, qzloop_error_record *r) { return stack_pop(s, r); }
