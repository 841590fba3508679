/*
 * Defines the records a one-shot request passes through and the calls that move it along. The
 * builder sits in the caller's memory and points to a heap description, which the setters in
 * srb_chain_vtable fill in until one of them records an error. The running request carries a
 * description of its own beside its lookup, pool and body state. Callbacks see the request only
 * through a response handle, from which the response getters read the outcome. A builder that
 * isn't performed has to be discarded, or its description leaks.
 */
#pragma once
// One-shot requests: the caller describes one request with a chain of
// setters, performs it, and hears once through the completion callback.
// The request looks up the host (unless given an address), waits in a
// connection pool and stores the body where the caller asked.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_dns.h"
#include "base/qzurl/data_sors.h"
#include "base/qzurl/qzurl_connection_pool.h"
#include "base/qzurl/qzurl_url.h"

// Written by qzurl_request_builder_create and asserted by each setter that works on the
// description.
constexpr uint32_t QZURL_REQUEST_BUILDER_MAGIC = 0x84B8A432;

// Keep these consecutive: set_method accepts whatever lies between GET and DELETE.
enum : int {
  QZURL_REQUEST_GET = 0,
  QZURL_REQUEST_POST = 1,
  QZURL_REQUEST_PUT = 2,
  QZURL_REQUEST_DELETE = 3,
};

enum : int {
  QZURL_R_STATE_STARTUP = 0,
  QZURL_R_STATE_RESOLVING = 1,
  QZURL_R_STATE_QUEUED = 2,
  QZURL_R_STATE_STARTED = 3,
  QZURL_R_STATE_FINISHED = 4,
};

// Request data kinds.
enum : int {
  QZURL_REQUEST_DATA_NONE = 0,
  // The description owns the bytes and frees them.
  QZURL_REQUEST_DATA_COPY = 1,
  // The bytes stay the caller's and are never freed here.
  QZURL_REQUEST_DATA_CALLER = 2,
  // The data is an owned copy of the file's name, not its contents.
  QZURL_REQUEST_DATA_FILENAME = 4,
};

// Response data kinds.
enum : int {
  // The size is an allocation limit here and for QZURL_RESPONSE_STRING; for QZURL_RESPONSE_MEMORY
  // it is the size of the caller's buffer.
  QZURL_RESPONSE_MALLOC = 1,
  QZURL_RESPONSE_MEMORY = 2,
  QZURL_RESPONSE_FILE = 3,
  QZURL_RESPONSE_FILENAME = 4,
  QZURL_RESPONSE_STRING = 5,
};

// The list owns each entry and both of its strings, all taken from small_alloc.
struct qzurl_headerlist_entry {
  qzurl_headerlist_entry *next;
  char *name;
  char *value;
};
// Head and tail are both null when the list is empty. The tail lets an append go straight to the
// end, which keeps headers in the order they were added.
struct qzurl_headerlist {
  qzurl_headerlist_entry *head;
  qzurl_headerlist_entry *tail;
  size_t count;
};

struct qzurl_request;
struct qzurl_operation;
// Valid only inside the completion and progress callbacks.
typedef qzurl_request *const *qzurl_response_handle;
// Runs once per performed request, on success and on failure. Copy or take what is needed before
// returning, as the handle is of no use afterwards.
typedef void (*qzurl_request_callback)(qzurl_response_handle response, void *arg);
typedef void (*qzurl_request_progress_callback)(qzurl_response_handle response, void *arg, int64_t received,
                                                int64_t length);
typedef void (*qzurl_transcript_fn)(const char *text, size_t length, void *arg);

// Owns its URL, its headers, a copied body and any file name. Other pointers are borrowed:
// callback arguments, the caller's buffers and streams. The kind fields decide which, so a kind
// and its data pointer must change together.
struct qzurl_request_description {
  qzloop *loop;
  qzurl_url url;
  qzurl_request_callback callback;
  void *callback_arg;
  qzurl_request_progress_callback progress;
  void *progress_arg;
  int method;
  qzurl_headerlist *headers;
  // When false, the address below has no meaning and the host is looked up.
  bool fixed_address;
  qz_sock_addr address;
  qz_dur timeout;
  int request_kind;
  void *request_data;
  size_t request_size;
  int response_kind;
  // Freed with the description only when it is a file name.
  void *response_data;  // caller's buffer, FILE, or file name
  size_t response_size;  // buffer size or allocation limit
  // Needed beside the handle because a zeroed handle would carry identifier 0, which names the
  // default pool.
  bool has_pool;
  qzurl_connection_pool_handle pool;
  bool verbose;
  qzurl_transcript_fn transcript;
  void *transcript_arg;
};

struct qzurl_request {
  dlist_node link;  // pending in a pool destination
  // Gives the handle a stable place to point to: a response handle is the address of a pointer to
  // the request.
  qzurl_request *self;  // the response handle points here
  // Embedded by value, so its contents are released with qzurl_request_description_clear;
  // qzurl_request_description_free would also try to free the record itself.
  qzurl_request_description d;
  int state;
  qzloop_dns_lookup lookup;
  bool lookup_running;
  qz_sock_addr destination;
  bool use_tls;
  qzurl_pool_client *pool_client;
  qzurl_connection_pool *pool;
  qzurl_operation *op;
  data_sors send_body;
  data_sors receive_body;
  bool failed;
  int32_t status;
  void *response_buffer;  // kinds 1 and 5, until the caller takes it
  size_t response_length;
};

