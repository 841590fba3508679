/*
 * Declares the objects, ids and functions through which callers send HTTP requests over a qzloop,
 * with the hooks for the state machine at the end. A caller makes a context and a client in it, or
 * a standalone client, then creates an operation on the client, sets its options and callbacks and
 * starts it. Progress comes back as qzurl_event values passed to callbacks while the loop runs.
 * Options and results share one id space and travel through void pointers, so caller and callee
 * must agree on the type behind each id.
 */
#pragma once
// The core's HTTP client: contexts group the clients of one loop and drive
// them; a client is one HTTP/1.x connection with its queue of operations;
// an operation is one request/response exchange. Everything belongs to one
// loop and is used only from its thread.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_timer.h"
#include "base/qzurl/data_sors.h"
#include "base/qzurl/http_client.h"

// Each object type carries its own value in its magic field, so a pointer to something else can be
// refused with ERROR_INVALID_ARGUMENT instead of being followed.
constexpr uint32_t QZURL_CONTEXT_MAGIC = 0x56D94D19;
constexpr uint32_t QZURL_CLIENT_MAGIC = 0x56D93CDE;
constexpr uint32_t QZURL_OPERATION_MAGIC = 0x56D92A70;

// The values double as indexes into the callbacks arrays, so a new event needs a value below
// QZURL_CALLBACK_SLOTS.
enum qzurl_event : int {
  QZURL_EVENT_CONNECTED = 0,
  QZURL_EVENT_CONNECTION_ERROR = 1,
  QZURL_EVENT_TIMED_OUT = 2,
  QZURL_EVENT_RESPONSE = 3,
  QZURL_EVENT_RECEIVE_PROGRESS = 4,
  QZURL_EVENT_SEND_PROGRESS = 5,
  QZURL_EVENT_COMPLETE = 6,
  QZURL_EVENT_FAILED = 7,
  QZURL_EVENT_DISPOSE = 8,
  QZURL_EVENT_REQUEST_HEADERS = 9,
  QZURL_EVENT_GET_CONNECTION = 10,
  QZURL_EVENT_GET_RECEIVE_BODY = 11,
};
// One more than the highest event, 11. It sizes the callbacks array of all three object types, so
// it has to grow along with the enum.
constexpr int QZURL_CALLBACK_SLOTS = 12;

// An id is accepted only by the objects it applies to: a client refuses 12 and a context refuses
// 7. The numbers skip 13 and 20, which an operation answers with different errors.
enum qzurl_option : int {
  QZURL_OPT_CONNECT_TIMEOUT = 0,
  QZURL_OPT_ACTIVITY_TIMEOUT = 1,
  QZURL_OPT_OPERATION_TIMEOUT = 2,
  QZURL_OPT_NO_PIPELINING = 3,
  QZURL_OPT_RETRY_UNANSWERED = 4,
  QZURL_OPT_RETRY_RECEIVING = 5,
  QZURL_OPT_KEEP_QUEUED = 6,
  QZURL_OPT_PROTOCOL = 7,
  QZURL_OPT_NAME = 8,
  QZURL_OPT_PEER_LABEL = 9,
  QZURL_OPT_CONNECTION = 10,
  QZURL_OPT_VERBOSE = 11,
  QZURL_OPT_METHOD = 12,
  QZURL_OPT_HOST = 14,
  QZURL_OPT_URI = 15,
  QZURL_OPT_HEADER = 16,
  QZURL_OPT_QUERY_PARAM = 17,
  QZURL_OPT_SEND_BODY = 18,
  QZURL_OPT_RECEIVE_BODY = 19,
  // From here on the ids are read with qzurl_operation_get_result. Asking for the status before a
  // response has come gives ERROR_TRY_AGAIN.
  QZURL_INFO_STATUS = 21,
  QZURL_INFO_HEADER = 22,
  QZURL_INFO_HEADER_LIST = 23,
  QZURL_INFO_VERSION = 24,
  QZURL_INFO_REASON = 25,
  QZURL_INFO_REQUEST_HEADER_TEXT = 26,
  QZURL_INFO_CONTENT_LENGTH = 27,
  QZURL_INFO_RANGE_FIRST = 28,
  QZURL_INFO_RANGE_LAST = 29,
  QZURL_INFO_RANGE_TOTAL = 30,
  QZURL_INFO_RECEIVED = 31,
  QZURL_INFO_SENT = 32,
};

enum : int {
  QZURL_METHOD_GET = 0,
  QZURL_METHOD_HEAD = 1,
  QZURL_METHOD_POST = 2,
  QZURL_METHOD_PUT = 3,
  QZURL_METHOD_DELETE = 4,
  QZURL_METHOD_OPTIONS = 5,
  QZURL_METHOD_CONNECT = 6,
};

// Client states.
enum : int {
  QZURL_CLIENT_IDLE = 0,
  QZURL_CLIENT_WANTED = 1,
  QZURL_CLIENT_CONNECTING = 2,
  QZURL_CLIENT_CONNECTED = 3,
  QZURL_CLIENT_ISSUED = 4,
  QZURL_CLIENT_ENDED = 6,
  QZURL_CLIENT_ERROR = 7,
  QZURL_CLIENT_GAVE_UP = 8,
};

// Operation states.
enum : int {
  QZURL_OP_QUEUED = 0,
  QZURL_OP_ISSUED = 1,
  QZURL_OP_RESPONSE = 2,
  QZURL_OP_FINISHED = 3,
};

