#pragma once
// The endpoint record and what its sending, receiving, packing and
// unpacking share. Only the endpoint's own files include this.

#include <cstddef>
#include <cstdint>

#include "base/tunnel/ptunnel.h"
#include "base/tunnel/ptunnel_reassembly.h"

enum {
  PTUNNEL_LOSS_RECORDS = 32,
  PTUNNEL_FRAGMENT_SLOTS = 16,
  PTUNNEL_SLOT_SIZE = 1500,
  PTUNNEL_SAVED_SIZE = 2048,
  PTUNNEL_HELLO_SIZE = 152,
  PTUNNEL_SERVER_HELLO_SIZE = 79,
  PTUNNEL_CCS_ID_SIZE = 47,
  PTUNNEL_HEARTBEAT_ITEM = 23,
  PTUNNEL_MAX_ITEMS = 32,
  PTUNNEL_RANDOM_POOL = 64,
};

struct ptunnel_loss_record {
  qz_time time;
  uint32_t seq;
  uint32_t len;
};

// A received part of a split packet. Its bytes lie apart, in slot_data, and
// the slots in use are the set bits of slots_in_use, so that the walks over
// the slots touch only the parts held.
struct ptunnel_fragment_slot {
  uint8_t fragments, id, part;
  uint32_t seq;
  qz_time time;
  int32_t size;
};

struct ptunnel {
  ptunnel_callbacks cbs;
  bool initialised;
  ptunnel_config config;
  ptunnel_endpoint_stats stats;
  struct {
    uint16_t syn_mss;
    uint8_t syn_shift;
    uint16_t syn_ack_mss;
    uint8_t syn_ack_shift;
    uint8_t client_hello[PTUNNEL_HELLO_SIZE];
    uint8_t server_hello[PTUNNEL_SERVER_HELLO_SIZE];
    uint8_t server_ccs_id[PTUNNEL_CCS_ID_SIZE];
    uint8_t client_ccs_id[PTUNNEL_CCS_ID_SIZE];
  } handshake;
  int32_t mtu;
  int tunnel_state;
  struct {
    uint16_t ip_id;
    uint16_t src_port, dst_port, prev_dst_port;
    uint32_t dst_addr;  // network order
    uint32_t window_size;
    uint32_t next_seq_number, acked_seq_number, ack_number, prev_ack_seq;
    qz_time next_connect_time;
    qz_dur connect_backoff;
    qz_time ignore_until;
    bool force_ack;
    qz_time next_ack_time;  // -1: none
    uint8_t session_id[32];
    bool handshake_failed;
    char peer_id[PTUNNEL_ID_SIZE];
    qz_time next_heartbeat_time;  // also the next hole punch; -1: none
    qz_time rtt_probe_time;       // -1: none
    uint32_t rtt_probe_seq;
    qz_time window_full_since;  // the send window shut; -1: open
    qz_time window_progress;    // the last acknowledgement while it was shut
    qz_time window_probe_time;  // when a type-2 endpoint probes it next
  } conn;
  struct {
    bool enabled, active;
    int32_t guess;
    qz_time probe_start;
    qz_dur probe_rtt;  // -1: none
    uint32_t peer_hello_seq;
  } pmtu;
  struct {
    bool pending;
    int attempts;
    qz_time next_time;
    int32_t size;
    uint8_t data[PTUNNEL_SAVED_SIZE];
  } retransmission;
  struct {
    uint8_t data[PTUNNEL_SAVED_SIZE];
    int32_t remaining, offset;
    uint8_t fragments, id, part;
    qz_time reading;  // the clock as the last packet that read it was packed
  } frag;
  ptunnel_loss_record loss[PTUNNEL_LOSS_RECORDS];
  int loss_count;  // active records loss[0 .. loss_count - 1], oldest first
  ptunnel_reassembly *reassembly;
  ptunnel_fragment_slot slots[PTUNNEL_FRAGMENT_SLOTS];
  uint16_t slots_in_use;
  uint8_t slot_data[PTUNNEL_FRAGMENT_SLOTS][PTUNNEL_SLOT_SIZE];
  struct {
    qz_time last_written;  // 0: never
    int suppressed;
  } icmp_limiter;
  uint8_t random[PTUNNEL_RANDOM_POOL];
  size_t random_left;
};

