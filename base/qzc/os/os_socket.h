#pragma once
// Every socket, pipe and event-descriptor call goes through these pointers,
// each set to the qz_ implementation of the same name, so that another
// implementation can be put in place without touching callers. Results and
// errno are the platform's. Every descriptor made here is close-on-exec.

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

extern int (*os_socket)(int domain, int type, int protocol);
extern int (*os_socket_get_native_fd)(int socket);
// The timeout, when given, is reduced by the time the call took.
extern int (*os_select)(int count, fd_set *read, fd_set *write, fd_set *except, struct timeval *timeout);
extern int (*os_socket_set_blocking)(int socket, bool blocking);
extern int (*os_connect)(int socket, const struct sockaddr *address, socklen_t length);
extern ssize_t (*os_send)(int socket, const void *data, size_t length, int flags);
extern ssize_t (*os_sendto)(int socket, const void *data, size_t length, int flags, const struct sockaddr *to,
                            socklen_t to_length);
extern ssize_t (*os_recv)(int socket, void *data, size_t length, int flags);
// Several buffers as one write; several datagrams in one call (the count sent).
extern ssize_t (*os_sendmsg)(int socket, const struct msghdr *message, int flags);
extern int (*os_sendmmsg)(int socket, struct mmsghdr *messages, unsigned int count, int flags);
extern ssize_t (*os_recvfrom)(int socket, void *data, size_t length, int flags, struct sockaddr *from,
                              socklen_t *from_length);
extern int (*os_recvmmsg)(int socket, struct mmsghdr *messages, unsigned int count, int flags,
                          struct timespec *timeout);
extern int (*os_bind)(int socket, const struct sockaddr *address, socklen_t length);
extern int (*os_listen)(int socket, int backlog);
extern int (*os_accept)(int socket, struct sockaddr *address, socklen_t *length);
extern int (*os_getsockopt)(int socket, int level, int name, void *value, socklen_t *length);
extern int (*os_getsockname)(int socket, struct sockaddr *address, socklen_t *length);
extern int (*os_setsockopt)(int socket, int level, int name, const void *value, socklen_t length);
extern int (*os_shutdown)(int socket, int how);
extern int (*os_close_socket)(int socket);
extern int (*os_socket_voip)(int domain, int type, int protocol);
extern int (*os_connect_voip)(int socket, const struct sockaddr *address, socklen_t length);
extern int (*os_close_socket_voip)(int socket);
extern int (*os_pipe)(int fds[2]);
extern int (*os_pipe_set_blocking)(int fd, bool blocking);
extern ssize_t (*os_pipe_read)(int fd, void *data, size_t length);
extern ssize_t (*os_pipe_write)(int fd, const void *data, size_t length);
extern int (*os_close_pipe)(int fd);
extern int (*os_eventfd)(uint64_t initial, int flags);
extern int (*os_eventfd_write)(int fd, uint64_t value);
extern int (*os_eventfd_read)(int fd, uint64_t *value);
extern int (*os_close_eventfd)(int fd);

int qz_socket(int domain, int type, int protocol);
int qz_socket_get_native_fd(int socket);
int qz_select(int count, fd_set *read, fd_set *write, fd_set *except, struct timeval *timeout);
int qz_socket_set_blocking(int socket, bool blocking);
int qz_connect(int socket, const struct sockaddr *address, socklen_t length);
ssize_t qz_send(int socket, const void *data, size_t length, int flags);
ssize_t qz_sendto(int socket, const void *data, size_t length, int flags, const struct sockaddr *to,
                  socklen_t to_length);
ssize_t qz_sendmsg(int socket, const struct msghdr *message, int flags);
int qz_sendmmsg(int socket, struct mmsghdr *messages, unsigned int count, int flags);
ssize_t qz_recv(int socket, void *data, size_t length, int flags);
ssize_t qz_recvfrom(int socket, void *data, size_t length, int flags, struct sockaddr *from,
                    socklen_t *from_length);
int qz_recvmmsg(int socket, struct mmsghdr *messages, unsigned int count, int flags, struct timespec *timeout);
int qz_bind(int socket, const struct sockaddr *address, socklen_t length);
int qz_listen(int socket, int backlog);
int qz_accept(int socket, struct sockaddr *address, socklen_t *length);
int qz_getsockopt(int socket, int level, int name, void *value, socklen_t *length);
int qz_getsockname(int socket, struct sockaddr *address, socklen_t *length);
int qz_setsockopt(int socket, int level, int name, const void *value, socklen_t length);
int qz_shutdown(int socket, int how);
int qz_close_socket(int socket);
int qz_socket_voip(int domain, int type, int protocol);
int qz_connect_voip(int socket, const struct sockaddr *address, socklen_t length);
int qz_close_socket_voip(int socket);
int qz_pipe(int fds[2]);
int qz_pipe_set_blocking(int fd, bool blocking);
ssize_t qz_pipe_read(int fd, void *data, size_t length);
ssize_t qz_pipe_write(int fd, const void *data, size_t length);
int qz_close_pipe(int fd);

// Event descriptors: an emulation of the Linux eventfd on a Unix-domain
// datagram socket connected to itself (an abstract name, no file). Values
// queue one datagram each and are never summed.
constexpr int QZ_EFD_NONBLOCK = 2;
constexpr int QZ_EFD_SEMAPHORE = 4;  // refused with EINVAL
int qz_eventfd(uint64_t initial, int flags);
int qz_eventfd_write(int fd, uint64_t value);
// Skips values of 0; returns 0 with the first other value.
int qz_eventfd_read(int fd, uint64_t *value);
int qz_close_eventfd(int fd);

// The IPv6 address by which an IPv4 destination is reached on a network
// that offers IPv4 only through IPv6; false when there is none.
bool ios_ipv4_to_ipv6(const qz_sock_addr *address, qz_sock_addr *result);
