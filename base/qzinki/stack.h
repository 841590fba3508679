#pragma once
// The core's own small IPv4 stack: interfaces and routes, the socket table,
// input and output of IPv4 packets, and timers on the stack's own loop.
// Packets go out through the output callback instead of the kernel.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/pktbuf.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "base/qzloop/qzloop_timer.h"

struct qzink_stack;
struct qzink_sock;

enum qzink_sock_kind : uint32_t {
  QZINK_SOCK_UDP = 0,
  QZINK_SOCK_TCP = 1,
  QZINK_SOCK_ICMP_PING = 2,
};

enum : uint32_t {
  QZINK_SOCK_FLAG_LISTEN = 1u << 0,
  QZINK_SOCK_FLAG_CHILD = 1u << 1,
  QZINK_SOCK_FLAG_FAST_OPEN = 1u << 2,
  QZINK_SOCK_FLAG_NO_RANDOM_ISN = 1u << 3,
  QZINK_SOCK_FLAG_CHECK_DOWNSTREAM = 1u << 4,
};

enum qzink_activity_event : int {
  QZINK_EVENT_READABLE = 0,
  QZINK_EVENT_NOT_READABLE = 1,
  QZINK_EVENT_WRITABLE = 2,
  QZINK_EVENT_NOT_WRITABLE = 3,
  QZINK_EVENT_ACCEPTABLE = 4,
  QZINK_EVENT_CONNECTED = 5,
  QZINK_EVENT_RESET = 6,
  QZINK_EVENT_CLOSED = 7,
  QZINK_EVENT_DESTROYED = 8,
  QZINK_EVENT_FAST_OPEN = 9,
};

constexpr int QZINK_INTERFACES = 8;
constexpr int QZINK_DOWNSTREAM_QUEUES = 20;
constexpr uint32_t QZINK_HASH_BUCKETS = 8096;
constexpr uint32_t QZINK_HASH_MASK = 8095;
constexpr int QZINK_PORT_DRAWS = 100;

typedef void (*qzink_function)(void *argument);
typedef void (*qzink_activity_callback)(qzink_sock *socket, qzink_activity_event event, void *argument);
// Fills buffer with random bytes; tests replace it to force collisions.
typedef void (*qzink_random_source)(void *context, void *buffer, size_t length);

struct qzink_stack_params {
  pktbuf *(*packet_alloc)(void *context, size_t size);
  void (*packet_free)(void *context, pktbuf *packet);
  void *alloc_context;
  pktbuf *(*tcp_packet_alloc)(void *context, size_t size);
  void (*output)(void *user, qzink_stack *stack, pktbuf *packet);
  qz_time (*get_time)(void *user);
  void *user;
  // Kept for callers; sequence numbers and ports come from the system's
  // random source, never from a generator whose outputs reveal its state.
  uint32_t seed;
  qzloop *loop;
  void (*run)(void *user, qzink_stack *stack, qzink_function function, void *argument);
  struct cache *cache;
  bool trace;
};

// A cross-thread request waiting for the stack's loop.
struct qzink_request {
  qzink_request *next;
  int kind;  // 0 schedule a timer, 1 cancel it, 2 run a function
  qzink_function function;
  void *argument;
  struct qzink_timer *timer;
};

struct qzink_timer {
  qzloop_timer_handle handle;
  qz_time deadline;
  qzink_function callback;
  void *argument;
  qzink_request request;  // the timer's own request slot: the latest wins
  bool request_queued;
};

struct qzink_interface {
  uint8_t family;
  uint32_t address;  // network order
  uint32_t mask;     // network order
  uint32_t mtu;
  bool in_use;
  bool is_default;
};

