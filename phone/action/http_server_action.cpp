// The action routes: requests paused on the "HTTP Server" thread, turned
// into actions and answered on "main_thread".

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "base/json/json.h"
#include "base/json/uri.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/action/action.h"
#include "phone/action/action_queue.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_error.h"
#include "phone/action/action_own_client.h"
#include "phone/action/action_source.h"
#include "phone/action/http_server.h"

namespace {

// First size of a request's argument arena. It is not a cap: the arena is created as a growing one
// in preprocess.
constexpr size_t ARGS_ARENA = 65536;
constexpr size_t RESPONSE_FIRST_BLOCK = 65535;
[[maybe_unused]] constexpr size_t ERROR_MESSAGE_SIZE = 1024;
constexpr size_t COOKIE_SIZE = 256;

// The index is the path_kind of a request, so the order matters. Index 0 takes its action name
// from the arguments, the others fall back to their path without the slash, and index 3 gets the
// login treatment in query_loggable and finish.
const char *const http_paths[] = {"/action", "/state", "/contacts", "/auth"};

// One request from arrival to answer. route_callback fills it on the HTTP thread; once it is in
// remote_queue it belongs to "main_thread", which parses, runs and frees it. It starts zeroed, so
// free_request can release a half-filled record.
struct http_server_request {
  http_server_request *next;
  http_link *link;
  int path_kind;
  uint16_t status;
  htp_method method;
  char *query;
  char *body;
  size_t body_length;
  char *cookie;
  char *origin;  // an allowed Origin, echoed back
  sockaddr_storage peer;
  bool own_client;
  // This flag and the next tell free_request which arenas exist, since a request can be refused
  // before either is created.
  bool args_ready;
  bool response_ready;
  action act;
  arbitree args;
  arbitree response;
};

// Guards the heads of both queues. It is held only to append or to swap lists, not while an action
// runs.
os_lock action_queue_lock;
http_server_request *remote_queue;
http_server_request *run_queue;
// Records alive, from route_callback until free_request. Atomic because the HTTP thread raises it
// and "main_thread" lowers it, without the lock.
std::atomic<int> outstanding;

// Returns a null-terminated copy that the caller frees with small_free, or null when memory runs
// out. The text need not be terminated itself, as with a body taken from a buffer.
char *copy_text(const char *text, size_t length) {
  auto *copy = static_cast<char *>(small_alloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Leaves r->link alone: the caller must have passed it on or released it. It also lowers the
// count, so it may run only on a record that was already counted.
void free_request(http_server_request *r) {
  if (r->args_ready) arbitree_destroy(&r->args);
  if (r->response_ready) arbitree_destroy(&r->response);
  small_free(r->query);
  small_free(r->body);
  small_free(r->cookie);
  small_free(r->origin);
  small_free(r);
  outstanding--;
}

// Sends the reply (through the HTTP thread) and frees the record.
void reply_and_free(http_server_request *r, int status, char *body, size_t body_length, size_t body_size,
                    const char *cookie_token) {
  // Takes over the body as well as the record, whichever way it returns. The token must stay
  // readable until the Set-Cookie header is written.
  auto *reply = static_cast<http_reply *>(small_alloc(sizeof(http_reply)));
  if (!reply) {
    // The request stays paused until its connection times out.
    QZ_ERROR(DEBUG_ACTION, "No memory for a reply: request dropped.");
    http_body_free(body, body_size);
    small_free(r->link);
    free_request(r);
    return;
  }
  memset(reply, 0, sizeof *reply);
  reply->link = r->link;
  reply->status = status;
  reply->body = body;
  reply->body_length = body_length;
  reply->body_size = body_size;
  // The answer depends on the caller's Origin, so Vary keeps a cache from serving one origin's
  // copy to another.
  if (r->origin) {
    http_reply_add_header(reply, "Access-Control-Allow-Origin", r->origin);
    http_reply_add_header(reply, "Vary", "Origin");
  }
  // The answer to a browser's preflight: which methods and headers the real request may use.
  if (r->method == htp_method_OPTIONS) {
    http_reply_add_header(reply, "Access-Control-Allow-Methods", "GET, POST");
    http_reply_add_header(reply, "Access-Control-Allow-Headers", "Accept, Content-Type");
  }
  // A HEAD answer has no body but still names the type a GET would have.
  if (body || r->method == htp_method_HEAD) {
    http_reply_add_header(reply, "Content-Type", "application/json; charset=UTF-8");
  }
  if (cookie_token) {
    // HttpOnly keeps the session from page scripts, and SameSite=Strict keeps browsers from
    // sending it with requests started by other sites. The log gets only a redacted tag of it.
    char cookie[COOKIE_SIZE];
    qz_sprintf(cookie, sizeof cookie, "session=%s; HttpOnly; SameSite=Strict; Path=/", cookie_token);
    http_reply_add_header(reply, "Set-Cookie", cookie);
    char tag[16];
    auth_redacted_tag(cookie_token, tag, sizeof tag);
    QZ_INFO(DEBUG_ACTION, "Set-Cookie: session=<%s>", tag);
  }
  // The link now belongs to the reply. The record is freed before posting, because after that the
  // HTTP thread may send and free the reply at any moment.
  r->link = nullptr;
  free_request(r);
  http_server_post_reply(reply);
}

// Logins carry secrets in their queries; such a query never reaches the log.
bool query_loggable(const http_server_request *r) {
  // The words match anywhere in the query, so harmless ones are held back too: "zipcode=1"
  // contains "code" and is logged as redacted. The query must not be null.
  if (r->path_kind == 3) return false;
  for (const char *secret : {"password", "session", "response", "auth", "code", "token"}) {
    if (strstr(r->query, secret)) return false;
  }
  return true;
}

// Running out of memory is reported as input too large, with the status that fits its source: 414
// for a query, 413 for a body. Other parse errors are 400.
int fail(error_code err, int full_status) { return err == ERROR_OUT_OF_MEMORY ? full_status : 400; }

bool wants_pretty(const action *a) {
  arbitree_node *node = nullptr;
  return arbitree_find_in_object_with_type(a->args, &node, "pretty", ARBITREE_BOOLEAN) == ERROR_SUCCESS &&
         arbitree_get_boolean(node);
}

// Parses the request into its action; the HTTP status on failure, else 0.
int preprocess(http_server_request *r) {
  // The arena grows: any body within the limit parses, whatever its shape.
  if (arbitree_init_dynamic(&r->args, ARGS_ARENA) != ERROR_SUCCESS) return 503;
  // Set at once, so that each early return below still gets the arena destroyed by free_request.
  r->args_ready = true;
  arbitree_node *root = arbitree_get_root(&r->args);
  switch (r->method) {
    case htp_method_GET:
    case htp_method_HEAD:
      // A query of 65535 bytes passes, one of 65536 gets 414.
      if (r->query && strlen(r->query) > HTTP_ACTION_BODY_MAX) {
        QZ_WARN(DEBUG_ACTION, "Query string is too long: %zu bytes.", strlen(r->query));
        return 414;
      }
      if (r->query && r->query[0]) {
        error_code err = arbitree_from_uri_query(&r->args, r->query);
        if (err != ERROR_SUCCESS) {
          QZ_WARN(DEBUG_ACTION, "Query parsing failed on action: %p{error}.  (Query string: \"%s\".)", &err,
                  query_loggable(r) ? r->query : "<redacted>");
          return fail(err, 414);
        }
      } else {
        // Without a query the arguments are an empty object, so the object check below passes and
        // the action name can still be added.
        arbitree_make_object(root);
      }
      break;
    case htp_method_POST: {
      if (r->body_length > HTTP_ACTION_BODY_MAX) {
        QZ_WARN(DEBUG_ACTION, "Request body is too large: %zu bytes (max allowed %zu).", r->body_length,
                HTTP_ACTION_BODY_MAX + 1);
        return 413;
      }
      error_code err = arbitree_from_json(&r->args, r->body ? r->body : "");
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_ACTION, "JSON parsing failed on action: %p{error}.", &err);
        return fail(err, 413);
      }
      break;
    }
    // Not a failure, but a nonzero status makes the caller answer at once, with no body and
    // without running an action.
    case htp_method_OPTIONS:
      return 200;
    default:
      return 405;
  }
  root = arbitree_get_root(&r->args);
  // Arguments are looked up by name, so valid JSON such as [1, 2] or 5 is refused here.
  if (arbitree_get_type(root) != ARBITREE_OBJECT) {
    QZ_WARN(DEBUG_ACTION, "JSON root is not an object (type %d).", arbitree_get_type(root));
    return 400;
  }
  // Cookies become arguments next to those of the query or body. One that can't be parsed is only
  // logged, and the request goes on.
  if (r->cookie) {
    error_code err = arbitree_from_http_cookie_merge(root, r->cookie);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_ACTION, "Cookie parsing failed on action: %p{error}.  (Cookie: <redacted>.)", &err);
  }
  arbitree_node *name = nullptr;
  // A request to /state without an "action" argument gets "state", the path from its second
  // character on. An "action" given by the client is kept.
  if (r->path_kind != 0 && arbitree_find_in_object(root, &name, "action") == ERROR_NOT_FOUND) {
    error_code err = arbitree_add_string_to_object(root, "action", http_paths[r->path_kind] + 1);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "Failed to set action on request to %s: %p{error}.", http_paths[r->path_kind], &err);
      return fail(err, 413);
    }
  }
  // Created only after the arguments are accepted, so a refused request doesn't cost a response
  // arena.
  if (arbitree_init_dynamic(&r->response, RESPONSE_FIRST_BLOCK) != ERROR_SUCCESS) return 503;
  r->response_ready = true;
  // The action works on the roots of both arenas in this record, so the record must stay until the
  // action is finished. wants_pretty reads the arguments through the action and therefore has to
  // come after this call.
  action_init(&r->act, root, arbitree_get_root(&r->response));
  r->act.response_as_text = true;
  r->act.response_json_options = JSON_CHARACTER_ESCAPES | (wants_pretty(&r->act) ? JSON_INDENT : 0);
  action_source_from_peer(reinterpret_cast<const sockaddr *>(&r->peer), &r->act.source, &r->act.source_id);
  r->act.own_client = r->own_client;
  QZ_TRACE(DEBUG_ACTION, "Source: %p{sockaddr}.", &r->peer);
  return 0;
}

