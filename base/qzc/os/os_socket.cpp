/*
 * Supplies the default implementations behind the os_ call table, mostly as thin wrappers around
 * the system calls. Callers go through a pointer, which leads to a qz_ function, which passes the
 * system's result and errno back. The wrappers add three things: descriptors are created
 * close-on-exec, sends never raise SIGPIPE, and select reports the time left. The last function
 * stands apart from the table and looks up an IPv6 route to an IPv4 address through getaddrinfo.
 */
#include "base/qzc/os/os_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"

// The pointers are initialised with constant addresses, so they are usable even from constructors
// of other global objects. They are plain variables without locking: replace them before other
// threads make calls, and replace matching open and close entries together.
int (*os_socket)(int, int, int) = qz_socket;
int (*os_socket_get_native_fd)(int) = qz_socket_get_native_fd;
int (*os_select)(int, fd_set *, fd_set *, fd_set *, struct timeval *) = qz_select;
int (*os_socket_set_blocking)(int, bool) = qz_socket_set_blocking;
int (*os_connect)(int, const struct sockaddr *, socklen_t) = qz_connect;
ssize_t (*os_send)(int, const void *, size_t, int) = qz_send;
ssize_t (*os_sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t) = qz_sendto;
ssize_t (*os_recv)(int, void *, size_t, int) = qz_recv;
ssize_t (*os_sendmsg)(int, const struct msghdr *, int) = qz_sendmsg;
int (*os_sendmmsg)(int, struct mmsghdr *, unsigned int, int) = qz_sendmmsg;
ssize_t (*os_recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *) = qz_recvfrom;
int (*os_recvmmsg)(int, struct mmsghdr *, unsigned int, int, struct timespec *) = qz_recvmmsg;
int (*os_bind)(int, const struct sockaddr *, socklen_t) = qz_bind;
int (*os_listen)(int, int) = qz_listen;
int (*os_accept)(int, struct sockaddr *, socklen_t *) = qz_accept;
int (*os_getsockopt)(int, int, int, void *, socklen_t *) = qz_getsockopt;
int (*os_getsockname)(int, struct sockaddr *, socklen_t *) = qz_getsockname;
int (*os_setsockopt)(int, int, int, const void *, socklen_t) = qz_setsockopt;
int (*os_shutdown)(int, int) = qz_shutdown;
int (*os_close_socket)(int) = qz_close_socket;
// The voip entries default to the same behaviour as the ordinary ones, but being separate they can
// be replaced on their own.
int (*os_socket_voip)(int, int, int) = qz_socket_voip;
int (*os_connect_voip)(int, const struct sockaddr *, socklen_t) = qz_connect_voip;
int (*os_close_socket_voip)(int) = qz_close_socket_voip;
int (*os_pipe)(int[2]) = qz_pipe;
int (*os_pipe_set_blocking)(int, bool) = qz_pipe_set_blocking;
ssize_t (*os_pipe_read)(int, void *, size_t) = qz_pipe_read;
ssize_t (*os_pipe_write)(int, const void *, size_t) = qz_pipe_write;
int (*os_close_pipe)(int) = qz_close_pipe;
int (*os_eventfd)(uint64_t, int) = qz_eventfd;
int (*os_eventfd_write)(int, uint64_t) = qz_eventfd_write;
int (*os_eventfd_read)(int, uint64_t *) = qz_eventfd_read;
int (*os_close_eventfd)(int) = qz_close_eventfd;

namespace {

// Shared by sockets and pipes. The flags are read first and only O_NONBLOCK is changed, because
// F_SETFL replaces the whole set and would drop others such as O_APPEND. The flags belong to the
// open file description, so duplicates of the descriptor change too.
int set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return fcntl(fd, F_SETFL, flags) == -1 ? -1 : 0;
}

}  // namespace

// Setting the flag in the call itself leaves no gap in which another thread could fork and exec
// with the descriptor still inheritable.
int qz_socket(int domain, int type, int protocol) { return socket(domain, type | SOCK_CLOEXEC, protocol); }
int qz_socket_get_native_fd(int socket) { return socket; }

// Writes the unused time back to the timeout whatever the result, so a caller interrupted by a
// signal can call again with the same struct. With 5 s allowed and 1.2 s taken, 3800000 us remain,
// stored as 3 s and 800000 us. A null timeout waits without limit and nothing is written.
int qz_select(int count, fd_set *read, fd_set *write, fd_set *except, struct timeval *timeout) {
  // Must be read before the call, since Linux's select changes the struct itself. The cast makes
  // the multiplication 64-bit.
  int64_t allowed_us = timeout ? int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec : 0;
  qz_time start = time_internal_clock();
  int r = select(count, read, write, except, timeout);
  if (timeout) {
    // Keeps select's errno for the caller, whatever the clock calls do to it.
    int saved = errno;
    int64_t took_us = (time_internal_clock() - start) / qz_dur_from_us(1);
    // A wait usually overruns a little, so the difference is held at 0: 20000 us allowed and 20150
    // taken leaves 0, not a negative timeout that a later select would reject.
    int64_t left_us = allowed_us > took_us ? allowed_us - took_us : 0;
    timeout->tv_sec = left_us / 1000000;
    timeout->tv_usec = left_us % 1000000;
    errno = saved;
  }
  return r;
}

