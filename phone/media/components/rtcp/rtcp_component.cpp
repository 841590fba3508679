// The RTCP component: one lock over the whole state, one thread with its
// own loop that reports, receives, closes sockets and forwards engine RTCP.
#include "phone/media/components/rtcp/rtcp_component.h"

#include <cstdio>
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_queue.h"
#include "base/qzloop/qzloop_sync.h"
#include "base/rtcp/rtcp.h"
#include "base/transport/pcomms.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_transport.h"

namespace {

// Bounds received, built and forwarded RTCP alike. The forward_item buffer has this size, so a
// longer packet must be refused before it is copied there.
constexpr size_t MAX_DATAGRAM = 1500;
constexpr int QUEUE_ITEMS = 32;
constexpr uint32_t SOCKET_OPTIONS[3] = {0, 16384, 0};
constexpr uint32_t QUEUE_KIND_RTCP = 4, QUEUE_KIND_PC_RTCP = 5;

// One direction of one source. The stream and luff fields describe the current registration, while
// the closing fields keep the socket of the previous one until the thread has dropped it, so a
// site can be in use and closing at once.
struct rtcp_site {
  bool in_use;
  qz_time opened_time;
  media_stream_t stream;
  uint32_t ssrc;
  int32_t clock_rate;
  qzloop_luff *luff;
  // Sockets belong to the loop's thread: registration only asks for one.
  bool needs_open;
  qz_sock_addr socket_peer;
  bool closing;
  qzloop_luff *closing_luff;
  uint32_t closing_port;
  uint8_t closing_use_stbc;
  uint32_t closing_tunnel;
  qz_sock_addr closing_peer;
  // Receive statistics.
  bool have_data;
  uint32_t seen_ssrc;
  // Sequence state of the receiver: the first number seen, the highest so far and how often the
  // 16-bit number has wrapped.
  uint16_t base_seq, max_seq, cycles;
  uint32_t received, received_octets;
  int64_t jitter;  // x16
  bool seq_started, jitter_started;
  uint32_t last_transit;
  // Totals as of the last report sent; the loss fraction covers just what came after them.
  uint32_t expected_prior, received_prior;
  rtcp_sr_t last_sr;
  qz_time last_sr_time;
  // Send statistics.
  uint32_t last_rtp_timestamp;
  qz_time last_send_time;
  uint32_t packets, octets;
};

// Both directions of a source share one report schedule. remote_report is what the far end says
// about the stream we send, and a remote_report_time of 0 means there is none.
struct rtcp_source_record {
  uint32_t source;
  rtcp_site rx, tx;
  rtcp_report_block_t remote_report;
  qz_time remote_report_time;
  int64_t next_report_time;  // ms of the internal clock
};

// A packet copied into the queue by the caller's thread. The stream id travels with it so that the
// loop can tell whether the site still carries the same stream when the item is taken out.
struct forward_item {
  void *link;
  uint32_t source;
  uint32_t id;
  uint32_t size;
  uint8_t data[MAX_DATAGRAM];
};

struct state {
  // Serves as the mutex for the sites and flags and also as the condition the thread sleeps on
  // while nothing is running.
  os_cond lock;
  bool running;
  bool needs_closing;
  char cname[256];
  rtcp_source_record sources[3];
  lipsync_t *lipsync;
  qzloop *loop;
  ts_queue queue;
  forward_item items[QUEUE_ITEMS];
  qzloop_queue_registration queue_registration;
  // Wakes the loop when a socket is to be opened or dropped.
  qzloop_sync_event_waitable wake;
  bool needs_service;
  qzloop_luff *orphans[6];  // sockets of sites removed twice before the thread closed the first
  int orphan_count;
  qz_thread thread;
  bool created;
};

// Static storage starts zeroed, so no site is in use and no request flag is set before the first
// registration.
state srs;

const char *direction_name(uint32_t direction) { return direction == MEDIA_DIRECTION_TX ? "TX" : "RX"; }

int64_t now_ms() { return qz_dur_to_ms(time_internal_clock()); }

// The RFC 3550 interval, randomised by 0.5 to 1.5 and divided by e - 3/2,
// scaled to `base_ms`.
int64_t random_interval_ms(int64_t base_ms) {
  // The remainder plus 500000 runs from 500000 to 1499999. For a base of 5000 ms the interval is
  // therefore 2052 to 6156 ms, and for 2500 ms it is 1026 to 3078 ms.
  uint32_t r = system_rand32() & 0x7FFFFFFFu;
  return (static_cast<int64_t>(r % 1000000) + 500000) * base_ms / 1218281;
}

// Whatever is not RX yields the TX site, so callers must have checked the direction first.
rtcp_site *site_of(rtcp_source_record *s, uint32_t direction) {
  return direction == MEDIA_DIRECTION_RX ? &s->rx : &s->tx;
}

// Transit in 32 bits, so the difference is the signed distance across any
// wrap of the time stamp or of clock x time.
void update_jitter(rtcp_site *site, uint32_t rtp_timestamp, qz_time when) {
  uint64_t scaled = static_cast<uint64_t>(site->clock_rate) * static_cast<uint64_t>(qz_dur_to_us(when)) / 1000000;
  uint32_t transit = static_cast<uint32_t>(scaled) - rtp_timestamp;
  // The first packet has nothing to be compared with and just sets the transit that the next one
  // is measured against.
  if (!site->jitter_started) {
    site->jitter = 0;
    site->jitter_started = true;
  } else {
    // The unsigned subtraction wraps and the cast restores the sign: a transit of 5 after
    // 0xFFFFFFFB gives 10, not a huge negative step.
    int32_t d = static_cast<int32_t>(transit - site->last_transit);
    int64_t magnitude = d < 0 ? -static_cast<int64_t>(d) : d;
    // Keeping the value times 16 saves the fraction that integer division would lose. With a
    // steady difference of 160 ticks it settles near 2560, as (2560 + 8) / 16 takes away the 160
    // just added; readers divide by 16 to get ticks.
    site->jitter += magnitude - (site->jitter + 8) / 16;
  }
  site->last_transit = transit;
}

// Puts the wrap count above the 16-bit number, so two wraps and sequence 5 give 131077.
// Differences of such values stay right across a wrap.
uint32_t extended_max(const rtcp_site *s) { return static_cast<uint32_t>(s->cycles) * 65536u + s->max_seq; }

// The cumulative loss field of a report block is a signed 24-bit number. It can go below zero,
// since duplicates count as received but not as expected.
int32_t clamp24(int64_t v) {
  if (v > 8388607) return 8388607;
  if (v < -8388608) return -8388608;
  return static_cast<int32_t>(v);
}

// Loss since the last report in 1/256 units. If expected went from 100 to 200 and received from 98
// to 173, then 25 of 100 are missing and the result is 25 * 256 / 100 = 64. Expected grows only
// when a packet arrives, so the loss stays below the whole interval and the result fits a byte.
uint8_t interval_fraction(const rtcp_site *s) {
  uint32_t expected = extended_max(s) - s->base_seq + 1;
  int64_t expected_interval = static_cast<int64_t>(expected) - s->expected_prior;
  int64_t received_interval = static_cast<int64_t>(s->received) - s->received_prior;
  int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval == 0 || lost_interval <= 0) return 0;
  return static_cast<uint8_t>((lost_interval << 8) / expected_interval);
}

