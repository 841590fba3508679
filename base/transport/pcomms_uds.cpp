#include "base/transport/pcomms_uds.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/ds/ts_mqueue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/os_socket.h"
#include "base/qzc/os/os_tmpdir.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/transport/pcomms.h"

namespace {

constexpr int N = PCOMMS_UDS_SOCKETS;
// Frames one receive call may complete: a burst costs one call, not one per frame.
constexpr int RECEIVE_BATCH = 16;

enum : int { LINK_IDLE = 0, LINK_CONNECTING = 1, LINK_CONNECTED = 2, LINK_FAILED = 3 };

struct node {
  dlist_node link;  // the queues link through the first two words
  uint8_t frame[PCOMMS_FRAME_SIZE];
  int count;
  int channel;
};

struct pool {
  freelist list;
  os_cond cond;
  node *region;
};

constexpr uint32_t UDS_MAGIC = 0x75647331;

struct uds {
  uint32_t magic;
  uint8_t role;
  int link_state;
  os_cond link;
  qz_sock_addr addresses[N];
  int data[N];
  int listening[N];
  ts_mqueue rx;
  ts_mqueue tx;
  node *receiving[N];
  node *sending[N];
  pool rx_pool;
  pool tx_pool;
  int next_socket;  // the first socket whose connection is still missing
  bool initialised;
  // The connected data sockets' readiness without scanning all seven at
  // every pass; -1 falls back to poll.
  int ready_set;
  bool disconnect_requested;  // ends a running receive loop
  // Client: frames are queued only while a peer is connected (under the send
  // pool's lock), since nothing else would ever send them.
  bool accepting;
};

uds *state_of(pcomms *pc) { return static_cast<uds *>(pc->state); }
bool server(const uds *u) { return u->role == PCOMMS_UDS_ROLE_SERVER; }

// Pools.

bool pool_init(pool *p) {
  size_t size = sizeof(node) * PCOMMS_UDS_POOL_FRAMES;
  p->region = static_cast<node *>(small_alloc(size));
  if (!p->region) return false;
  freelist_init_i(&p->list, p->region, sizeof(node), alignof(node), size);
  os_cond_init(&p->cond);
  return true;
}

node *pool_take(pool *p, bool wait) {
  os_cond_obtain(&p->cond);
  auto *n = static_cast<node *>(freelist_alloc_i(&p->list));
  while (!n && wait) {
    os_cond_wait(&p->cond);
    n = static_cast<node *>(freelist_alloc_i(&p->list));
  }
  os_cond_release(&p->cond);
  if (n) n->count = 0;
  return n;
}

void pool_put(pool *p, node *n) {
  os_cond_obtain(&p->cond);
  freelist_free_i(&p->list, n);
  os_cond_broadcast(&p->cond);
  os_cond_release(&p->cond);
}

// Up to count free nodes under one lock; how many there were.
int pool_take_some(pool *p, node **out, int count) {
  os_cond_obtain(&p->cond);
  int taken = 0;
  while (taken < count) {
    auto *n = static_cast<node *>(freelist_alloc_i(&p->list));
    if (!n) break;
    n->count = 0;
    out[taken++] = n;
  }
  os_cond_release(&p->cond);
  return taken;
}

void pool_put_some(pool *p, node **nodes, int count) {
  if (count == 0) return;
  os_cond_obtain(&p->cond);
  for (int k = 0; k < count; k++) freelist_free_i(&p->list, nodes[k]);
  os_cond_broadcast(&p->cond);
  os_cond_release(&p->cond);
}

// Client, with the link lock held: frames queued for a peer that is gone go
// back to the pool, waking senders that wait for a node, and later ones are
// refused until the next peer is connected. A frame meant for one core must
// not reach the next, and a sender waiting on a full pool would otherwise
// wait for a receive thread that may itself be waiting for that sender.
void client_drop_queued(uds *u) {
  if (server(u)) return;
  os_cond_obtain(&u->tx_pool.cond);
  u->accepting = false;
  for (int i = 0; i < N; i++) {
    if (u->sending[i]) freelist_free_i(&u->tx_pool.list, u->sending[i]);
    u->sending[i] = nullptr;
    while (auto *n = static_cast<node *>(ts_mqueue_pop_specific(&u->tx, i))) freelist_free_i(&u->tx_pool.list, n);
  }
  os_cond_broadcast(&u->tx_pool.cond);
  os_cond_release(&u->tx_pool.cond);
}

void client_accept_frames(uds *u) {
  if (server(u)) return;
  os_cond_obtain(&u->tx_pool.cond);
  u->accepting = true;
  os_cond_release(&u->tx_pool.cond);
}

// Sockets.

void close_fd(int *fd) {
  if (*fd >= 0) os_close_socket(*fd);
  *fd = -1;
}

void close_all(uds *u) {
  for (int i = 0; i < N; i++) {
    close_fd(&u->data[i]);
    close_fd(&u->listening[i]);
  }
}

const char *path_of(const uds *u, int i) { return qz_sock_addr_get_unix(&u->addresses[i])->sun_path; }

void set_buffers(int fd) {
  int size = PCOMMS_UDS_SOCKET_BUFFER;
  os_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  os_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// Logs "<call>() failed (<errno text>)" and leaves the link idle, so the next
// connect starts again.
error_code start_fail(uds *u, const char *call) {
  QZ_ERROR(DEBUG_BASE, "%s() failed (%m)", call);
  close_all(u);
  u->link_state = LINK_IDLE;
  return ERROR_UNKNOWN;
}

error_code start(uds *u) {
  for (int i = 0; i < N; i++) {
    const qz_sock_addr *a = &u->addresses[i];
    int fd = os_socket(qz_sock_addr_get_family(a), SOCK_STREAM, 0);
    if (fd < 0) return start_fail(u, "os_socket");
    (server(u) ? u->listening : u->data)[i] = fd;
    if (os_socket_set_blocking(fd, false) != 0) return start_fail(u, "os_socket_set_blocking");
    set_buffers(fd);
    if (!server(u)) {
      if (os_connect(fd, qz_sock_addr_get_sockaddr(a), qz_sock_addr_get_sockaddr_size(a)) != 0 &&
          errno != EINPROGRESS && errno != EALREADY)
        return start_fail(u, "os_connect");
      continue;
    }
    unlink(path_of(u, i));
    int on = 1;
    if (os_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return start_fail(u, "os_setsockopt");
    if (os_bind(fd, qz_sock_addr_get_sockaddr(a), qz_sock_addr_get_sockaddr_size(a)) != 0)
      return start_fail(u, "os_bind");
    if (os_listen(fd, 1) != 0) return start_fail(u, "os_listen");
  }
  u->link_state = LINK_CONNECTING;
  u->next_socket = 0;
  u->disconnect_requested = false;
  return ERROR_SUCCESS;
}

// A poll that fails for any reason but a signal ends the link for good.
error_code poll_failed(uds *u) {
  QZ_ERROR(DEBUG_BASE, "poll() failed (%m)");
  client_drop_queued(u);
  u->link_state = LINK_FAILED;
  os_cond_broadcast(&u->link);
  return ERROR_UNKNOWN;
}

// Only a process of our own user may be the other end.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (os_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    QZ_ERROR(DEBUG_BASE, "PComms peer credentials unavailable (%m)");
    return false;
  }
  if (cred.uid == getuid()) return true;
  QZ_ERROR(DEBUG_BASE, "PComms refused a peer of user %u (pid %d)", static_cast<unsigned>(cred.uid),
           static_cast<int>(cred.pid));
  return false;
}

// Closing a socket takes it out of the set, so each new link adds its own.
void watch_data_sockets(uds *u) {
  if (u->ready_set < 0) return;
  for (int i = 0; i < N; i++) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(u->ready_set, EPOLL_CTL_ADD, u->data[i], &e) != 0) {
      QZ_WARN(DEBUG_BASE, "epoll_ctl() failed (%m): polling instead");
      close(u->ready_set);
      u->ready_set = -1;
      return;
    }
  }
}

