/*
 * Carries the tunnel over an ordinary kernel TCP socket while the endpoint goes on handling whole
 * IP and TCP packets. Outgoing packets lose their headers and only their payload enters the
 * stream; incoming bytes get a made-up 40-byte header. The kernel does the real TCP handshake, so
 * the endpoint's SYN is kept and answered locally, and a state in the shared conn record follows
 * the exchange until it reaches streaming. Open or reset must come first, then connect is called
 * until it succeeds, then send and receive. A payload cut short by a full socket is finished
 * before any later one, which keeps the stream in order.
 */
#include "phone/net/tunnel/tunnel_real_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_packet.h"

namespace {
// 20 bytes of IPv4 header plus 20 of TCP header, the size put in front of received bytes.
constexpr int HEADER = 40;
constexpr int SYN_SIZE = 1500;
constexpr int PENDING_SIZE = 3024;
constexpr int RECEIVE_SIZE = 1500;

struct {
  int fd = -1;
  uint32_t saddr;
  uint32_t daddr;
  // Host byte order, unlike the two addresses, which are copied into packets as they stand.
  uint16_t port;
  proxy_settings proxy;
  sockaddr_in local;
  int event_fd = -1;
  // Earliest time for the next connect, -1 when there is nothing to wait for.
  qz_time next_connect = -1;
  bool connected;
  qz_time connect_deadline;
  int tos;
  int state;
  // Sequence number for the next byte handed to the endpoint. It is made up here and has no
  // relation to the kernel's own numbers.
  uint32_t peer_seq;
  // Sequence number just past the last segment accepted from the endpoint. It serves to spot a
  // repeat and as the acknowledgement number in the packets built for the endpoint.
  uint32_t last_end;
  int syn_size;
  uint8_t syn[SYN_SIZE];
  // The unsent rest of one payload: pending_size bytes were kept, and pending_offset of them have
  // gone since.
  int pending_size, pending_offset;
  uint8_t pending[PENDING_SIZE];
  // Bytes read during the handshake and not yet delivered; some may be left over when streaming
  // starts.
  int receive_size;
  uint8_t receive[RECEIVE_SIZE];
  int dropped;
  // Time of the last report of blocked sends, and the time before which no other is logged; 0 in
  // the second means no report holds the next one back.
  qz_time drop_report_time, next_drop_report;
} conn;

struct {
  debug_ratelimit slow_send, recv_block, slow_recv;
} rl;

bool use_proxy() { return conn.proxy.type != PROXY_TYPE_NONE; }

long long ms_since(qz_time start) { return (long long)qz_dur_to_ms(time_internal_clock() - start); }

// Repeats only when a signal interrupted the call; on another error the value stays 0.
uint32_t random32() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v && errno == EINTR) {
  }
  return v;
}

bool fail(const char *message) {
  // Logged before the close, since %m prints errno and closing may change it.
  QZ_WARN(DEBUG_TUNNEL, "%s (%m)", message);
  if (conn.fd >= 0) os_close_socket_voip(conn.fd);
  conn.fd = -1;
  return false;
}

// The bytes of the first unit of the receive buffer, 0 while incomplete.
int unit_size() {
  // While the server's hello is awaited, three records must be complete before anything is
  // delivered, otherwise one. Each has a five-byte header with its body length in the last two
  // bytes, as in TLS. Bodies of 60, 1 and 40 bytes end at 65, 71 and 116, so the unit is 116
  // bytes. A proxy reply has no such header and is taken as a fixed 8 bytes.
  int records = conn.state == REAL_TCP_AWAIT_SERVER_HELLO ? 3 : 1;
  if (conn.state == REAL_TCP_AWAIT_PROXY_REPLY) return conn.receive_size >= 8 ? 8 : 0;
  int at = 0;
  for (int i = 0; i < records; i++) {
    // The length can be read only once the whole five-byte header has arrived.
    if (conn.receive_size - at < 5) return 0;
    at += 5 + ptunnel_get16(conn.receive + at + 3);
    if (at > conn.receive_size) return 0;
  }
  return at;
}

