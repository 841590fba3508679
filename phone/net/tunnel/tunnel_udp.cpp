/*
 * Carries outer packets, which arrive with IPv4 and UDP headers in front, over an ordinary
 * datagram socket: sending takes the destination from the headers and strips them, receiving
 * builds them again. tunnel_udp_open stores the settings and tunnel_udp_reset makes the sockets;
 * tunnel_udp_connect is then called again and again, first to get a SOCKS5 association if a proxy
 * is set, then to probe the configured ports for the earliest that answers. The state is in the
 * file's conn, proxy and connectivity records, which take no lock of their own, so callers must
 * not overlap.
 */
#include "phone/net/tunnel/tunnel_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "base/tunnel/socks.h"

namespace {
// Steps of the handshake on the proxy's TCP connection. connect_proxy moves forward through them
// in this order, and a reset goes back to the first.
enum socks5_udp_state {
  SOCKS5_CONNECTING = 0,
  SOCKS5_METHOD_SENT = 1,
  SOCKS5_METHOD_ACCEPTED = 2,
  SOCKS5_REQUEST_SENT = 3,
  SOCKS5_ASSOCIATED = 4,
};

// As the server address, together with no port settings and no proxy, this asks tunnel_udp_open
// for a local media tunnel.
constexpr uint32_t NO_SERVER = 0xffffffffu;
constexpr int BUFFER_SIZE = 131072;
constexpr int HEADERS = 28;  // rebuilt IPv4 and UDP headers
// 20 bytes of IPv4 header, 8 of UDP and 9 of payload; the 9 are what goes on the wire.
constexpr int PROBE_SIZE = 37;

struct {
  int fd = -1;
  // Both in network order, because they are copied straight into and out of header bytes;
  // local_port below is in host order.
  uint32_t saddr, daddr;
  tunnel_port_setting config;
  uint32_t local_addr;
  uint16_t local_port;
  int tos;
  bool segmenting;  // runs of equal datagrams leave as one segmented send
  uint32_t serial;
} conn;

struct {
  proxy_settings settings;
  // The TCP control connection. It stays open after the association is made, since a SOCKS5
  // association ends with the connection it was asked for on.
  int fd = -1;
  int state;
  // Limit for the current step, not for the whole handshake: 5 s for the TCP connect and 5 s anew
  // after each message sent.
  qz_time deadline;
  uint8_t method_reply[PROXY_SOCKS5_AUTH_REPLY_SIZE];
  uint8_t request_reply[PROXY_SOCKS5_REPLY_SIZE];
  // Bytes of the current reply read so far, as TCP may deliver it in pieces.
  int received;
} proxy;

struct {
  int passes;
  // Index of the earliest port that has answered; equal to the port count while none has. Ports at
  // or behind it are not worth probing.
  int best;
  int cursor;
  // Zero until a first probe is sent, which also tells tunnel_udp_connect not to step the cursor
  // yet.
  qz_time next_probe;
  bool connected;
} connectivity;

struct {
  debug_ratelimit ignored, send_block, slow_send, recv_block, slow_recv, dropped;
} rl_debug;

// The type decides this alone: tunnel_udp_connect sets it to none to fall back to direct sending,
// even though the proxy's socket may still be open.
bool proxy_in_use() { return proxy.settings.type == PROXY_TYPE_SOCKS; }

// The association's relay: the address and port of the proxy's reply, where
// an address of zero means the proxy's own.
qz_sock_addr relay_addr() {
  // The reply holds the address in bytes 4 to 7 and the port in 8 and 9, high byte first: 0x04
  // 0x38 is port 1080.
  uint32_t addr;
  memcpy(&addr, proxy.request_reply + 4, 4);
  if (addr == 0) addr = qz_sock_addr_get_addr4(&proxy.settings.address);
  qz_sock_addr relay;
  qz_sock_addr_construct_addr4_port(&relay, addr, (uint16_t)(proxy.request_reply[8] << 8 | proxy.request_reply[9]));
  return relay;
}

long long ms_since(qz_time start) { return (long long)qz_dur_to_ms(time_internal_clock() - start); }

bool fail_reset(const char *message) {
  // Logged before the close, which could change the errno that %m prints.
  QZ_WARN(DEBUG_TUNNEL, "%s (%m)", message);
  tunnel_udp_close();
  return false;
}

// Port 0 lets the kernel choose. The datagram socket is bound in either case, so that its port is
// known before anything is sent; the proxy's socket needs a bind just when the command line names
// an address.
bool bind_local(int fd, bool always) {
  uint32_t addr = INADDR_ANY;
  bool given = tunnel_bind_ip(&addr);
  if (!given && !always) return true;
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, addr, 0);
  return os_bind(fd, qz_sock_addr_get_sockaddr(&a), sizeof(sockaddr_in)) == 0;
}

