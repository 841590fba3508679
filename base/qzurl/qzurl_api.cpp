// Objects of the HTTP client and their calling interface.

#include "base/qzurl/qzurl_api.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_url.h"

namespace {

// Creates, configures and releases the contexts, clients and operations that the advance pass
// works on. Settings flow down by copying: a new client takes the context's timeouts, flags and
// callbacks, and a new operation takes the client's callbacks, so later changes above do not reach
// it. Starting an operation only queues it and arms a zero-delay timer; the exchange happens in
// the pass. Contexts, clients and operations carry a magic number that is checked on entry and
// cleared on release. Operations are counted by reference, while a destroyed client is normally
// freed from a later loop callback.
constexpr int64_t YEAR_SECS = 31536000;

// Callers pass 0 as the magic of a null object, so the field is not read through a null pointer
// and the null message is the one logged.
bool check(const void *object, uint32_t magic, uint32_t expected, const char *kind) {
  if (!object) {
    QZ_ERROR(DEBUG_QZURL, "Must not be null (%s).", kind);
    return false;
  }
  if (magic != expected) {
    QZ_ERROR(DEBUG_QZURL, "Invalid magic (%s): found %08x, expected %08x.", kind, magic, expected);
    return false;
  }
  return true;
}

// Null text becomes an empty string, which is how a name or label is cleared. Going through %s
// keeps a percent sign in the text from acting as a format.
void copy_cut(char *out, size_t size, const char *text) {
  qz_sprintf(out, size, "%s", text ? text : "");
}

void free_entries(qzurl_entry *e) {
  while (e) {
    qzurl_entry *next = e->next;
    small_free(e->name);
    small_free(e->value);
    small_free(e);
    e = next;
  }
}

// Copies both strings, so the caller's may go after the call, and appends at the tail, so the
// request gets its entries in the order they were set. An empty value is accepted, an empty name
// is not.
error_code append_entry(qzurl_entry **list, const qzurl_header_option *o) {
  if (!o || !o->name || !o->value) return ERROR_OUT_OF_MEMORY;
  // CR or LF would let the caller's text start a header or request of its own.
  if (!qzurl_text_is_safe(o->name) || !qzurl_text_is_safe(o->value) || !*o->name) return ERROR_INVALID_ARGUMENT;
  auto *e = static_cast<qzurl_entry *>(small_alloc(sizeof(qzurl_entry)));
  if (!e) return ERROR_OUT_OF_MEMORY;
  e->next = nullptr;
  e->name = qzurl_strdup(o->name);
  e->value = qzurl_strdup(o->value);
  e->redact = o->flag;
  if (!e->name || !e->value) {
    // Relies on next having been set to null above; free_entries would otherwise follow an unset
    // pointer.
    free_entries(e);
    return ERROR_OUT_OF_MEMORY;
  }
  while (*list) list = &(*list)->next;
  *list = e;
  return ERROR_SUCCESS;
}

// Ids serve as indexes: a timeout id directly, a flag id counted from QZURL_OPT_NO_PIPELINING. The
// option numbers and the arrays built by both callers must therefore keep the same order. A flag
// is read as one byte, a timeout as a whole qz_dur.
error_code set_shared_option(qz_dur *timeouts[3], bool *flags[4], int id, const void *value) {
  if (!value) return ERROR_INVALID_ARGUMENT;
  if (id >= QZURL_OPT_CONNECT_TIMEOUT && id <= QZURL_OPT_OPERATION_TIMEOUT) {
    *timeouts[id] = *static_cast<const qz_dur *>(value);
    return ERROR_SUCCESS;
  }
  if (id >= QZURL_OPT_NO_PIPELINING && id <= QZURL_OPT_KEEP_QUEUED) {
    *flags[id - QZURL_OPT_NO_PIPELINING] = *static_cast<const uint8_t *>(value) != 0;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

// The second half of qzurl_client_destroy. The client has left the context's list by now, so
// destroying a standalone context here does not come back to it.
void free_client_later(void *arg) {
  auto *c = static_cast<qzurl_client *>(arg);
  // Whatever the engine still held goes now that no pass is inside it.
  if (c->state != QZURL_CLIENT_IDLE && c->state != QZURL_CLIENT_GAVE_UP) qzurl_client_disconnect(c);
  if (c->standalone) qzurl_context_destroy(c->context);
  // A dispose callback set on the context before the client was created was copied along, so it
  // runs here too unless the client replaced it.
  qzurl_callback(c->callbacks, QZURL_EVENT_DISPOSE);
  c->magic = 0;
  small_free(c);
}

}  // namespace

void qzurl_context_wakeup_fired(qzloop_timer *, void *arg) {
  QZ_TRACE(DEBUG_QZURL, "Timer callback.");
  qzurl_context_schedule_advance(static_cast<qzurl_context *>(arg));
}

bool qzurl_check_context(const qzurl_context *c) {
  return check(c, c ? c->magic : 0, QZURL_CONTEXT_MAGIC, "CONTEXT");
}
bool qzurl_check_client(const qzurl_client *c) { return check(c, c ? c->magic : 0, QZURL_CLIENT_MAGIC, "CLIENT"); }
bool qzurl_check_operation(const qzurl_operation *o) {
  return check(o, o ? o->magic : 0, QZURL_OPERATION_MAGIC, "OPERATION");
}

// An unset slot or an index out of range counts as success. The index is passed on, so one
// function can serve several slots.
error_code qzurl_callback(const qzurl_callback_slot *slots, int index) {
  if (index < 0 || index >= QZURL_CALLBACK_SLOTS || !slots[index].function) return ERROR_SUCCESS;
  return slots[index].function(slots[index].user, index);
}

error_code qzurl_context_create(qzurl_context **out, qzloop *loop) {
  *out = nullptr;
  auto *c = static_cast<qzurl_context *>(small_alloc(sizeof(qzurl_context)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  // The zeroes are also defaults: no_pipelining and retry_receiving start out false and the
  // callback slots empty.
  memset(static_cast<void *>(c), 0, sizeof(*c));
  c->loop = loop;
  char name[64];
  qz_sprintf(name, sizeof(name), "qzurl-client[%p]", static_cast<void *>(c));
  error_code err = qzloop_timer_create(loop, name, &c->wakeup);
  if (err) {
    small_free(c);
    return err;
  }
  qz_sprintf(name, sizeof(name), "qzurl-client[%p]:advance", static_cast<void *>(c));
  err = qzloop_timer_create(loop, name, &c->advance);
  if (err) {
    qzloop_timer_destroy(&c->wakeup);
    small_free(c);
    return err;
  }
  dlist_init(&c->clients);
  c->magic = QZURL_CONTEXT_MAGIC;
  c->connect_timeout = qz_dur_from_secs(10);
  c->activity_timeout = qz_dur_from_secs(10);
  // 365 days of 86400 s make 31536000 s, so in practice an operation has no limit unless one is
  // set.
  c->operation_timeout = qz_dur_from_secs(YEAR_SECS);
  c->retry_unanswered = true;
  c->keep_queued = true;
  qzloop_timer_schedule_rel(&c->wakeup, qz_dur_from_secs(10), qzurl_context_wakeup_fired, c);
  *out = c;
  return ERROR_SUCCESS;
}

error_code qzurl_context_destroy(qzurl_context *c) {
  if (!qzurl_check_context(c)) return ERROR_INVALID_ARGUMENT;
  // Keeps an already scheduled pass from running on a context that is being taken apart.
  qzloop_timer_cancel(&c->advance);
  c->advance_pending = false;
  while (auto *cl = static_cast<qzurl_client *>(dlist_head(&c->clients))) {
    // qzurl_client_destroy would refuse such a client and leave it at the head of the list, so
    // without this exit the loop would not end.
    if (!qzurl_check_client(cl)) break;
    cl->standalone = false;  // this context is going already
    qzurl_client_destroy(cl);
  }
  qzloop_timer_destroy(&c->wakeup);
  qzloop_timer_destroy(&c->advance);
  qzurl_callback(c->callbacks, QZURL_EVENT_DISPOSE);
  c->magic = 0;
  small_free(c);
  return ERROR_SUCCESS;
}

error_code qzurl_context_set_option(qzurl_context *c, int id, const void *value) {
  if (!qzurl_check_context(c)) return ERROR_INVALID_ARGUMENT;
  qz_dur *t[3] = {&c->connect_timeout, &c->activity_timeout, &c->operation_timeout};
  bool *f[4] = {&c->no_pipelining, &c->retry_unanswered, &c->retry_receiving, &c->keep_queued};
  // Serves as the default for clients created from now on; existing ones keep the values they
  // copied.
  return set_shared_option(t, f, id, value);
}

error_code qzurl_context_set_callback(qzurl_context *c, int slot, qzurl_callback_fn fn, void *user) {
  if (!qzurl_check_context(c)) return ERROR_INVALID_ARGUMENT;
  if (slot < 0 || slot >= QZURL_CALLBACK_SLOTS) return ERROR_INVALID_ARGUMENT;
  c->callbacks[slot] = {fn, user};
  return ERROR_SUCCESS;
}

error_code qzurl_context_schedule_advance(qzurl_context *c) {
  if (!qzurl_check_context(c)) return ERROR_INVALID_ARGUMENT;
  // Requests made before the timer fires share one pass. The zero delay moves the pass out of the
  // caller's stack, which lets callbacks ask for one from inside the engine or a running pass.
  if (c->advance_pending) return ERROR_SUCCESS;
  c->advance_pending = true;
  return qzloop_timer_schedule_rel(
      &c->advance, 0, [](qzloop_timer *, void *arg) { qzurl_context_advance_pass(static_cast<qzurl_context *>(arg)); },
      c);
}

error_code qzurl_client_create_in_context(qzurl_context *c, qzurl_client **out) {
  if (!out) return ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!qzurl_check_context(c)) return ERROR_INVALID_ARGUMENT;
  auto *cl = static_cast<qzurl_client *>(small_alloc(sizeof(qzurl_client)));
  if (!cl) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(cl), 0, sizeof(*cl));
  cl->magic = QZURL_CLIENT_MAGIC;
  cl->context = c;
  cl->connect_timeout = c->connect_timeout;
  cl->activity_timeout = c->activity_timeout;
  cl->operation_timeout = c->operation_timeout;
  cl->no_pipelining = c->no_pipelining;
  cl->retry_unanswered = c->retry_unanswered;
  cl->retry_receiving = c->retry_receiving;
  cl->keep_queued = c->keep_queued;
  memcpy(cl->callbacks, c->callbacks, sizeof(cl->callbacks));
  qz_sprintf(cl->name, sizeof(cl->name), "%p[%p]", static_cast<void *>(c), static_cast<void *>(cl));
  dlist_init(&cl->queued);
  dlist_init(&cl->issued);
  dlist_push_back_i(&c->clients, cl);
  // Makes a pass in progress start its sweep again, because the list it walks has changed.
  c->client_changes++;
  *out = cl;
  return ERROR_SUCCESS;
}

// The private context lives and dies with the client: the standalone flag makes free_client_later
// destroy it.
error_code qzurl_client_create_standalone(qzurl_client **out, qzloop *loop) {
  if (!out) return ERROR_INVALID_ARGUMENT;
  qzurl_context *c = nullptr;
  error_code err = qzurl_context_create(&c, loop);
  if (err) return err;
  err = qzurl_client_create_in_context(c, out);
  if (err) {
    qzurl_context_destroy(c);
    return err;
  }
  (*out)->standalone = true;
  return ERROR_SUCCESS;
}

error_code qzurl_client_set_option(qzurl_client *cl, int id, const void *value) {
  if (!qzurl_check_client(cl)) return ERROR_INVALID_ARGUMENT;
  // Takes in negative ids as well, which fail both range tests in set_shared_option.
  if (id <= QZURL_OPT_KEEP_QUEUED) {
    qz_dur *t[3] = {&cl->connect_timeout, &cl->activity_timeout, &cl->operation_timeout};
    bool *f[4] = {&cl->no_pipelining, &cl->retry_unanswered, &cl->retry_receiving, &cl->keep_queued};
    return set_shared_option(t, f, id, value);
  }
  switch (id) {
    case QZURL_OPT_PROTOCOL:
      if (!value) return ERROR_INVALID_ARGUMENT;
      // Stored unchecked; connect_client refuses a value other than 0 when it comes to connect.
      cl->protocol = *static_cast<const int32_t *>(value);
      return ERROR_SUCCESS;
    case QZURL_OPT_NAME:
      copy_cut(cl->name, sizeof(cl->name), static_cast<const char *>(value));
      return ERROR_SUCCESS;
    case QZURL_OPT_PEER_LABEL:
      copy_cut(cl->peer_label, sizeof(cl->peer_label), static_cast<const char *>(value));
      return ERROR_SUCCESS;
    case QZURL_OPT_CONNECTION:
      // The client owns its stream, so a replaced one is destroyed, while setting the same one
      // again leaves it alone. The value is the stream itself, not a pointer to a variable holding
      // it.
      if (cl->connection && cl->connection != value) qzloop_luff_destroy(cl->connection);
      cl->connection = static_cast<qzloop_luff *>(const_cast<void *>(value));
      if (cl->state == QZURL_CLIENT_WANTED) cl->state = QZURL_CLIENT_CONNECTING;
      return ERROR_SUCCESS;
    case QZURL_OPT_VERBOSE:
      if (!value) return ERROR_INVALID_ARGUMENT;
      cl->verbose = *static_cast<const uint8_t *>(value) != 0;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

error_code qzurl_client_set_callback(qzurl_client *cl, int slot, qzurl_callback_fn fn, void *user) {
  if (!qzurl_check_client(cl)) return ERROR_INVALID_ARGUMENT;
  if (slot < 0 || slot >= QZURL_CALLBACK_SLOTS) return ERROR_INVALID_ARGUMENT;
  cl->callbacks[slot] = {fn, user};
  return ERROR_SUCCESS;
}

// The way out of GAVE_UP: the client returns to IDLE and the scheduled pass connects again if
// operations are queued. On a live connection, issued operations are first retried or failed by
// qzurl_client_disconnect.
error_code qzurl_client_reset(qzurl_client *cl) {
  if (!qzurl_check_client(cl) || cl->destroyed) return ERROR_INVALID_ARGUMENT;
  // The engine cannot be torn down from inside its own step.
  if (cl->busy) return ERROR_IN_USE;
  if (cl->state != QZURL_CLIENT_IDLE && cl->state != QZURL_CLIENT_GAVE_UP) qzurl_client_disconnect(cl);
  cl->state = QZURL_CLIENT_IDLE;
  return qzurl_client_schedule_advance(cl);
}

error_code qzurl_client_destroy(qzurl_client *cl) {
  if (!qzurl_check_client(cl)) return ERROR_INVALID_ARGUMENT;
  if (cl->destroyed) return ERROR_SUCCESS;
  // Set first, so that callbacks run below can neither start operations on this client nor destroy
  // it twice, and so that qzurl_client_disconnect fails issued operations instead of queueing them
  // again.
  cl->destroyed = true;
  if (cl->busy) {
    // Inside this client's own engine step: the engine stops where it is and
    // is torn down later; its operations hear nothing more.
    cl->http.halted = true;
    for (auto *op = static_cast<qzurl_operation *>(dlist_head(&cl->issued)); op;
         op = static_cast<qzurl_operation *>(dlist_next_i(op)))
      op->cancelled = true;
  } else if (cl->state != QZURL_CLIENT_IDLE && cl->state != QZURL_CLIENT_GAVE_UP) {
    qzurl_client_disconnect(cl);
  }
  // keep_queued has no say here, since no pass will reach this client again to issue what is
  // waiting.
  while (auto *op = static_cast<qzurl_operation *>(dlist_pop_front(&cl->queued))) {
    op->state = QZURL_OP_FINISHED;
    qzurl_callback(op->callbacks, QZURL_EVENT_FAILED);
    qzurl_operation_release(op);
  }
  qzurl_context *c = cl->context;
  dlist_remove_i(&c->clients, cl);
  c->client_changes++;
  // Deferred because callers further up the stack, such as the advance pass, still use the client
  // after the callback that destroyed it.
  if (qzloop_callback_schedule(c->loop, free_client_later, cl) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_QZURL, "\"%s\": Cannot defer the client's release.", cl->name);
    if (!cl->busy) free_client_later(cl);
  }
  return ERROR_SUCCESS;
}

error_code qzurl_client_schedule_advance(qzurl_client *cl) {
  if (!qzurl_check_client(cl)) return ERROR_INVALID_ARGUMENT;
  // Must come before cl->context is used: the context may be gone before the client's deferred
  // release has run.
  if (cl->destroyed) return ERROR_SUCCESS;
  return qzurl_context_schedule_advance(cl->context);
}

error_code qzurl_operation_create(qzurl_client *cl, qzurl_operation **out) {
  if (!out) return ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!qzurl_check_client(cl)) return ERROR_INVALID_ARGUMENT;
  auto *op = static_cast<qzurl_operation *>(small_alloc(sizeof(qzurl_operation)));
  if (!op) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(op), 0, sizeof(*op));
  op->magic = QZURL_OPERATION_MAGIC;
  op->client = cl;
  // Completion, failure or a cancel while queued gives up this reference. An operation that is not
  // started needs qzurl_operation_destroy for it.
  op->refs = 1;
  memcpy(op->callbacks, cl->callbacks, sizeof(op->callbacks));
  *out = op;
  return ERROR_SUCCESS;
}

error_code qzurl_operation_set_option(qzurl_operation *op, int id, const void *value) {
  if (!qzurl_check_operation(op)) return ERROR_INVALID_ARGUMENT;
  switch (id) {
    case QZURL_OPT_OPERATION_TIMEOUT:
      if (!value) return ERROR_INVALID_ARGUMENT;
      // A value of 0 makes run_engine fall back to the client's operation timeout.
      op->timeout = *static_cast<const qz_dur *>(value);
      return ERROR_SUCCESS;
    case QZURL_OPT_METHOD: {
      if (!value) return ERROR_INVALID_ARGUMENT;
      int32_t m = *static_cast<const int32_t *>(value);
      if (m < 0 || m >= QZURL_HTTP_METHOD_COUNT) return ERROR_INVALID_ARGUMENT;
      op->method = m;
      return ERROR_SUCCESS;
    }
    case 13:
      return ERROR_NOT_SUPPORTED;
    case QZURL_OPT_HOST:
    case QZURL_OPT_URI: {
      const char *text = static_cast<const char *>(value);
      // A control byte or space would end the request line or Host header early.
      if (!text || !qzurl_text_is_safe(text) || strchr(text, ' ')) return ERROR_INVALID_ARGUMENT;
      // Copied before the old text is freed, so a failed allocation leaves the earlier value in
      // place.
      char *copy = qzurl_strdup(text);
      if (!copy) return ERROR_OUT_OF_MEMORY;
      char **field = id == QZURL_OPT_HOST ? &op->host : &op->uri;
      small_free(*field);
      *field = copy;
      return ERROR_SUCCESS;
    }
    case QZURL_OPT_HEADER:
      return append_entry(&op->headers, static_cast<const qzurl_header_option *>(value));
    case QZURL_OPT_QUERY_PARAM:
      return append_entry(&op->params, static_cast<const qzurl_header_option *>(value));
    case QZURL_OPT_SEND_BODY:
    case QZURL_OPT_RECEIVE_BODY: {
      data_sors **field = id == QZURL_OPT_SEND_BODY ? &op->send_body : &op->receive_body;
      auto *body = static_cast<data_sors *>(const_cast<void *>(value));
      // The operation takes over the body, and null drops the one it has. A receive body may still
      // be set from the response callbacks, because ev_response looks at the field after them.
      if (*field && *field != body) data_sors_destroy(*field);
      *field = body;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

error_code qzurl_operation_set_callback(qzurl_operation *op, int slot, qzurl_callback_fn fn, void *user) {
  if (!qzurl_check_operation(op)) return ERROR_INVALID_ARGUMENT;
  if (slot < 0 || slot >= QZURL_CALLBACK_SLOTS) return ERROR_INVALID_ARGUMENT;
  op->callbacks[slot] = {fn, user};
  return ERROR_SUCCESS;
}

// Appends to the client's queue, so operations are issued in the order they were started. If the
// client is already destroyed, nothing is queued and the caller keeps its reference.
error_code qzurl_operation_start(qzurl_operation *op) {
  if (!qzurl_check_operation(op) || !qzurl_check_client(op->client)) return ERROR_INVALID_ARGUMENT;
  if (op->client->destroyed) return ERROR_NOT_CONNECTED;
  op->state = QZURL_OP_QUEUED;
  dlist_push_back_i(&op->client->queued, op);
  return qzurl_client_schedule_advance(op->client);
}

error_code qzurl_operation_get_result(qzurl_operation *op, int id, void *value) {
  if (!qzurl_check_operation(op) || !qzurl_check_client(op->client) || !value) return ERROR_INVALID_ARGUMENT;
  if (op->client->protocol != 0) return ERROR_INVALID_ARGUMENT;
  // Null except while the request-headers event is being delivered.
  if (id == QZURL_INFO_REQUEST_HEADER_TEXT) {
    *static_cast<const char **>(value) = op->request_header_text;
    return ERROR_SUCCESS;
  }
  if (id == QZURL_INFO_SENT) {
    *static_cast<int64_t *>(value) = op->request ? op->request->body_read : op->sent;
    return ERROR_SUCCESS;
  }
  const qzurl_http_response *r = op->response;
  bool needs_response = (id >= QZURL_INFO_STATUS && id <= QZURL_INFO_REASON) ||
                        (id >= QZURL_INFO_CONTENT_LENGTH && id <= QZURL_INFO_RECEIVED);
  // Unknown ids are refused before the response is looked at, so ERROR_TRY_AGAIN tells the caller
  // that the field is known but no response is there.
  if (!needs_response) return ERROR_INVALID_ARGUMENT;
  if (!r) return ERROR_TRY_AGAIN;
  switch (id) {
    case QZURL_INFO_STATUS:
      *static_cast<int32_t *>(value) = r->status;
      return ERROR_SUCCESS;
    case QZURL_INFO_HEADER: {
      auto *q = static_cast<qzurl_header_option *>(value);
      // The option works in both directions: name is read and value is filled in. No copy is made
      // here, so the text should not be used after the response has gone.
      const char *v = q->name ? qzurl_http_response_header(r, q->name) : nullptr;
      if (!v) return ERROR_NOT_FOUND;
      q->value = v;
      return ERROR_SUCCESS;
    }
    case QZURL_INFO_HEADER_LIST:
      *static_cast<const dlist **>(value) = &r->headers;
      return ERROR_SUCCESS;
    // Version 1.1 gives 1 * 256 + 1 = 257 and 1.0 gives 256, so versions compare as plain numbers
    // while the minor part stays below 256.
    case QZURL_INFO_VERSION:
      *static_cast<int32_t *>(value) = r->major * 256 + r->minor;
      return ERROR_SUCCESS;
    case QZURL_INFO_REASON:
      *static_cast<const char **>(value) = r->reason ? r->reason : "";
      return ERROR_SUCCESS;
    case QZURL_INFO_CONTENT_LENGTH:
      *static_cast<int64_t *>(value) = r->length;
      return ERROR_SUCCESS;
    case QZURL_INFO_RANGE_FIRST:
    case QZURL_INFO_RANGE_LAST:
      // A range whose total is 0 is answered as if there were none.
      if (!r->has_range || r->range_total == 0) return ERROR_INVALID_ARGUMENT;
      *static_cast<int64_t *>(value) =
          static_cast<int64_t>(id == QZURL_INFO_RANGE_FIRST ? r->range_first : r->range_last);
      return ERROR_SUCCESS;
    case QZURL_INFO_RANGE_TOTAL:
      if (!r->has_range || r->range_total == 0) return ERROR_INVALID_ARGUMENT;
      *static_cast<int64_t *>(value) = static_cast<int64_t>(r->range_total);
      return ERROR_SUCCESS;
    case QZURL_INFO_RECEIVED:
      *static_cast<int64_t *>(value) = r->received;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

// A queued operation ends at once and without a failed event. An issued one is only marked: its
// exchange goes on unheard, and its reference is given up when it completes or fails.
error_code qzurl_operation_cancel(qzurl_operation *op) {
  if (!qzurl_check_operation(op)) return ERROR_INVALID_ARGUMENT;
  op->cancelled = true;
  qzurl_client *cl = op->client;
  if (op->state == QZURL_OP_QUEUED && cl && dlist_contains(&cl->queued, op)) {
    dlist_remove_i(&cl->queued, op);
    op->state = QZURL_OP_FINISHED;
    qzurl_operation_release(op);
  }
  return ERROR_SUCCESS;
}

// Gives back one reference, which need not free the object: an issued operation lives on while its
// request holds another.
error_code qzurl_operation_destroy(qzurl_operation *op) {
  if (!qzurl_check_operation(op)) return ERROR_INVALID_ARGUMENT;
  qzurl_operation_release(op);
  return ERROR_SUCCESS;
}

// Bodies handed to a request or response were nulled in the operation, so only those it still owns
// are destroyed. The dispose callback runs after the strings and entries are freed, just before
// the memory goes.
void qzurl_operation_release(qzurl_operation *op) {
  if (--op->refs > 0) return;
  data_sors_destroy(op->send_body);
  data_sors_destroy(op->receive_body);
  free_entries(op->headers);
  free_entries(op->params);
  small_free(op->host);
  small_free(op->uri);
  qzurl_callback(op->callbacks, QZURL_EVENT_DISPOSE);
  op->magic = 0;
  small_free(op);
}

void qzurl_operation_fail(qzurl_operation *op) {
  // Set before the callback, so that a cancel made inside it does not take the queued branch and
  // release the operation a second time.
  op->state = QZURL_OP_FINISHED;
  if (!op->cancelled) qzurl_callback(op->callbacks, QZURL_EVENT_FAILED);
  qzurl_operation_release(op);
}
