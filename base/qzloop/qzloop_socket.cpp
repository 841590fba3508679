/*
 * Puts stream and datagram sockets, and listening sockets, behind the loop's luff and gaff
 * operation tables. A creator makes the descriptor non-blocking and registers it with the loop.
 * From then on the flags in the socket struct (connecting, the two closed flags, the two wants and
 * the fast-open pair) decide which readiness is watched, and apply_interest turns them into the
 * waitable's interest after a change. Readiness comes back through socket_callback, which first
 * settles a pending connect and after that forwards to the owner's read and write callbacks.
 * Failures are recorded on a per-object error stack, while the return code tells the owner only
 * whether to retry or stop.
 */
#include "base/qzloop/qzloop_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/os_socket.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzloop/qzloop_internal.h"

namespace {

// Valid only because header is the first member of qzloop_socket_luff, so both pointers have the
// same address. Keep it first; sg depends on the same layout in the gaff.
qzloop_socket_luff *sl(qzloop_luff *l) { return reinterpret_cast<qzloop_socket_luff *>(l); }
qzloop_socket_gaff *sg(qzloop_gaff *g) { return reinterpret_cast<qzloop_socket_gaff *>(g); }

// Takes the error from errno, so call it before anything else that could overwrite errno.
void push_errno(qzloop_socket_luff *s, const char *call) { qzloop_luff_error_stack_push_internal_errno(&s->errors, call); }

// Records a failure that has no errno behind it. The code stays 0, and the call name is stored
// exactly as passed.
void push_text(qzloop_socket_luff *s, const char *call, const char *text) {
  qzloop_error_record r{};
  r.type = QZLOOP_ERROR_TEXT;
  r.time = time_internal_clock();
  qz_sprintf(r.call, sizeof(r.call), "%s", call);
  qz_sprintf(r.text, sizeof(r.text), "%s", text);
  qzloop_luff_error_stack_push_internal(&s->errors, &r);
}

// Recomputes the watched readiness from the flags alone. Change the flags first and call this
// afterwards, or the loop keeps watching for the old state.
error_code apply_interest(qzloop_socket_luff *s) {
  int interest = 0;
  // A socket waiting for its fast-open write has no connection yet: epoll
  // would report it hung up at once.
  if (s->fast_open && !s->fast_open_done) {
  } else if (s->connecting) {
    // The outcome of a connect shows up as writability, so the owner's wishes are ignored until it
    // is known. They stay stored and take effect at the first call after connecting is cleared.
    if (!s->write_closed) interest = QZLOOP_WRITABLE;
  } else {
    // An open stream with want_read set and want_write clear ends up with QZLOOP_READABLE alone;
    // once read_closed is set as well, the interest drops to 0.
    if (s->want_write && !s->write_closed) interest |= QZLOOP_WRITABLE;
    if (s->want_read && !s->read_closed) interest |= QZLOOP_READABLE;
  }
  return qzloop_waitable_modify(s->header.loop, &s->waitable, interest);
}

// Both directions go together after a failed connect, so later reads and writes answer
// ERROR_NOT_CONNECTED without touching the descriptor.
void close_both(qzloop_socket_luff *s) {
  s->write_closed = true;
  s->read_closed = true;
  apply_interest(s);
}

// An event with no callback set is lost, not queued. Owners can still set callbacks after
// creation, because creation itself never calls emit: the first event comes from the loop.
void emit(qzloop_socket_luff *s, int event) {
  if (s->header.event_cb) s->header.event_cb(&s->header, event, s->header.arg);
}

// Linux sends data in the SYN only where the system allows clients to.
bool fast_open_allowed() {
  // The "e" in the mode opens the file close-on-exec. If it can't be opened or parsed, the answer
  // is no and the caller falls back to a plain connect.
  FILE *f = fopen("/proc/sys/net/ipv4/tcp_fastopen", "re");
  if (!f) return false;
  int value = 0;
  bool ok = fscanf(f, "%d", &value) == 1;
  fclose(f);
  // Bit 0 is the client side of the setting: 1 and 3 allow it, 2 (server only) does not.
  return ok && (value & 1);
}

// Runs from the loop, not from inside the creator, so the owner has had the chance to set its
// callbacks before being asked for the first data.
void initial_write_required(void *arg) { emit(static_cast<qzloop_socket_luff *>(arg), QZLOOP_LUFF_EVENT_INITIAL_WRITE); }

// Starts a non-blocking connect. Immediate success is treated like EINPROGRESS: either way
// connecting is set, and socket_callback reports the result at the first writable notification.
error_code plain_connect(qzloop_socket_luff *s, const qz_sock_addr *address) {
  if (os_connect(s->sockfd, qz_sock_addr_get_sockaddr(address), qz_sock_addr_get_sockaddr_size(address)) != 0 &&
      errno != EINPROGRESS) {
    push_errno(s, "connect");
    return ERROR_UNKNOWN;
  }
  s->connecting = true;
  error_code err = apply_interest(s);
  if (err) s->connecting = false;
  return err;
}

// With fast open nothing is sent yet, since the SYN has to wait for data to carry. The address is
// copied because stream_write needs it after this call has returned.
error_code stream_connect(qzloop_socket_luff *s, const qz_sock_addr *address) {
  if (s->fast_open) {
    s->fast_open_done = false;
    s->fast_open_dest = *address;
    return qzloop_callback_schedule(s->header.loop, initial_write_required, s);
  }
  return plain_connect(s, address);
}

// Handles the first write of a fast-open stream, which also has to start the connection, and
// ordinary writes afterwards. Success can come with *written 0, in which case the caller still
// holds all its data and must offer it again.
error_code stream_write(qzloop_luff *l, const void *data, size_t length, size_t *written) {
  qzloop_socket_luff *s = sl(l);
  *written = 0;
  bool fast_open_due = s->fast_open && !s->fast_open_done;
  if (s->write_closed && !s->connecting && !fast_open_due) return ERROR_NOT_CONNECTED;
  if (fast_open_due) {
    if (!fast_open_allowed()) {
      // Clearing fast_open sends later writes down the ordinary path. This one only starts the
      // connection, so it returns with *written still 0 and the data has to be written again after
      // the connected event.
      s->fast_open = false;
      return plain_connect(s, &s->fast_open_dest);
    }
    ssize_t n;
    do {
      // MSG_FASTOPEN connects and sends in one call, which is why the destination is passed here.
      // MSG_NOSIGNAL turns a broken connection into an EPIPE result where SIGPIPE would otherwise
      // be raised.
      n = os_sendto(s->sockfd, data, length, MSG_FASTOPEN | MSG_NOSIGNAL, qz_sock_addr_get_sockaddr(&s->fast_open_dest),
                    qz_sock_addr_get_sockaddr_size(&s->fast_open_dest));
    } while (n < 0 && errno == EINTR);
    // EINPROGRESS means the SYN left without data because no cookie for this server is cached yet,
    // so *written is 0. With a cookie, a 4-byte write reports 4. The handshake is still open in
    // both cases, so connecting is set and the connected event follows.
    if (n >= 0 || errno == EINPROGRESS) {
      *written = n > 0 ? static_cast<size_t>(n) : 0;
      s->fast_open_done = true;
      s->connecting = true;
      apply_interest(s);
      return ERROR_SUCCESS;
    }
    push_errno(s, "fast-open");
    close_both(s);
    return ERROR_NOT_CONNECTED;
  }
  ssize_t n;
  do {
    n = os_send(s->sockfd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  *written = n > 0 ? static_cast<size_t>(n) : 0;
  if (n > 0) return ERROR_SUCCESS;
  // Nothing is closed here: the send buffer is full or the handshake is unfinished, and the same
  // data can be offered later.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_TRY_AGAIN;
  if (n < 0) push_errno(s, "send");
  else push_text(s, "send", "disconnected");
  // Only the sending side ends. Data the peer has already sent can still be read.
  s->write_closed = true;
  apply_interest(s);
  return ERROR_NOT_CONNECTED;
}

// Serves both tables, and the kind decides what zero bytes and errors mean. On a stream, zero
// bytes are the end and an error closes reading. On a datagram socket, zero bytes are an empty
// datagram and errors never close anything.
error_code socket_read(qzloop_luff *l, void *buffer, size_t length, size_t *read) {
  qzloop_socket_luff *s = sl(l);
  *read = 0;
  if (s->read_closed && !s->connecting) return ERROR_NOT_CONNECTED;
  ssize_t n;
  do {
    n = os_recv(s->sockfd, buffer, length, 0);
    // A datagram socket reports an ICMP error from its peer (nobody
    // listening yet, say) once, at the next receive; the datagrams behind
    // it and later ones still come, so it is recorded and skipped.
    if (n < 0 && s->kind != QZLOOP_SOCKET_KIND_STREAM && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      push_errno(s, "recv");
      // The failed receive has cleared the pending error, so this second one can reach a queued
      // datagram. If it is interrupted, the loop condition repeats it.
      n = os_recv(s->sockfd, buffer, length, 0);
    }
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return ERROR_SUCCESS;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_TRY_AGAIN;
  // The retry failed as well. Asking the owner to try again keeps the datagram socket open.
  if (n < 0 && s->kind != QZLOOP_SOCKET_KIND_STREAM) {
    push_errno(s, "recv");
    return ERROR_TRY_AGAIN;
  }
  if (n < 0) {
    push_errno(s, "recv");
    s->read_closed = true;
    apply_interest(s);
    return ERROR_NOT_CONNECTED;
  }
  if (s->kind != QZLOOP_SOCKET_KIND_STREAM) return ERROR_SUCCESS;
  // The peer finished sending. An ended stream stays readable, so the read interest is dropped
  // along with the flag; writing is unaffected.
  s->read_closed = true;
  apply_interest(s);
  return ERROR_NOT_CONNECTED;
}

// Half-close: the kernel still delivers what was already written, then the peer sees the end of
// the stream, while reading here goes on.
error_code stream_shutdown_write(qzloop_luff *l) {
  qzloop_socket_luff *s = sl(l);
  if (os_shutdown(s->sockfd, SHUT_WR) != 0) {
    push_errno(s, "shutdown");
    return ERROR_UNKNOWN;
  }
  s->write_closed = true;
  return apply_interest(s);
}

// The wish is stored even while connecting, when apply_interest ignores it, and takes effect once
// the connection is up.
error_code stream_set_want_write(qzloop_luff *l, bool on) {
  sl(l)->want_write = on;
  return apply_interest(sl(l));
}

error_code stream_set_want_read(qzloop_luff *l, bool on) {
  sl(l)->want_read = on;
  return apply_interest(sl(l));
}

error_code socket_error_stack_pop(qzloop_luff *l, qzloop_error_record *r) {
  return qzloop_luff_error_stack_pop_internal(&sl(l)->errors, r);
}

error_code stream_get_dest_id(qzloop_luff *l, char *text, size_t size) {
  qzloop_socket_luff *s = sl(l);
  int family = qz_sock_addr_get_family(&s->peer);
  if (s->kind != QZLOOP_SOCKET_KIND_STREAM || !qz_sock_addr_is_valid(&s->peer)) return ERROR_NOT_SUPPORTED;
  const char *scheme = family == AF_UNIX ? "unix" : (family == AF_INET || family == AF_INET6) ? "tcp" : nullptr;
  if (!scheme) return ERROR_NOT_SUPPORTED;
  qz_sprintf(text, size, "%s:{%p{qz_sock_addr}}", scheme, static_cast<const void *>(&s->peer));
  return ERROR_SUCCESS;
}

error_code get_name(int fd, qz_sock_addr *address, qzloop_error_stack *errors) {
  socklen_t length = sizeof(qz_sock_addr);
  qz_sock_addr_clear(address);
  if (os_getsockname(fd, qz_sock_addr_get_sockaddr_mutable(address), &length) == 0) return ERROR_SUCCESS;
  // Saved because pushing the error record may change errno before it is mapped below.
  int e = errno;
  qzloop_luff_error_stack_push_internal_errno(errors, "getsockname");
  return e == ENOBUFS ? ERROR_OUT_OF_MEMORY : ERROR_UNKNOWN;
}

error_code socket_get_sock_name(qzloop_luff *l, qz_sock_addr *address) {
  return get_name(sl(l)->sockfd, address, &sl(l)->errors);
}

void socket_free(qzloop_socket_luff *s) {
  // Unregister while the descriptor is still open; once closed, its number can be reused by
  // another socket.
  qzloop_waitable_unregister(s->header.loop, &s->waitable);
  os_close_socket(s->sockfd);
  small_free(s);
}

void socket_destroy(qzloop_luff *l) { socket_free(sl(l)); }

error_code dgram_write_pktbuf(qzloop_luff *l, pktbuf *packet, bool *sent) {
  qzloop_socket_luff *s = sl(l);
  size_t size = pktbuf_size(packet);
  ssize_t n;
  do {
    n = os_send(s->sockfd, packet->data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  *sent = false;
  // The packet is not released on this path, so it remains the caller's and can be offered again.
  // Past this point it goes back to the pool.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_SUCCESS;
  // A failed datagram (an ICMP error from the peer, say) is dropped: the
  // network's errors must not end the owner.
  if (n < 0) push_errno(s, "send");
  else *sent = size != 0;
  if (s->pool.free) s->pool.free(s->pool.user, packet);
  return ERROR_SUCCESS;
}

// ERROR_SUCCESS with *out null means nothing is waiting, so a draining loop has to test the
// pointer too. A packet handed out belongs to the caller.
error_code dgram_read_pktbuf(qzloop_luff *l, pktbuf **out) {
  qzloop_socket_luff *s = sl(l);
  if (!out) return ERROR_OUT_OF_MEMORY;
  *out = nullptr;
  if (!s->pool.alloc) return ERROR_NOT_SUPPORTED;
  pktbuf *p = s->pool.alloc(s->pool.user, 1500);
  if (!p) return ERROR_OUT_OF_MEMORY;
  ssize_t n;
  do {
    // Receiving stops at the packet's tailroom; the kernel discards the rest of a longer datagram.
    n = os_recv(s->sockfd, p->tail, pktbuf_tailroom(p), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    pktbuf_put(p, static_cast<size_t>(n));
    *out = p;
    return ERROR_SUCCESS;
  }
  // Would-block, an empty datagram or a receive error: nothing to hand out.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) push_errno(s, "recv");
  if (s->pool.free) s->pool.free(s->pool.user, p);
  return ERROR_SUCCESS;
}

// The initializers are positional and must follow the member order of qzloop_luff_ops. Null slots
// are operations that streams do not offer.
const qzloop_luff_ops stream_ops = {
    stream_write,          nullptr, socket_read, nullptr, nullptr, socket_destroy, stream_shutdown_write, nullptr,
    stream_set_want_write, stream_set_want_read, nullptr, nullptr, nullptr, socket_error_stack_pop, nullptr,
    stream_get_dest_id,    socket_get_sock_name,
};

// A failed datagram is lost, as on the network; the socket stays usable.
error_code dgram_write(qzloop_luff *l, const void *data, size_t length, size_t *written) {
  qzloop_socket_luff *s = sl(l);
  *written = 0;
  ssize_t n;
  do {
    n = os_send(s->sockfd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Zero is a success here, unlike in stream_write: an empty datagram is a valid message.
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return ERROR_SUCCESS;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_TRY_AGAIN;
  push_errno(s, "send");
  return ERROR_IO;
}

const qzloop_luff_ops dgram_ops = {
    dgram_write, dgram_write_pktbuf, socket_read, dgram_read_pktbuf, nullptr, socket_destroy, nullptr, nullptr,
    nullptr,      nullptr,            nullptr,     nullptr,           nullptr, socket_error_stack_pop, nullptr,
    nullptr,      nullptr,
};

// While connecting, writability means that the connect has finished, and the owner's write
// callback is not called for it. State and interest are updated before emit, so an owner that
// reads or writes from its event callback meets the final state.
void socket_callback(qzloop_waitable *, int64_t, int, int readiness, void *arg) {
  auto *s = static_cast<qzloop_socket_luff *>(arg);
  if (readiness == QZLOOP_WRITABLE && s->connecting) {
    int error = 0;
    socklen_t length = sizeof(error);
    // Fetches the result of the connect; reading SO_ERROR also clears it in the kernel.
    if (os_getsockopt(s->sockfd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      QZ_WARN(DEBUG_BASE, "Error retrieving socket %d error state: %m.", s->sockfd);
    } else if (error == 0 || s->kind != QZLOOP_SOCKET_KIND_STREAM) {
      // A datagram socket is connected at once; an error pending by now is
      // an ICMP report about a datagram already sent, not a failed connect.
      if (error != 0) {
        // push_errno reads errno, and getsockopt delivered the error as a value instead.
        errno = error;
        push_errno(s, "send");
      }
      s->connecting = false;
      apply_interest(s);
      emit(s, QZLOOP_LUFF_EVENT_CONNECTED);
      return;
    } else {
      errno = error;
      push_errno(s, "connect");
      // Set again because recording the error may have changed errno, which %m prints.
      errno = error;
      QZ_DEBUG(DEBUG_BASE, "Connect failed on socket %d: %m.", s->sockfd);
    }
    s->connecting = false;
    close_both(s);
    emit(s, QZLOOP_LUFF_EVENT_ERROR);
    return;
  }
  if (readiness == QZLOOP_READABLE && s->header.read_cb) s->header.read_cb(&s->header, s->header.arg);
  else if (readiness == QZLOOP_WRITABLE && s->header.write_cb) s->header.write_cb(&s->header, s->header.arg);
}

// Gaff.

error_code gaff_accept(qzloop_gaff *g, qzloop_luff **luff) {
  // Takes one waiting connection and wraps it in a stream luff. ERROR_TRY_AGAIN covers both an
  // empty queue and a connection that failed before it could be taken, so the listener stays
  // usable after either.
  qzloop_socket_gaff *s = sg(g);
  qz_sock_addr peer;
  socklen_t length = sizeof(peer);
  int fd = os_accept(s->sockfd, qz_sock_addr_get_sockaddr_mutable(&peer), &length);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return ERROR_TRY_AGAIN;
    qzloop_gaff_error_stack_push_internal_errno(&s->errors, "accept");
    // The first group concerns a single attempt, so it can simply be repeated. Running out of
    // descriptors or memory is reported separately because an immediate retry would probably fail
    // too.
    switch (e) {
      case EINTR:
      case EPROTO:
      case ECONNABORTED: return ERROR_TRY_AGAIN;
      case EPERM: return ERROR_NOT_ALLOWED;
      case EMFILE:
      case ENFILE: return ERROR_INSUFFICIENT_RESOURCES;
      case ENOBUFS:
      case ENOMEM: return ERROR_OUT_OF_MEMORY;
      default: return ERROR_UNKNOWN;
    }
  }
  error_code err = qzloop_luff_socket_create(g->loop, fd, true, luff);
  if (err) {
    QZ_WARN(DEBUG_BASE, "Failed to create luff from accepted socket %d: %p{error}.", fd, static_cast<const void *>(&err));
    // A failed create leaves the descriptor with its caller.
    os_close_socket(fd);
    return err;
  }
  // The creator leaves kind at 0, which socket_read would not treat as a stream. On common Linux
  // platforms SOCK_STREAM is 1, the same value as QZLOOP_SOCKET_KIND_STREAM.
  sl(*luff)->kind = s->type;
  return ERROR_SUCCESS;
}

// While accepting is off, new connections wait in the kernel's listen queue.
error_code gaff_set_want_accept(qzloop_gaff *g, bool on) {
  return qzloop_waitable_modify(g->loop, &sg(g)->waitable, on ? QZLOOP_READABLE : 0);
}

error_code gaff_get_sock_name(qzloop_gaff *g, qz_sock_addr *address) {
  return get_name(sg(g)->sockfd, address, &sg(g)->errors);
}

void gaff_free(qzloop_socket_gaff *s) {
  qzloop_waitable_unregister(s->header.loop, &s->waitable);
  os_close_socket(s->sockfd);
  small_free(s);
}

void gaff_destroy(qzloop_gaff *g) { gaff_free(sg(g)); }

const qzloop_gaff_ops gaff_ops = {gaff_accept, gaff_set_want_accept, gaff_get_sock_name, nullptr, gaff_destroy};

// Only announces a waiting connection, reusing the connected event; the owner has to call accept
// itself.
void gaff_callback(qzloop_waitable *, int64_t, int, int readiness, void *arg) {
  auto *g = static_cast<qzloop_gaff *>(arg);
  if (readiness == QZLOOP_READABLE && g->callback) g->callback(g, QZLOOP_LUFF_EVENT_CONNECTED, g->arg);
}

}  // namespace

// The table address identifies the type: a match means that the luff is embedded in a
// qzloop_socket_luff and the cast in sl holds.
bool qzloop_luff_is_system_socket(const qzloop_luff *l) { return l->ops == &stream_ops || l->ops == &dgram_ops; }

bool qzloop_gaff_is_system_socket(const qzloop_gaff *g) { return g->ops == &gaff_ops; }

// Wraps an existing descriptor as a luff with nothing watched yet. It starts with the stream table
// and kind 0, so the caller must set kind, and replace the table for datagrams, before the loop
// runs.
error_code qzloop_luff_socket_create(qzloop *loop, int fd, bool accepted_or_datagram, qzloop_luff **luff) {
  auto *s = static_cast<qzloop_socket_luff *>(small_alloc(sizeof(qzloop_socket_luff)));
  if (!s) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof(*s));
  qzloop_luff_error_stack_init(&s->errors);
  s->header.loop = loop;
  s->sockfd = fd;
  s->connecting = !accepted_or_datagram;
  if (os_socket_set_blocking(fd, false) != 0) {
    QZ_WARN(DEBUG_BASE, "Error setting socket %d nonblocking: %m", fd);
    small_free(s);
    return ERROR_UNKNOWN;
  }
  error_code err = qzloop_waitable_register(loop, fd, 1, 0, socket_callback, s, &s->waitable);
  if (err) {
    small_free(s);
    return err;
  }
  s->header.ops = &stream_ops;
  *luff = &s->header;
  return ERROR_SUCCESS;
}

error_code qzloop_luff_socket_tcp_client_create(qzloop *loop, qzloop_luff **luff, const qz_sock_addr *address,
                                                const qzloop_luff_options *options) {
  int family = qz_sock_addr_get_family(address);
  int fd = os_socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    QZ_WARN(DEBUG_BASE, "Failed to create stream socket in family %d: %m.", family);
    return ERROR_NOT_SUPPORTED;
  }
  error_code err = qzloop_luff_socket_create(loop, fd, false, luff);
  if (err) {
    os_close_socket(fd);
    return err;
  }
  qzloop_socket_luff *s = sl(*luff);
  QZ_ASSERT(s->sockfd == fd);
  s->fast_open = options && (options->flags & QZLOOP_LUFF_OPTION_FAST_OPEN);
  // From here on the luff owns the descriptor, so a failure is cleaned up by socket_free and not
  // by a bare close.
  err = stream_connect(s, address);
  if (err) {
    QZ_WARN(DEBUG_BASE, "Failed to connect stream socket %d: %m.", fd);
    socket_free(s);
    *luff = nullptr;
    return err;
  }
  s->peer = *address;
  // Must be set before the loop next runs: socket_callback treats a pending error on any other
  // kind as a mere report and would announce a refused connect as connected.
  s->kind = QZLOOP_SOCKET_KIND_STREAM;
  return ERROR_SUCCESS;
}

error_code qzloop_luff_socket_udp_create(qzloop *loop, qzloop_luff **luff, const qz_sock_addr *local,
                                         const qz_sock_addr *remote, const qzloop_luff_options *options) {
  int family = qz_sock_addr_get_family(remote);
  int fd = os_socket(family, SOCK_DGRAM, 0);
  if (fd < 0) {
    QZ_WARN(DEBUG_BASE, "Failed to create dgram socket in family %d: %m.", family);
    return ERROR_NOT_SUPPORTED;
  }
  error_code err = qzloop_luff_socket_create(loop, fd, true, luff);
  if (err) {
    os_close_socket(fd);
    return err;
  }
  qzloop_socket_luff *s = sl(*luff);
  QZ_ASSERT(s->sockfd == fd);
  // Binding comes first so that the connect keeps the caller's local address. The connect then
  // fixes the peer, so plain sends need no address and datagrams from elsewhere are filtered out.
  if (os_bind(fd, qz_sock_addr_get_sockaddr(local), qz_sock_addr_get_sockaddr_size(local)) != 0) {
    push_errno(s, "bind");
    QZ_WARN(DEBUG_BASE, "Failed to bind dgram socket %d: %m.", fd);
    socket_free(s);
    *luff = nullptr;
    return ERROR_UNKNOWN;
  }
  if (os_connect(fd, qz_sock_addr_get_sockaddr(remote), qz_sock_addr_get_sockaddr_size(remote)) != 0) {
    push_errno(s, "connect");
    QZ_WARN(DEBUG_BASE, "Failed to connect dgram socket %d: %m.", fd);
    socket_free(s);
    *luff = nullptr;
    return ERROR_UNKNOWN;
  }
  // Without options the pool stays empty: packet reads answer ERROR_NOT_SUPPORTED and written
  // packets are not released here.
  if (options) s->pool = options->pool;
  s->peer = *remote;
  s->kind = QZLOOP_SOCKET_KIND_DATAGRAM;
  s->header.ops = &dgram_ops;
  // The datagram table has no operation to change this, so reading stays watched for the life of
  // the socket.
  s->want_read = true;
  // Connected: the first writable notification reports it (event 2), then
  // only reading is watched.
  s->connecting = true;
  return apply_interest(s);
}

error_code qzloop_gaff_tcp_create(qzloop *loop, qzloop_gaff **gaff, const qz_sock_addr *address, uint32_t options) {
  auto *s = static_cast<qzloop_socket_gaff *>(small_alloc(sizeof(qzloop_socket_gaff)));
  if (!s) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(s), 0, sizeof(*s));
  s->header.ops = &gaff_ops;
  s->header.loop = loop;
  // Marks "no descriptor yet" for fail below; the 0 left by memset would be a valid descriptor.
  s->sockfd = -1;
  s->type = SOCK_STREAM;
  qzloop_gaff_error_stack_init(&s->errors);
  // Shared exit for failures before registration succeeds; it has nothing to unregister.
  auto fail = [&](error_code err) {
    if (s->sockfd >= 0) os_close_socket(s->sockfd);
    small_free(s);
    return err;
  };
  s->sockfd = os_socket(qz_sock_addr_get_family(address), SOCK_STREAM, 0);
  if (s->sockfd < 0) {
    QZ_WARN(DEBUG_BASE, "Failed to create socket: %m.");
    return fail(ERROR_UNKNOWN);
  }
  // Lets a restarted listener take its port again while old connections linger in TIME_WAIT. A
  // failure is only logged, since listening may still work.
  int on = 1;
  if (os_setsockopt(s->sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    QZ_WARN(DEBUG_BASE, "Failed to set reuseaddr option on socket %d: %m.", s->sockfd);
  if (os_socket_set_blocking(s->sockfd, false) != 0) {
    QZ_WARN(DEBUG_BASE, "Failed to set socket %d nonblocking: %m.", s->sockfd);
    return fail(ERROR_UNKNOWN);
  }
  if (os_bind(s->sockfd, qz_sock_addr_get_sockaddr(address), qz_sock_addr_get_sockaddr_size(address)) != 0) {
    QZ_WARN(DEBUG_BASE, "Failed to bind socket %d: %m.", s->sockfd);
    return fail(ERROR_UNKNOWN);
  }
  if (os_listen(s->sockfd, 16) != 0) {
    QZ_WARN(DEBUG_BASE, "Failed to listen on socket %d: %m.", s->sockfd);
    return fail(ERROR_UNKNOWN);
  }
  if (options & QZLOOP_GAFF_OPTION_FAST_OPEN) {
    // Limits the fast-open connections whose handshake is still pending. If the option is refused,
    // ordinary handshakes still work, so this only warns.
    int queue = 16;
    if (os_setsockopt(s->sockfd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof(queue)) != 0)
      QZ_WARN(DEBUG_BASE, "TCP fast open request failed: %m");
  }
  // Accepting is on from the start, unlike a new luff, which is registered with no interest.
  error_code err = qzloop_waitable_register(loop, s->sockfd, 1, QZLOOP_READABLE, gaff_callback, s, &s->waitable);
  if (err) {
    QZ_WARN(DEBUG_BASE, "Failed to register qzloop waitable for socket %d: %p{error}.", s->sockfd,
            static_cast<const void *>(&err));
    return fail(ERROR_UNKNOWN);
  }
  *gaff = &s->header;
  return ERROR_SUCCESS;
}
