/*
 * Moves outer packets through four replaceable device functions, using one static connection
 * record. Open stores the destination and proxy, then relies on reset, which closes any old
 * descriptor before asking for a new one; send and recv work on that descriptor. With a proxy set,
 * the plain address and port getters name the proxy, while the proxied ones still name the real
 * destination.
 */
#include "phone/net/tunnel/tunnel_fake_tcp.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {
// A TUN or raw socket here would let SSH forwarding of inner port 22 reach
// the host's own sshd from the service: there is no device.
int no_open() { return -1; }
void no_close(int) {}
int no_write(int, const uint8_t *, size_t) { return -1; }
int no_read(int, uint8_t *, size_t) { return -1; }

struct {
  int fd = -1;
  uint32_t daddr;
  uint16_t port;
  proxy_settings proxy;
} conn;

bool use_proxy() { return conn.proxy.type != PROXY_TYPE_NONE; }
}  // namespace

int (*os_tunnel_open)() = no_open;
void (*os_tunnel_close)(int fd) = no_close;
int (*os_tunnel_write)(int fd, const uint8_t *data, size_t length) = no_write;
int (*os_tunnel_read)(int fd, uint8_t *buffer, size_t capacity) = no_read;

bool tunnel_fake_tcp_open(uint32_t, uint32_t daddr, const tunnel_port_setting *config, const proxy_settings *proxy) {
  conn.daddr = daddr;
  if (config && proxy) {
    // Only the first configured port is used, or 0 when there is none.
    conn.port = config->count > 0 ? config->ports[0] : 0;
    conn.proxy = *proxy;
    QZ_INFO(DEBUG_TUNNEL, "Trying fake-TCP tunnel (port=%u)", conn.port);
  } else {
    // Without both pointers, the one that was given is ignored too.
    conn.port = 443;
    memset(&conn.proxy, 0, sizeof conn.proxy);
  }
  return tunnel_fake_tcp_reset();
}

bool tunnel_fake_tcp_reset() {
  tunnel_fake_tcp_close();
  conn.fd = os_tunnel_open();
  if (conn.fd < 0) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to open fake-tcp tunnel device (%m)");
    return false;
  }
  return true;
}

bool tunnel_fake_tcp_close() {
  if (conn.fd >= 0) os_tunnel_close(conn.fd);
  // The -1 makes a second close do nothing.
  conn.fd = -1;
  return true;
}

int tunnel_fake_tcp_get_fd() { return conn.fd; }
bool tunnel_fake_tcp_proxy_required() { return use_proxy(); }
uint32_t tunnel_fake_tcp_get_proxied_daddr() { return conn.daddr; }
uint16_t tunnel_fake_tcp_get_proxied_dst_port() { return conn.port; }
uint32_t tunnel_fake_tcp_get_daddr() {
  return use_proxy() ? conn.proxy.address.v4.sin_addr.s_addr : conn.daddr;
}
// sin_port is in network order and conn.port in host order, so only the proxy's port is converted.
uint16_t tunnel_fake_tcp_get_dst_port() { return use_proxy() ? ntohs(conn.proxy.address.v4.sin_port) : conn.port; }
bool tunnel_fake_tcp_is_connected() { return true; }
qz_time tunnel_fake_tcp_next_send_time() { return 0; }
error_code tunnel_fake_tcp_connect(bool) { return ERROR_SUCCESS; }

bool tunnel_fake_tcp_send(uint8_t *packet, int size) {
  int res = os_tunnel_write(conn.fd, packet, (size_t)size);
  // A short write is a failure too: a packet goes out whole or not at all.
  if (res != size) {
    QZ_WARN(DEBUG_TUNNEL, "Write failed (res=%i, to_send=%i, %m)", res, size);
    return false;
  }
  return true;
}

// *size is the buffer's capacity on entry and the packet's length on success; otherwise it is left
// alone.
int tunnel_fake_tcp_recv(uint8_t *buffer, int *size) {
  int res = os_tunnel_read(conn.fd, buffer, (size_t)*size);
  if (res > 0) {
    *size = res;
    return res;
  }
  QZ_WARN(DEBUG_TUNNEL, "Read failed (res=%i, %m)", res);
  return res;
}
