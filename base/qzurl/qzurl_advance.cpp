// The advance pass: moves each client through its connection states,
// issues operations to the exchange engine, enforces the time-outs and
// turns the engine's request events into operation events.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzurl/qzurl_api.h"

namespace {

// Moves clients forward in a pass run from a timer. qzurl_context_advance_pass sweeps the client
// list and calls advance_client, which picks a step by state: connect_client attaches a stream,
// run_engine issues queued operations and steps the exchange engine, and qzurl_client_disconnect
// tears both down and sorts interrupted operations into retried and failed. The engine reports
// back through the ev_ functions, whose user pointer is the operation; the stream callbacks change
// the state and ask for another pass. ERROR_TRY_AGAIN means a client has nothing more to do for
// now, while other results cause another sweep.
const char *label_prefix(const qzurl_client *cl, const char *word) { return cl->peer_label[0] ? word : ""; }

qzurl_operation *op_of(void *user) { return static_cast<qzurl_operation *>(user); }

// The event number is also the index of the callback slot. A cancelled operation still moves
// through its states and is released, but its owner hears none of the events sent from here.
void deliver(qzurl_operation *op, int event) {
  if (!op->cancelled) qzurl_callback(op->callbacks, event);
}

void ev_begin(void *user, qzurl_http_request *r) {
  qzurl_operation *op = op_of(user);
  qzurl_client *cl = op->client;
  if (!cl->verbose) return;
  char uri[512];
  strbuf sb;
  strbuf_init(&sb, uri, sizeof(uri));
  qzurl_http_client_render_uri(&sb, r, true);
  QZ_INFO(DEBUG_QZURL, "\"%s\": => %s %s%s (%d bytes)", cl->name, qzurl_http_method_name(r->method),
          r->host ? r->host : "", uri, static_cast<int>(r->body_length < 0 ? 0 : r->body_length));
}

void ev_request_header(void *user, const char *text) {
  qzurl_operation *op = op_of(user);
  // Lent for the length of the callback: qzurl_operation_get_result reads this field and gets null
  // once it is cleared below.
  op->request_header_text = text;
  deliver(op, QZURL_EVENT_REQUEST_HEADERS);
  op->request_header_text = nullptr;
}

void ev_send_progress(void *user, qzurl_http_request *) {
  qzurl_operation *op = op_of(user);
  QZ_TRACE(DEBUG_QZURL, "\"%s\": HTTP send progress.", op->client->name);
  deliver(op, QZURL_EVENT_SEND_PROGRESS);
}

void ev_response(void *user, qzurl_http_request *r) {
  qzurl_operation *op = op_of(user);
  qzurl_client *cl = op->client;
  QZ_TRACE(DEBUG_QZURL, "\"%s\": HTTP response.", cl->name);
  // qzurl_client_disconnect reads this state to choose between retry_receiving and
  // retry_unanswered.
  op->state = QZURL_OP_RESPONSE;
  op->response = r->response;
  deliver(op, QZURL_EVENT_RESPONSE);
  // Asked only if no receive body was set beforehand or in the response event. An unset slot
  // returns ERROR_SUCCESS, so an operation may go on without one.
  if (!op->receive_body && !op->cancelled) {
    error_code err = qzurl_callback(op->callbacks, QZURL_EVENT_GET_RECEIVE_BODY);
    if (err) QZ_WARN(DEBUG_QZURL, "\"%s\": Get-receive-body callback returned failed: %p{error}.", cl->name, &err);
    if (err && op->receive_body) {
      data_sors_destroy(op->receive_body);
      op->receive_body = nullptr;
    }
  }
  // Ownership moves to the response. Clearing the operation's pointer keeps
  // qzurl_operation_release from destroying the body as well.
  if (op->receive_body) {
    r->response->body = op->receive_body;
    op->receive_body = nullptr;
  }
}

void ev_receive_progress(void *user, qzurl_http_request *) {
  qzurl_operation *op = op_of(user);
  QZ_TRACE(DEBUG_QZURL, "\"%s\": HTTP recv progress.", op->client->name);
  deliver(op, QZURL_EVENT_RECEIVE_PROGRESS);
}

void ev_complete(void *user, qzurl_http_request *r) {
  qzurl_operation *op = op_of(user);
  qzurl_client *cl = op->client;
  QZ_TRACE(DEBUG_QZURL, "\"%s\": HTTP complete.", cl->name);
  char uri[512];
  strbuf sb;
  strbuf_init(&sb, uri, sizeof(uri));
  qzurl_http_client_render_uri(&sb, r, true);
  bool failed = r->state != QZURL_HTTP_COMPLETE;
  if (cl->verbose) {
    if (failed) {
      QZ_INFO(DEBUG_QZURL, "\"%s\": <= request error to %s", cl->name, uri);
    } else {
      QZ_INFO(DEBUG_QZURL, "\"%s\": <= %d response to %s (%d bytes)", cl->name, r->response ? r->response->status : 0,
              uri, static_cast<int>(r->response ? r->response->length : 0));
      for (const char *h : {"X-QZ-REQ", "X-QZ-SERVER"}) {
        const char *v = r->response ? qzurl_http_response_header(r->response, h) : nullptr;
        if (v) QZ_INFO(DEBUG_QZURL, "\"%s\": <= Response header %s: %s", cl->name, h, v);
      }
    }
  }
  // Must come before the emptiness test below, so that the last operation to finish returns the
  // client to CONNECTED. With no_pipelining set, that return is what lets run_engine issue the
  // next one.
  if (dlist_contains(&cl->issued, op)) dlist_remove_i(&cl->issued, op);
  op->state = QZURL_OP_FINISHED;
  if (failed) {
    // One failed exchange ends the whole connection: a later sweep finds ERROR and disconnects.
    // This operation has left the issued list by then, so it is not retried.
    cl->state = QZURL_CLIENT_ERROR;
    deliver(op, QZURL_EVENT_FAILED);
  } else {
    if (cl->state == QZURL_CLIENT_ISSUED && dlist_empty(&cl->issued)) cl->state = QZURL_CLIENT_CONNECTED;
    deliver(op, QZURL_EVENT_COMPLETE);
  }
  // Gives up the reference from qzurl_operation_create; the one taken at issue lasts until
  // ev_destroy. It comes last because it may free op.
  qzurl_operation_release(op);
}

// Ends the reference taken in qzurl_client_issue. The response was reached through the request, so
// both pointers are cleared first.
void ev_destroy(void *user, qzurl_http_request *) {
  qzurl_operation *op = op_of(user);
  op->request = nullptr;
  op->response = nullptr;
  qzurl_operation_release(op);
}

void stream_data(qzloop_luff *, void *arg) {
  auto *cl = static_cast<qzurl_client *>(arg);
  QZ_TRACE(DEBUG_QZURL, "\"%s\": New data (%p).", cl->name, static_cast<void *>(cl));
  qzurl_client_schedule_advance(cl);
}

void stream_event(qzloop_luff *stream, int event, void *arg) {
  auto *cl = static_cast<qzurl_client *>(arg);
  QZ_TRACE(DEBUG_QZURL, "\"%s\": Event %u (%p).", cl->name, static_cast<unsigned>(event), static_cast<void *>(cl));
  if (cl->destroyed) return;
  if (event == QZLOOP_LUFF_EVENT_CONNECTED) {
    QZ_TRACE(DEBUG_QZURL, "\"%s\": Connected.", cl->name);
    if (cl->state == QZURL_CLIENT_CONNECTING) cl->state = QZURL_CLIENT_CONNECTED;
    qzurl_callback(cl->callbacks, QZURL_EVENT_CONNECTED);
  } else if (event == QZLOOP_LUFF_EVENT_ERROR) {
    if (cl->verbose) {
      QZ_WARN(DEBUG_QZURL, "\"%s\": Connection error%s%s", cl->name, label_prefix(cl, " with "), cl->peer_label);
      qzloop_luff_error_stack_dump(stream, DEBUG_QZURL, DEBUG_LEVEL_WARNING);
    } else {
      QZ_TRACE(DEBUG_QZURL, "\"%s\": Connection error", cl->name);
      qzloop_luff_error_stack_dump(stream, DEBUG_QZURL, DEBUG_LEVEL_TRACE);
    }
    // Only the state changes here. The pass disconnects later, so the stream is not destroyed
    // inside its own event callback.
    cl->state = QZURL_CLIENT_ERROR;
  }
  qzurl_client_schedule_advance(cl);
}

// Ends the client's attempt: state 8 and the client's event.
void give_up(qzurl_client *cl, int event) {
  if (cl->state == QZURL_CLIENT_GAVE_UP) return;
  qzurl_client_disconnect(cl);
  // qzurl_client_disconnect leaves the client IDLE, from where a pass would connect again, so this
  // must be written after it. Operations still queued then wait for qzurl_client_reset.
  cl->state = QZURL_CLIENT_GAVE_UP;
  qzurl_callback(cl->callbacks, event);
}

error_code connect_client(qzurl_client *cl, qz_time now) {
  if (cl->verbose) QZ_INFO(DEBUG_QZURL, "\"%s\": Connecting%s%s", cl->name, label_prefix(cl, " to "), cl->peer_label);
  if (cl->callbacks[QZURL_EVENT_GET_CONNECTION].function) {
    error_code err = qzurl_callback(cl->callbacks, QZURL_EVENT_GET_CONNECTION);
    if (cl->destroyed) return ERROR_TRY_AGAIN;
    if (err) {
      if (cl->verbose) QZ_WARN(DEBUG_QZURL, "\"%s\": Connection failed: %p{error}", cl->name, &err);
      // No event and no disconnect: a client still WANTED is simply asked for its connection again
      // in the next pass.
      if (err == ERROR_TRY_AGAIN) return ERROR_TRY_AGAIN;
      give_up(cl, QZURL_EVENT_CONNECTION_ERROR);
      return err;
    }
  }
  if (!cl->connection) {
    QZ_ERROR(DEBUG_QZURL, "\"%s\": Connection not set after successful get-connection callback.", cl->name);
    give_up(cl, QZURL_EVENT_CONNECTION_ERROR);
    return ERROR_NOT_CONNECTED;
  }
  error_code err = qzloop_luff_set_callbacks(cl->connection, stream_data, stream_data, stream_event, cl);
  if (err && err != ERROR_TRY_AGAIN) {
    QZ_ERROR(DEBUG_QZURL, "\"%s\": Failed to set luff callbacks: %p{error}.", cl->name, &err);
    give_up(cl, QZURL_EVENT_CONNECTION_ERROR);
    return err;
  }
  if (cl->protocol != 0) {
    give_up(cl, QZURL_EVENT_CONNECTION_ERROR);
    return ERROR_NOT_SUPPORTED;
  }
  qzurl_http_client_create(&cl->http, cl->context->loop);
  qzurl_http_client_set_logging(&cl->http, false);
  // Set before the connect, so that give_up on a failure below also destroys the engine just
  // created.
  cl->http_live = true;
  err = qzurl_http_client_connect(&cl->http, cl->connection);
  if (err) {
    QZ_ERROR(DEBUG_QZURL, "\"%s\": Failed to attach luff: %p{error}.", cl->name, &err);
    give_up(cl, QZURL_EVENT_CONNECTION_ERROR);
    return err;
  }
  cl->state = QZURL_CLIENT_CONNECTING;
  cl->connect_start = now;
  return ERROR_SUCCESS;
}

// Keeps the earliest deadline. If next is now + 10 s, deadlines of now + 7 s and now + 3 s leave
// it at now + 3 s.
void lower(qz_time *next, qz_time deadline) {
  if (deadline < *next) *next = deadline;
}

error_code time_out(qzurl_client *cl) {
  give_up(cl, QZURL_EVENT_TIMED_OUT);
  return ERROR_TIMEOUT;
}

error_code run_engine(qzurl_client *cl, qz_time now, qz_time *next) {
  // Issuing moves the client from CONNECTED to ISSUED, so with no_pipelining the loop stops after
  // one success. A failed issue leaves the state alone and the next operation gets its turn.
  while (cl->state == QZURL_CLIENT_CONNECTED || (cl->state == QZURL_CLIENT_ISSUED && !cl->no_pipelining)) {
    auto *op = static_cast<qzurl_operation *>(dlist_head(&cl->queued));
    if (!op) break;
    dlist_remove_i(&cl->queued, op);
    if (qzurl_client_issue(cl, op) != ERROR_SUCCESS) {
      qzurl_operation_fail(op);
      // The failure callback may have destroyed or reset the client, which takes the engine away;
      // going on would use a dead one.
      if (cl->destroyed || !cl->http_live) return ERROR_SUCCESS;
    }
  }
  // Callbacks run inside this step. While busy is set, qzurl_client_reset refuses with
  // ERROR_IN_USE and qzurl_client_destroy leaves the teardown to free_client_later.
  cl->busy++;
  error_code err = qzurl_http_client_advance(&cl->http);
  cl->busy--;
  if (cl->destroyed) return ERROR_SUCCESS;
  if (err == ERROR_NOT_CONNECTED) {
    if (cl->verbose) {
      QZ_INFO(DEBUG_QZURL, "\"%s\": Disconnected%s%s", cl->name, label_prefix(cl, " from "), cl->peer_label);
      if (cl->connection) qzloop_luff_error_stack_dump(cl->connection, DEBUG_QZURL, DEBUG_LEVEL_INFO);
    }
    // A failed response already asked for the connection to be given up.
    if (cl->state != QZURL_CLIENT_ERROR) cl->state = QZURL_CLIENT_ENDED;
    return ERROR_NOT_CONNECTED;
  }
  if (err == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (cl->state == QZURL_CLIENT_ERROR) return ERROR_SUCCESS;
  qz_time deadline = cl->last_activity + cl->activity_timeout;
  // With the last activity at 100 s and a timeout of 10 s, 110 s is still in time and 111 s is
  // not. The test also covers a connection with nothing issued.
  if (now > deadline) {
    if (cl->verbose)
      QZ_WARN(DEBUG_QZURL, "\"%s\": Connnection timed out (no activity since %p{qz_reltime}).", cl->name,
              &cl->last_activity);
    return time_out(cl);
  }
  lower(next, deadline);
  // The oldest issued operation stands for the rest, and its time-out ends the whole connection.
  // Its own timeout of 0 means the client's: issued at 50 s with a client timeout of 20 s, it is
  // due at 70 s.
  if (auto *op = static_cast<qzurl_operation *>(dlist_head(&cl->issued))) {
    qz_time op_deadline = op->issue_time + (op->timeout ? op->timeout : cl->operation_timeout);
    if (now > op_deadline) {
      if (cl->verbose)
        QZ_WARN(DEBUG_QZURL, "\"%s\": Operation timed out (issued %p{qz_reltime}).", cl->name, &op->issue_time);
      return time_out(cl);
    }
    lower(next, op_deadline);
  }
  return ERROR_TRY_AGAIN;
}

error_code advance_client(qzurl_client *cl, qz_time now, qz_time *next) {
  switch (cl->state) {
    case QZURL_CLIENT_IDLE:
      if (dlist_empty(&cl->queued)) return ERROR_TRY_AGAIN;
      cl->state = QZURL_CLIENT_WANTED;
      [[fallthrough]];
    case QZURL_CLIENT_WANTED:
      return connect_client(cl, now);
    case QZURL_CLIENT_CONNECTING: {
      qz_time deadline = cl->connect_start + cl->connect_timeout;
      if (now > deadline) {
        if (cl->verbose)
          QZ_WARN(DEBUG_QZURL, "\"%s\": Connecting timed out (started %p{qz_reltime}).", cl->name, &cl->connect_start);
        return time_out(cl);
      }
      lower(next, deadline);
      return ERROR_TRY_AGAIN;
    }
    case QZURL_CLIENT_CONNECTED:
    case QZURL_CLIENT_ISSUED:
      return run_engine(cl, now, next);
    case QZURL_CLIENT_ENDED:
      // Leaves the client IDLE, and the success result brings another sweep, in which operations
      // still queued start a new connection.
      qzurl_client_disconnect(cl);
      return ERROR_SUCCESS;
    case QZURL_CLIENT_ERROR:
      qzurl_client_disconnect(cl);
      cl->state = QZURL_CLIENT_GAVE_UP;
      qzurl_callback(cl->callbacks, QZURL_EVENT_CONNECTION_ERROR);
      return ERROR_TRY_AGAIN;
    // GAVE_UP lands here, so such a client stands still until it is reset.
    default:
      return ERROR_TRY_AGAIN;
  }
}

}  // namespace

error_code qzurl_client_issue(qzurl_client *cl, qzurl_operation *op) {
  QZ_TRACE(DEBUG_QZURL, "\"%s\": Issue operation to %s%s.", cl->name, op->host ? op->host : "",
           op->uri ? op->uri : "/");
  qzurl_http_request *r = nullptr;
  error_code err = qzurl_http_request_create(&r, op->method, op->host, op->uri);
  if (err) return err;
  r->user = op;
  r->on_begin = ev_begin;
  r->on_request_header = ev_request_header;
  r->on_send_progress = ev_send_progress;
  r->on_response = ev_response;
  r->on_receive_progress = ev_receive_progress;
  r->on_complete = ev_complete;
  for (qzurl_entry *e = op->headers; e && !err; e = e->next)
    err = qzurl_http_request_add_header(r, e->name, e->value, e->redact ? static_cast<uint32_t>(QZURL_HTTP_KV_REDACT) : 0u);
  for (qzurl_entry *e = op->params; e && !err; e = e->next)
    err = qzurl_http_request_add_query_param(r, e->name, e->value, e->redact ? static_cast<uint32_t>(QZURL_HTTP_KV_REDACT) : 0u);
  if (!err && op->send_body) {
    err = qzurl_http_request_add_body(r, op->send_body, op->send_body->size);
    // The request owns the body now. A null here beside a request that has a body is how
    // qzurl_client_disconnect knows the operation cannot be repeated.
    if (!err) op->send_body = nullptr;
  }
  if (err) {
    r->body = nullptr;  // still the operation's
    qzurl_http_request_destroy(r);
    return err;
  }
  qzurl_http_client_queue_request(&cl->http, r);
  // Set only after the error path, whose destroy would otherwise release a reference that was not
  // yet taken.
  r->on_destroy = ev_destroy;
  op->refs++;
  op->request = r;
  if (cl->state == QZURL_CLIENT_CONNECTED) cl->state = QZURL_CLIENT_ISSUED;
  op->state = QZURL_OP_ISSUED;
  op->issue_time = qzloop_now(cl->context->loop);
  dlist_push_back_i(&cl->issued, op);
  return ERROR_SUCCESS;
}

void qzurl_client_disconnect(qzurl_client *cl) {
  if (cl->state != QZURL_CLIENT_ENDED) QZ_DEBUG(DEBUG_QZURL, "\"%s\": Disconnect.", cl->name);
  // Queued operations never touched this connection: only a connection that
  // lost an exchange, failed or timed out takes them down with it.
  bool lost = !dlist_empty(&cl->issued) || cl->state != QZURL_CLIENT_ENDED;
  dlist requeue;
  dlist_init(&requeue);
  // Popping from the back and pushing to the front keeps the order: issued A, B, C with D queued
  // ends as a queue of A, B, C, D.
  while (auto *op = static_cast<qzurl_operation *>(dlist_pop_back(&cl->issued))) {
    bool again = op->state == QZURL_OP_RESPONSE ? cl->retry_receiving : cl->retry_unanswered;
    // A body already handed to the dropped request cannot be sent again.
    if (again && !op->send_body && op->request && op->request->body) again = false;
    // No pass reaches a destroyed client again, so its operations fail instead of waiting.
    if (again && !cl->destroyed) {
      op->state = QZURL_OP_QUEUED;
      op->response = nullptr;
      dlist_push_front_i(&requeue, op);
    } else {
      qzurl_operation_fail(op);
    }
  }
  if (!cl->keep_queued && lost) {
    while (auto *op = static_cast<qzurl_operation *>(dlist_pop_front(&cl->queued))) qzurl_operation_fail(op);
  }
  // Joined after the purge above, so that operations chosen for a retry are not failed along with
  // the queued ones.
  dlist_push_front_list(&cl->queued, &requeue);
  if (cl->http_live) {
    // Cleared first, so that a callback run during the engine's teardown cannot lead to a second
    // destroy. The engine goes before the stream it is attached to.
    cl->http_live = false;
    qzurl_http_client_destroy(&cl->http);
  }
  if (cl->connection) {
    qzloop_luff_destroy(cl->connection);
    cl->connection = nullptr;
  }
  if (cl->state != QZURL_CLIENT_GAVE_UP) cl->state = QZURL_CLIENT_IDLE;
}

void qzurl_context_advance_pass(qzurl_context *c) {
  QZ_TRACE(DEBUG_QZURL, "Context advance callback.");
  // Cleared at the start, so that a request made by a callback during this pass arms the timer for
  // another one.
  c->advance_pending = false;
  qz_time now = qzloop_now(c->loop);
  qz_time next = now + qz_dur_from_secs(10);
  bool progress = true;
  // One step can open up the next, as from ENDED to IDLE to CONNECTING, so sweeps repeat until
  // none makes progress. The limit of 1000 keeps a client that reports progress without end from
  // holding the loop.
  for (int sweeps = 0; progress && sweeps < 1000; sweeps++) {
    progress = false;
    uint64_t changes = c->client_changes;
    for (auto *cl = static_cast<qzurl_client *>(dlist_head(&c->clients)); cl;) {
      // Used only while client_changes stays the same, since a callback may destroy the client it
      // points to.
      auto *following = static_cast<qzurl_client *>(dlist_next_i(cl));
      error_code result = advance_client(cl, now, &next);
      QZ_TRACE(DEBUG_QZURL, "\"%s\": Advance: %p{error}.", cl->name, &result);
      if (result != ERROR_TRY_AGAIN) {
        progress = true;
        cl->last_activity = now;
      }
      if (c->client_changes != changes) {
        // Clients came or went inside a callback: start the sweep again.
        progress = true;
        break;
      }
      cl = following;
    }
  }
  QZ_TRACE(DEBUG_QZURL, "Next timeout %p{qz_reltime}.", &next);
  qzloop_timer_schedule_abs(&c->wakeup, next, qzurl_context_wakeup_fired, c);
}
