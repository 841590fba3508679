// manage_conferences, manage_account and add_conference_url: web pages of
// the service whose address the core asks the server for. The actions wait
// (paused) until a URL arrives, the connection drops or 5 s pass.

#include <strings.h>

#include <cstring>

#include "base/hash/base64.h"
#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/action.h"
#include "phone/action/action_error.h"
#include "phone/action/families/action_portal.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/ploop/ploop.h"

namespace {

// Answers three actions from one address that the server sends later. Each handler hands its own
// success callback to action_confurl_generic, which pauses the action, puts a record on the shared
// list and sends a request only when that list was empty. A URL message, a lost connection, a
// refused send or the record's own timer ends the wait. The record is removed first, then its
// callback writes the response or the error and unpauses the action. The handler runs a second
// time, finds the result and finishes.
constexpr int64_t CONFURL_TIMEOUT_MS = 5000;
constexpr size_t URL_SIZE = 2048;
constexpr size_t PAGE_ARENA = 4096;

typedef void (*confurl_success)(const char *url, action *a);
typedef void (*confurl_failure)(int32_t code, const char *text, action *a);

// One waiting action. `link` must stay the first member: the list calls are given the record's own
// address, and the list head is cast straight back to a record. The record owns its timer, not the
// action.
struct confurl_request {
  dlist_node link;
  confurl_success success;
  confurl_failure failure;
  action *a;
  qzloop_timer timer;
};

// Initialised on first use together with the message listeners; `listening` keeps that from
// happening twice, as a second dlist_init would lose the waiting records.
dlist pending;
bool listening;

// Unlinks the record, destroys its timer and frees it: every ending.
void confurl_request_end(confurl_request *r) {
  dlist_remove_i(&pending, r);
  qzloop_timer_destroy(&r->timer);
  small_free(r);
}

void fail_all(int32_t code, const char *text) {
  // Takes the head until none is left, since each round frees the record it looks at. The callback
  // and the action are copied out beforehand for the same reason.
  while (auto *r = static_cast<confurl_request *>(dlist_head(&pending))) {
    confurl_failure failure = r->failure;
    action *a = r->a;
    confurl_request_end(r);
    failure(code, text, a);
  }
}

void url_received(qzloop_message *m, void *) {
  char url[URL_SIZE];
  // word1 is the text's address and word2 its length. A length of 3000 gives n = 2047, and the
  // zero goes to url[2047].
  size_t n = m->word2 < sizeof url - 1 ? m->word2 : sizeof url - 1;
  memcpy(url, reinterpret_cast<const char *>(m->word1), n);
  url[n] = 0;
  QZ_INFO(DEBUG_ACTION, "Got conferences URL: \"%s\"", url);
  // Only a web page may reach a browser; anything else ends the wait.
  if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
    QZ_WARN(DEBUG_ACTION, "Conferences URL is not http or https: refused");
    fail_all(ACTION_ERROR_INVALID_STATE, "URL is not a web page");
    return;
  }
  while (auto *r = static_cast<confurl_request *>(dlist_head(&pending))) {
    confurl_success success = r->success;
    action *a = r->a;
    confurl_request_end(r);
    success(url, a);
  }
  QZ_INFO(DEBUG_ACTION, "Called callbacks");
}

void evsip_connected(qzloop_message *m, void *) {
  // A nonzero word1 leaves the waits alone; zero ends them all, without a text of their own.
  if (m->word1 != 0) return;
  QZ_INFO(DEBUG_ACTION, "Disconnected callback");
  fail_all(ACTION_ERROR_PBX, nullptr);
}

// Ends just the record whose timer fired. The others keep their own deadlines and can still be
// answered.
void request_timed_out(qzloop_timer *timer, void *argument) {
  auto *r = static_cast<confurl_request *>(argument);
  (void)timer;
  QZ_INFO(DEBUG_ACTION, "Timed out waiting for conference URL");
  confurl_failure failure = r->failure;
  action *a = r->a;
  confurl_request_end(r);
  failure(12, "Timed out", a);
}