// Completes the header that tunnel_real_tcp_recv has begun, for n payload bytes already behind it.
// That header holds the old peer_seq, the number of the first of these bytes, so the advance here
// counts for the next packet. Delivering a handshake unit also moves the state on; the endpoint's
// next send makes the step after it.
int deliver(uint8_t *buffer, int n) {
  ptunnel_put16(buffer + 2, (uint16_t)(n + HEADER));
  buffer[33] = PTUNNEL_ACK | PTUNNEL_PSH;
  conn.peer_seq += (uint32_t)n;
  if (conn.state == REAL_TCP_AWAIT_SERVER_HELLO) conn.state = REAL_TCP_SERVER_HELLO_DELIVERED;
  else if (conn.state == REAL_TCP_AWAIT_PROXY_REPLY) conn.state = REAL_TCP_PROXY_REPLY_DELIVERED;
  return n + HEADER;
}

// Kept apart from 0 and -1 because a full socket buffer costs a packet, not the connection.
constexpr ssize_t WOULD_BLOCK = -2;

// The bytes written, WOULD_BLOCK, 0 for a closed stream or -1 on an error.
ssize_t write_stream(const uint8_t *data, size_t size, qz_time *start) {
  *start = time_internal_clock();
  // MSG_NOSIGNAL turns a write to a closed stream into an error instead of a SIGPIPE that could
  // end the process.
  ssize_t res = os_send(conn.fd, data, size, MSG_NOSIGNAL);
  if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WOULD_BLOCK;
  return res;
}

// Returns true because a blocked send is no failure to the caller. The first one is logged at
// once, then at most one line appears every two seconds. If ten more are blocked within that time
// they are only counted, and the next one after it reports 11.
bool blocked_send() {
  qz_time now = time_internal_clock();
  conn.dropped++;
  if (conn.next_drop_report && now < conn.next_drop_report) return true;
  if (conn.dropped > 1)
    QZ_WARN(DEBUG_TUNNEL, "os_send would block: dropping packets; %d dropped in %d ms", conn.dropped,
            (int)qz_dur_to_ms(now - conn.drop_report_time));
  else
    QZ_WARN(DEBUG_TUNNEL, "os_send would block: dropping packets.");
  conn.drop_report_time = now;
  conn.next_drop_report = now + qz_dur_from_secs(2);
  conn.dropped = 0;
  return true;
}

// Runs after any write that moved bytes, even a partial one, because the handshake advances on
// what the endpoint sends.
bool sent_ok(qz_time start) {
  long long ms = ms_since(start);
  if (ms >= 501) QZ_LOG_RATELIMIT(&rl.slow_send, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Tunnel send took %lldms", ms);
  if (conn.dropped) {
    QZ_WARN(DEBUG_TUNNEL, "os_send no longer blocking; %d dropped packets in %d ms", conn.dropped,
            (int)qz_dur_to_ms(time_internal_clock() - conn.drop_report_time));
    conn.dropped = 0;
    conn.next_drop_report = 0;
  }
  switch (conn.state) {
    case REAL_TCP_SYN_ACK_DELIVERED:
      conn.state = use_proxy() ? REAL_TCP_AWAIT_PROXY_REPLY : REAL_TCP_AWAIT_SERVER_HELLO;
      // The SYN in the answer delivered earlier takes up one sequence number, so the peer's first
      // data byte is numbered one higher.
      conn.peer_seq += 1;
      break;
    case REAL_TCP_PROXY_REPLY_DELIVERED:
      conn.state = REAL_TCP_AWAIT_SERVER_HELLO;
      break;
    case REAL_TCP_SERVER_HELLO_DELIVERED:
      // The endpoint has answered the server's hello; the next receive gives it a bare ACK made
      // here, and streaming begins.
      conn.state = REAL_TCP_ACK_DUE;
      break;
    default:
      break;
  }
  return true;
}

bool send_failed(ssize_t res, qz_time start) {
  if (res == 0) QZ_WARN(DEBUG_TUNNEL, "Send failed (disconnected, ms_taken_to_send=%lld)", ms_since(start));
  else QZ_WARN(DEBUG_TUNNEL, "Send failed (res=%i, %m, ms_taken_to_send=%lld)", (int)res, ms_since(start));
  return false;
}
}  // namespace

