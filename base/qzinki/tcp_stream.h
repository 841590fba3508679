/*
 * Holds the state of a connection and the calls by which its receiving and sending halves work on
 * it. Written bytes wait in send_buffer until a segment is built from them; from then on a
 * queued_segment keeps a copy until the peer has acknowledged its last sequence number. Control
 * bits owed to the peer gather in pending, and qzink_tcp_stream_output turns them and the buffered
 * bytes into packets, with new data held to the smaller of snd_wnd and cwnd. One timer serves
 * retransmission, window probes and retries after a failed allocation. A stream is created first,
 * then made to listen or connect.
 */
#pragma once
// One TCP connection as a protocol machine: it takes whole IPv4 packets
// carrying a segment and emits whole IPv4 packets, and reaches its owner
// only through callbacks. The owner serialises every call.
#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"

// CLOSING has no value of its own: when the FINs cross, the stream stays in FIN_WAIT_1 with
// peer_fin_pending set and enters TIME_WAIT once its own FIN is acknowledged.
enum tcp_stream_state : uint32_t {
  TCP_STREAM_CLOSED = 0,
  TCP_STREAM_LISTEN = 1,
  TCP_STREAM_SYN_RECEIVED = 2,
  TCP_STREAM_SYN_SENT = 3,
  TCP_STREAM_ESTABLISHED = 4,
  TCP_STREAM_CLOSE_REQUESTED = 5,
  TCP_STREAM_CLOSE_WAIT = 6,
  TCP_STREAM_FIN_WAIT_1 = 8,
  TCP_STREAM_FIN_WAIT_2 = 9,
  TCP_STREAM_TIME_WAIT = 11,
  TCP_STREAM_SYN_SENT_FAST_OPEN = 12,
};

enum tcp_stream_notification : int {
  TCP_STREAM_NOTIFY_CONNECTED = 0,
  TCP_STREAM_NOTIFY_WRITABLE = 1,
  TCP_STREAM_NOTIFY_SEND_FULL = 2,
  TCP_STREAM_NOTIFY_READABLE = 3,
  TCP_STREAM_NOTIFY_DRAINED = 4,
  TCP_STREAM_NOTIFY_RESET = 5,
  TCP_STREAM_NOTIFY_PEER_CLOSED = 6,
  TCP_STREAM_NOTIFY_GAVE_UP = 7,
  TCP_STREAM_NOTIFY_FAST_OPEN = 8,
};

// These are not the bits of a TCP header: TCP_PENDING_SYN is 1, which on the wire is FIN.
// build_segment translates them one by one, so the two sets must not be mixed.
enum : uint8_t {
  TCP_PENDING_SYN = 1,
  TCP_PENDING_ACK = 2,
  TCP_PENDING_RST = 4,
  TCP_PENDING_FIN = 8,
};

constexpr size_t TCP_STREAM_BUFFER_SIZE = 65535;
// A 1500-byte packet less the 20-byte IPv4 header; send_segment asserts that a segment fits.
constexpr size_t TCP_STREAM_SEGMENT_AREA = 1480;
constexpr size_t TCP_STREAM_COOKIE_MAX = 16;

typedef void (*tcp_stream_timer_function)(void *engine);

// The engine leans on two results: cancel_timer must report ERROR_SUCCESS just when a timer was
// running, since that decides whether it is started again, and load_cookie and load_mss must
// report when they have nothing. An mss of 0 leaves the MSS option out.
struct tcp_stream_callbacks {
  void (*send)(void *owner, const uint8_t *packet, size_t length);
  qz_time (*get_time)(void *owner);
  error_code (*create_timer)(void *owner, void **timer);
  error_code (*schedule_timer)(void *owner, void *timer, qz_dur delay, tcp_stream_timer_function function,
                               void *engine);
  error_code (*cancel_timer)(void *owner, void *timer);
  void (*destroy_timer)(void *owner, void *timer);
  void (*notify)(void *owner, int notification);
  void (*save_cookie)(void *owner, const uint8_t *cookie, size_t length);
  error_code (*load_cookie)(void *owner, uint8_t *cookie, size_t *length);
  void (*save_mss)(void *owner, uint16_t mss);
  error_code (*load_mss)(void *owner, uint16_t *mss);
  void (*disable_fast_open)(void *owner);
  bool (*fast_open_disabled)(void *owner);
  uint32_t (*random_uint32)(void *owner);
  uint16_t mss;
};

struct tcp_stream_buffer {
  uint8_t *data;
  size_t size;
  size_t putptr;
  size_t getptr;
  bool is_full;
  bool is_empty;
};

struct queued_segment {
  queued_segment *next;
  queued_segment *prev;
  uint32_t seq;
  // size counts header and data bytes, seq_length the sequence numbers used: a SYN with a 24-byte
  // header and no data has size 24 and seq_length 1.
  uint32_t size;
  uint32_t seq_length;
  uint8_t *segment;
  qz_time queued_at;
  uint32_t retransmissions;
};

struct tcp_stream_rto {
  uint32_t srtt, rttvar, mdev, mdev_max;
  uint32_t rtt_seq;
  qz_dur rto, min_rto, max_rto;
};