void wake(action *a) {
  if (a->state == ACTION_STATE_PAUSED) action_unpause(a);
}

void confurl_failed(int32_t code, const char *text, action *a) {
  // The text is passed through "%s", so a percent sign in it is not read as a format.
  if (text) {
    action_set_error(a, code, "%s", text);
  } else {
    action_set_error(a, code, nullptr);
  }
  wake(a);
}

void reply_url(action *a, const char *url) {
  if (arbitree_make_string_copied(a->response, url) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "Out of memory");
  }
  wake(a);
}

void reply_page(action *a, const char *url, const char *page) {
  // Twice the size of a received URL, because a longer page name makes a longer token.
  char address[URL_SIZE * 2];
  if (make_page_uri(url, page, address, sizeof address)) {
    reply_url(a, address);
    return;
  }
  action_set_error(a, ACTION_ERROR_INVALID_STATE, "Cannot mangle cloud URI \"%s\" into account URI", url);
  wake(a);
}

void conferences_url(const char *url, action *a) { reply_url(a, url); }
void account_url(const char *url, action *a) { reply_page(a, url, "userProfile"); }
void add_conference(const char *url, action *a) { reply_page(a, url, "addUserConference"); }

error_code action_confurl_generic(action *a, confurl_success success) {
  // On the second run the response or the error is already on the action, and these two tests
  // finish it. Without them it would pause again and ask for another URL.
  if (arbitree_get_type(a->response) == ARBITREE_STRING) return ERROR_SUCCESS;
  if (a->error) return ERROR_SUCCESS;
  action_pause(a);
  if (!listening) {
    dlist_init(&pending);
    ploop_message_listen_simple(PMSG_URL_RECEIVED, url_received, nullptr);
    ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, evsip_connected, nullptr);
    listening = true;
  }
  auto *r = static_cast<confurl_request *>(small_alloc(sizeof(confurl_request)));
  if (!r) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "Out of memory: cannot add new conference URL request");
    return ERROR_SUCCESS;
  }
  memset(r, 0, sizeof *r);
  r->success = success;
  r->failure = confurl_failed;
  r->a = a;
  if (qzloop_timer_create(ploop_get(), "manage_conferences timeout", &r->timer) != ERROR_SUCCESS) {
    small_free(r);
    action_set_error(a, ACTION_ERROR_INTERNAL, "Out of memory: cannot add new conference URL request");
    return ERROR_SUCCESS;
  }
  qzloop_timer_schedule_rel(&r->timer, qz_dur_from_ms(CONFURL_TIMEOUT_MS), request_timed_out, r);
  // Read before the push, after which the list is no longer empty. When three actions wait
  // together, the first one sends and the other two share its answer.
  bool first = dlist_empty(&pending);
  dlist_push_back_i(&pending, r);
  if (first) {
    QZ_INFO(DEBUG_ACTION, "Requesting conferences URL");
    // A refused send ends the record just added, so `r` must not be used after this line. The
    // outcome is read from the action instead, and an error finishes it in this same step.
    if (!controller_pbx_manage_conferences()) fail_all(ACTION_ERROR_PBX, nullptr);
  }
  return a->error ? ERROR_SUCCESS : ERROR_NO_DATA_YET;
}

error_code action_manage_conferences(action *a) { return action_confurl_generic(a, conferences_url); }
error_code action_manage_account(action *a) { return action_confurl_generic(a, account_url); }
error_code action_add_conference_url(action *a) { return action_confurl_generic(a, add_conference); }