// The action's answer, or its error object, as JSON text in a block that the
// HTTP thread hands back to the block cache once sent.
error_code write_body(action *a, arbitree_node *root, char **text, size_t *length, size_t *size) {
  // The error object takes the place of whatever the action had written so far.
  if (a->error != ACTION_ERROR_NONE) action_replace_with_error(a, root);
  return arbitree_to_json_block(root, text, length, size, a->response_json_options);
}

// Answers a request whose action is done, whether it succeeded or failed. The record is gone when
// this returns.
void finish(http_server_request *r) {
  action *a = &r->act;
  action_log_finished(a);
  int status = action_error_http_status(a->error);
  const char *token = nullptr;
  arbitree_node *session = nullptr;
  // Only a successful login on /auth sets a cookie, and only when its response holds a session
  // string.
  if (r->path_kind == 3 && a->error == ACTION_ERROR_NONE &&
      arbitree_find_in_object_with_type(a->response, &session, "session", ARBITREE_STRING) == ERROR_SUCCESS) {
    token = arbitree_get_string(session);
  }
  // The string belongs to the response, which write_body may replace with an error object, so the
  // cookie uses a copy. The extra zeroed byte keeps it terminated even when strncpy fills the
  // rest.
  char token_copy[AUTH_TOKEN_CHARS + 1] = {};
  if (token) {
    strncpy(token_copy, token, AUTH_TOKEN_CHARS);
    token = token_copy;
  }
  char *body = nullptr;
  size_t length = 0, size = 0;
  // HEAD runs the action as GET does but skips writing its result.
  if (r->method != htp_method_HEAD) {
    error_code err = write_body(a, a->response, &body, &length, &size);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_ACTION, "Failed to write JSON response: %p{error}.", &err);
      // With the error set, the second write_body call writes the error object instead of the
      // response that failed. If that fails too, the client gets a bare 500.
      action_set_error(a, ACTION_ERROR_INTERNAL, "Failed to write response.");
      status = 500;
      if (write_body(a, a->response, &body, &length, &size) != ERROR_SUCCESS) body = nullptr;
    }
    if (!body) length = size = 0;
  }
  QZ_TRACE(DEBUG_ACTION, "Request finished processing with %d: %s", status, http_paths[r->path_kind]);
  reply_and_free(r, status, body, length, size, token);
}