// Takes the handshake as far as it goes without waiting; ERROR_TRY_AGAIN means call again.
// ERROR_TIMEOUT stands for more than a passed deadline: a refused connection, a closed one and a
// rejected reply return it too, because it is the code on which tunnel_udp_connect gives up the
// proxy and goes direct. Other errors are passed up as they are.
error_code connect_proxy() {
  if (time_internal_clock() > proxy.deadline) {
    QZ_WARN(DEBUG_TUNNEL, "Proxy connection attempt timed out");
    return ERROR_TIMEOUT;
  }
  if (proxy.state == SOCKS5_CONNECTING) {
    // Writable says that the connect has ended, well or badly; SO_ERROR below tells which.
    error_code r = tunnel_poll_socket(proxy.fd, true);
    if (r != ERROR_SUCCESS) return r;
    int err;
    if (!tunnel_socket_error(proxy.fd, &err)) return ERROR_UNKNOWN;
    if (err != 0) {
      QZ_WARN(DEBUG_TUNNEL, "getsockopt() returned an error (error=%i)", err);
      return ERROR_TIMEOUT;
    }
  }
  // Two rounds at most, the method exchange and then the associate request. The next message is
  // sent in the same call that completes the reply before it, since no further event on the socket
  // would prompt it.
  for (;;) {
    if (proxy.state == SOCKS5_CONNECTING || proxy.state == SOCKS5_METHOD_ACCEPTED) {
      uint8_t msg[PROXY_SOCKS5_REQUEST_SIZE];
      size_t size;
      if (proxy.state == SOCKS5_CONNECTING) {
        proxy_socks5_create_auth_msg(msg);
        size = PROXY_SOCKS5_AUTH_SIZE;
      } else {
        qz_sock_addr self;
        // The request tells the proxy which address and port the datagrams will come from, so the
        // datagram socket has to be bound by now.
        qz_sock_addr_construct_addr4_port(&self, conn.saddr, conn.local_port);
        proxy_socks5_create_request_msg(msg, PROXY_SOCKS5_UDP_ASSOCIATE, &self);
        size = PROXY_SOCKS5_REQUEST_SIZE;
      }
      ssize_t res = os_send(proxy.fd, msg, size, MSG_NOSIGNAL);
      // A message taken in part counts as failed, as nothing here remembers an offset to go on
      // from.
      if (res != (ssize_t)size) {
        QZ_WARN(DEBUG_TUNNEL, "os_send() returned an error (res=%i, %m)", (int)res);
        return ERROR_UNKNOWN;
      }
      proxy.state = proxy.state == SOCKS5_CONNECTING ? SOCKS5_METHOD_SENT : SOCKS5_REQUEST_SENT;
      proxy.deadline = time_internal_clock() + qz_dur_from_secs(5);
      proxy.received = 0;
    }
    if (proxy.state != SOCKS5_METHOD_SENT && proxy.state != SOCKS5_REQUEST_SENT) return ERROR_SUCCESS;
    error_code r = tunnel_poll_socket(proxy.fd, false);
    if (r != ERROR_SUCCESS) return r;
    bool method = proxy.state == SOCKS5_METHOD_SENT;
    uint8_t *buf = method ? proxy.method_reply : proxy.request_reply;
    int want = method ? PROXY_SOCKS5_AUTH_REPLY_SIZE : PROXY_SOCKS5_REPLY_SIZE;
    // Asks for just the missing bytes: with 4 bytes in, it reads want - 4 more to buf + 4, and
    // nothing behind the reply is taken.
    ssize_t res = os_recv(proxy.fd, buf + proxy.received, (size_t)(want - proxy.received), 0);
    if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_TRY_AGAIN;
    // 0 means that the proxy closed the connection.
    if (res <= 0) {
      QZ_WARN(DEBUG_TUNNEL, "os_recv() returned an error (res=%i, %m)", (int)res);
      return ERROR_TIMEOUT;
    }
    proxy.received += (int)res;
    if (proxy.received < want) return ERROR_TRY_AGAIN;
    proxy.received = 0;
    if (method) {
      if (proxy_socks5_parse_auth_reply(buf) != ERROR_SUCCESS) return ERROR_TIMEOUT;
      proxy.state = SOCKS5_METHOD_ACCEPTED;
      continue;
    }
    if (proxy_socks5_parse_request_reply(buf) != ERROR_SUCCESS) return ERROR_TIMEOUT;
    proxy.state = SOCKS5_ASSOCIATED;
    return ERROR_SUCCESS;
  }
}

