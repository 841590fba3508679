#pragma once
// Streams and datagram endpoints (luffs) and acceptors (gaffs) driven by a
// loop, reached only through their operation tables, so owners work over
// any kind. The slot order, events and parameter ids are shared with every
// kind and must not change.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/pktbuf.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"

struct qz_sock_addr;

// Events to the owner.
enum : int {
  QZLOOP_LUFF_EVENT_ERROR = 1,
  QZLOOP_LUFF_EVENT_CONNECTED = 2,
  QZLOOP_LUFF_EVENT_PROGRESS = 3,
  QZLOOP_LUFF_EVENT_INITIAL_WRITE = 4,
};

// Boolean parameter ids.
enum : int {
  QZLOOP_LUFF_BOOL_CORK = 0,
  QZLOOP_LUFF_BOOL_FAST_OPEN_USED = 1,
  QZLOOP_LUFF_BOOL_TLS_RESUMED = 2,
  QZLOOP_LUFF_BOOL_TLS_COMPRESSION = 3,
};

// Error record types.
enum : int {
  QZLOOP_ERROR_SYSCALL = 0,
  QZLOOP_ERROR_TLS_RESULT = 1,
  QZLOOP_ERROR_TLS_QUEUE = 2,
  QZLOOP_ERROR_TEXT = 4,
};

struct qzloop_error_record {
  int type;
  int code;
  qz_time time;
  char call[64];
  char text[256];
};

constexpr int QZLOOP_ERROR_STACK_DEPTH = 8;

struct qzloop_error_entry {
  dlist_node link;
  qzloop_error_record record;
};

struct qzloop_error_stack {
  dlist used;
  dlist free;
  qzloop_error_entry entries[QZLOOP_ERROR_STACK_DEPTH];
};

struct qzloop_luff;
struct qzloop_gaff;
typedef void (*qzloop_luff_io_callback)(qzloop_luff *luff, void *arg);
typedef void (*qzloop_luff_event_callback)(qzloop_luff *luff, int event, void *arg);
typedef void (*qzloop_gaff_callback)(qzloop_gaff *gaff, int event, void *arg);

// The 17 operations, in slot order. A null slot: not supported by the kind.
struct qzloop_luff_ops {
  error_code (*write)(qzloop_luff *luff, const void *data, size_t length, size_t *written);
  error_code (*write_pktbuf)(qzloop_luff *luff, pktbuf *packet, bool *sent);
  error_code (*read)(qzloop_luff *luff, void *buffer, size_t length, size_t *read);
  error_code (*read_pktbuf)(qzloop_luff *luff, pktbuf **packet);
  error_code (*accept)(qzloop_luff *luff, qzloop_luff **accepted);
  void (*destroy)(qzloop_luff *luff);
  error_code (*shutdown_write)(qzloop_luff *luff);
  error_code (*set_ratelimit)(qzloop_luff *luff, int64_t bits_per_second);
  error_code (*set_want_write)(qzloop_luff *luff, bool on);
  error_code (*set_want_read)(qzloop_luff *luff, bool on);
  error_code (*set_parameter)(qzloop_luff *luff, int id, const int64_t *values);
  error_code (*get_parameter)(qzloop_luff *luff, int id, int64_t *values);
  error_code (*set_bool_parameter)(qzloop_luff *luff, int id, bool value);
  error_code (*error_stack_pop)(qzloop_luff *luff, qzloop_error_record *record);
  error_code (*get_bool_parameter)(qzloop_luff *luff, int id, bool *value);
  error_code (*get_dest_id)(qzloop_luff *luff, char *text, size_t size);
  error_code (*get_sock_name)(qzloop_luff *luff, qz_sock_addr *address);
};

// The header every luff kind starts with.
struct qzloop_luff {
  const qzloop_luff_ops *ops;
  qzloop *loop;
  qzloop_luff_io_callback read_cb;
  qzloop_luff_io_callback write_cb;
  qzloop_luff_event_callback event_cb;
  void *arg;
};

struct qzloop_gaff_ops {
  error_code (*accept)(qzloop_gaff *gaff, qzloop_luff **luff);
  error_code (*set_want_accept)(qzloop_gaff *gaff, bool on);
  error_code (*get_sock_name)(qzloop_gaff *gaff, qz_sock_addr *address);
  error_code (*error_stack_pop)(qzloop_gaff *gaff, qzloop_error_record *record);
  void (*destroy)(qzloop_gaff *gaff);
};

struct qzloop_gaff {
  const qzloop_gaff_ops *ops;
  qzloop *loop;
  qzloop_gaff_callback callback;
  void *arg;
};