// Which data sockets have something to read, waiting up to wait_ms: the
// count of ready ones, or -1 with errno.
int wait_readable(uds *u, bool connected, int wait_ms, bool readable[N]) {
  for (int i = 0; i < N; i++) readable[i] = false;
  if (connected && u->ready_set >= 0) {
    epoll_event events[N];
    int r = epoll_wait(u->ready_set, events, N, wait_ms);
    for (int k = 0; k < r; k++)
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable[events[k].data.u32] = true;
    return r;
  }
  pollfd p[N];
  for (int i = 0; i < N; i++) p[i] = {connected ? u->data[i] : -1, POLLIN, 0};
  int r = poll(p, N, wait_ms);
  for (int i = 0; r > 0 && i < N; i++) readable[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return r;
}

bool peer_lost(int error) { return error == ECONNRESET || error == EPIPE || error == ENOTCONN; }

// A client whose connect to a later socket failed closes the ones it made
// and tries again; its closed connections, accepted already, would be
// matched with the retry's later ones. They are dropped before each accept,
// so the retry's own connections, waiting behind them, take their place.
void drop_abandoned(uds *u) {
  for (int i = 0; i < N; i++) {
    if (u->data[i] < 0) continue;
    char byte;
    ssize_t r = recv(u->data[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && peer_lost(errno))) close_fd(&u->data[i]);
  }
  u->next_socket = 0;
  while (u->next_socket < N && u->data[u->next_socket] >= 0) u->next_socket++;
}

// Resumes at the first socket without a connection, so connections made
// during an earlier, timed-out wait are kept.
error_code wait_connections(uds *u, int timeout_ms) {
  for (;;) {
    if (server(u)) drop_abandoned(u);
    if (u->next_socket >= N) break;
    int i = u->next_socket;
    pollfd p{server(u) ? u->listening[i] : u->data[i], static_cast<short>(server(u) ? POLLIN : POLLOUT), 0};
    int r = poll(&p, 1, timeout_ms);
    if (u->link_state == LINK_IDLE) {
      os_cond_broadcast(&u->link);
      return ERROR_NOT_CONNECTED;
    }
    if (r == 0) return ERROR_TIMEOUT;
    if (r < 0) {
      if (errno == EINTR) continue;
      return poll_failed(u);
    }
    if (!server(u)) {
      int error = 0;
      socklen_t length = sizeof(error);
      if (os_getsockopt(u->data[i], SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        QZ_WARN(DEBUG_BASE, "os_getsockopt() failed (%m)");
        u->link_state = LINK_FAILED;
        return ERROR_UNKNOWN;
      }
      if (error != 0) {
        QZ_WARN(DEBUG_BASE, "os_getsockopt() returned an error (error=%i)", error);
        u->link_state = LINK_FAILED;
        return ERROR_UNKNOWN;
      }
      u->next_socket++;
      continue;
    }
    int fd = os_accept(u->listening[i], nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      QZ_ERROR(DEBUG_BASE, "os_accept() failed (%m)");
      u->link_state = LINK_FAILED;
      return ERROR_UNKNOWN;
    }
    if (u->listening[i] < 0) {
      os_close_socket(fd);
      return ERROR_NOT_CONNECTED;
    }
    if (!peer_is_us(fd)) {
      os_close_socket(fd);
      continue;
    }
    os_socket_set_blocking(fd, false);
    set_buffers(fd);
    close_fd(&u->data[i]);
    u->data[i] = fd;
    u->next_socket++;
  }
  watch_data_sockets(u);
  u->link_state = LINK_CONNECTED;
  client_accept_frames(u);
  return ERROR_SUCCESS;
}

// The peer went away: drop its sockets and half-moved frames. A server keeps
// listening and accepts the next peer; a client connects afresh.
void reset_link(uds *u, int socket) {
  QZ_WARN(DEBUG_BASE, "PComms peer closed socket %d: link reset", socket);
  for (int i = 0; i < N; i++) {
    close_fd(&u->data[i]);
    if (u->receiving[i]) u->receiving[i]->count = 0;
    if (u->sending[i] && u->sending[i]->count > 0) {
      pool_put(&u->tx_pool, u->sending[i]);
      u->sending[i] = nullptr;
    }
  }
  u->next_socket = 0;
  client_drop_queued(u);
  if (server(u)) {
    u->link_state = LINK_CONNECTING;
  } else {
    close_all(u);
    u->link_state = LINK_IDLE;
  }
  os_cond_broadcast(&u->link);
}

enum class io { ok, peer_lost, failed };

void queue_received(uds *u, int i, node *n) {
  n->channel = i;
  ts_mqueue_push_i(&u->rx, i, n);
}

// Receives what socket i has; false when the peer is gone. One call fills
// the current frame and as many spare nodes as the pool lends; whole frames
// are queued, a partial one stays current, unused nodes go back.
bool receive(uds *u, int i) {
  for (;;) {
    node *n = u->receiving[i];
    if (!n) n = u->receiving[i] = pool_take(&u->rx_pool, false);
    if (!n) return true;  // every frame is waiting for its reader; the kernel holds the rest
    node *spare[RECEIVE_BATCH - 1];
    int spares = pool_take_some(&u->rx_pool, spare, RECEIVE_BATCH - 1);
    iovec iov[RECEIVE_BATCH];
    size_t missing = PCOMMS_FRAME_SIZE - static_cast<size_t>(n->count);
    iov[0] = {n->frame + n->count, missing};
    for (int k = 0; k < spares; k++) iov[k + 1] = {spare[k]->frame, PCOMMS_FRAME_SIZE};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(spares) + 1;
    ssize_t r = recvmsg(u->data[i], &m, MSG_DONTWAIT);
    if (r <= 0) {
      int error = errno;
      pool_put_some(&u->rx_pool, spare, spares);
      if (r == 0) return false;
      if (error == EINTR) continue;
      return !peer_lost(error);
    }
    size_t got = static_cast<size_t>(r);
    bool drained = got < missing + static_cast<size_t>(spares) * PCOMMS_FRAME_SIZE;
    int used = 0;
    if (got < missing) {
      n->count += static_cast<int>(got);
    } else {
      n->count = PCOMMS_FRAME_SIZE;
      u->receiving[i] = nullptr;
      queue_received(u, i, n);
      got -= missing;
      for (; got >= PCOMMS_FRAME_SIZE; got -= PCOMMS_FRAME_SIZE) {
        spare[used]->count = PCOMMS_FRAME_SIZE;
        queue_received(u, i, spare[used++]);
      }
      if (got > 0) {
        spare[used]->count = static_cast<int>(got);
        u->receiving[i] = spare[used++];
      }
    }
    pool_put_some(&u->rx_pool, spare + used, spares - used);
    if (drained) return true;
  }
}

// With the link lock held: each socket without a frame in progress takes
// the oldest of its queue, all under one hold of the queues' lock, so that a
// pass over seven sockets with one frame queued costs one lock, not seven.
void claim_queued(uds *u) {
  os_cond_obtain(&u->tx.cond);
  if (u->tx.total > 0)
    for (int i = 0; i < N; i++)
      if (!u->sending[i]) u->sending[i] = static_cast<node *>(ts_mqueue_pop_specific_locked(&u->tx, i));
  os_cond_release(&u->tx.cond);
}

// Sends socket i's frame in progress (claim_queued gives it one) and what
// follows it in the queue. A socket that would block is polled for
// writable once per pass with the wait; with no wait the send's own refusal
// says the same thing one call sooner.
io transmit(uds *u, int i, int wait_ms) {
  bool polled = false;
  for (;;) {
    node *n = u->sending[i];
    if (!n) return io::ok;
    ssize_t r = os_send(u->data[i], n->frame + n->count, PCOMMS_FRAME_SIZE - static_cast<size_t>(n->count),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (polled || wait_ms == 0) return io::ok;
      pollfd p{u->data[i], POLLOUT, 0};
      int ready = poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return io::failed;
      polled = true;
      if (ready == 0 || !(p.revents & (POLLOUT | POLLHUP | POLLERR))) return io::ok;
      continue;
    }
    if (r < 0) return peer_lost(errno) ? io::peer_lost : io::ok;
    n->count += static_cast<int>(r);
    if (static_cast<size_t>(n->count) < PCOMMS_FRAME_SIZE) return io::ok;
    u->sending[i] = static_cast<node *>(ts_mqueue_pop_specific(&u->tx, i));
    pool_put(&u->tx_pool, n);
  }
}

// With the link lock held. 8 when the peer was lost during this pass.
error_code service(uds *u, int wait_ms) {
  bool connected = u->link_state == LINK_CONNECTED;
  bool readable[N];
  int r = wait_readable(u, connected, wait_ms, readable);
  if (r < 0 && errno != EINTR) return poll_failed(u);
  if (!connected) {
    os_cond_broadcast(&u->link);
    return ERROR_SUCCESS;
  }
  // Every socket is drained before a lost peer resets the link, so frames
  // it sent before going stay deliverable.
  int lost = -1;
  for (int i = 0; r > 0 && i < N; i++) {
    if (readable[i] && !receive(u, i) && lost < 0) lost = i;
  }
  if (lost >= 0) {
    reset_link(u, lost);
    return ERROR_NOT_CONNECTED;
  }
  claim_queued(u);
  for (int i = 0; i < N; i++) {
    io result = transmit(u, i, wait_ms);
    if (result == io::failed) return poll_failed(u);
    if (result == io::peer_lost) {
      reset_link(u, i);
      return ERROR_NOT_CONNECTED;
    }
  }
  os_cond_broadcast(&u->link);
  return ERROR_SUCCESS;
}

// Operations.

error_code uds_create(pcomms *pc, const char *) {
  auto *u = static_cast<uds *>(small_alloc(sizeof(uds)));
  if (!u) {
    QZ_ERROR(DEBUG_BASE, "small_alloc() failed");
    return ERROR_OUT_OF_MEMORY;
  }
  memset(static_cast<void *>(u), 0, sizeof(*u));
  os_cond_init(&u->link);
  for (int i = 0; i < N; i++) u->data[i] = u->listening[i] = -1;
  u->ready_set = epoll_create1(EPOLL_CLOEXEC);
  u->magic = UDS_MAGIC;
  u->link_state = LINK_IDLE;
  pc->state = u;
  return ERROR_SUCCESS;
}

error_code uds_init(pcomms *pc, const void *params) {
  uds *u = state_of(pc);
  if (!u || !params) return ERROR_INVALID_ARGUMENT;
  const auto *p = static_cast<const pcomms_uds_params *>(params);
  os_cond_obtain(&u->link);
  if (!u->initialised) {
    error_code err = ts_mqueue_init(&u->rx, N);
    if (err == ERROR_SUCCESS) err = ts_mqueue_init(&u->tx, N);
    if (err == ERROR_SUCCESS && (!pool_init(&u->rx_pool) || !pool_init(&u->tx_pool))) err = ERROR_OUT_OF_MEMORY;
    QZ_ASSERT(err == ERROR_SUCCESS, "Queues initialised");
    u->initialised = true;
  }
  u->role = p->role;
  for (int i = 0; i < N; i++) {
    u->addresses[i] = p->addresses[i];
    if (!u->receiving[i]) u->receiving[i] = pool_take(&u->rx_pool, false);
    QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_ERROR, "Initialised address %s", path_of(u, i));
  }
  os_cond_release(&u->link);
  return ERROR_SUCCESS;
}

error_code uds_nothing(pcomms *) { return ERROR_SUCCESS; }

error_code uds_connect(pcomms *pc, int timeout_ms) {
  uds *u = state_of(pc);
  if (!u || !u->initialised) return ERROR_NOT_INITIALISED;
  os_cond_obtain(&u->link);
  error_code err = u->link_state == LINK_IDLE ? start(u) : ERROR_SUCCESS;
  if (err == ERROR_SUCCESS && u->link_state == LINK_CONNECTING) err = wait_connections(u, timeout_ms);
  os_cond_release(&u->link);
  return err;
}

// Drops the current peer: a client closes its sockets and connects afresh
// later; a server keeps listening for the next peer. A receive loop that is
// running returns 8.
error_code uds_disconnect(pcomms *pc) {
  uds *u = state_of(pc);
  if (!u || !u->initialised) return ERROR_NOT_INITIALISED;
  os_cond_obtain(&u->link);
  for (int i = 0; i < N; i++) {
    close_fd(&u->data[i]);
    if (u->receiving[i]) u->receiving[i]->count = 0;
    if (u->sending[i] && u->sending[i]->count > 0) {
      pool_put(&u->tx_pool, u->sending[i]);
      u->sending[i] = nullptr;
    }
  }
  u->next_socket = 0;
  client_drop_queued(u);
  const bool was_connected = u->link_state == LINK_CONNECTED;
  if (server(u)) {
    if (was_connected) u->link_state = LINK_CONNECTING;
  } else {
    close_all(u);
    u->link_state = LINK_IDLE;
  }
  if (was_connected) u->disconnect_requested = true;
  os_cond_broadcast(&u->link);
  os_cond_release(&u->link);
  return ERROR_SUCCESS;
}

error_code uds_update(pcomms *pc) {
  uds *u = state_of(pc);
  if (!u || !u->initialised) return ERROR_NOT_INITIALISED;
  os_cond_obtain(&u->link);
  error_code err = service(u, 0);
  os_cond_release(&u->link);
  return err;
}

bool uds_is_connected(pcomms *pc) {
  uds *u = state_of(pc);
  return u && u->link_state == LINK_CONNECTED;
}

// Client: one pass moving queued frames out, for a sender that found the
// send pool empty. The receive thread is the client's only other mover, and
// it may be inside a frame callback waiting for this very sender.
void client_help_transmit(uds *u) {
  os_cond_obtain(&u->link);
  claim_queued(u);
  for (int i = 0; i < N && u->link_state == LINK_CONNECTED; i++) {
    const io result = transmit(u, i, 10);
    if (result == io::ok) continue;
    if (result == io::failed)
      poll_failed(u);
    else
      reset_link(u, i);
    // The receive loop sees the link gone only through this.
    u->disconnect_requested = true;
  }
  os_cond_release(&u->link);
}

// Client: a node for a frame, or the reason there is none; the frame is
// queued under the pool's lock so that a dropped link never keeps it.
error_code client_send(uds *u, const uint8_t *frame, int timeout_ms) {
  const int socket = pcomms_uds_socket_for_type(frame[4]);
  for (;;) {
    os_cond_obtain(&u->tx_pool.cond);
    if (!u->accepting) {
      os_cond_release(&u->tx_pool.cond);
      return ERROR_NOT_CONNECTED;
    }
    if (auto *n = static_cast<node *>(freelist_alloc_i(&u->tx_pool.list))) {
      memcpy(n->frame, frame, PCOMMS_FRAME_SIZE);
      n->count = 0;
      n->channel = socket;
      ts_mqueue_push_i(&u->tx, socket, n);
      os_cond_release(&u->tx_pool.cond);
      return ERROR_SUCCESS;
    }
    os_cond_release(&u->tx_pool.cond);
    if (timeout_ms != -1) {
      QZ_INFO(DEBUG_BASE, "Out of memory!");
      return ERROR_OUT_OF_MEMORY;
    }
    client_help_transmit(u);
  }
}

error_code uds_send(pcomms *pc, const uint8_t *frame, int timeout_ms) {
  uds *u = state_of(pc);
  if (!u || !u->initialised || !frame) return ERROR_INVALID_ARGUMENT;
  if (!server(u)) return client_send(u, frame, timeout_ms);
  node *n = pool_take(&u->tx_pool, timeout_ms == -1);
  if (!n) {
    QZ_INFO(DEBUG_BASE, "Out of memory!");
    return ERROR_OUT_OF_MEMORY;
  }
  memcpy(n->frame, frame, PCOMMS_FRAME_SIZE);
  n->count = 0;
  int socket = pcomms_uds_socket_for_type(frame[4]);
  n->channel = socket;
  ts_mqueue_push_i(&u->tx, socket, n);
  if (server(u)) {
    os_cond_obtain(&u->link);
    service(u, 0);
    os_cond_release(&u->link);
  }
  return ERROR_SUCCESS;
}

error_code uds_recv(pcomms *pc, uint8_t *frame, int channel, int timeout_ms) {
  uds *u = state_of(pc);
  if (channel < 0 || channel >= N) return ERROR_INVALID_ARGUMENT;
  if (!u || !u->initialised || !frame) return ERROR_INVALID_ARGUMENT;
  auto *n = static_cast<node *>(timeout_ms == -1 ? ts_mqueue_pop_specific_blocking(&u->rx, channel)
                                                 : ts_mqueue_pop_specific(&u->rx, channel));
  if (!n) return ERROR_TRY_AGAIN;
  memcpy(frame, n->frame, PCOMMS_FRAME_SIZE);
  pool_put(&u->rx_pool, n);
  return ERROR_SUCCESS;
}

error_code uds_frame_recv_loop(pcomms *pc, void *, pcomms_frame_callback callback, void *user) {
  uds *u = state_of(pc);
  if (!u || !u->initialised || !callback) return ERROR_INVALID_ARGUMENT;
  for (;;) {
    os_cond_obtain(&u->link);
    error_code err = service(u, 100);
    if (u->disconnect_requested) {
      u->disconnect_requested = false;
      err = ERROR_NOT_CONNECTED;
    }
    os_cond_release(&u->link);
    while (node *n = static_cast<node *>(ts_mqueue_pop(&u->rx))) {
      int result = callback(user, n->frame, n->channel);
      pool_put(&u->rx_pool, n);
      if (result != 0) break;
    }
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_BASE, "PComms recv_loop ended");
      return err;
    }
  }
}