// Used for reports and for statistics. Just the report may move the priors: if a statistics query
// did so, the next report would miss the loss before that query.
void fill_block(rtcp_site *s, rtcp_report_block_t *b, bool update_priors) {
  uint32_t expected = extended_max(s) - s->base_seq + 1;
  b->ssrc = s->ssrc;
  b->fraction_lost = interval_fraction(s);
  b->cumulative_lost = clamp24(static_cast<int64_t>(expected) - s->received);
  b->extended_highest_sequence = extended_max(s);
  b->jitter = static_cast<uint32_t>(s->jitter / 16);
  if (s->last_sr_time) {
    // The middle 32 bits of the NTP time: the low 16 bits of the seconds and the high 16 bits of
    // the fraction. The far end subtracts this value to get its round trip.
    b->last_sr = (s->last_sr.ntp_seconds & 0xFFFF) << 16 | s->last_sr.ntp_fraction >> 16;
    // The delay is in units of 1/65536 s, so 1.5 s becomes 98304.
    b->delay_since_last_sr =
        static_cast<uint32_t>(qz_dur_to_us(time_internal_clock() - s->last_sr_time) * 65536 / 1000000);
  } else {
    b->last_sr = b->delay_since_last_sr = 0;
  }
  if (update_priors) {
    // Has to come after interval_fraction above, which still needs the old priors.
    s->expected_prior = expected;
    s->received_prior = s->received;
  }
}

// Our send time in report form: whole seconds of the internal clock, and
// the milliseconds as an NTP fraction.
void ntp_of(qz_time t, uint32_t *seconds, uint32_t *fraction) {
  // One millisecond is 10^12 fs and 2^-32 s is about 232830 fs, hence the quotient. 500 ms gives
  // 2147489584, slightly more than 2^31, and 999 ms still fits in 32 bits.
  int64_t ms = qz_dur_to_ms(t);
  *seconds = static_cast<uint32_t>(ms / 1000);
  *fraction = static_cast<uint32_t>(static_cast<uint64_t>(ms % 1000) * 1000000000000ull / 232830);
}

bool same_socket_values(const rtcp_site *s, uint32_t port, uint8_t use_stbc, uint32_t tunnel,
                        const qz_sock_addr *peer) {
  return s->stream.valid && s->in_use && s->stream.port == port && s->stream.use_stbc == use_stbc &&
         s->stream.tunnel_index == tunnel && qz_sock_addr_equals(&s->socket_peer, peer);
}

// Compares the copies made at removal, because the stream fields may already belong to a new
// registration of the same site.
bool same_closing_values(const rtcp_site *s, uint32_t port, uint8_t use_stbc, uint32_t tunnel,
                         const qz_sock_addr *peer) {
  return s->closing && s->closing_port == port && s->closing_use_stbc == use_stbc && s->closing_tunnel == tunnel &&
         qz_sock_addr_equals(&s->closing_peer, peer);
}

// A socket another site (open or closing) already has for these values.
qzloop_luff *unique_local_port(const rtcp_site *opening) {
  const media_stream_t &st = opening->stream;
  for (rtcp_source_record &r : srs.sources) {
    const struct {
      rtcp_site *site;
      const char *name;
    } sites[2] = {{&r.rx, "RX"}, {&r.tx, "TX"}};
    for (const auto &x : sites) {
      const rtcp_site *s = x.site;
      // The site being opened is left out here but not in the closing check below: when it is
      // removed and added again with the same values, it gets its own old socket back before that
      // is destroyed.
      if (s != opening && s->luff &&
          same_socket_values(s, st.port, st.use_stbc, st.tunnel_index, &opening->socket_peer)) {
        QZ_DEBUG(DEBUG_RTCP, "New port is same as RTP_%s port (luff=%p)", x.name, static_cast<void *>(s->luff));
        return s->luff;
      }
      if (s->closing_luff && same_closing_values(s, st.port, st.use_stbc, st.tunnel_index, &opening->socket_peer)) {
        QZ_DEBUG(DEBUG_RTCP, "New port is same as closing RTP_%s port (luff=%p)", x.name,
                 static_cast<void *>(s->closing_luff));
        return s->closing_luff;
      }
    }
  }
  return nullptr;
}

// Stands in for a reference count on shared sockets. Current and closing holders both count, so a
// socket may be destroyed only after the caller has cleared its own hold.
bool socket_still_held(const qzloop_luff *luff) {
  for (const rtcp_source_record &r : srs.sources) {
    for (const rtcp_site *s : {&r.rx, &r.tx}) {
      if (s->in_use && s->luff == luff) return true;
      if (s->closing && s->closing_luff == luff) return true;
    }
  }
  return false;
}