action_handler action_portal_handlers[] = {
    {nullptr, "manage_conferences", action_manage_conferences, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "manage_account", action_manage_account, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "add_conference_url", action_add_conference_url, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

// Splits the URL into the part up to the last slash, the token, and the query from '?' on; only
// the token changes. `out` is written once the whole new address is known to fit, so a false
// return leaves it untouched.
bool make_page_uri(const char *url, const char *page, char *out, size_t size) {
  size_t length = strlen(url);
  const char *query = strchr(url, '?');
  // Without a query this is the URL's length, and the tail copied at the end is just the
  // terminating zero.
  size_t query_at = query ? static_cast<size_t>(query - url) : length;
  const char *slash = strrchr(url, '/');
  if (!slash) {
    QZ_WARN(DEBUG_ACTION, "No slashes in conferences URL \"%s\"", url);
    return false;
  }
  size_t token_at = static_cast<size_t>(slash - url) + 1;
  // The slash is sought in the whole URL. When it ends the path, or lies in the query as in
  // "?next=/x", no token is left before query_at.
  if (token_at >= query_at) {
    QZ_WARN(DEBUG_ACTION, "No JSON in \"%s\"", url);
    return false;
  }
  size_t token_length = query_at - token_at;
  // Base64 decodes to at most three bytes for every four characters.
  size_t decoded_size = token_length / 4 * 3 + 3;
  auto *decoded = static_cast<char *>(small_alloc(decoded_size + 1));
  if (!decoded) return false;
  size_t decoded_length = 0;
  base64_decode_blob_checked(decoded, decoded_size, url + token_at, token_length, &decoded_length);
  decoded[decoded_length] = 0;
  bool ok = false;
  char arena[PAGE_ARENA];
  arbitree tree;
  arbitree_init(&tree, arena, sizeof arena);
  arbitree_node *root = arbitree_get_root(&tree), *old_page = nullptr;
  char *json = nullptr, *token = nullptr;
  // Room for the old text plus the new name. {"page":"conferences","x":1} has 28 characters, so
  // with "userProfile" this is 28 + 11 + 1 = 40, while the new text needs 29.
  size_t json_size = decoded_length + strlen(page) + 1;
  // A chain of tests instead of early returns, so that each outcome reaches the cleanup below. The
  // old page is removed before the new one is added, which moves "page" to the end of the object.
  if (decoded_length == 0) {
    QZ_WARN(DEBUG_ACTION, "Decoded JSON is empty from \"%s\"", url);
  } else if (arbitree_from_json(&tree, decoded) != ERROR_SUCCESS || arbitree_get_type(root) != ARBITREE_OBJECT) {
    QZ_WARN(DEBUG_ACTION, "Decoded string does not contain JSON: \"%s\" from \"%s\"", decoded, url);
  } else if (arbitree_find_in_object_with_type(root, &old_page, "page", ARBITREE_STRING) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Could not find page in JSON: \"%s\"", decoded);
  } else if (arbitree_remove_from_parent(old_page) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Could not remove old page");
  } else if (arbitree_add_string_to_object(root, "page", page) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Could not add new page");
  } else if (!(json = static_cast<char *>(small_alloc(json_size))) ||
             arbitree_to_json(root, json, json_size) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Could not encode JSON");
  } else {
    size_t json_length = strlen(json);
    // Base64 turns each started group of three bytes into four characters. For 28 bytes that is 40
    // and a zero; the size here is 28 / 3 * 4 + 8 = 44.
    token = static_cast<char *>(small_alloc(json_length / 3 * 4 + 8));
    if (token) {
      size_t n = base64_encode_blob_no_newlines(token, json, json_length);
      token[n] = 0;
      // The last 1 is for the zero, which the third memcpy takes from the end of the URL.
      size_t needed = token_at + n + (length - query_at) + 1;
      if (needed <= size) {
        memcpy(out, url, token_at);
        memcpy(out + token_at, token, n);
        memcpy(out + token_at + n, url + query_at, length - query_at + 1);
        ok = true;
      }
    }
  }
  arbitree_destroy(&tree);
  small_free(token);
  small_free(json);
  small_free(decoded);
  return ok;
}

ACTION_REGISTER_FAMILY(portal, action_portal_handlers)