// Builds a whole outer packet, because tunnel_udp_send reads the destination from its headers;
// that also sends the probe through the relay once there is an association. The cursor must be
// below the port count. Byte 3 is the total length of 37, byte 25 the UDP length of 8 + 9 = 17.
bool send_probe() {
  uint8_t probe[PROBE_SIZE] = {};
  probe[0] = 0x45;
  probe[3] = PROBE_SIZE;
  probe[8] = 64;
  probe[9] = 17;
  memcpy(probe + 12, &conn.saddr, 4);
  memcpy(probe + 16, &conn.daddr, 4);
  uint16_t port = conn.config.ports[connectivity.cursor];
  probe[20] = (uint8_t)(conn.local_port >> 8);
  probe[21] = (uint8_t)conn.local_port;
  probe[22] = (uint8_t)(port >> 8);
  probe[23] = (uint8_t)port;
  probe[25] = 17;
  probe[36] = 0x10;
  return tunnel_udp_send(probe, PROBE_SIZE);
}

// Reads one datagram and judges whether it answers a probe. ERROR_SUCCESS comes just for the first
// configured port; a later port is noted in best and the search goes on.
error_code probe_reply() {
  uint8_t buffer[1500];
  int size = sizeof buffer;
  int r = tunnel_udp_recv(buffer, &size);
  if (r <= 0) return ERROR_IO;
  bool iph = ptunnel_helper_valid_ip_header(buffer, (size_t)size, nullptr, 0);
  uint32_t src;
  memcpy(&src, buffer + 12, 4);
  // Compared in network order. tunnel_udp_recv wrote the sender there, or the one named by the
  // SOCKS5 header when the relay brought it.
  bool ips = src == conn.daddr;
  bool udpt = iph && ptunnel_helper_valid_udptun_header(buffer + 20, (size_t)size - 20, nullptr, 0);
  if (!(iph && ips && udpt)) {
    if (debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_DEBUG)) {
      char text[1024];
      ptunnel_debug_print_packet_raw(buffer, (size_t)size, text, sizeof text);
      QZ_LOG_RATELIMIT(&rl_debug.ignored, DEBUG_TUNNEL, DEBUG_LEVEL_DEBUG, "Ignoring (%s%s%s) :: %s",
                       iph ? "iph," : "invalid_ip_header,", ips ? "ips," : "invalid_ip_saddr",
                       udpt ? "udpt" : "invalid_udptun_header", text);
    }
    return ERROR_TRY_AGAIN;
  }
  uint16_t port = (uint16_t)(buffer[20] << 8 | buffer[21]);
  QZ_INFO(DEBUG_TUNNEL, "Received possible response to probe (port=%u)", port);
  int index = -1;
  for (int i = 0; i < conn.config.count; i++)
    if (conn.config.ports[i] == port) {
      index = i;
      break;
    }
  // With three ports best starts at 3. An answer from index 2 lowers it to 2, so that 0 and 1
  // remain to be probed; a repeated answer from 2 changes nothing, and one from 0 cannot be
  // bettered and ends the search.
  if (index < 0 || index >= connectivity.best) return ERROR_TRY_AGAIN;
  connectivity.best = index;
  connectivity.cursor = 0;
  if (index == 0) {
    connectivity.connected = true;
    return ERROR_SUCCESS;
  }
  return ERROR_TRY_AGAIN;
}
}  // namespace

bool tunnel_udp_open(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config, const proxy_settings *proxy_in) {
  for (debug_ratelimit *r : {&rl_debug.ignored, &rl_debug.send_block, &rl_debug.slow_send, &rl_debug.recv_block,
                             &rl_debug.slow_recv, &rl_debug.dropped})
    debug_ratelimit_init(r, qz_dur_from_secs(1));
  conn.saddr = saddr;
  conn.daddr = daddr;
  // There is no server to probe here, so the tunnel counts as connected at once, and its port
  // count of 0 makes tunnel_udp_get_dst_port return 0.
  if (!config && !proxy_in && daddr == NO_SERVER) {
    memset(&proxy.settings, 0, sizeof proxy.settings);
    conn.config = {};
    connectivity = {};
    connectivity.connected = true;
    QZ_INFO(DEBUG_TUNNEL, "Open UDP tunnel for local media");
  } else {
    conn.config = config ? *config : tunnel_port_setting{};
    // The count comes from settings and bounds the later loops and index checks on ports.
    if (conn.config.count < 0) conn.config.count = 0;
    if (conn.config.count > 16) conn.config.count = 16;
    // A copy, which the fallback to direct sending may change. A reset keeps that change; opening
    // again brings the proxy back.
    if (proxy_in) proxy.settings = *proxy_in;
    else memset(&proxy.settings, 0, sizeof proxy.settings);
    connectivity = {};
    connectivity.best = conn.config.count;
    char ports[256] = "";
    size_t at = 0;
    for (int i = 0; i < conn.config.count && at < sizeof ports; i++)
      at += (size_t)snprintf(ports + at, sizeof ports - at, "%u, ", conn.config.ports[i]);
    // Takes off the last comma and space. Sixteen entries of at most 7 characters are 112, so the
    // text fits.
    if (at >= 2 && at < sizeof ports) ports[at - 2] = '\0';
    QZ_INFO(DEBUG_TUNNEL, "Trying UDP tunnel (ports=%s)", ports);
  }
  return tunnel_udp_reset();
}