void update_received(rtcp_site *s, uint32_t ssrc, uint16_t seq, uint32_t rtp_timestamp, uint32_t payload_bytes,
                     qz_time now) {
  if (s->have_data && ssrc != s->seen_ssrc) {
    QZ_WARN(DEBUG_RTCP, "Reset %s RTCP RX stats - SSRC changed from 0x%8.8X to 0x%8.8X", "receive", s->seen_ssrc,
            ssrc);
    // A new sender has its own sequence numbers and time base, so counting starts again. Clearing
    // last_sr_time keeps the next block from quoting a report of the old sender.
    s->have_data = false;
    s->received = s->received_octets = 0;
    s->seq_started = s->jitter_started = false;
    s->expected_prior = s->received_prior = 0;
    s->last_sr_time = 0;
  }
  s->have_data = true;
  s->seen_ssrc = ssrc;
  if (!s->seq_started) {
    s->base_seq = s->max_seq = seq;
    s->cycles = 0;
    s->seq_started = true;
  } else if (static_cast<uint16_t>(s->max_seq - seq) & 0x8000) {
    // Reached when seq is ahead of max_seq by up to half the number range. A smaller number then
    // means a wrap: 65535 followed by 0 adds a cycle and makes the extended maximum 65536. Late
    // and repeated packets do not get here, but are still counted as received below.
    if (seq < s->max_seq) s->cycles++;
    s->max_seq = seq;
  }
  s->received++;
  s->received_octets += payload_bytes;
  update_jitter(s, rtp_timestamp, now);
}

int64_t round_trip_ms(qz_time arrival, uint32_t last_sr, uint32_t delay_since_last_sr) {
  // The far end has not yet had a sender report from us, so there is nothing to measure; -1 tells
  // this apart from a round trip of 0.
  if (last_sr == 0) return -1;
  // last_sr carries just 16 bits of seconds, so the arrival is reduced to the same range. An
  // arrival of 10500 ms, last_sr 671744 (10.25 s) and a delay of 8192 (125 ms) give 10500 - 10250
  // - 125 = 125 ms.
  int64_t arrival_ms = qz_dur_to_ms(arrival) % (65536 * 1000LL);
  int64_t lsr_ms = static_cast<int64_t>(last_sr >> 16) * 1000 + static_cast<int64_t>(last_sr & 0xFFFF) * 1000 / 65536;
  int64_t dlsr_ms = static_cast<int64_t>(delay_since_last_sr) * 1000 / 65536;
  int64_t rtt = arrival_ms - lsr_ms - dlsr_ms;
  return rtt < 0 ? 0 : rtt;
}

void packet_rx(qzloop_luff *luff, void *arg);

// Called after the site's closing fields are cleared. The socket is destroyed only if no other
// site, and no new registration of this one, still holds it.
void close_site(rtcp_source_record *r, rtcp_site *site, qzloop_luff *luff) {
  const char *name = rtcp_source_to_string(r->source);
  QZ_INFO(DEBUG_RTCP, "Closing %s%s RTCP source", site->in_use ? "previous " : "", name);
  if (luff && !socket_still_held(luff)) {
    QZ_INFO(DEBUG_RTCP, "Close socket (luff=%p, use_tunnel=%i)", static_cast<void *>(luff), site->closing_use_stbc);
    qzloop_luff_destroy(luff);
  }
  QZ_INFO(DEBUG_RTCP, "Closed %sRTCP source for %s RTP_%s", site->in_use ? "previous " : "", name,
          site == &r->rx ? "RX" : "TX");
}

void open_socket(rtcp_source_record *r, rtcp_site *site) {
  qzloop_luff *shared = unique_local_port(site);
  if (shared) {
    site->luff = shared;
    QZ_INFO(DEBUG_RTCP, "Using existing luff (luff=%p,%s,remote=%p{qz_sock_addr},%s,tunnel_index=%d)",
            static_cast<void *>(shared), rtcp_source_to_string(r->source), &site->socket_peer,
            site->stream.use_stbc ? "tunnel" : "direct", static_cast<int>(site->stream.tunnel_index));
    // The callback argument decides which record incoming datagrams are booked to, so a receiving
    // site takes the shared socket over. A sending site leaves the callbacks as they are.
    if (site == &r->rx) qzloop_luff_set_callbacks(shared, packet_rx, nullptr, nullptr, r);
    return;
  }
  qz_sock_addr local;
  uint32_t bind = 0;
  // Without a tunnel address the socket is bound to 0, that is, to any local address.
  if (!tunnel_bind_ip(&bind)) bind = 0;
  qz_sock_addr_construct_addr4_port(&local, bind, static_cast<uint16_t>(site->stream.port));
  tunnel_queue_target target{site->stream.tunnel_index,
                             r->source == RTCP_SOURCE_PC ? QUEUE_KIND_PC_RTCP : QUEUE_KIND_RTCP};
  qzloop_luff *luff = nullptr;
  error_code err = net_create_luff_udp(srs.loop, &local, &site->socket_peer, SOCKET_OPTIONS,
                                       site->stream.use_stbc ? &target : nullptr, &luff);
  if (err != ERROR_SUCCESS) {
    // The site stays registered without a socket: reports and forwarding skip it.
    QZ_WARN(DEBUG_RTCP, "Creating UDP luff failed: %p{error}", &err);
    site->luff = nullptr;
    return;
  }
  site->luff = luff;
  QZ_INFO(DEBUG_RTCP, "Opened RTCP socket (luff=%p,%s,local=%p{qz_sock_addr},remote=%p{qz_sock_addr},%s)",
          static_cast<void *>(luff), rtcp_source_to_string(r->source), &local, &site->socket_peer,
          site->stream.use_stbc ? "tunnel" : "direct");
  qzloop_luff_set_callbacks(luff, packet_rx, nullptr, nullptr, r);
}