void route_callback(evhtp_request_t *request, void *user) {
  // The path index was stored in the pointer itself by http_server_action_create; it points to
  // nothing.
  int kind = static_cast<int>(reinterpret_cast<intptr_t>(user));
  QZ_TRACE(DEBUG_ACTION, "Request: %s", http_paths[kind]);
  int check = http_server_request_check(request);
  if (check != HTTP_CHECK_OK) {
    // Turned off before the refusal is sent, so the connection isn't kept for another request.
    evhtp_request_set_keepalive(request, 0);
    http_server_send_empty(request, check);
    return;
  }
  // The user interface's own requests are never turned away for others'.
  bool own_client = action_own_client_is(evhtp_header_find(request->headers_in, action_own_client_header));
  // Requests waiting for a later pass count too: with 256 outstanding, the next one gets 503
  // unless it comes from the own client.
  if (outstanding >= HTTP_QUEUE_CAP && !own_client) {
    http_server_send_empty(request, 503);
    return;
  }
  auto *r = static_cast<http_server_request *>(small_alloc(sizeof(http_server_request)));
  if (!r) {
    http_server_send_empty(request, 503);
    return;
  }
  memset(r, 0, sizeof *r);
  r->path_kind = kind;
  r->own_client = own_client;
  r->method = evhtp_request_get_method(request);
  const char *query = request->uri ? reinterpret_cast<const char *>(request->uri->query_raw) : nullptr;
  const char *cookie = evhtp_header_find(request->headers_in, "Cookie");
  const char *origin = http_server_request_origin(request);
  size_t body_length = evbuffer_get_length(request->buffer_in);
  const sockaddr *peer = http_server_peer(request);
  bool ok = true;
  // After the first failed copy the remaining ones are skipped, and free_request releases those
  // already made.
  if (query) ok = ok && (r->query = copy_text(query, strlen(query)));
  if (cookie) ok = ok && (r->cookie = copy_text(cookie, strlen(cookie)));
  if (origin) ok = ok && (r->origin = copy_text(origin, strlen(origin)));
  if (ok && body_length) {
    // evbuffer_pullup with -1 joins the buffer's pieces into one block, so a single copy takes the
    // whole body.
    r->body = copy_text(reinterpret_cast<const char *>(evbuffer_pullup(request->buffer_in, -1)), body_length);
    r->body_length = body_length;
    ok = r->body != nullptr;
  }
  if (peer) memcpy(&r->peer, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  // Made last, so a failure of an earlier step leaves no link to undo.
  if (ok) ok = (r->link = http_server_link(request)) != nullptr;
  // Counted before the failure check because free_request lowers the count.
  outstanding++;
  if (!ok) {
    free_request(r);
    http_server_send_empty(request, 503);
    return;
  }
  // The pause must come before queueing: "main_thread" may answer as soon as the record is in the
  // list. After the append, r must not be touched here.
  evhtp_request_pause(request);
  os_lock_obtain(&action_queue_lock);
  action_queue_append(&remote_queue, r);
  os_lock_release(&action_queue_lock);
  action_signal_update();
}

// One dispatch step of a request: true when it finished (and was answered
// and freed), false when it waits for a later pass.
bool run_step(http_server_request *r) {
  // Both results mean the action isn't finished; it keeps its state in the record and is
  // dispatched again on a later pass. After any other result r is freed, so the caller may keep it
  // only on false.
  error_code result = action_dispatch(&r->act);
  if (result == ERROR_TRY_AGAIN || result == ERROR_NO_DATA_YET) return false;
  finish(r);
  return true;
}

}  // namespace