struct tcp_stream {
  uint32_t state;
  uint32_t phase;  // 0 slow start, 1 congestion avoidance, 2 fast recovery
  qz_sock_addr local_socket;
  qz_sock_addr remote_socket;
  tcp_stream_buffer send_buffer;
  tcp_stream_buffer receive_buffer;
  uint32_t snd_una, snd_nxt, snd_wnd, snd_wl1, snd_wl2, iss;
  uint16_t snd_shift;
  uint32_t rcv_nxt, rcv_wnd, irs;
  uint8_t rcv_shift;
  dlist retransmit_queue;
  dlist ooo_queue;
  uint8_t segment[TCP_STREAM_SEGMENT_AREA];
  tcp_stream_rto rto;
  uint64_t retransmit_limit;
  uint32_t recover;
  uint32_t cwnd, ssthresh;
  uint32_t rcv_wnd_at_ack;
  bool timestamp_cached;
  uint32_t timestamp;
  uint32_t ts_recent;
  uint32_t last_ack_sent;
  uint16_t peer_mss;
  uint16_t smss;
  uint8_t pending;
  uint8_t dup_acks;
  // Belongs to the segment built last; commit_segment and copy_segment subtract it to find the
  // data length, so they must run before another build.
  uint8_t header_length;
  bool fast_retransmit_now;
  bool window_scaling;
  bool timestamps;
  bool nagle;
  bool corked;
  void *owner;
  // The next entry go-back-N has to resend, or null when it has none. It must move on before its
  // entry is freed.
  queued_segment *retransmit_ptr;
  bool fast_opened;
  bool fast_open;
  uint8_t cookie[TCP_STREAM_COOKIE_MAX];
  uint32_t cookie_length;
  tcp_stream_callbacks callbacks;
  void *timer;
  // The peer's FIN came while ours was unacknowledged (CLOSING).
  bool peer_fin_pending;
};

// The parsed form of a received segment.
struct tcp_current_segment {
  uint16_t source_port, destination_port;
  uint32_t seq, ack, tsval, tsecr;
  uint32_t header_length, seq_length, data_length;
  uint16_t mss;
  const uint8_t *data;
  uint16_t window;
  uint8_t flags;
  bool has_wscale, has_timestamps, has_fast_open;
  uint8_t wscale;
  uint8_t cookie[TCP_STREAM_COOKIE_MAX];
  uint32_t cookie_length;
  uint32_t source, destination;  // IPv4, network order
};

enum : uint8_t {
  TCP_FLAG_FIN = 1,
  TCP_FLAG_SYN = 2,
  TCP_FLAG_RST = 4,
  TCP_FLAG_PSH = 8,
  TCP_FLAG_ACK = 16,
  TCP_FLAG_URG = 32,
};

// The signed difference keeps the order across the wrap, as long as the two lie less than 2^31
// apart: 0xFFFFFFFF against 1 gives -2, so it comes before.
inline bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_leq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool seq_geq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Null when memory fails.
tcp_stream *tcp_stream_create_tcp_stream(const tcp_stream_callbacks *callbacks, void *owner, bool fast_open);
void tcp_stream_delete_tcb(tcp_stream *stream);
error_code tcp_stream_listen(tcp_stream *stream, const qz_sock_addr *local);
error_code qzink_tcp_stream_connect(tcp_stream *stream, const qz_sock_addr *local, const qz_sock_addr *remote);
// Returns 0 for a segment processed normally, otherwise a code for its fate: for instance 1
// malformed, 5 old timestamp, 12 queued beyond a gap, 14 wholly old.
int qzink_tcp_stream_input(tcp_stream *stream, const uint8_t *ip_packet, size_t length);
int qzink_tcp_stream_output(tcp_stream *stream);
size_t qzink_tcp_stream_write(tcp_stream *stream, const void *data, size_t length);
size_t tcp_stream_read(tcp_stream *stream, void *buffer, size_t length);
error_code qzink_tcp_stream_close(tcp_stream *stream);
void tcp_stream_cork_enable(tcp_stream *stream);
void tcp_stream_cork_disable(tcp_stream *stream);
void tcp_stream_disable_nagle(tcp_stream *stream);
bool tcp_stream_is_connected(const tcp_stream *stream);
bool tcp_stream_is_connecting(const tcp_stream *stream);
bool tcp_stream_is_readable(const tcp_stream *stream);
bool tcp_stream_is_writable(const tcp_stream *stream);
bool tcp_stream_has_fastopened(const tcp_stream *stream);
error_code tcp_stream_set_buffer_size(tcp_stream *stream, size_t size);
void tcp_stream_retransmit_timeout(void *engine);

// Parses a received IPv4 packet; 1 when it is malformed.
int tcp_stream_current_segment_init(const uint8_t *ip, size_t length, tcp_current_segment *segment);
void tcp_stream_update_rto(tcp_stream_rto *estimator, uint32_t snd_nxt, uint32_t snd_una, qz_dur sample);
uint32_t tcp_stream_get_timestamp(tcp_stream *stream);

// Shared between the input and output halves of the engine.
size_t tcp_buffer_count(const tcp_stream_buffer *b);
size_t tcp_buffer_write(tcp_stream_buffer *b, const uint8_t *data, size_t length);
size_t tcp_buffer_peek(const tcp_stream_buffer *b, uint8_t *out, size_t length);
void tcp_buffer_consume(tcp_stream_buffer *b, size_t length);
// Puts bytes back in front of what the buffer holds (they must fit).
void tcp_buffer_push_front(tcp_stream_buffer *b, const uint8_t *data, size_t length);
void tcp_stream_notify(tcp_stream *stream, int notification);
void tcp_stream_start_timer(tcp_stream *stream);
bool tcp_stream_stop_timer(tcp_stream *stream);
void tcp_stream_new_ack(tcp_stream *stream, const tcp_current_segment *seg);
// 0: handled here (processing ends); 1: treat as a window update.
int tcp_stream_duplicate_ack(tcp_stream *stream, const tcp_current_segment *seg);
void tcp_stream_send_control(tcp_stream *stream, uint8_t flags);
void tcp_stream_delete_queued_segment(queued_segment *q);