// Sends one compound packet: a sender report if media went out since the last report, a receiver
// report if media came in or there is no sender report, then the CNAME. With no traffic at all an
// empty receiver report still goes out. The static structures are for the RTCP thread alone, which
// calls this under the lock.
void build_and_send_report(rtcp_source_record *r) {
  static rtcp_sr_t sr;
  static rtcp_rr_t rr;
  static rtcp_sdes_t sdes;
  uint8_t buffer[MAX_DATAGRAM];
  rtcp_builder_t b{buffer, sizeof buffer, 0};
  const uint32_t ssrc = r->tx.ssrc;
  bool have_sr = r->tx.in_use && r->tx.have_data;
  bool have_block = r->rx.in_use && r->rx.have_data;
  rtcp_report_block_t block{};
  if (have_sr) {
    memset(&sr, 0, sizeof sr);
    sr.ssrc = ssrc;
    // NTP and RTP time must describe the same instant, because the receiver uses the pair to map
    // media time to clock time. Both therefore come from the last packet sent.
    ntp_of(r->tx.last_send_time, &sr.ntp_seconds, &sr.ntp_fraction);
    sr.rtp_timestamp = r->tx.last_rtp_timestamp;
    sr.packet_count = r->tx.packets;
    sr.octet_count = r->tx.octets;
    // The flag means data since the last report, so it is cleared here, while the packet and octet
    // totals run on for the whole registration.
    r->tx.have_data = false;
  }
  if (have_block) {
    fill_block(&r->rx, &block, true);
    r->rx.have_data = false;
  }
  error_code err = ERROR_SUCCESS;
  if (have_sr) {
    if (have_block) {
      sr.report_count = 1;
      sr.report_blocks[0] = block;
    }
    err = rtcp_packet_add_sr(&b, &sr);
  }
  if (err == ERROR_SUCCESS && (!have_sr || have_block)) {
    memset(&rr, 0, sizeof rr);
    rr.ssrc = ssrc;
    if (have_block) {
      rr.report_count = 1;
      rr.report_blocks[0] = block;
    }
    err = rtcp_packet_add_rr(&b, &rr);
  }
  if (err == ERROR_SUCCESS) {
    memset(&sdes, 0, sizeof sdes);
    sdes.chunk_count = 1;
    sdes.chunks[0].ssrc = ssrc;
    sdes.chunks[0].item_count = 1;
    rtcp_sdes_item_t &item = sdes.chunks[0].items[0];
    item.type = RTCP_SDES_CNAME;
    size_t n = strlen(srs.cname);
    // rtcp_init cuts the name to 255 characters, so the length fits the one-byte field.
    item.length = static_cast<uint8_t>(n);
    memcpy(item.text, srs.cname, n + 1);
    item.value = item.text;
    err = rtcp_packet_add_sdes(&b, &sdes);
  }
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_RTCP, "Could not build %s RTCP (%p{error})", rtcp_source_to_string(r->source), &err);
    return;
  }
  qzloop_luff *luff = nullptr;
  // The receiving socket is preferred, and the sending one serves sources that do not receive.
  // There is no fallback to the other if the chosen site has no socket.
  if (r->rx.in_use) {
    luff = r->rx.luff;
    QZ_DEBUG(DEBUG_RTCP, "send rtp from RX socket (luff=%p)", static_cast<void *>(luff));
  } else {
    luff = r->tx.luff;
    QZ_DEBUG(DEBUG_RTCP, "send rtp from TX socket (luff=%p)", static_cast<void *>(luff));
  }
  if (!luff) return;  // the site could not get a socket
  size_t written = 0;
  err = qzloop_luff_write(luff, buffer, static_cast<size_t>(b.length), &written);
  if (err != ERROR_SUCCESS || written != static_cast<size_t>(b.length)) {
    QZ_WARN(DEBUG_RTCP, "sendto failed (err=%p{error}, written=%d)", &err, static_cast<int>(written));
    return;
  }
  QZ_DEBUG(DEBUG_RTCP, "sent %s rtcp (size=%u)", rtcp_source_to_string(r->source), static_cast<unsigned>(b.length));
}

void store_remote_block(rtcp_source_record *r, const rtcp_report_block_t *block, qz_time arrival) {
  r->remote_report = *block;
  r->remote_report_time = arrival;
}

// Walks the compound packet, keeps what reports and statistics need, and decides whether the
// engine must see the datagram. The parse state can be static because datagrams are read on the
// RTCP thread alone.
void handle_datagram(rtcp_source_record *r, const uint8_t *data, size_t length, qz_time arrival) {
  static rtcp_parse_state_t st;
  memset(&st, 0, sizeof st);
  bool forward = false;
  // True for the PC source as well as for video.
  const bool video_side = r->source != RTCP_SOURCE_AUDIO;
  os_cond_obtain(&srs.lock);
  do {
    // A part that cannot be parsed ends the walk, but what the parts before it stored or asked to
    // forward still holds.
    if (rtcp_parse(data, length, false, &st) != ERROR_SUCCESS) break;
    switch (st.type) {
      case RTCP_TYPE_QUORVANE:
      case RTCP_TYPE_QUORVANE_RR:
      case RTCP_TYPE_FIR:
      case RTCP_TYPE_PSFB:
        // These types are forwarded for any source, whereas sender and receiver reports go on only
        // for sources other than audio.
        forward = true;
        break;
      case RTCP_TYPE_SR:
        r->rx.last_sr = st.body.sr;
        // The arrival time is kept next to the report, as the next block sent must say how long
        // ago it came.
        r->rx.last_sr_time = arrival;
        if (st.body.sr.report_count > 0) store_remote_block(r, &st.body.sr.report_blocks[0], arrival);
        if (srs.lipsync && r->source == RTCP_SOURCE_AUDIO) lipsync_audio_rtcp(srs.lipsync, &st.body.sr);
        if (srs.lipsync && r->source == RTCP_SOURCE_VIDEO) lipsync_video_rtcp(srs.lipsync, &st.body.sr);
        forward |= video_side;
        break;
      case RTCP_TYPE_RR:
        if (st.body.rr.report_count > 0) store_remote_block(r, &st.body.rr.report_blocks[0], arrival);
        forward |= video_side;
        break;
      default:
        break;
    }
  } while (st.more);
  // The datagram is forwarded whole and once, however many of its parts asked for it. The id of
  // the sending stream addresses it, so without a valid one there is nowhere to send it.
  if (forward && r->tx.in_use && r->tx.stream.valid) {
    uint8_t frame[PCOMMS_FRAME_SIZE];
    video_link_frame_init(frame, PCOMMS_MSG_RTCP, static_cast<uint8_t>(r->tx.stream.id), data, length, false);
    pcomms_send(phone_pcomms_context(), frame, 0);
  }
  os_cond_release(&srs.lock);
}