bool tunnel_real_tcp_open(uint32_t saddr, uint32_t daddr, const tunnel_port_setting *config,
                          const proxy_settings *proxy) {
  for (debug_ratelimit *r : {&rl.slow_send, &rl.recv_block, &rl.slow_recv}) debug_ratelimit_init(r, qz_dur_from_secs(1));
  conn.saddr = saddr;
  conn.daddr = daddr;
  // Only the first configured port is used; without a configuration, or with an empty one, it is
  // 0.
  conn.port = config && config->count > 0 ? config->ports[0] : 0;
  if (proxy) conn.proxy = *proxy;
  else memset(&conn.proxy, 0, sizeof conn.proxy);
  QZ_INFO(DEBUG_TUNNEL, "Trying real-TCP tunnel (port=%u)", conn.port);
  return tunnel_real_tcp_reset();
}

bool tunnel_real_tcp_reset() {
  // Must run before the state is set to idle below: the close reads the old state to decide
  // whether the next connect has to wait.
  tunnel_real_tcp_close();
  conn.fd = os_socket_voip(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (conn.fd < 0) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to create TCP tunnel socket (%m)");
    return false;
  }
  int one = 1;
  // Without this the kernel could hold back a small payload to join it with later ones, delaying a
  // packet that is already complete.
  if (os_setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail("setsockopt() on TCP tunnel socket failed");
  bool sized = false;
  // Tries eight sizes upwards from 131072 to 245760 and stops at the first one accepted. Failing
  // on all of them is only logged, as the socket still works with its default.
  for (int size = 131072; size <= 245760 && !sized; size += 16384) {
    sized = os_setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    if (!sized) QZ_WARN(DEBUG_TUNNEL, "Failed to make SO_SNDBUF %i bytes (%m)", size);
  }
  if (!sized) QZ_WARN(DEBUG_TUNNEL, "Failed to set SO_SNDBUF");
  // The send and receive paths rely on EAGAIN; on a blocking socket they would stall their caller.
  if (os_socket_set_blocking(conn.fd, false) != 0) return fail("Failed to make TCP tunnel socket non-blocking");
  uint32_t bind_addr;
  if (tunnel_bind_ip(&bind_addr)) {
    qz_sock_addr a;
    qz_sock_addr_construct_addr4_port(&a, bind_addr, 0);
    if (os_bind(conn.fd, qz_sock_addr_get_sockaddr(&a), sizeof(sockaddr_in)) != 0)
      return fail("Failed to bind TCP tunnel socket");
  }
  // Starts with a count of 1, so it polls readable at once. It is handed out as the descriptor to
  // wait on when a packet can be built without new socket data.
  conn.event_fd = os_eventfd(1, 0);
  if (conn.event_fd < 0) {
    QZ_WARN(DEBUG_TUNNEL, "Failed to create TCP tunnel eventfd (%m)");
    return false;
  }
  conn.connected = false;
  conn.state = REAL_TCP_IDLE;
  conn.peer_seq = random32();
  conn.pending_size = conn.pending_offset = 0;
  conn.receive_size = 0;
  conn.syn_size = 0;
  conn.last_end = 0;  // a new connection repeats nothing of the last one
  return true;
}

bool tunnel_real_tcp_close() {
  qz_time start = time_internal_clock();
  bool logged = conn.fd >= 0 || conn.event_fd >= 0;
  if (logged) QZ_INFO(DEBUG_TUNNEL, "Start closing tunnel sockets...");
  if (conn.fd >= 0) os_close_socket_voip(conn.fd);
  if (conn.event_fd >= 0) os_close_eventfd(conn.event_fd);
  conn.fd = conn.event_fd = -1;
  conn.connected = false;
  // An attempt that ended during the handshake delays the next connect by 2000 to 2999 ms, the
  // random part spreading out retries. The state itself is left as it is, so another close before
  // the reset to idle draws the delay afresh.
  if (conn.state != REAL_TCP_IDLE && conn.state != REAL_TCP_STREAMING)
    conn.next_connect = time_internal_clock() + qz_dur_from_ms(2000 + random32() % 1000);
  else if (conn.next_connect != -1 && conn.next_connect < time_internal_clock())
    conn.next_connect = -1;
  if (logged) QZ_INFO(DEBUG_TUNNEL, "Closing tunnel sockets took %lldms", ms_since(start));
  return true;
}

int tunnel_real_tcp_get_fd() {
  switch (conn.state) {
    case REAL_TCP_IDLE:
      return -1;
    // The SYN's answer and the final ACK are made locally; waiting on the socket for them could
    // last forever, as the peer may have nothing to send.
    case REAL_TCP_SYN_CAPTURED:
    case REAL_TCP_ACK_DUE:
      return conn.event_fd;
    case REAL_TCP_STREAMING:
      // Bytes kept from the handshake are due now, not with the next read.
      return conn.receive_size > 0 ? conn.event_fd : conn.fd;
    default:
      return conn.fd;
  }
}

uint16_t tunnel_real_tcp_get_src_port() { return ntohs(conn.local.sin_port); }
bool tunnel_real_tcp_proxy_required() { return use_proxy(); }
uint32_t tunnel_real_tcp_get_proxied_daddr() { return conn.daddr; }
uint16_t tunnel_real_tcp_get_proxied_dst_port() { return conn.port; }
// With a proxy, this is the proxy's address: the one to connect to and the source shown in
// received packets. The proxied variants keep the real destination.
uint32_t tunnel_real_tcp_get_daddr() { return use_proxy() ? conn.proxy.address.v4.sin_addr.s_addr : conn.daddr; }
uint16_t tunnel_real_tcp_get_dst_port() { return use_proxy() ? ntohs(conn.proxy.address.v4.sin_port) : conn.port; }
bool tunnel_real_tcp_is_connected() { return conn.connected; }
int tunnel_real_tcp_state() { return conn.state; }

qz_time tunnel_real_tcp_next_send_time() {
  qz_time now = time_internal_clock();
  // Outside idle there is no set time, so the answer is a fresh 5 ms from now on each call.
  if (conn.state != REAL_TCP_IDLE) return now + qz_dur_from_ms(5);
  return conn.next_connect != -1 ? conn.next_connect : now;
}

// Meant to be called repeatedly: the first call in idle starts the connect, later ones check on
// it. After success the state stays at connecting until the endpoint's SYN is captured.
error_code tunnel_real_tcp_connect(bool) {
  qz_time now = time_internal_clock();
  if (conn.state == REAL_TCP_IDLE) {
    if (conn.next_connect != -1 && now < conn.next_connect) return ERROR_TRY_AGAIN;
    if (conn.fd < 0) return ERROR_IO;
    qz_sock_addr to;
    qz_sock_addr_construct_addr4_port(&to, tunnel_real_tcp_get_daddr(), tunnel_real_tcp_get_dst_port());
    // EINPROGRESS is the normal result on a non-blocking socket and means the connect is under
    // way.
    if (os_connect_voip(conn.fd, qz_sock_addr_get_sockaddr(&to), sizeof(sockaddr_in)) != 0 && errno != EINPROGRESS) {
      QZ_WARN(DEBUG_TUNNEL, "Failed to connect TCP tunnel socket (%m)");
      return ERROR_IO;
    }
    socklen_t len = sizeof conn.local;
    // The kernel picked the local port, and the packets built for the endpoint need it as their
    // destination port.
    if (os_getsockname(conn.fd, reinterpret_cast<sockaddr *>(&conn.local), &len) != 0) {
      QZ_WARN(DEBUG_TUNNEL, "getsockname failed on TCP tunnel socket (%m)");
      return ERROR_IO;
    }
    conn.next_connect = -1;
    conn.connect_deadline = now + qz_dur_from_secs(10);
    conn.state = REAL_TCP_CONNECTING;
  }
  if (now > conn.connect_deadline) {
    QZ_WARN(DEBUG_TUNNEL, "STBC connection attempt timed out");
    tunnel_real_tcp_close();
    return ERROR_UNKNOWN;
  }
  error_code r = tunnel_poll_socket(conn.fd, true);
  if (r != ERROR_SUCCESS) return r;
  int err;
  // A refused connect also makes the socket writable, so the socket's error has to be read before
  // it counts as connected.
  if (!tunnel_socket_error(conn.fd, &err)) return ERROR_UNKNOWN;
  if (err != 0) {
    QZ_WARN(DEBUG_TUNNEL, "getsockopt returned an error (error=%i)", err);
    return ERROR_UNKNOWN;
  }
  conn.connected = true;
  return ERROR_SUCCESS;
}

namespace {
// The payload of an endpoint packet that belongs to the stream, with the
// checks of a single send made: false for one that writes nothing (no
// payload, a repeat of the last segment, a SYN, which is kept instead).
bool stream_payload(uint8_t *packet, int size, iovec *bytes) {
  if (size < 20) return false;
  // Both header lengths are given in 4-byte words. A 1000-byte packet starting with 0x45 has a
  // 20-byte IP header; a TCP length byte of 0x80 gives 32, which leaves 948 bytes of payload.
  int ip_header = 4 * (packet[0] & 0x0f);
  if (size < ip_header + 20) return false;
  uint8_t *tcp = packet + ip_header;
  int tcp_header = 4 * (tcp[12] >> 4);
  int payload = size - ip_header - tcp_header;
  bool syn = tcp[13] & PTUNNEL_SYN;
  // A bare ACK has nothing for the stream, where the kernel does its own acknowledging.
  if (!syn && payload <= 0) return false;
  uint32_t end = ptunnel_get32(tcp + 4) + (syn ? 1u : (uint32_t)payload);
  // Only a segment ending where the last accepted one ended is seen as a repeat. The end is
  // recorded before any write, so it also covers a payload that is then dropped for lack of room.
  if (end == conn.last_end) return false;
  conn.last_end = end;
  if (syn) {
    QZ_ASSERT(size < (int)sizeof conn.syn, "pkt_size < sizeof(conn.syn.data)");
    // Kept for tunnel_real_tcp_recv, which builds the SYN's answer from it.
    memcpy(conn.syn, packet, (size_t)size);
    conn.syn_size = size;
    conn.state = REAL_TCP_SYN_CAPTURED;
    return false;
  }
  *bytes = iovec{tcp + tcp_header, (size_t)payload};
  return true;
}

// Looks at the packet without changing anything, whereas stream_payload would already record its
// end and capture it.
bool is_syn(const tunnel_outer &p) {
  if (p.size < 20) return false;
  int ip_header = 4 * (p.data[0] & 0x0f);
  return p.size >= ip_header + 20 && (p.data[ip_header + 13] & PTUNNEL_SYN);
}

// Writes one payload after what is pending, as a single send does.
bool write_payload(const iovec &bytes) {
  if (conn.fd < 0) return false;
  qz_time start;
  // The rest of an earlier payload must go first, or the peer would find new data in the middle of
  // it.
  if (conn.pending_size > 0) {
    size_t left = (size_t)(conn.pending_size - conn.pending_offset);
    ssize_t res = write_stream(conn.pending + conn.pending_offset, left, &start);
    if (res == (ssize_t)left) {
      conn.pending_size = conn.pending_offset = 0;
    } else {
      // The new packet is dropped: a payload goes whole or not at all.
      if (res > 0) {
        // Of 500 pending bytes, if 200 go now, the offset becomes 200 and the other 300 wait for
        // the next call.
        conn.pending_offset += (int)res;
        return sent_ok(start);
      }
      return res == WOULD_BLOCK ? blocked_send() : send_failed(res, start);
    }
  }
  const auto *data = static_cast<const uint8_t *>(bytes.iov_base);
  ssize_t payload = (ssize_t)bytes.iov_len;
  ssize_t res = write_stream(data, bytes.iov_len, &start);
  if (res == payload) return sent_ok(start);
  if (res > 0) {
    // The rest of the payload belongs to the stream already: it goes first
    // with the next packet.
    conn.pending_size = (int)(payload - res);
    conn.pending_offset = 0;
    memcpy(conn.pending, data + res, (size_t)conn.pending_size);
    // In this order the partial write advances the handshake first and the block is counted after
    // it; reversed, sent_ok could wipe the count just made.
    sent_ok(start);
    return blocked_send();
  }
  return res == WOULD_BLOCK ? blocked_send() : send_failed(res, start);
}
}  // namespace

// True also covers packets that write nothing and those dropped on a full socket; false means
// there is no socket or the connection failed.
bool tunnel_real_tcp_send(uint8_t *packet, int size) {
  iovec bytes;
  if (!stream_payload(packet, size, &bytes)) return true;
  return write_payload(bytes);
}

// Returns n when all packets were dealt with, dropped ones included, otherwise the index of the
// packet whose write failed.
int tunnel_real_tcp_send_many(tunnel_outer *packets, int n) {
  constexpr int MAX_RUN = 16;
  int done = 0;
  while (done < n) {
    // Only a run behind nothing pending goes in one write; the rest, one by
    // one, exactly as single sends.
    if (conn.fd < 0 || conn.pending_size > 0) {
      if (!tunnel_real_tcp_send(packets[done].data, packets[done].size)) return done;
      done++;
      continue;
    }
    iovec bytes[MAX_RUN];
    int first[MAX_RUN];  // the packet each payload came from
    // next also passes packets without payload. For data, bare ACK, data, count ends at 2, first
    // holds 0 and 2 relative to the start, and next is 3 further on.
    int count = 0, next = done;
    // A SYN starts a new stream: it waits for the run before it to go.
    for (; next < n && count < MAX_RUN && !(count > 0 && is_syn(packets[next])); next++)
      if (stream_payload(packets[next].data, packets[next].size, &bytes[count])) first[count++] = next;
    if (count == 0) {
      done = next;
      continue;
    }
    if (count == 1) {
      // Not done, because packets skipped ahead of this payload have already been dealt with.
      if (!write_payload(bytes[0])) return first[0];
      done = next;
      continue;
    }
    msghdr message{};
    message.msg_iov = bytes;
    message.msg_iovlen = (size_t)count;
    qz_time start = time_internal_clock();
    // Gathers the payloads into one system call; the stream carries the same bytes as separate
    // sends would.
    ssize_t res = os_sendmsg(conn.fd, &message, MSG_NOSIGNAL);
    if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) res = WOULD_BLOCK;
    if (res <= 0 && res != WOULD_BLOCK) {
      send_failed(res, start);
      return first[0];
    }
    // Whole payloads went; the one cut short keeps its rest pending, as a
    // single send's; what follows it meets that rest as single sends do.
    int whole = 0;
    // Three payloads of 1000 bytes with 1500 written give whole 1 and left 500: the second one's
    // last 500 bytes become pending and the third is tried on its own.
    size_t left = res > 0 ? (size_t)res : 0;
    while (whole < count && left >= bytes[whole].iov_len) left -= bytes[whole++].iov_len;
    // One call is enough for the run: the states that a send moves on lead to ones that further
    // sends leave alone.
    if (whole > 0 || left > 0) sent_ok(start);
    if (whole == count) {
      done = next;
      continue;
    }
    // With left at 0 the write stopped between two payloads or took nothing, so the payload at
    // whole is dropped entire and nothing becomes pending.
    if (left > 0) {
      const auto *data = static_cast<const uint8_t *>(bytes[whole].iov_base);
      conn.pending_size = (int)(bytes[whole].iov_len - left);
      conn.pending_offset = 0;
      memcpy(conn.pending, data + left, (size_t)conn.pending_size);
    }
    blocked_send();
    for (int i = whole + 1; i < count; i++) {
      if (!write_payload(bytes[i])) return first[i];
    }
    done = next;
  }
  return n;
}