const pcomms_ops uds_ops = {
    "PComms over Unix Domain Socket",
    "unix_domain_socket",
    uds_create,
    uds_init,
    uds_nothing,
    uds_nothing,
    uds_connect,
    uds_disconnect,
    uds_update,
    uds_is_connected,
    uds_recv,
    uds_send,
    uds_frame_recv_loop,
};

}  // namespace

int pcomms_uds_wake_descriptor(pcomms *pc) {
  const uds *u = pc ? state_of(pc) : nullptr;
  return u && u->magic == UDS_MAGIC ? u->ready_set : -1;
}

int pcomms_uds_socket_for_type(uint8_t type) {
  switch (type) {
    case 3: return 0;
    case 64:
    case 65:
    case 82: return 2;
    case 80:
    case 81: return 3;
    case 52:
    case 53:
    case 54:
    case 55:
    case 228: return 4;
    case 4: return 5;
    case 1:
    case 2: return 6;
    default: return 1;
  }
}

error_code mac_hollin2_socket_path_base(char *buffer, size_t size) {
  qz_wchar dir[1024];
  error_code err = os_get_private_dirpath(dir, 1024);
  if (err) return err;
  char utf8[1024];
  long n = qz_wcstombs(utf8, dir, sizeof(utf8));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(utf8)) return ERROR_TRUNCATED;
  int w = qz_sprintf(buffer, size, "%s/quorvanev", utf8);
  return w < 0 || static_cast<size_t>(w) >= size ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

QZ_INITDATA(registration_constructor_pcomms_unix_domain_socket) { pcomms_register(&uds_ops); }