bool http_server_action_create() {
  for (size_t i = 0; i < sizeof http_paths / sizeof http_paths[0]; i++) {
    // The index travels as the callback's user pointer and comes back as path_kind.
    if (http_server_set_handler(http_paths[i], route_callback, reinterpret_cast<void *>(static_cast<intptr_t>(i))) != 0) {
      error_code err = ERROR_UNKNOWN;
      QZ_WARN(DEBUG_ACTION, "Failed to set %s callback: %p{error}.", http_paths[i], &err);
      return false;
    }
  }
  os_lock_init(&action_queue_lock);
  action_auth_init();
  return true;
}

void http_server_action_update() {
  // Requests still waiting from earlier passes go first, then those that
  // arrived before this pass, in their order; later ones wait for the next
  // pass (their signal calls it). Each new request is parsed, run and
  // answered before the next is parsed, so a burst holds one set of arenas
  // at a time and the same memory serves each request in turn.
  os_lock_obtain(&action_queue_lock);
  // Both lists are taken whole under the lock and worked through without it, so the HTTP thread
  // can queue new requests while actions run.
  http_server_request *earlier = run_queue;
  http_server_request *arrived = remote_queue;
  run_queue = remote_queue = nullptr;
  os_lock_release(&action_queue_lock);
  http_server_request *waiting = nullptr;
  while (http_server_request *r = action_queue_pop(&earlier)) {
    if (!run_step(r)) action_queue_append(&waiting, r);
  }
  while (http_server_request *r = action_queue_pop(&arrived)) {
    int status = preprocess(r);
    // Also taken for OPTIONS, whose 200 is a complete answer.
    if (status != 0) {
      QZ_TRACE(DEBUG_ACTION, "Request finished with error %d: %s", status, http_paths[r->path_kind]);
      reply_and_free(r, status, nullptr, 0, 0, nullptr);
    } else if (!run_step(r)) {
      action_queue_append(&waiting, r);
    }
  }
  os_lock_obtain(&action_queue_lock);
  // Plain assignment loses nothing, since only this function fills run_queue. Unfinished requests
  // keep their order, the older ones in front.
  run_queue = waiting;
  os_lock_release(&action_queue_lock);
}