// On entry *size is the room in buffer, and on success it is the packet's size, which is also
// returned. 0 means no packet yet; -1 means an error, a closed stream, too little room or a state
// with nothing to receive.
int tunnel_real_tcp_recv(uint8_t *buffer, int *size) {
  int capacity = *size;
  if (capacity < HEADER) return -1;
  // The checksum fields stay zero; nothing later fills them in.
  memset(buffer, 0, HEADER);
  buffer[0] = 0x45;
  buffer[8] = 64;
  buffer[9] = 6;
  uint32_t src = tunnel_real_tcp_get_daddr();
  memcpy(buffer + 12, &src, 4);
  memcpy(buffer + 16, &conn.saddr, 4);
  ptunnel_put16(buffer + 20, tunnel_real_tcp_get_dst_port());
  ptunnel_put16(buffer + 22, ntohs(conn.local.sin_port));
  ptunnel_put32(buffer + 24, conn.peer_seq);
  // Acknowledges everything accepted from the endpoint, even if it was dropped here; resending on
  // the network is left to the kernel.
  ptunnel_put32(buffer + 28, conn.last_end);
  buffer[32] = 0x50;
  buffer[33] = PTUNNEL_ACK;
  ptunnel_put16(buffer + 34, 32768);
  switch (conn.state) {
    case REAL_TCP_IDLE:
    case REAL_TCP_CONNECTING:
      return -1;
    case REAL_TCP_ACK_DUE:
      ptunnel_put16(buffer + 2, HEADER);
      conn.state = REAL_TCP_STREAMING;
      *size = HEADER;
      return HEADER;
    case REAL_TCP_SYN_CAPTURED: {
      if (conn.syn_size == 0) return -1;
      // The answer is as long as the SYN and repeats what follows its first 40 bytes: a 60-byte
      // SYN gives 20 bytes to copy.
      int options = conn.syn_size - HEADER;
      QZ_ASSERT(options >= 0);
      // Checked before the state moves, so the answer is still due after a call with too small a
      // buffer.
      if (capacity < conn.syn_size) return -1;
      ptunnel_put16(buffer + 2, (uint16_t)conn.syn_size);
      buffer[33] = PTUNNEL_SYN | PTUNNEL_ACK;
      memcpy(buffer + HEADER, conn.syn + HEADER, (size_t)options);
      conn.state = REAL_TCP_SYN_ACK_DELIVERED;
      *size = conn.syn_size;
      return conn.syn_size;
    }
    default:
      break;
  }
  bool streaming = conn.state == REAL_TCP_STREAMING;
  if (streaming && conn.receive_size > 0) {
    // Bytes that came with the handshake's last unit go first, in order.
    int n = conn.receive_size < capacity - HEADER ? conn.receive_size : capacity - HEADER;
    memcpy(buffer + HEADER, conn.receive, (size_t)n);
    // The two ranges can overlap, which memcpy does not allow.
    memmove(conn.receive, conn.receive + n, (size_t)(conn.receive_size - n));
    conn.receive_size -= n;
    *size = deliver(buffer, n);
    return *size;
  }
  // Streaming data is read straight in behind the header. Handshake bytes are collected in
  // conn.receive instead, as one read may hold part of a unit or more than one.
  uint8_t *into = streaming ? buffer + HEADER : conn.receive + conn.receive_size;
  size_t room = streaming ? (size_t)(capacity - HEADER) : (size_t)(RECEIVE_SIZE - conn.receive_size);
  // A read into no room would also return 0 and be taken for a closed stream.
  if (room > 0) {
    qz_time start = time_internal_clock();
    ssize_t res = os_recv(conn.fd, into, room, 0);
    long long ms = ms_since(start);
    if (res == 0) {
      QZ_WARN(DEBUG_TUNNEL, "Recv failed (disconnected, ms_taken_to_recv=%lld)", ms);
      return -1;
    }
    if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QZ_LOG_RATELIMIT(&rl.recv_block, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING,
                       "os_recv() would block (recv_buffer.size=%u, ms_taken_to_recv=%lld)",
                       (unsigned)conn.receive_size, ms);
      return 0;
    }
    if (res < 0) {
      QZ_WARN(DEBUG_TUNNEL, "Recv failed (res=%i, %m, ms_taken_to_recv=%lld)", (int)res, ms);
      return -1;
    }
    if (ms >= 501) QZ_LOG_RATELIMIT(&rl.slow_recv, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Tunnel recv took %lldms", ms);
    if (streaming) {
      *size = deliver(buffer, (int)res);
      return *size;
    }
    conn.receive_size += (int)res;
  }
  int unit = unit_size();
  if (unit == 0) return 0;
  bool fits = unit + HEADER <= capacity;
  // Copied before the shift below overwrites it. Of 200 bytes with a unit of 150, the last 50 move
  // to the front and are delivered later.
  if (fits) memcpy(buffer + HEADER, conn.receive, (size_t)unit);
  memmove(conn.receive, conn.receive + unit, (size_t)(conn.receive_size - unit));
  conn.receive_size -= unit;
  // The unit has already left the buffer, so it is lost, but the state stays because deliver was
  // not called.
  if (!fits) {
    QZ_WARN(DEBUG_TUNNEL, "Drop oversized packet (pkt_size=%u, required=%u)", (unsigned)capacity,
            (unsigned)(unit + HEADER));
    return 0;
  }
  *size = deliver(buffer, unit);
  return *size;
}

void tunnel_real_tcp_set_tos(int tos) { conn.tos = tos; }

bool tunnel_real_tcp_get_stats(tunnel_transport_stats *stats) {
  if (conn.fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (os_getsockopt(conn.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // The kernel gives both times in microseconds: 45123 becomes 45 ms.
  stats->rtt_ms = (int)(info.tcpi_rtt / 1000);
  stats->rto_ms = (int)(info.tcpi_rto / 1000);
  stats->retransmitted = (int)info.tcpi_total_retrans;
  // No timeout count is taken from the kernel's figures, so -1 stands in its place.
  stats->rto_count = -1;
  return true;
}