// Replaces the sockets but keeps the settings and the result of the probing: a connected tunnel
// stays connected to its chosen port, with a newly bound local port. A proxy in use has to be
// asked for a new association. On failure the sockets opened so far are closed again.
bool tunnel_udp_reset() {
  tunnel_udp_close();
  conn.serial++;
  conn.fd = os_socket(AF_INET, SOCK_DGRAM, 0);
  if (conn.fd < 0) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to create UDP tunnel port (%m)");
    return false;
  }
  // Sends and reads must not hold up the calling thread; a full or empty socket shows as EAGAIN
  // instead.
  if (os_socket_set_blocking(conn.fd, false) != 0) return fail_reset("Failed to make UDP socket non-blocking");
  int size = BUFFER_SIZE;
  if (os_setsockopt(conn.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    return fail_reset("Failed to set SO_RCVBUF on UDP tunnel port");
  if (os_setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    return fail_reset("Failed to set SO_SNDBUF on UDP tunnel port");
  if (!bind_local(conn.fd, true)) return fail_reset("Failed to bind UDP tunnel port");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (os_getsockname(conn.fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
    return fail_reset("getsockname failed on UDP port");
  // The kernel chose the port, so it has to be read back: it goes into the rebuilt headers and the
  // associate request.
  conn.local_addr = local.sin_addr.s_addr;
  conn.local_port = ntohs(local.sin_port);
  // A kernel that knows the option reads it back; the route may still refuse.
  int segment_size = 0;
  socklen_t segment_len = sizeof segment_size;
  // Asked again for each new socket, so a refusal met by tunnel_udp_send_many lasts until the next
  // reset.
  conn.segmenting = os_getsockopt(conn.fd, SOL_UDP, UDP_SEGMENT, &segment_size, &segment_len) == 0;
  if (!conn.segmenting) QZ_INFO(DEBUG_TUNNEL, "No UDP segmentation on this kernel (%m)");
  if (proxy_in_use()) {
    proxy.fd = os_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (proxy.fd < 0) return fail_reset("Failed to create UDP proxy socket");
    if (os_socket_set_blocking(proxy.fd, false) != 0) return fail_reset("Failed to make UDP proxy socket non-blocking");
    if (!bind_local(proxy.fd, false)) return fail_reset("Failed to bind UDP proxy socket");
    // EINPROGRESS is the usual answer of a non-blocking connect; connect_proxy waits for the
    // outcome.
    if (os_connect(proxy.fd, qz_sock_addr_get_sockaddr(&proxy.settings.address), sizeof(sockaddr_in)) != 0 &&
        errno != EINPROGRESS)
      return fail_reset("Failed to connect UDP proxy socket");
    proxy.deadline = time_internal_clock() + qz_dur_from_secs(5);
    proxy.state = SOCKS5_CONNECTING;
    proxy.received = 0;
  }
  return true;
}

// May be called with nothing open. Settings, port choice and proxy state are left alone, which
// lets tunnel_udp_reset begin with it; a descriptor of -1 makes later sends and reads fail at
// once.
bool tunnel_udp_close() {
  if (conn.fd < 0 && proxy.fd < 0) return true;
  qz_time start = time_internal_clock();
  QZ_INFO(DEBUG_TUNNEL, "Start closing tunnel sockets...");
  if (conn.fd >= 0) os_close_socket(conn.fd);
  if (proxy.fd >= 0) os_close_socket(proxy.fd);
  conn.fd = proxy.fd = -1;
  QZ_INFO(DEBUG_TUNNEL, "Closing tunnel sockets took %lldms", ms_since(start));
  return true;
}

int tunnel_udp_get_fd() {
  // During the handshake the replies come on the TCP socket, afterwards on the datagram socket, so
  // a descriptor held from before the association is the wrong one to wait on.
  if (proxy_in_use() && proxy.state != SOCKS5_ASSOCIATED && proxy.fd >= 0) return proxy.fd;
  return conn.fd;
}

// Changes with each reset. A descriptor number cannot show that, as the kernel may give the new
// socket the old number.
uint32_t tunnel_udp_socket_serial() { return conn.serial; }

uint16_t tunnel_udp_get_src_port() { return conn.local_port; }

uint32_t tunnel_udp_get_daddr() { return conn.daddr; }

uint16_t tunnel_udp_get_dst_port() {
  int best = connectivity.best;
  // 0 until a port has answered, because best then equals the count.
  return best >= 0 && best < conn.config.count ? conn.config.ports[best] : 0;
}

bool tunnel_udp_is_connected() { return connectivity.connected; }

qz_time tunnel_udp_next_send_time() {
  // The end of a TCP connect shows as writable, not readable, so it is looked for every 5 ms.
  if (proxy_in_use() && proxy.state == SOCKS5_CONNECTING) return time_internal_clock() + qz_dur_from_ms(5);
  return connectivity.next_probe;
}

// With timer set it sends the next probe, without it reads what may be an answer; while a proxy
// handshake is under way both advance that instead. ERROR_TRY_AGAIN asks for further calls.
error_code tunnel_udp_connect(bool timer) {
  if (proxy_in_use() && proxy.state != SOCKS5_ASSOCIATED) {
    error_code r = connect_proxy();
    // The association alone does not say which port answers; the probes start with the next call,
    // through the relay.
    if (r == ERROR_SUCCESS) return ERROR_TRY_AGAIN;
    if (r == ERROR_TIMEOUT) {
      QZ_WARN(DEBUG_TUNNEL, "Failed to connect to proxy, try direct connection");
      proxy.settings.type = PROXY_TYPE_NONE;
      // Makes the next timer call send its probe without stepping the cursor first.
      connectivity.next_probe = 0;
      return ERROR_TRY_AGAIN;
    }
    return r;
  }
  if (!timer) return probe_reply();
  // The first probe goes to the port under the cursor, later ones to the port after it.
  if (connectivity.next_probe != 0) connectivity.cursor++;
  if (connectivity.cursor >= connectivity.best) {
    connectivity.passes++;
    // Two silent ports get probes 0, 1, 0, 1, 0, 1 at 250 ms intervals, and the seventh call, 1.5
    // s after the first, ends the third pass.
    if (connectivity.passes >= 3) {
      connectivity.connected = true;
      // Three passes brought no answer from an earlier port, so the best one found is taken.
      if (connectivity.best < conn.config.count) return ERROR_SUCCESS;
      QZ_ERROR(DEBUG_TUNNEL, "UDP tunnel connection not possible");
      return ERROR_UNKNOWN;
    }
    connectivity.cursor = 0;
  }
  // The check matters with no ports configured: the cursor is then 0 and there is no entry to
  // read.
  bool sent = connectivity.cursor < conn.config.count && send_probe();
  // Set even when the send failed, so a failing socket is tried at the same pace.
  connectivity.next_probe = time_internal_clock() + qz_dur_from_ms(250);
  if (sent) QZ_INFO(DEBUG_TUNNEL, "Sent tunnel probe (port=%u)", conn.config.ports[connectivity.cursor]);
  return ERROR_TRY_AGAIN;
}

namespace {
// Where a packet's datagram goes and its bytes (behind a SOCKS5 header when
// the relay carries it); false for a packet too short to hold its headers.
bool datagram_of(uint8_t *packet, int size, qz_sock_addr *to, iovec *bytes) {
  // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 + 8 = 28. The
  // destination port is then in bytes 22 and 23, 6 and 5 before the payload.
  int header = (packet[0] & 0x0f) * 4 + 8;
  if (size < header) return false;
  uint32_t daddr;
  memcpy(&daddr, packet + 16, 4);
  uint16_t dport = (uint16_t)(packet[header - 6] << 8 | packet[header - 5]);
  qz_sock_addr_construct_addr4_port(to, daddr, dport);
  uint8_t *data = packet + header;
  size_t length = (size_t)(size - header);
  // Just packets for the server go through the relay; other destinations are sent to directly. The
  // SOCKS5 header is written over the end of the packet's own headers, right before the payload,
  // which saves a copy but destroys those header bytes. The destination must be read before that.
  if (proxy_in_use() && proxy.state == SOCKS5_ASSOCIATED && daddr == conn.daddr && header >= PROXY_SOCKS5_UDP_HEADER_SIZE) {
    uint8_t *h = packet + header - PROXY_SOCKS5_UDP_HEADER_SIZE;
    proxy_socks5_create_udp_header(h, to);
    data = h;
    length += PROXY_SOCKS5_UDP_HEADER_SIZE;
    *to = relay_addr();
  }
  *bytes = iovec{data, length};
  return true;
}

// A send that did not take the whole datagram: a full socket drops it and
// counts as sent, anything else fails.
bool judge_failed_send(ssize_t res, size_t length, const qz_sock_addr *to, long long ms) {
  // Reads errno, so nothing that could change it may come between the failed call and this one.
  if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    QZ_LOG_RATELIMIT(&rl_debug.send_block, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                     "UDP tunnel send would block (ms_taken_to_send=%lldms)", ms);
    return true;
  }
  QZ_WARN(DEBUG_TUNNEL, "Send failed (res=%i, to_send=%i, sa=%p{qz_sock_addr}(%u), %m, ms_taken_to_send=%lld)",
          (int)res, (int)length, to, (unsigned)AF_INET, ms);
  return false;
}

void judge_slow_send(long long ms) {
  if (ms >= 501) QZ_LOG_RATELIMIT(&rl_debug.slow_send, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Tunnel send took %lldms", ms);
}
}  // namespace

bool tunnel_udp_send(uint8_t *packet, int size) {
  // A closed socket and a packet too short for its headers fail without a system call.
  if (conn.fd < 0) return false;
  qz_sock_addr to;
  iovec bytes;
  if (!datagram_of(packet, size, &to, &bytes)) return false;
  qz_time start = time_internal_clock();
  ssize_t res = os_sendto(conn.fd, bytes.iov_base, bytes.iov_len, MSG_NOSIGNAL, qz_sock_addr_get_sockaddr(&to),
                          sizeof(sockaddr_in));
  long long ms = ms_since(start);
  if (res == (ssize_t)bytes.iov_len) {
    judge_slow_send(ms);
    return true;
  }
  return judge_failed_send(res, bytes.iov_len, &to, ms);
}

namespace {
// The kernel's limit of segments in one offloaded datagram.
constexpr int MAX_SEGMENTS = 64;

// Compares address and port alone, the two values datagram_of sets.
bool same_destination(const qz_sock_addr *a, const qz_sock_addr *b) {
  return qz_sock_addr_get_addr4(a) == qz_sock_addr_get_addr4(b) && qz_sock_addr_get_port(a) == qz_sock_addr_get_port(b);
}

// How many datagrams from `first` can leave as one segmented send: equal
// sizes to one destination, the last one perhaps shorter.
int segment_run(const iovec *bytes, const qz_sock_addr *to, int first, int count) {
  // The kernel cuts the joined bytes at every multiple of the first size, so just the last piece
  // may be shorter. Sizes 1200, 1200, 1200, 700, 1200 give 4: the 700 ends the run, and the next
  // 1200 starts another.
  size_t size = bytes[first].iov_len;
  if (size == 0) return 1;  // a size of zero asks for no segmentation at all
  size_t total = size;
  int k = first + 1;
  for (; k < count && k - first < MAX_SEGMENTS && same_destination(&to[k], &to[first]); k++) {
    size_t length = bytes[k].iov_len;
    // A longer datagram would be cut in two, and an empty one would vanish. The limit on the total
    // stays below the 65535 a UDP length field can hold.
    if (length == 0 || length > size || total + length > 65000) break;
    total += length;
    if (length < size) return k + 1 - first;
  }
  return k - first;
}

// A refusal that will not change for this socket: the kernel lacks the
// option, or the route's device cannot segment.
bool offload_refused(int error) { return error == EIO || error == EINVAL || error == ENOPROTOOPT; }
}  // namespace

int tunnel_udp_send_many(tunnel_outer *packets, int n) {
  constexpr int MAX_RUN = 16;
  if (conn.fd < 0) return 0;
  // One datagram costs the kernel less through sendto than through sendmmsg.
  if (n == 1) return tunnel_udp_send(packets[0].data, packets[0].size) ? 1 : 0;
  // Datagrams dealt with so far, and so the return value. Each round either raises it, raises
  // plain_until or returns, which is what ends the loop.
  int done = 0;
  int plain_until = 0;  // datagrams before this go unsegmented: their segmented send failed
  while (done < n) {
    iovec bytes[MAX_RUN];
    qz_sock_addr to[MAX_RUN];
    int count = 0;
    for (; count < MAX_RUN && done + count < n; count++) {
      tunnel_outer &p = packets[done + count];
      // Stops short of a packet with broken headers; those before it are sent first, and the next
      // round finds it in front and returns.
      if (!datagram_of(p.data, p.size, &to[count], &bytes[count])) break;
    }
    if (count == 0) return done;  // a packet the single send refuses too
    // Each message: its first datagram and how many follow it as segments.
    mmsghdr messages[MAX_RUN];
    int first[MAX_RUN], segments[MAX_RUN];
    alignas(cmsghdr) char control[MAX_RUN][CMSG_SPACE(sizeof(uint16_t))];
    int m = 0;
    // Steps by the length of the run just built. The sizes 1200, 1200, 1200, 700, 1200 to one
    // destination make two messages: first is 0 and 4, segments 4 and 1.
    for (int i = 0; i < count; i += segments[m++]) {
      first[m] = i;
      segments[m] = conn.segmenting && done + i >= plain_until ? segment_run(bytes, to, i, count) : 1;
      messages[m] = mmsghdr{};
      msghdr &h = messages[m].msg_hdr;
      h.msg_name = const_cast<sockaddr *>(qz_sock_addr_get_sockaddr(&to[i]));
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = &bytes[i];
      // The payloads stay where they are: the kernel gathers them from consecutive entries of
      // bytes.
      h.msg_iovlen = (size_t)segments[m];
      if (segments[m] == 1) continue;
      h.msg_control = control[m];
      h.msg_controllen = sizeof control[m];
      cmsghdr *c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The size of the first datagram of the run, at which the kernel cuts. segment_run's limit
      // on the total keeps a run's size within 16 bits.
      auto segment_size = (uint16_t)bytes[i].iov_len;
      memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
    }
    qz_time start = time_internal_clock();
    // Returns messages, not datagrams, and stops at the first that fails; an error is returned
    // just when that is the first message.
    int sent = os_sendmmsg(conn.fd, messages, (unsigned)m, MSG_NOSIGNAL);
    long long ms = ms_since(start);
    if (sent > 0) {
      judge_slow_send(ms);
      for (int k = 0; k < sent; k++) {
        // A datagram goes whole; one that did not is judged as alone.
        size_t length = 0;
        for (int i = first[k]; i < first[k] + segments[k]; i++) length += bytes[i].iov_len;
        if (messages[k].msg_len == length) continue;
        // The call succeeded and left no errno. This one makes judge_failed_send report a failure
        // rather than a full socket.
        errno = EMSGSIZE;
        if (!judge_failed_send((ssize_t)messages[k].msg_len, length, &to[first[k]], ms)) return done + first[k];
      }
      // Turns messages into datagrams: with first 0 and 4 and segments 4 and 1, one message sent
      // means 4 done and two mean 5.
      done += first[sent - 1] + segments[sent - 1];
      continue;
    }
    if (segments[0] > 1) {
      // Sent again one datagram each, which judges every one as before.
      if (offload_refused(errno)) {
        QZ_INFO(DEBUG_TUNNEL, "UDP segmentation refused, sending datagrams one by one (%m)");
        conn.segmenting = false;
      }
      // Keeps the next round from trying the same segmented send again, even when the error was
      // not one that turns segmentation off.
      plain_until = done + segments[0];
      continue;
    }
    // The first of the run did not go: as its single send, and the rest
    // after it in the next call.
    if (!judge_failed_send(sent, bytes[0].iov_len, &to[0], ms)) return done;
    // The socket was full: the first datagram is dropped but counted, as tunnel_udp_send does.
    done++;
  }
  return done;
}

namespace {
// A read that found nothing or failed: 0 and -1 as tunnel_udp_recv returns.
int judge_failed_recv(long long ms) {
  // Nothing to read is 0 and leaves the socket in use; -1 is kept for real socket errors.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    QZ_LOG_RATELIMIT(&rl_debug.recv_block, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                     "UDP tunnel receive would block (ms_taken_to_recv=%lld)", ms);
    return 0;
  }
  QZ_WARN(DEBUG_TUNNEL, "Receive failed (res=%i, %m, ms_taken_to_recv=%lld)", -1, ms);
  return -1;
}

// The packet of a datagram of `res` bytes read to buffer + HEADERS: its
// size, or 0 for one that is dropped.
int packet_of(uint8_t *buffer, ssize_t res, const sockaddr_storage &from) {
  // Anyone can send to the socket: what is not ours is dropped, and only a
  // socket error resets the endpoints that share it.
  if (res == 0 || from.ss_family != AF_INET) {
    QZ_LOG_RATELIMIT(&rl_debug.dropped, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                     "Dropped datagram (size=%i, family=%u)", (int)res, (unsigned)from.ss_family);
    return 0;
  }
  const auto *sender = reinterpret_cast<const sockaddr_in *>(&from);
  uint32_t saddr = sender->sin_addr.s_addr;
  uint16_t sport = ntohs(sender->sin_port);
  uint8_t *payload = buffer + HEADERS;
  size_t length = (size_t)res;
  if (proxy_in_use() && proxy.state == SOCKS5_ASSOCIATED) {
    // The header names the sender, so only the relay may bring one: from
    // anyone else it would let a stranger speak as the server.
    qz_sock_addr relay = relay_addr();
    // Compares with the relay from the proxy's reply, which need not be the proxy's own address.
    if (saddr != qz_sock_addr_get_addr4(&relay) || sport != qz_sock_addr_get_port(&relay)) {
      QZ_LOG_RATELIMIT(&rl_debug.dropped, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                       "Dropped datagram from outside the SOCKS5 relay (size=%i, port=%u)", (int)res, (unsigned)sport);
      return 0;
    }
    if (length < PROXY_SOCKS5_UDP_HEADER_SIZE || proxy_socks5_parse_udp_header(payload) != ERROR_SUCCESS) {
      QZ_LOG_RATELIMIT(&rl_debug.dropped, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                       "Dropped datagram without a SOCKS5 header (size=%i)", (int)res);
      return 0;
    }
    // From here on the sender is the one the header names, so probe_reply can compare it with the
    // server as for a direct datagram.
    memcpy(&saddr, payload + 4, 4);
    sport = (uint16_t)(payload[8] << 8 | payload[9]);
    length -= PROXY_SOCKS5_UDP_HEADER_SIZE;
    // The ranges overlap, hence memmove; the payload then starts at HEADERS as for a direct
    // datagram.
    memmove(payload, payload + PROXY_SOCKS5_UDP_HEADER_SIZE, length);
  }
  uint8_t *ip = buffer;
  // Both checksums and the fields not set below stay zero. A payload of 1200 bytes gets a total
  // length of 1228 and a UDP length of 1208.
  memset(ip, 0, HEADERS);
  ip[0] = 0x45;
  ptunnel_put16(ip + 2, (uint16_t)(length + HEADERS));
  ip[8] = 64;
  ip[9] = 17;
  memcpy(ip + 12, &saddr, 4);
  // The address given to tunnel_udp_open, not the one the socket is bound to, which may be the
  // wildcard.
  memcpy(ip + 16, &conn.saddr, 4);
  ptunnel_put16(ip + 20, sport);
  ptunnel_put16(ip + 22, conn.local_port);
  ptunnel_put16(ip + 24, (uint16_t)(length + 8));
  return (int)length + HEADERS;
}

void judge_slow_recv(long long ms) {
  if (ms >= 501) QZ_LOG_RATELIMIT(&rl_debug.slow_recv, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Tunnel recv took %lldms", ms);
}
}  // namespace

// *size is the room on entry and the packet's size on a positive return; otherwise it is
// unchanged. The datagram is read 28 bytes into the buffer, so the headers fit in front without
// moving it, and what does not fit the room is cut off by the kernel.
int tunnel_udp_recv(uint8_t *buffer, int *size) {
  if (conn.fd < 0 || *size <= HEADERS) return -1;
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  qz_time start = time_internal_clock();
  ssize_t res = os_recvfrom(conn.fd, buffer + HEADERS, (size_t)(*size - HEADERS), 0,
                            reinterpret_cast<sockaddr *>(&from), &from_len);
  long long ms = ms_since(start);
  if (res < 0) return judge_failed_recv(ms);
  judge_slow_recv(ms);
  int made = packet_of(buffer, res, from);
  if (made > 0) *size = made;
  return made;
}

// Returns how many datagrams were read, including dropped ones, whose size becomes 0; 0 when none
// waited and -1 on failure. At most 16 are read in one call.
int tunnel_udp_recv_many(tunnel_outer *packets, int n) {
  constexpr int MAX_BATCH = 16;
  if (conn.fd < 0 || n <= 0) return -1;
  if (n > MAX_BATCH) n = MAX_BATCH;
  mmsghdr messages[MAX_BATCH];
  iovec room[MAX_BATCH];
  sockaddr_storage from[MAX_BATCH];
  for (int i = 0; i < n; i++) {
    // size is the room on entry and the result afterwards, so the caller has to set it again
    // before reusing an entry; a dropped one would otherwise fail here.
    if (packets[i].size <= HEADERS) return -1;
    room[i] = iovec{packets[i].data + HEADERS, (size_t)(packets[i].size - HEADERS)};
    // The array is not cleared, so packet_of would otherwise read an undefined family where the
    // kernel stored no address.
    from[i].ss_family = AF_UNSPEC;
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &room[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  qz_time start = time_internal_clock();
  int got = os_recvmmsg(conn.fd, messages, (unsigned)n, MSG_DONTWAIT, nullptr);
  long long ms = ms_since(start);
  if (got < 0) return judge_failed_recv(ms);
  judge_slow_recv(ms);
  // Entries from got on keep the room they came with.
  for (int i = 0; i < got; i++) packets[i].size = packet_of(packets[i].data, (ssize_t)messages[i].msg_len, from[i]);
  return got;
}

void tunnel_udp_set_tos(int tos) { conn.tos = tos; }

int tunnel_udp_available_rx_bytes() {
  if (conn.fd < 0) return -1;
  int n = 0;
  // For a UDP socket this is the size of the next waiting datagram, not the sum of the queue. 0
  // can therefore mean nothing waiting, an empty datagram or a failed call; -1 means no socket.
  if (ioctl(conn.fd, FIONREAD, &n) != 0) return 0;
  return n;
}