typedef error_code (*qzurl_callback_fn)(void *user, int event);
struct qzurl_callback_slot {
  qzurl_callback_fn function;
  void *user;
};

// Value of options 16 and 17 and the input of result 22.
struct qzurl_header_option {
  // For result 22 the caller fills in name and the call fills in value. The name is matched with
  // its case.
  const char *name;
  const char *value;
  uint8_t flag;  // redact the value in logs and transcripts
};

struct qzurl_entry {
  qzurl_entry *next;
  char *name;
  char *value;
  uint8_t redact;
};

struct qzurl_client;

struct qzurl_context {
  uint32_t magic;
  qzloop *loop;
  qzloop_timer wakeup;
  qzloop_timer advance;
  bool advance_pending;
  dlist clients;
  uint64_t client_changes;  // lets a sweep notice clients coming and going
  qzurl_callback_slot callbacks[QZURL_CALLBACK_SLOTS];
  // A client has the same set of fields. A connect timeout set here before a client is created
  // applies to that client.
  qz_dur connect_timeout, activity_timeout, operation_timeout;
  bool no_pipelining, retry_unanswered, retry_receiving, keep_queued;
};

struct qzurl_client {
  dlist_node link;
  uint32_t magic;
  qzurl_context *context;
  bool standalone;
  // Longer names are cut to fit: 40 characters become 31 and the terminator.
  char name[32];
  char peer_label[128];
  qz_dur connect_timeout, activity_timeout, operation_timeout;
  bool no_pipelining, retry_unanswered, retry_receiving, keep_queued;
  qzurl_callback_slot callbacks[QZURL_CALLBACK_SLOTS];
  int state;
  qz_time connect_start;
  qz_time last_activity;
  bool verbose;
  int32_t protocol;
  qzurl_http_client http;
  bool http_live;
  // Operations wait here until they are issued. Without pipelining, issued holds one operation
  // while the rest stay queued.
  dlist queued;
  dlist issued;
  qzloop_luff *connection;
  int busy;  // inside this client's engine step
  bool destroyed;
};

struct qzurl_operation {
  dlist_node link;
  uint32_t magic;
  qzurl_client *client;
  qzurl_callback_slot callbacks[QZURL_CALLBACK_SLOTS];
  int state;
  bool cancelled;
  qz_time issue_time;
  qz_dur timeout;
  int32_t method;
  char *host;
  char *uri;
  qzurl_entry *headers;
  qzurl_entry *params;
  const char *request_header_text;
  qzurl_http_request *request;
  qzurl_http_response *response;
  int refs;
  data_sors *send_body;
  data_sors *receive_body;
  int64_t sent;
};

error_code qzurl_callback(const qzurl_callback_slot *slots, int index);

error_code qzurl_context_create(qzurl_context **context, qzloop *loop);
error_code qzurl_context_destroy(qzurl_context *context);
// The value's type follows from the id: a pointer to qz_dur for timeouts or to uint8_t for
// switches, but the string or stream pointer itself for names and connections. The compiler can't
// catch a mismatch.
error_code qzurl_context_set_option(qzurl_context *context, int id, const void *value);
error_code qzurl_context_set_callback(qzurl_context *context, int slot, qzurl_callback_fn function, void *user);
error_code qzurl_context_schedule_advance(qzurl_context *context);

error_code qzurl_client_create_in_context(qzurl_context *context, qzurl_client **client);
error_code qzurl_client_create_standalone(qzurl_client **client, qzloop *loop);
error_code qzurl_client_set_option(qzurl_client *client, int id, const void *value);
error_code qzurl_client_set_callback(qzurl_client *client, int slot, qzurl_callback_fn function, void *user);
error_code qzurl_client_reset(qzurl_client *client);
// Queued operations get FAILED and DISPOSE during this call; the client's own DISPOSE comes from a
// later loop turn.
error_code qzurl_client_destroy(qzurl_client *client);
error_code qzurl_client_schedule_advance(qzurl_client *client);

error_code qzurl_operation_create(qzurl_client *client, qzurl_operation **operation);
error_code qzurl_operation_set_option(qzurl_operation *operation, int id, const void *value);
error_code qzurl_operation_set_callback(qzurl_operation *operation, int slot, qzurl_callback_fn function,
                                        void *user);
error_code qzurl_operation_start(qzurl_operation *operation);
error_code qzurl_operation_get_result(qzurl_operation *operation, int id, void *value);
// Before issue, DISPOSE arrives inside this call. After issue, it arrives once the answer has been
// dealt with, and no other event is reported.
error_code qzurl_operation_cancel(qzurl_operation *operation);
error_code qzurl_operation_destroy(qzurl_operation *operation);

// For the state machine (qzurl_advance.cpp).
void qzurl_context_advance_pass(qzurl_context *context);
void qzurl_context_wakeup_fired(qzloop_timer *timer, void *context);
void qzurl_client_disconnect(qzurl_client *client);
error_code qzurl_client_issue(qzurl_client *client, qzurl_operation *operation);
void qzurl_operation_release(qzurl_operation *operation);
void qzurl_operation_fail(qzurl_operation *operation);
bool qzurl_check_context(const qzurl_context *context);
bool qzurl_check_client(const qzurl_client *client);
bool qzurl_check_operation(const qzurl_operation *operation);
