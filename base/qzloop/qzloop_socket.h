#pragma once
// Luffs and gaffs over sockets: a non-blocking TCP client stream (with
// optional TCP fast open), a bound and connected UDP datagram socket, and a
// listening TCP acceptor whose connections are stream luffs.

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qzloop_luff.h"

struct qzloop_pktbuf_pool {
  pktbuf *(*alloc)(void *user, size_t size);
  void (*free)(void *user, pktbuf *packet);
  void *user;
};

enum : uint32_t {
  QZLOOP_LUFF_OPTION_FAST_OPEN = 1,
};

// Shared with the user-space stack's luffs.
struct qzloop_luff_options {
  uintptr_t stack_words[2];
  qzloop_pktbuf_pool pool;
  uint32_t flags;
};

enum : int {
  QZLOOP_SOCKET_KIND_STREAM = 1,
  QZLOOP_SOCKET_KIND_DATAGRAM = 2,
};

struct qzloop_socket_luff {
  qzloop_luff header;
  int sockfd;
  qzloop_waitable waitable;
  bool connecting;
  bool write_closed;
  bool read_closed;
  qz_sock_addr peer;
  int kind;
  qzloop_pktbuf_pool pool;
  qzloop_error_stack errors;
  bool want_write;
  bool want_read;
  bool fast_open;
  bool fast_open_done;
  qz_sock_addr fast_open_dest;
};

struct qzloop_socket_gaff {
  qzloop_gaff header;
  int sockfd;
  qzloop_waitable waitable;
  int type;
  qzloop_error_stack errors;
};

error_code qzloop_luff_socket_tcp_client_create(qzloop *loop, qzloop_luff **luff, const qz_sock_addr *address,
                                                const qzloop_luff_options *options);
error_code qzloop_luff_socket_udp_create(qzloop *loop, qzloop_luff **luff, const qz_sock_addr *local,
                                         const qz_sock_addr *remote, const qzloop_luff_options *options);
// The caller closes the descriptor when this fails.
error_code qzloop_luff_socket_create(qzloop *loop, int descriptor, bool accepted_or_datagram, qzloop_luff **luff);
enum : uint32_t {
  QZLOOP_GAFF_OPTION_FAST_OPEN = 1,
};
error_code qzloop_gaff_tcp_create(qzloop *loop, qzloop_gaff **gaff, const qz_sock_addr *address, uint32_t options);