void packet_rx(qzloop_luff *luff, void *arg) {
  auto *r = static_cast<rtcp_source_record *>(arg);
  uint8_t buffer[MAX_DATAGRAM + 1];
  // Reads until the socket has nothing more to give, so one callback can handle several datagrams.
  // An overlong one is skipped without leaving those behind it unread.
  for (;;) {
    size_t got = 0;
    error_code err = qzloop_luff_read(luff, buffer, sizeof buffer, &got);
    if (err != ERROR_SUCCESS || got == 0) return;
    // One byte more than a datagram may hold: the rest was cut off.
    if (got > MAX_DATAGRAM) {
      QZ_WARN(DEBUG_RTCP, "Dropping %s RTCP datagram longer than %zu bytes", rtcp_source_to_string(r->source),
              MAX_DATAGRAM);
      continue;
    }
    handle_datagram(r, buffer, got, time_internal_clock());
  }
}

// Second half of rtcp_forward_video_rtcp, run by the loop. The site is checked again because it
// may have been removed, or registered for another stream, while the item was queued.
void video_rtcp_received(void *item, void *) {
  auto *f = static_cast<forward_item *>(item);
  os_cond_obtain(&srs.lock);
  rtcp_site *site = &srs.sources[f->source].rx;
  if (!site->in_use) {
    QZ_INFO(DEBUG_RTCP, "stale rtcp data - source is no longer valid");
  } else if (site->stream.id != f->id) {
    QZ_INFO(DEBUG_RTCP, "stale rtcp data (id=%i, current_id=%i)", static_cast<int>(f->id),
            static_cast<int>(site->stream.id));
  } else if (site->luff) {
    size_t written = 0;
    error_code err = qzloop_luff_write(site->luff, f->data, f->size, &written);
    if (err != ERROR_SUCCESS || written != f->size)
      QZ_WARN(DEBUG_RTCP, "sendto failed (err=%p{error}, written=%zu)", &err, written);
    else
      QZ_DEBUG(DEBUG_RTCP, "forwarded rtcp sent to network");
  }
  os_cond_release(&srs.lock);
}

bool any_in_use() {
  for (const rtcp_source_record &r : srs.sources)
    if (r.rx.in_use || r.tx.in_use) return true;
  return false;
}

void close_pending() {
  QZ_INFO(DEBUG_RTCP, "An RTCP source needs closing");
  for (rtcp_source_record &r : srs.sources) {
    for (rtcp_site *s : {&r.rx, &r.tx}) {
      if (!s->closing) continue;
      qzloop_luff *luff = s->closing_luff;
      // Cleared before close_site, whose search for holders would otherwise find this very entry
      // and keep the socket. When two closing sites share a socket, the first leaves it alone and
      // the second destroys it.
      s->closing = false;
      s->closing_luff = nullptr;
      close_site(&r, s, luff);
    }
  }
  // Worked out from the sites and not simply set to false: others may be active, and the closed
  // one may already be registered again.
  bool running = any_in_use();
  if (running && !srs.running) QZ_INFO(DEBUG_RTCP, "Start RTCP thread");
  if (!running && srs.running) QZ_INFO(DEBUG_RTCP, "Stop RTCP thread");
  srs.running = running;
  srs.needs_closing = false;
  qzloop_step(srs.loop, 0);
}

// On the thread, under the lock: sockets that registrations asked for, and
// those of sites removed twice.
void service_sockets() {
  srs.needs_service = false;
  for (rtcp_source_record &r : srs.sources) {
    // RX is opened before TX, so a TX site with the same port, peer and tunnel values finds the
    // fresh RX socket and shares it.
    for (rtcp_site *s : {&r.rx, &r.tx}) {
      if (!s->needs_open) continue;
      s->needs_open = false;
      if (s->in_use) open_socket(&r, s);
    }
  }
  for (int i = 0; i < srs.orphan_count; i++)
    if (!socket_still_held(srs.orphans[i])) qzloop_luff_destroy(srs.orphans[i]);
  srs.orphan_count = 0;
}

// The event only ends the loop's wait. The work is done at the top of rtcp_main, so all that is
// left here is to reset it for the next signal.
void wake_callback(qzloop_sync_event_waitable *event, void *) { qzloop_sync_event_reset(event); }

rtcp_source_record *next_due() {
  rtcp_source_record *best = nullptr;
  for (uint32_t i = 0; i < 3; i++) {
    rtcp_source_record *r = &srs.sources[i];
    // An idle source keeps an old report time, which would win the comparison below if it were not
    // skipped.
    if (!r->rx.in_use && !r->tx.in_use) continue;
    if (!best || r->next_report_time < best->next_report_time ||
        (i < 2 && r->next_report_time == best->next_report_time && best->source == RTCP_SOURCE_PC))
      best = r;
  }
  return best;
}