#define PLOG(ps, level, fmt, ...)                                                                   \
  QZ_LOG_TO((ps)->config.log_ctx, DEBUG_PTUNNEL, level, "[%s] " fmt, (ps)->config.debug_prefix \
            __VA_OPT__(, ) __VA_ARGS__)
// A line about a packet: its description is built only when the line is written.
#define PLOG_PKT(ps, level, packet, fmt, ...)                                              \
  do {                                                                                     \
    if (debug_is_enabled((ps)->config.log_ctx, DEBUG_PTUNNEL, level)) {                    \
      char desc_[256];                                                                     \
      ptunnel_debug_print_packet((packet), desc_, sizeof desc_);                           \
      PLOG(ps, level, fmt " :: %s" __VA_OPT__(, ) __VA_ARGS__, desc_);                     \
    }                                                                                      \
  } while (0)

// The parsed headers of an outer packet.
struct ptunnel_header {
  size_t ip_size;      // IPv4 header length
  size_t header_size;  // IPv4 plus transport header
  size_t total;        // IPv4 total length
  uint8_t protocol;
  uint32_t saddr, daddr;  // network order, as on the wire
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  size_t transport_header;  // TCP data offset or 17
};

// Random bytes from getrandom, kept in a small pool.
void ptunnel_random(ptunnel *ps, void *out, size_t size);
uint32_t ptunnel_random32(ptunnel *ps);

void ptunnel_set_state(ptunnel *ps, int state);
void ptunnel_reset_state(ptunnel *ps, bool notify);
size_t ptunnel_item_overhead(const ptunnel *ps);
size_t ptunnel_headers_size(const ptunnel *ps);
qz_dur ptunnel_heartbeat_interval(const ptunnel *ps);

// Writes the IPv4 and transport headers of a packet of `total` bytes and
// gives their length (a type-1 SYN carries its options).
size_t ptunnel_write_headers(ptunnel *ps, uint8_t *out, size_t total, uint8_t flags, uint32_t seq, uint32_t ack);
// Sets the total length (and UDP length) of a written packet.
void ptunnel_set_length(uint8_t *packet, size_t total);
// Checksums, counters and the round-trip probe of a packet about to leave,
// at `now` (-1: the clock is read if the probe needs it).
void ptunnel_send_packet_helper(ptunnel *ps, ptunnel_packet *out, qz_time now);
// A handshake packet or RST of the current state, finished into out.
int ptunnel_send_handshake(ptunnel *ps, uint8_t flags, const uint8_t *payload, size_t payload_size,
                           ptunnel_packet **waiting, ptunnel_packet *out);
int ptunnel_send_reset(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out);
bool ptunnel_window_allows(ptunnel *ps, size_t bytes, bool log_size_t);
// Sequence space the peer has room for: acked_seq_number + window - next.
uint32_t ptunnel_free_window(const ptunnel *ps);
// After a packet left at `now`: a window it filled starts its wait.
void ptunnel_window_sent(ptunnel *ps, qz_time now);
// After the peer acknowledged more at `now`: the wait ends, or starts over.
void ptunnel_window_acked(ptunnel *ps, qz_time now);
// When a full window next wants a call (a probe, or the stall's end); -1: none.
qz_time ptunnel_window_next_time(const ptunnel *ps);
enum ptunnel_window_step {
  PTUNNEL_WINDOW_HOLD,     // data waits; nothing to do now
  PTUNNEL_WINDOW_PROBE,    // a heartbeat goes, for the peer to acknowledge
  PTUNNEL_WINDOW_STALLED,  // no acknowledgement for too long: state RESET
};
// What a full window wants at `now`.
ptunnel_window_step ptunnel_window_held(ptunnel *ps, qz_time now);

int ptunnel_tunnel_data(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out);
void ptunnel_resize_packet(ptunnel *ps, ptunnel_packet *packet, int32_t offset, int32_t size);
// Unpacks a DATA payload that arrived at `now` (-1: the clock is read if a
// part of a split packet needs it) into the out chain; releases or reuses
// the packet.
void ptunnel_untunnel_data(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out, const ptunnel_header *header,
                           qz_time now);
void ptunnel_drop_fragments(ptunnel *ps, uint8_t id);

void ptunnel_release(ptunnel *ps, ptunnel_packet *packet);
void ptunnel_clear_handle(ptunnel_packet *packet);
