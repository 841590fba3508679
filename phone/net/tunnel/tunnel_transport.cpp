/*
 * Maps a transport type to its table of functions and holds the small socket helpers the
 * transports share. A holder of the table can call a transport without knowing which one it is.
 * The helpers report through return values and leave closing the socket to the caller; the poll
 * and error checks together tell how a non-blocking connect ended.
 */
#include "phone/net/tunnel/tunnel_transport.h"

#include <arpa/inet.h>
#include <poll.h>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "phone/net/tunnel/tunnel_fake_tcp.h"
#include "phone/net/tunnel/tunnel_real_tcp.h"
#include "phone/net/tunnel/tunnel_udp.h"

const char *tunnel_transport_type_to_str(uint32_t type) {
  switch (type) {
    case TUNNEL_TRANSPORT_NONE:
      return "NONE";
    case TUNNEL_TRANSPORT_UDP:
      return "UDP";
    case TUNNEL_TRANSPORT_FAKE_TCP:
      return "FAKE_TCP";
    case TUNNEL_TRANSPORT_REAL_TCP:
      return "REAL_TCP";
    default:
      return "UNKNOWN";
  }
}

// The slots are filled by position, so each list must follow the field order of
// tunnel_transport_ops; a function of the same signature in the wrong slot still compiles. nullptr
// marks an operation the transport lacks, such as send_many for fake TCP.
void tunnel_transport_ops_for(uint32_t type, tunnel_transport_ops *ops) {
  switch (type) {
    case TUNNEL_TRANSPORT_UDP:
      *ops = {tunnel_udp_open,        tunnel_udp_reset,        tunnel_udp_close,   tunnel_udp_get_fd,
              tunnel_udp_get_src_port, nullptr,                nullptr,            nullptr,
              tunnel_udp_get_daddr,   tunnel_udp_get_dst_port, tunnel_udp_is_connected, tunnel_udp_next_send_time,
              tunnel_udp_connect,     tunnel_udp_send,         tunnel_udp_recv,    tunnel_udp_set_tos,
              tunnel_udp_send_many};
      return;
    case TUNNEL_TRANSPORT_FAKE_TCP:
      *ops = {tunnel_fake_tcp_open,
              tunnel_fake_tcp_reset,
              tunnel_fake_tcp_close,
              tunnel_fake_tcp_get_fd,
              nullptr,
              tunnel_fake_tcp_proxy_required,
              tunnel_fake_tcp_get_proxied_daddr,
              tunnel_fake_tcp_get_proxied_dst_port,
              tunnel_fake_tcp_get_daddr,
              tunnel_fake_tcp_get_dst_port,
              tunnel_fake_tcp_is_connected,
              tunnel_fake_tcp_next_send_time,
              tunnel_fake_tcp_connect,
              tunnel_fake_tcp_send,
              tunnel_fake_tcp_recv,
              nullptr,
              nullptr};
      return;
    case TUNNEL_TRANSPORT_REAL_TCP:
      *ops = {tunnel_real_tcp_open,
              tunnel_real_tcp_reset,
              tunnel_real_tcp_close,
              tunnel_real_tcp_get_fd,
              tunnel_real_tcp_get_src_port,
              tunnel_real_tcp_proxy_required,
              tunnel_real_tcp_get_proxied_daddr,
              tunnel_real_tcp_get_proxied_dst_port,
              tunnel_real_tcp_get_daddr,
              tunnel_real_tcp_get_dst_port,
              tunnel_real_tcp_is_connected,
              tunnel_real_tcp_next_send_time,
              tunnel_real_tcp_connect,
              tunnel_real_tcp_send,
              tunnel_real_tcp_recv,
              tunnel_real_tcp_set_tos,
              tunnel_real_tcp_send_many};
      return;
    default:
      // NONE ends here as well, and *ops is not written.
      QZ_ASSERT(0, "Unhandled tunnel transport (%i)", (int)type);
  }
}

bool tunnel_bind_ip(uint32_t *addr) {
  if (!cmdline_option_specified("bind_ip")) return false;
  auto *storage = static_cast<const char *const *>(cmdline_option_storage("bind_ip"));
  in_addr a{};
  // Anything but a dotted IPv4 address counts as no address given, and *addr keeps the caller's
  // value.
  if (!storage || !*storage || inet_pton(AF_INET, *storage, &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

error_code tunnel_poll_socket(int fd, bool write) {
  // poll, not a descriptor set: descriptors of 1024 and more are valid.
  pollfd p{fd, (short)(write ? POLLOUT : POLLIN), 0};
  // Error and hang-up conditions also make poll return 1, so success means that the next call will
  // not wait, not that it will succeed.
  int r = poll(&p, 1, 0);
  if (r < 0) {
    QZ_WARN(DEBUG_TUNNEL, "select() failed (%m)");
    return ERROR_UNKNOWN;
  }
  return r == 0 ? ERROR_TRY_AGAIN : ERROR_SUCCESS;
}

bool tunnel_socket_error(int fd, int *error) {
  *error = 0;
  socklen_t length = sizeof *error;
  // Reading SO_ERROR clears it, so a second call would report 0. True says that the option could
  // be read, not that *error is 0.
  if (os_getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &length) == 0) return true;
  QZ_WARN(DEBUG_TUNNEL, "getsockopt() failed (%m)");
  return false;
}