// Each turn handles socket requests under the lock, picks the next source due, steps the loop
// without the lock until that time, and then sends the report. The lock is dropped for the wait so
// that registrations and statistics calls are not held up.
void *rtcp_main(void *) {
  for (;;) {
    os_cond_obtain(&srs.lock);
    // Opening goes before closing so that a site added again with the same values can take over
    // its old socket; the other order would destroy it first.
    if (srs.needs_service) service_sockets();
    if (srs.needs_closing) close_pending();
    while (!srs.running && !srs.needs_closing && !srs.needs_service) os_cond_wait(&srs.lock);
    // A request that came in during the wait is handled at the top before a report is considered.
    if (srs.needs_closing || srs.needs_service) {
      os_cond_release(&srs.lock);
      continue;
    }
    rtcp_source_record *r = next_due();
    // Happens when a site is removed before it got a socket: running is still set, yet nothing is
    // in use. The loop is then stepped for up to a second at a time.
    if (!r) {
      os_cond_release(&srs.lock);
      qzloop_step(srs.loop, 1000);
      continue;
    }
    int64_t wait = r->next_report_time - now_ms();
    os_cond_release(&srs.lock);
    if (wait >= 1) {
      qz_time until = time_internal_clock() + qz_dur_from_ms(wait);
      qzloop_step(srs.loop, wait);
      // The step can end early for a datagram, a queued item or a wake-up. The choice is then made
      // afresh, since sources and their times may have changed.
      if (time_internal_clock() < until) continue;
    }
    os_cond_obtain(&srs.lock);
    // Both directions may have been removed while the lock was free. The pointer itself stays
    // good, as records live in a fixed array.
    if (!r->rx.in_use && !r->tx.in_use) {
      QZ_INFO(DEBUG_RTCP, "Intended to send %s RTCP, but source is no longer valid", rtcp_source_to_string(r->source));
      os_cond_release(&srs.lock);
      continue;
    }
    build_and_send_report(r);
    int64_t next = random_interval_ms(5000);
    r->next_report_time = now_ms() + next;
    QZ_DEBUG(DEBUG_RTCP, "next %s rtcp will be sent in %ums", rtcp_source_to_string(r->source),
             static_cast<unsigned>(next));
    os_cond_release(&srs.lock);
  }
  return nullptr;
}

// Guards the index into the three records. The value is unsigned, so a negative number passed in
// turns into a large one and is refused too.
bool bad_source(uint32_t source) {
  if (source <= 2) return false;
  QZ_WARN(DEBUG_RTCP, "Invalid RTCP source (source=%i)", static_cast<int>(source));
  return true;
}

}  // namespace

const char *rtcp_source_to_string(uint32_t source) {
  switch (source) {
    case RTCP_SOURCE_AUDIO:
      return "Audio";
    case RTCP_SOURCE_VIDEO:
      return "Video";
    case RTCP_SOURCE_PC:
      return "PC";
    // rtcp_add and rtcp_remove log the name before they check the source, so a bad value must
    // yield a string as well.
    default:
      return "UNKNOWN";
  }
}

// Must succeed before the other calls, which rely on the lock made here. The thread is started
// last because it uses the lock and the loop at once.
bool rtcp_init(lipsync_t *lipsync, const char *cname) {
  if (!cname || !*cname) {
    QZ_WARN(DEBUG_RTCP, "Invalid RTCP CNAME (%s)", cname ? cname : "(null)");
    return false;
  }
  snprintf(srs.cname, sizeof srs.cname, "%s", cname);
  if (strlen(cname) > 255)
    QZ_INFO(DEBUG_RTCP, "Using truncated RTCP CNAME (%s -> %s)", cname, srs.cname);
  else
    QZ_INFO(DEBUG_RTCP, "Using %s as the RTCP CNAME", srs.cname);
  // Gives each record its own index, which the names in the log and the choices by source depend
  // on.
  for (uint32_t i = 0; i < 3; i++) srs.sources[i].source = i;
  srs.lipsync = lipsync;
  os_cond_init(&srs.lock);
  error_code err = qzloop_create(&srs.loop);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_RTCP, "Failed to create RTCP qzloop (%p{error})", &err);
    return false;
  }
  err = qzloop_sync_event_register(srs.loop, wake_callback, nullptr, &srs.wake);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_RTCP, "Failed to create RTCP wake-up (%p{error})", &err);
    return false;
  }
  err = ts_queue_init(&srs.queue, srs.items, sizeof(forward_item), sizeof srs.items);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_RTCP, "Failed to create video rtcp queue (error=%i)", static_cast<int>(err));
    return false;
  }
  err = qzloop_queue_register(srs.loop, &srs.queue, 0, video_rtcp_received, nullptr, &srs.queue_registration);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_RTCP, "Failed to register video rtcp queue to qzloop (error=%i)", static_cast<int>(err));
    return false;
  }
  if (qz_thread_create(&srs.thread, rtcp_main, nullptr, "RTCP", -1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_RTCP, "Failed to create RTCP thread");
    return false;
  }
  srs.created = true;
  QZ_INFO(DEBUG_RTCP, "Created RTCP component");
  return true;
}