int qz_socket_set_blocking(int socket, bool blocking) { return set_blocking(socket, blocking); }
int qz_connect(int socket, const struct sockaddr *address, socklen_t length) {
  return connect(socket, address, length);
}
ssize_t qz_send(int socket, const void *data, size_t length, int flags) {
  // With MSG_NOSIGNAL, sending to a closed peer fails with EPIPE instead of raising SIGPIPE, which
  // ends the process by default.
  return send(socket, data, length, flags | MSG_NOSIGNAL);
}
ssize_t qz_sendto(int socket, const void *data, size_t length, int flags, const struct sockaddr *to,
                  socklen_t to_length) {
  return sendto(socket, data, length, flags | MSG_NOSIGNAL, to, to_length);
}
ssize_t qz_sendmsg(int socket, const struct msghdr *message, int flags) {
  return sendmsg(socket, message, flags | MSG_NOSIGNAL);
}
int qz_sendmmsg(int socket, struct mmsghdr *messages, unsigned int count, int flags) {
  return sendmmsg(socket, messages, count, flags | MSG_NOSIGNAL);
}
ssize_t qz_recv(int socket, void *data, size_t length, int flags) { return recv(socket, data, length, flags); }
ssize_t qz_recvfrom(int socket, void *data, size_t length, int flags, struct sockaddr *from,
                    socklen_t *from_length) {
  return recvfrom(socket, data, length, flags, from, from_length);
}
int qz_recvmmsg(int socket, struct mmsghdr *messages, unsigned int count, int flags, struct timespec *timeout) {
  return recvmmsg(socket, messages, count, flags, timeout);
}
int qz_bind(int socket, const struct sockaddr *address, socklen_t length) { return bind(socket, address, length); }
int qz_listen(int socket, int backlog) { return listen(socket, backlog); }
int qz_accept(int socket, struct sockaddr *address, socklen_t *length) {
  // An accepted socket does not inherit close-on-exec from the listener, so it is requested here.
  // On Linux it does not inherit O_NONBLOCK either; callers that need it must set it.
  return accept4(socket, address, length, SOCK_CLOEXEC);
}
int qz_getsockopt(int socket, int level, int name, void *value, socklen_t *length) {
  return getsockopt(socket, level, name, value, length);
}
int qz_getsockname(int socket, struct sockaddr *address, socklen_t *length) {
  return getsockname(socket, address, length);
}
int qz_setsockopt(int socket, int level, int name, const void *value, socklen_t length) {
  return setsockopt(socket, level, name, value, length);
}
int qz_shutdown(int socket, int how) { return shutdown(socket, how); }
// Not retried on failure: Linux releases the descriptor even when close reports EINTR, and a
// second close could hit one that another thread has just opened.
int qz_close_socket(int socket) { return close(socket); }
int qz_socket_voip(int domain, int type, int protocol) { return qz_socket(domain, type, protocol); }
int qz_connect_voip(int socket, const struct sockaddr *address, socklen_t length) {
  return connect(socket, address, length);
}
int qz_close_socket_voip(int socket) { return close(socket); }
// fds[0] is the read end and fds[1] the write end.
int qz_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }
int qz_pipe_set_blocking(int fd, bool blocking) { return set_blocking(fd, blocking); }
ssize_t qz_pipe_read(int fd, void *data, size_t length) { return read(fd, data, length); }
ssize_t qz_pipe_write(int fd, const void *data, size_t length) { return write(fd, data, length); }
int qz_close_pipe(int fd) { return close(fd); }

// Turns the address into numeric text and hands it to getaddrinfo, which on Apple platforms can
// synthesize an IPv6 address on a NAT64 network. The result is written only when an IPv6 entry is
// found, so on false it keeps its old content.
bool ios_ipv4_to_ipv6(const qz_sock_addr *address, qz_sock_addr *result) {
  char host[64];
  qz_sock_addr_write_addr(address, host, sizeof host);
  addrinfo hints = {};
  // AI_NUMERICHOST rules out a name lookup, as the host is already a literal address;
  // AI_ADDRCONFIG limits the answer to address families configured on this machine.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  // The service name only fills in a port that is replaced below: for an input port of 443, the
  // entry arrives with 80 and the result leaves with 443.
  int r = getaddrinfo(host, "http", &hints, &list);
  if (r) {
    QZ_WARN(DEBUG_BASE, "getaddrinfo() = %d: %s", r, gai_strerror(r));
    return false;
  }
  bool found = false;
  for (addrinfo *ai = list; ai && !found; ai = ai->ai_next) {
    // IPv4 entries are passed over, and the length is checked before the cast to sockaddr_in6.
    if (ai->ai_family != AF_INET6 || ai->ai_addrlen != sizeof(sockaddr_in6)) continue;
    qz_sock_addr_construct_v6(result, reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr));
    qz_sock_addr_set_port(result, qz_sock_addr_get_port(address));
    found = true;
  }
  // Reached whether or not an entry matched, so the list is released on both outcomes.
  freeaddrinfo(list);
  return found;
}