struct qzink_stack {
  os_recursive_lock lock;
  pktbuf *(*packet_alloc)(void *context, size_t size);
  void (*packet_free)(void *context, pktbuf *packet);
  void *alloc_context;
  pktbuf *(*tcp_packet_alloc)(void *context, size_t size);
  void (*output)(void *user, qzink_stack *stack, pktbuf *packet);
  qz_time (*get_time)(void *user);
  qzloop *loop;
  void (*run)(void *user, qzink_stack *stack, qzink_function function, void *argument);
  pthread_t loop_thread;
  bool trace;
  void *user;
  // Random bytes drawn in blocks under the stack lock.
  qzink_random_source random_source;
  void *random_context;
  uint8_t random_pool[256];
  size_t random_used;
  qzink_interface interfaces[QZINK_INTERFACES];
  dlist buckets[QZINK_HASH_BUCKETS];
  uint32_t hash_mask;
  dlist sockets;
  struct cache *cache;
  bool downstream_full[QZINK_DOWNSTREAM_QUEUES];
  bool push_pending[QZINK_DOWNSTREAM_QUEUES];
  // Requests from other threads: never lost, run in the order made.
  os_lock request_lock;
  qzink_request *request_head;
  qzink_request *request_tail;
  qzloop_sync_event_waitable request_event;
  bool request_event_registered;
  // Lines about packets of one tunnel meant for another's sockets.
  debug_ratelimit foreign_limiter;
};

// Links of one list a socket sits in, placed so that dlist can use them.
struct qzink_sock_link {
  qzink_sock_link *next;
  qzink_sock_link *prev;
  qzink_sock *socket;
};

struct qzink_sock_params {
  uint32_t kind;
  qz_sock_addr local;
  qz_sock_addr remote;
  uint32_t flags;
  uint64_t udp_tx_limit;
  uint64_t udp_rx_limit;
  uint32_t downstream_queue_id;
  uint32_t tunnel_index;
};

struct qzink_sock_ops {
  error_code (*write)(qzink_sock *socket, const void *data, size_t length, size_t *written);
  error_code (*write_packet)(qzink_sock *socket, pktbuf *packet, bool *accepted);
  error_code (*read)(qzink_sock *socket, void *buffer, size_t length, size_t *read);
  error_code (*read_packet)(qzink_sock *socket, pktbuf **packet);
  error_code (*accept)(qzink_sock *socket, qzink_sock **child);
  void (*reset)(qzink_sock *socket, error_code error);
  void (*packet_received)(qzink_sock *socket, pktbuf *packet);
  void (*connect)(qzink_sock *socket);
  void (*close)(qzink_sock *socket);
  void (*destroy)(qzink_sock *socket);
  error_code (*set_ratelimit)(qzink_sock *socket, uint32_t bits_per_second);
  error_code (*set_parameter)(qzink_sock *socket, const char *name);
  error_code (*set_bool_parameter)(qzink_sock *socket, int id, bool value);
  error_code (*get_bool_parameter)(qzink_sock *socket, int id, bool *value);
  void (*set_downstream_full)(qzink_sock *socket, bool full);
};

struct qzink_sock {
  qzink_sock_link bucket_link;
  qzink_sock_link all_link;
  qzink_sock_link push_link;
  uint32_t kind;
  const qzink_sock_ops *ops;
  qzink_stack *stack;
  std::atomic<int32_t> refs;
  qzink_activity_callback activity;
  void *activity_argument;
  qz_sock_addr local;
  qz_sock_addr remote;
  uint16_t ip_id;
  uint8_t protocol;
  bool hashed;
  uint32_t flags;
  dlist tx_queue;
  uint32_t downstream_queue_id;
  os_lock tx_lock;
  uint32_t tunnel_target[2];
};

// ---- stack

pktbuf *qzink_stack_default_packet_alloc(void *context, size_t size);
void qzink_stack_default_packet_free(void *context, pktbuf *packet);
qz_time qzink_stack_default_get_time(void *user);
void qzink_stack_default_run(void *user, qzink_stack *stack, qzink_function function, void *argument);

error_code qzink_stack_create(const qzink_stack_params *params, qzink_stack **stack);
void qzink_stack_destroy(qzink_stack *stack);
void qzink_stack_set_qzloop_thread(qzink_stack *stack, pthread_t thread);
void qzink_stack_set_cache(qzink_stack *stack, cache *c);
void qzink_stack_set_random_source(qzink_stack *stack, qzink_random_source source, void *context);
uint32_t qzink_stack_random_uint32(qzink_stack *stack);

error_code qzink_stack_interface_create(qzink_stack *stack, uint32_t *index);
error_code qzink_stack_interface_set_addr_ipv4(qzink_stack *stack, uint32_t index, uint32_t address, uint32_t mask,
                                              bool is_default);
error_code qzink_stack_interface_destroy(qzink_stack *stack, uint32_t index);