// Registers one direction of a source and leaves opening the socket to the thread. True therefore
// means registered, not that a socket exists. The stream is read before any check and must not be
// null.
bool rtcp_add(uint32_t source, const media_stream_t *stream, uint32_t ssrc, int32_t clock_rate) {
  QZ_INFO(DEBUG_RTCP, "Configuring RTCP for %s RTP_%s (ssrc=0x%8.8X, rtp_clock_freq=%i)",
          rtcp_source_to_string(source), direction_name(stream->direction), ssrc, static_cast<int>(clock_rate));
  if (bad_source(source)) return false;
  if (stream->direction != MEDIA_DIRECTION_TX && stream->direction != MEDIA_DIRECTION_RX) {
    QZ_WARN(DEBUG_RTCP, "Invalid media direction (direction=%i)", static_cast<int>(stream->direction));
    return false;
  }
  os_cond_obtain(&srs.lock);
  rtcp_source_record *r = &srs.sources[source];
  rtcp_site *site = site_of(r, stream->direction);
  if (site->in_use) {
    QZ_WARN(DEBUG_RTCP, "%s RTCP source is already in use", rtcp_source_to_string(source));
    os_cond_release(&srs.lock);
    return false;
  }
  model_copy_media_stream(&site->stream, stream);
  site->in_use = true;
  site->opened_time = time_internal_clock();
  site->ssrc = ssrc;
  site->clock_rate = clock_rate;
  QZ_INFO(DEBUG_RTCP, "Opening %s RTCP source", rtcp_source_to_string(source));
  // RTCP uses the port after the RTP port on both ends, so 5004 becomes 5005. The site's copy is
  // changed, not the caller's stream.
  site->stream.port += 1;
  qz_sock_addr_construct_addr4_port(&site->stream.peer, qz_sock_addr_get_addr4(&stream->peer),
                                    static_cast<uint16_t>(qz_sock_addr_get_port(&stream->peer) + 1));
  if (stream->direction == MEDIA_DIRECTION_RX)
    QZ_INFO(DEBUG_RTCP, "RTP_RX on port %u from %p{qz_sock_addr} (use_tunnel=%i)", site->stream.port,
            &site->stream.peer, site->stream.use_stbc);
  else
    QZ_INFO(DEBUG_RTCP, "RTP_TX to %p{qz_sock_addr} from port %u (use_tunnel=%i)", &site->stream.peer,
            site->stream.port, site->stream.use_stbc);
  site->socket_peer = site->stream.peer;
  site->luff = nullptr;
  site->needs_open = true;
  srs.needs_service = true;
  // Ends a loop step in progress so that the socket is opened now and not at the next report;
  // before the thread exists there is no step to end.
  if (srs.created) qzloop_sync_event_signal(&srs.wake);
  rtcp_site *other = site == &r->rx ? &r->tx : &r->rx;
  // The first direction starts the schedule with half the usual base, 1026 to 3078 ms. A second
  // one joins it, since a new start would put off the report already due.
  if (!other->in_use) {
    int64_t first = random_interval_ms(2500);
    r->next_report_time = now_ms() + first;
    QZ_INFO(DEBUG_RTCP, "Start sending %s RTCP in %u.%u seconds", rtcp_source_to_string(source),
            static_cast<unsigned>(first / 1000), static_cast<unsigned>(first % 1000));
  }
  site->have_data = false;
  if (site == &r->tx) {
    site->packets = site->octets = 0;
    site->jitter_started = false;
    // The stored remote report describes the stream sent before, so a new sending stream must not
    // show it.
    r->remote_report_time = 0;
  } else {
    site->received = site->received_octets = 0;
    site->seq_started = site->jitter_started = false;
    site->expected_prior = site->received_prior = 0;
    site->last_sr_time = 0;
  }
  QZ_INFO(DEBUG_RTCP, "Opened RTCP source for %s RTP_%s (luff=%p)", rtcp_source_to_string(source),
          direction_name(stream->direction), static_cast<void *>(site->luff));
  srs.running = true;
  // Needed besides the wake event: an idle thread sleeps on the condition and not in the loop,
  // where the event would reach it.
  os_cond_broadcast(&srs.lock);
  os_cond_release(&srs.lock);
  return true;
}

// Takes the site out of use at once but leaves the socket to the thread, as it belongs to the
// loop. The stream must not be null, as in rtcp_add.
void rtcp_remove(uint32_t source, const media_stream_t *stream) {
  QZ_INFO(DEBUG_RTCP, "De-configuring RTCP for %s RTP_%s", rtcp_source_to_string(source),
          direction_name(stream->direction));
  if (bad_source(source)) return;
  if (stream->direction != MEDIA_DIRECTION_TX && stream->direction != MEDIA_DIRECTION_RX) {
    QZ_WARN(DEBUG_RTCP, "Invalid media direction (direction=%i)", static_cast<int>(stream->direction));
    return;
  }
  os_cond_obtain(&srs.lock);
  rtcp_source_record *r = &srs.sources[source];
  rtcp_site *site = site_of(r, stream->direction);
  if (!site->in_use) {
    QZ_WARN(DEBUG_RTCP, "%s RTCP source was not being used", rtcp_source_to_string(source));
  } else {
    site->in_use = false;
    site->needs_open = false;
    if (!site->luff) {
      QZ_INFO(DEBUG_RTCP, "%s RTCP source had no socket yet", rtcp_source_to_string(source));
    } else if (site->closing) {
      QZ_INFO(DEBUG_RTCP, "%s RTCP already marked for closing, can close immediately", rtcp_source_to_string(source));
      if (srs.orphan_count < static_cast<int>(sizeof srs.orphans / sizeof srs.orphans[0]))
        srs.orphans[srs.orphan_count++] = site->luff;
      site->luff = nullptr;
      srs.needs_service = true;
      qzloop_sync_event_signal(&srs.wake);
    } else {
      QZ_INFO(DEBUG_RTCP, "Marking %s RTCP as needing to be closed", rtcp_source_to_string(source));
      // Moves the socket and the values that identify it to the closing fields. The site can then
      // be registered again before the thread gets here, and unique_local_port can still match the
      // old socket.
      site->closing_luff = site->luff;
      site->luff = nullptr;
      site->closing_port = site->stream.port;
      site->closing_use_stbc = site->stream.use_stbc;
      site->closing_tunnel = site->stream.tunnel_index;
      site->closing_peer = site->socket_peer;
      site->closing = true;
      srs.needs_closing = true;
      qzloop_sync_event_signal(&srs.wake);
      os_cond_broadcast(&srs.lock);
    }
  }
  os_cond_release(&srs.lock);
}

// To be called for each media packet sent. send_time must come from the internal clock, because
// the sender report and the round trip computed from its echo are based on it.
void rtcp_update_sent(uint32_t source, uint32_t rtp_timestamp, int64_t send_time, uint32_t payload_bytes) {
  if (bad_source(source)) return;
  os_cond_obtain(&srs.lock);
  rtcp_site *s = &srs.sources[source].tx;
  if (s->in_use) {
    s->have_data = true;
    s->last_rtp_timestamp = rtp_timestamp;
    s->last_send_time = send_time;
    s->packets++;
    s->octets += payload_bytes;
    update_jitter(s, rtp_timestamp, send_time);
  }
  os_cond_release(&srs.lock);
}

