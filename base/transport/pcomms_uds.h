#pragma once
// The "unix_domain_socket" pcomms back end: seven Unix-domain stream
// sockets side by side, one per class of traffic, so that bulky media never
// queues behind control frames. The core listens; the video engine connects.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"

constexpr int PCOMMS_UDS_SOCKETS = 7;
constexpr int PCOMMS_UDS_POOL_FRAMES = 1792;
constexpr int PCOMMS_UDS_SOCKET_BUFFER = 393216;

enum : uint8_t {
  PCOMMS_UDS_ROLE_SERVER = 0,
  PCOMMS_UDS_ROLE_CLIENT = 1,  // any value but 0
};

struct pcomms_uds_params {
  uint8_t role;
  uint8_t reserved[7];
  qz_sock_addr addresses[PCOMMS_UDS_SOCKETS];
};
static_assert(offsetof(pcomms_uds_params, addresses) == 8, "addresses start at byte 8");

// The socket that carries a frame of this type.
int pcomms_uds_socket_for_type(uint8_t type);

struct pcomms;
// A descriptor that polls readable while a connected data socket of the
// link has bytes the link has not yet taken in, so that a reader's loop can
// sleep on it instead of waking to poll; -1 when the link has none (another
// back end, or no readiness set).
int pcomms_uds_wake_descriptor(pcomms *pc);

// The base of the seven socket paths: the private run-time folder followed
// by "/quorvanev"; socket n adds the digit n.
error_code mac_hollin2_socket_path_base(char *buffer, size_t size);