error_code qzink_stack_packet_recv_ipv4(qzink_stack *stack, pktbuf *packet);
// The same for a packet out of tunnel tunnel_index: it reaches only sockets
// whose target names that tunnel (ERROR_NOT_ALLOWED otherwise, the caller
// frees it); a media tunnel's packets get no ICMP answer. -1: any socket.
error_code qzink_stack_packet_recv_ipv4_from(qzink_stack *stack, pktbuf *packet, int tunnel_index);
void qzink_stack_downstream_full(qzink_stack *stack, uint32_t queue_id, bool full);
qz_time qzink_stack_get_time(qzink_stack *stack);
error_code qzink_stack_cache_set(qzink_stack *stack, const void *key, size_t key_length, const void *value,
                                 size_t value_length, qz_time expiry);
error_code qzink_stack_cache_get(qzink_stack *stack, const void *key, size_t key_length, cache_item **item);

void qzink_stack_timer_schedule(qzink_stack *stack, qz_dur delay, qzink_function function, void *argument,
                                qzink_timer *timer);
void qzink_stack_timer_cancel(qzink_stack *stack, qzink_timer *timer);
void qzink_stack_run(qzink_stack *stack, qzink_function function, void *argument);
// Runs the function on the stack's loop, or at once when it has none.
void qzink_stack_run_or_call(qzink_stack *stack, qzink_function function, void *argument);

pktbuf *qzink_stack_packet_alloc(qzink_stack *stack, uint32_t kind, size_t size);
void qzink_stack_packet_free(qzink_stack *stack, pktbuf *packet);

// The route for a remote IPv4 address (network order): a slot index, or -1.
int qzink_stack_route_lookup(qzink_stack *stack, uint32_t remote);

// ---- sockets

error_code qzink_sock_create(qzink_stack *stack, const qzink_sock_params *params, qzink_sock **socket);
error_code qzink_sock_set_activity_callback(qzink_sock *socket, qzink_activity_callback callback, void *argument);
error_code qzink_sock_write(qzink_sock *socket, const void *data, size_t length, size_t *written);
error_code qzink_sock_read(qzink_sock *socket, void *buffer, size_t length, size_t *read);
error_code qzink_sock_write_packet(qzink_sock *socket, pktbuf *packet, bool *accepted);
error_code qzink_sock_read_packet(qzink_sock *socket, pktbuf **packet);
error_code qzink_sock_accept(qzink_sock *socket, qzink_sock **child);
error_code qzink_sock_set_ratelimit(qzink_sock *socket, uint32_t bits_per_second);
void qzink_sock_reset(qzink_sock *socket, error_code error);
void qzink_sock_connect(qzink_sock *socket);
void qzink_sock_close(qzink_sock *socket);
error_code qzink_sock_set_parameter(qzink_sock *socket, const char *name);
error_code qzink_sock_set_bool_parameter(qzink_sock *socket, int id, bool value);
error_code qzink_sock_get_bool_parameter(qzink_sock *socket, int id, bool *value);
void qzink_sock_inc_ref(qzink_sock *socket);
void qzink_sock_dec_ref(qzink_sock *socket);
void qzink_sock_destroy(qzink_sock *socket);
void qzink_sock_enqueue(qzink_sock *socket, pktbuf *packet);
bool qzink_sock_is_downstream_queue_full(qzink_sock *socket);
void qzink_sock_final_destroy(qzink_sock *socket);
// Delivers an activity event to the socket's callback, if one is installed.
void qzink_sock_notify(qzink_sock *socket, qzink_activity_event event);

// Sends what the socket's transmit queue holds, honouring back-pressure
// where it applies; true when more than 20 went or the queue emptied.
bool qzink_sock_tx_flush(qzink_stack *stack, qzink_sock *socket, uint32_t limit, uint32_t *left);

// The socket kinds (tcp_sock.cpp, udp_sock.cpp, icmp_sock.cpp).
error_code qzink_sock_tcp_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                 qzink_sock **socket);
error_code qzink_sock_udp_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                 qzink_sock **socket);
error_code qzink_sock_icmp_ping_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                       qzink_sock **socket);
void qzink_icmp_send_port_unreachable(qzink_stack *stack, pktbuf *packet);
error_code qzink_icmp_recv(qzink_stack *stack, pktbuf *packet);

// "S.F" style one-line description of an IPv4 packet carrying TCP.
void qzink_describe_tcp_packet(const uint8_t *ip, size_t length, char *out, size_t size);