// The time of this call counts as the arrival time, so any delay before it shows up as jitter.
void rtcp_update_received(uint32_t source, uint32_t ssrc, uint16_t seq, uint32_t rtp_timestamp,
                          uint32_t payload_bytes) {
  if (bad_source(source)) return;
  os_cond_obtain(&srs.lock);
  rtcp_site *s = &srs.sources[source].rx;
  if (s->in_use) {
    update_received(s, ssrc, seq, rtp_timestamp, payload_bytes, time_internal_clock());
  }
  os_cond_release(&srs.lock);
}

// Copies the packet into a queue item for the loop's thread to write, so the caller may reuse its
// buffer at once and never touches the socket.
void rtcp_forward_video_rtcp(uint32_t source, const uint8_t *data, size_t size) {
  if (bad_source(source)) return;
  if (size > MAX_DATAGRAM) {
    QZ_WARN(DEBUG_RTCP, "Dropping %s RTCP longer than %zu bytes (size=%zu)", rtcp_source_to_string(source),
            MAX_DATAGRAM, size);
    return;
  }
  os_cond_obtain(&srs.lock);
  rtcp_site *s = &srs.sources[source].rx;
  if (!s->in_use) {
    QZ_WARN(DEBUG_RTCP, "%s RTCP is not configured", rtcp_source_to_string(source));
  } else {
    // The pool has its own lock, taken here inside the component's lock; other code that needs
    // both must keep this order.
    os_cond_obtain(&srs.queue.pool_cond);
    auto *item = static_cast<forward_item *>(freelist_alloc_i(&srs.queue.pool));
    os_cond_release(&srs.queue.pool_cond);
    // With no free item the packet is dropped, so a slow loop does not block the caller.
    if (!item) {
      QZ_WARN(DEBUG_RTCP, "Dropping %s RTCP (failed to alloc queue item)", rtcp_source_to_string(source));
    } else {
      item->source = source;
      item->id = s->stream.id;
      item->size = static_cast<uint32_t>(size);
      memcpy(item->data, data, size);
      ts_queue_push_i(&srs.queue, item);
    }
  }
  os_cond_release(&srs.lock);
}

// A quick look whose answer may be out of date when the caller acts on it; the valid flags from
// rtcp_get_stats are set under the lock.
bool rtcp_might_have_stats(uint32_t source) {
  return source <= 2 && (srs.sources[source].rx.in_use || srs.sources[source].tx.in_use);
}

// Returns true for any valid source, even an idle one. Callers must look at rx_valid, tx_valid,
// sr_valid and remote_valid before using the fields that go with them, which are otherwise zero.
bool rtcp_get_stats(uint32_t source, rtcp_stats_t *out) {
  memset(out, 0, sizeof *out);
  if (bad_source(source)) return false;
  os_cond_obtain(&srs.lock);
  rtcp_source_record *r = &srs.sources[source];
  rtcp_site *rx = &r->rx, *tx = &r->tx;
  if (rx->in_use) {
    out->rx_valid = true;
    out->rx_opened_time = rx->opened_time;
    model_copy_media_stream(&out->rx_stream, &rx->stream);
    out->rx_ssrc = rx->ssrc;
    out->rx_clock_rate = rx->clock_rate;
    out->rx_packets = rx->received;
    out->rx_octets = rx->received_octets;
    // From sixteenths of a tick to milliseconds: 2560 is 160 ticks, which at 8000 Hz is 20 ms. A
    // clock rate of 0 would divide by zero, so it gives 0.
    out->rx_jitter_ms = rx->clock_rate > 0 ? static_cast<uint32_t>(rx->jitter / 16 * 1000 / rx->clock_rate) : 0;
    rtcp_report_block_t b{};
    // Before the first packet the formula would expect one packet and report it lost, so the block
    // stays zero. Passing false leaves the priors to the next report.
    if (rx->seq_started) fill_block(rx, &b, false);
    out->rx_cumulative_lost = b.cumulative_lost;
    out->rx_fraction_lost = static_cast<float>(b.fraction_lost) * 100.0f / 256.0f;
    if (rx->last_sr_time) {
      out->sr_valid = true;
      out->sr_ssrc = rx->last_sr.ssrc;
      out->sr_rtp_timestamp = rx->last_sr.rtp_timestamp;
      out->sr_ntp_seconds = rx->last_sr.ntp_seconds;
      out->sr_ntp_fraction = rx->last_sr.ntp_fraction;
      out->sr_packets = rx->last_sr.packet_count;
      out->sr_octets = rx->last_sr.octet_count;
    }
  }
  if (tx->in_use) {
    out->tx_valid = true;
    model_copy_media_stream(&out->tx_stream, &tx->stream);
    out->tx_ssrc = tx->ssrc;
    out->tx_clock_rate = tx->clock_rate;
    out->tx_packets = tx->packets;
    out->tx_octets = tx->octets;
    out->tx_jitter_ms = tx->clock_rate > 0 ? static_cast<uint32_t>(tx->jitter / 16 * 1000 / tx->clock_rate) : 0;
    out->tx_rtp_timestamp = tx->last_rtp_timestamp;
    ntp_of(tx->last_send_time, &out->tx_ntp_seconds, &out->tx_ntp_fraction);
    // Set once the far end has reported on the present sending stream.
    if (r->remote_report_time) {
      const rtcp_report_block_t &b = r->remote_report;
      out->remote_valid = true;
      out->remote_ssrc = b.ssrc;
      out->remote_cumulative_lost = b.cumulative_lost;
      // The value from the report is already in whole ticks, so it is not divided by 16 like our
      // own.
      out->remote_jitter_ms =
          tx->clock_rate > 0 ? static_cast<uint32_t>(uint64_t{b.jitter} * 1000 / tx->clock_rate) : 0;
      out->remote_fraction_lost = static_cast<float>(b.fraction_lost) * 100.0f / 256.0f;
      out->round_trip_ms = round_trip_ms(r->remote_report_time, b.last_sr, b.delay_since_last_sr);
    }
  }
  os_cond_release(&srs.lock);
  return true;
}