// The stream contract of the socket luffs (owners of other kinds rely on
// ERROR_TRY_AGAIN and on end of stream as ERROR_NOT_CONNECTED the same way):
// - read: ERROR_SUCCESS with *read > 0 bytes; ERROR_TRY_AGAIN when nothing
//   is there yet (wait for the read callback); the peer's end of stream
//   reads as ERROR_NOT_CONNECTED with *read == 0, as does every read after
//   it or after a failure (the failure is on the error stack).
// - write: ERROR_SUCCESS with *written > 0, possibly fewer bytes than given
//   (write the rest later); ERROR_TRY_AGAIN when nothing fits now (wait for
//   the write callback); ERROR_NOT_CONNECTED, *written == 0, once the write
//   side is closed or failed. A zero-length write is no probe: it closes the
//   write side ("disconnected" on the error stack) and answers
//   ERROR_NOT_CONNECTED, as does every write after it. The peer's end of
//   stream leaves writing open.
error_code qzloop_luff_write(qzloop_luff *luff, const void *data, size_t length, size_t *written);
error_code qzloop_luff_write_pktbuf(qzloop_luff *luff, pktbuf *packet, bool *sent);
error_code qzloop_luff_read(qzloop_luff *luff, void *buffer, size_t length, size_t *read);
error_code qzloop_luff_read_pktbuf(qzloop_luff *luff, pktbuf **packet);
error_code qzloop_luff_accept(qzloop_luff *luff, qzloop_luff **accepted);
error_code qzloop_luff_shutdown_write(qzloop_luff *luff);
error_code qzloop_luff_set_ratelimit(qzloop_luff *luff, int64_t bits_per_second);
error_code qzloop_luff_set_want_write(qzloop_luff *luff, bool on);
error_code qzloop_luff_set_want_read(qzloop_luff *luff, bool on);
error_code qzloop_luff_set_parameter(qzloop_luff *luff, int id, const int64_t *values);
error_code qzloop_luff_get_parameter(qzloop_luff *luff, int id, int64_t *values);
error_code qzloop_luff_set_bool_parameter(qzloop_luff *luff, int id, bool value);
error_code qzloop_luff_error_stack_pop(qzloop_luff *luff, qzloop_error_record *record);
error_code qzloop_luff_get_bool_parameter(qzloop_luff *luff, int id, bool *value);
error_code qzloop_luff_get_dest_id(qzloop_luff *luff, char *text, size_t size);
error_code qzloop_luff_get_sock_name(qzloop_luff *luff, qz_sock_addr *address);

error_code qzloop_luff_set_callbacks(qzloop_luff *luff, qzloop_luff_io_callback read_cb,
                                     qzloop_luff_io_callback write_cb, qzloop_luff_event_callback event_cb,
                                     void *arg);
// Deferred: the kind's destroy runs at the loop's next timer pass, and no
// callback reaches the owner after this call.
error_code qzloop_luff_destroy(qzloop_luff *luff);
void qzloop_luff_error_stack_dump(qzloop_luff *luff, int tag, int level);

error_code qzloop_gaff_accept(qzloop_gaff *gaff, qzloop_luff **luff);
error_code qzloop_gaff_set_want_accept(qzloop_gaff *gaff, bool on);
error_code qzloop_gaff_get_sock_name(qzloop_gaff *gaff, qz_sock_addr *address);
error_code qzloop_gaff_error_stack_pop(qzloop_gaff *gaff, qzloop_error_record *record);
error_code qzloop_gaff_set_callback(qzloop_gaff *gaff, qzloop_gaff_callback callback, void *arg);
error_code qzloop_gaff_destroy(qzloop_gaff *gaff);
void qzloop_gaff_error_stack_dump(qzloop_gaff *gaff, int tag, int level);

// Error stacks, for the kinds.
void qzloop_luff_error_stack_init(qzloop_error_stack *stack);
void qzloop_luff_error_stack_push_internal(qzloop_error_stack *stack, const qzloop_error_record *record);
void qzloop_luff_error_stack_push_internal_errno(qzloop_error_stack *stack, const char *call);
error_code qzloop_luff_error_stack_pop_internal(qzloop_error_stack *stack, qzloop_error_record *record);
void qzloop_gaff_error_stack_init(qzloop_error_stack *stack);
void qzloop_gaff_error_stack_push_internal(qzloop_error_stack *stack, const qzloop_error_record *record);
void qzloop_gaff_error_stack_push_internal_errno(qzloop_error_stack *stack, const char *call);
error_code qzloop_gaff_error_stack_pop_internal(qzloop_error_stack *stack, qzloop_error_record *record);