struct qzurl_request_builder;
// One constant table serves all builders, which is why every setter takes the builder again as its
// first argument. The table is initialised by position, so a new member needs its entry at the
// same place in the .cpp file.
struct srb_chain_vtable {
  const srb_chain_vtable *(*set_url)(qzurl_request_builder *self, const char *url);
  const srb_chain_vtable *(*set_qzloop)(qzurl_request_builder *self, qzloop *loop);
  const srb_chain_vtable *(*set_connection_pool)(qzurl_request_builder *self, qzloop *loop, uint64_t id);
  const srb_chain_vtable *(*set_callback)(qzurl_request_builder *self, qzurl_request_callback fn, void *arg);
  const srb_chain_vtable *(*set_progress_callback)(qzurl_request_builder *self, qzurl_request_progress_callback fn,
                                                   void *arg);
  const srb_chain_vtable *(*set_method)(qzurl_request_builder *self, int method);
  const srb_chain_vtable *(*set_address)(qzurl_request_builder *self, const qz_sock_addr *address);
  const srb_chain_vtable *(*set_verbose)(qzurl_request_builder *self, bool on);
  // Holds a place between set_verbose and set_timeout; the table has a null entry here.
  void *unused;
  const srb_chain_vtable *(*set_timeout)(qzurl_request_builder *self, qz_dur timeout);
  const srb_chain_vtable *(*set_headers)(qzurl_request_builder *self, qzurl_headerlist *list);
  const srb_chain_vtable *(*set_request_data_memory)(qzurl_request_builder *self, const void *data, size_t size,
                                                     bool copy);
  const srb_chain_vtable *(*set_request_data_filename)(qzurl_request_builder *self, const char *name);
  const srb_chain_vtable *(*set_response_data_memory)(qzurl_request_builder *self, void *buffer, size_t size);
  const srb_chain_vtable *(*set_response_data_malloc)(qzurl_request_builder *self, size_t limit);
  const srb_chain_vtable *(*set_response_string_malloc)(qzurl_request_builder *self, size_t limit);
  const srb_chain_vtable *(*set_response_data_file)(qzurl_request_builder *self, FILE *stream);
  const srb_chain_vtable *(*set_response_data_filename)(qzurl_request_builder *self, const char *name);
};

// Meant to live on the caller's stack. The error stays once set and turns the remaining setters
// into no-ops.
struct qzurl_request_builder {
  uint32_t magic;
  qzurl_request_description *internal;
  const srb_chain_vtable *chain;
  error_code error;
  char error_text[256];
};

const srb_chain_vtable *qzurl_request_builder_create(qzurl_request_builder *builder);
bool qzurl_request_builder_is_ok(const qzurl_request_builder *builder);
error_code qzurl_request_builder_get_error_code(const qzurl_request_builder *builder);
const char *qzurl_request_builder_get_error_string(const qzurl_request_builder *builder);
const srb_chain_vtable *qzurl_request_builder_chain(const qzurl_request_builder *builder);
// Frees a description that never reached perform.
void qzurl_request_builder_discard(qzurl_request_builder *builder);

// A builder that holds an error is refused with ERROR_INVALID_ARGUMENT and its callback doesn't
// run. After ERROR_SUCCESS, failures such as a missing pool arrive through the callback instead.
error_code qzurl_request_perform(qzurl_request_builder *builder);
error_code qzurl_request_cancel_operation(qzurl_request *request);
// For the connection pool.
error_code qzurl_request_start_operation(qzurl_request *request, qzurl_client *client);
void qzurl_request_ev_connected(qzurl_request *request);
void qzurl_request_ev_use_existing_client(qzurl_request *request);

bool qzurl_request_response_get_success(qzurl_response_handle response);
// Overflow is separate from success: a body too large for its target still counts as a successful
// request, so check both.
error_code qzurl_request_response_did_overflow(qzurl_response_handle response, bool *overflow);
error_code qzurl_request_response_get_http_code(qzurl_response_handle response, int32_t *status);
error_code qzurl_request_response_get_content_range(qzurl_response_handle response, int64_t *total);
// The caller frees the data with small_free. Use the size, as the bytes aren't promised to end in
// a null.
error_code qzurl_request_response_get_malloced_data_and_take_ownership(qzurl_response_handle response, void **data,
                                                                       size_t *size);
error_code qzurl_request_response_get_malloced_string_and_take_ownership(qzurl_response_handle response,
                                                                         char **text);

qzurl_headerlist *qzurl_headerlist_create();
// Both strings are copied, so the caller keeps its own.
void qzurl_headerlist_append(qzurl_headerlist *list, const char *name, const char *value);
qzurl_headerlist *qzurl_headerlist_clone(const qzurl_headerlist *list);
void qzurl_headerlist_destroy(qzurl_headerlist *list);

// Shared by the builder and the request runner.
void qzurl_request_description_free(qzurl_request_description *description);
// Frees what the description owns, not the record.
void qzurl_request_description_clear(qzurl_request_description *description);
// Replaces any error already recorded, unlike the setters, which stop at the first.
void qzurl_request_builder_record_error(qzurl_request_builder *builder, error_code code, const char *text);
