// Applying the streams the media session handed in: sockets opened, shared,
// restarted and closed, the RTCP registrations and sender copies, lip sync's
// video side, and the configuration frame that tells the engine what runs.
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_rand.h"
#include "base/transport/pcomms.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/video/video_private.h"
#include "phone/media/media_stream.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_transport.h"

namespace {

// Turns the pending configuration of each slot into a running state, slot by slot, then reports
// the result to the engine. setup_stream closes, updates in place or opens a slot through
// close_stream and open_stream, and returns what changed. Slots with equal port, tunnel choice and
// peer borrow one socket, which is destroyed only when no other open slot uses it. The changes
// decide whether lip sync is reset or configured and whether the RTCP sender copies are renewed.
// The configuration frame is built after the last slot has settled.
constexpr uint32_t SOCKET_OPTIONS[3] = {0, 131072, 0};
constexpr uint32_t QUEUE_KIND_VIDEO = 4, QUEUE_KIND_PC = 5;
constexpr int32_t VIDEO_CLOCK = 90000;
constexpr int64_t VIDEO_PROCESSING_DELAY_MS = 75;

// What setup_stream did to a slot. An update in place counts as NONE, and a restart whose new
// socket failed to open counts as CLOSED.
enum change { NONE = 0, OPENED = 1, CLOSED = 2, RESTARTED = 3 };

// Compares socket_peer, the peer recorded when the slot was opened, because an update in place may
// change stream.peer while the socket stays.
bool same_socket(const video_stream_slot *a, const video_stream_slot *b) {
  return a->stream.port == b->stream.port && a->stream.use_stbc == b->stream.use_stbc &&
         a->stream.tunnel_index == b->stream.tunnel_index && qz_sock_addr_equals(&a->socket_peer, &b->socket_peer);
}

// The socket of another open slot with the same local port, tunnel choice
// and peer.
qzloop_luff *unique_local_port(int self) {
  static const char *const lines[VIDEO_SLOTS] = {"same as video tx port (%p)", "same as video rx port (%p)",
                                                 "same as video pc port (%p)"};
  for (int i = 0; i < VIDEO_SLOTS; i++) {
    const video_stream_slot *o = &svs.slots[i];
    if (i == self || !o->stream.valid || !o->luff || !same_socket(o, &svs.slots[self])) continue;
    QZ_DEBUG(DEBUG_PVIDEO, lines[i], static_cast<void *>(o->luff));
    return o->luff;
  }
  return nullptr;
}

// Counts only open slots, so a slot that close_stream has marked invalid no longer keeps a socket
// alive.
bool socket_shared(int self, const qzloop_luff *luff) {
  for (int i = 0; i < VIDEO_SLOTS; i++)
    if (i != self && svs.slots[i].stream.valid && svs.slots[i].luff == luff) return true;
  return false;
}

// A destroyed socket closes only at the loop's next step, so a restart on
// the same port, tunnel and peer keeps it instead of binding the port twice.
bool same_socket_values(const media_stream_t *a, const media_stream_t *b) {
  return a->port == b->port && a->use_stbc == b->use_stbc && a->tunnel_index == b->tunnel_index &&
         qz_sock_addr_equals(&a->peer, &b->peer);
}

// Returns the socket when `keep` and no other slot shares it, else null.
qzloop_luff *close_stream(int i, bool keep) {
  video_stream_slot *slot = &svs.slots[i];
  qzloop_luff *kept = nullptr;
  const char *name = video_slot_name(i);
  QZ_INFO(DEBUG_PVIDEO, "Close video %s stream (%i, use_tunnel=%i)", name, static_cast<int>(slot->stream.id),
          slot->stream.use_stbc);
  if (slot->rtcp_added) {
    rtcp_remove(video_slot_source(i), &slot->stream);
    slot->rtcp_added = false;
  }
  if (slot->luff) {
    // An unshared socket is kept for a restart or else destroyed; a shared one stays with the
    // other slot. In the shared case only a receiver takes the read callback off, since a sender
    // did not install it and the other slot may need it.
    if (keep && !socket_shared(i, slot->luff)) {
      QZ_INFO(DEBUG_PVIDEO, "Keep video %s socket for the restart (luff=%p)", name, static_cast<void *>(slot->luff));
      kept = slot->luff;
      // A restart may turn the slot into a sender, so the read callback comes off here and
      // open_stream installs it again only for a receiver.
      if (slot->stream.direction == MEDIA_DIRECTION_RX)
        qzloop_luff_set_callbacks(kept, nullptr, nullptr, nullptr, nullptr);
    } else if (!socket_shared(i, slot->luff)) {
      QZ_INFO(DEBUG_PVIDEO, "Close video %s socket (stream=%i, luff=%p)", name, static_cast<int>(slot->stream.id),
              static_cast<void *>(slot->luff));
      qzloop_luff_destroy(slot->luff);
    } else if (slot->stream.direction == MEDIA_DIRECTION_RX) {
      error_code err = qzloop_luff_set_callbacks(slot->luff, nullptr, nullptr, nullptr, nullptr);
      QZ_ASSERT(err == ERROR_SUCCESS, "read callback removed");
    }
  }
  slot->luff = nullptr;
  // Only the flag is cleared: the other fields stay, and send_config and rx_stream_id still use
  // them for a stopped stream.
  slot->stream.valid = 0;
  return kept;
}

void open_stream(int i, qzloop_luff *kept) {
  video_stream_slot *slot = &svs.slots[i];
  const char *name = video_slot_name(i);
  QZ_INFO(DEBUG_PVIDEO, "Open video %s stream (%i)", name, static_cast<int>(slot->pending.id));
  model_copy_media_stream(&slot->stream, &slot->pending);
  media_stream_t *s = &slot->stream;
  QZ_INFO(DEBUG_PVIDEO, "Video %s peer is %p{qz_sock_addr} (use_tunnel=%i)", name, &s->peer, s->use_stbc);
  slot->socket_peer = s->peer;
  slot->rtcp_added = false;
  qzloop_luff *luff = kept ? kept : unique_local_port(i);
  if (!luff) {
    // Address 0 leaves the choice of local interface to the system when the tunnel gives no
    // address.
    uint32_t bind = 0;
    if (!tunnel_bind_ip(&bind)) bind = 0;
    qz_sock_addr local;
    qz_sock_addr_construct_addr4_port(&local, bind, static_cast<uint16_t>(s->port));
    tunnel_queue_target target{s->tunnel_index, i == VIDEO_SLOT_PC ? QUEUE_KIND_PC : QUEUE_KIND_VIDEO};
    error_code err =
        net_create_luff_udp(svs.loop, &local, &s->peer, SOCKET_OPTIONS, s->use_stbc ? &target : nullptr, &luff);
    if (err != ERROR_SUCCESS) {
      // The slot stays closed; the next change of the stream tries again.
      QZ_WARN(DEBUG_PVIDEO, "Failed to open video %s socket (stream=%i): %p{error}", name, static_cast<int>(s->id),
              &err);
      s->valid = 0;
      slot->pending.valid = 0;
      return;
    }
    QZ_INFO(DEBUG_PVIDEO,
            "Opened video %s socket "
            "(luff=%p,%s,local=%p{qz_sock_addr},remote=%p{qz_sock_addr},%s,"
            "stream=%d)",
            name, static_cast<void *>(luff), s->use_stbc ? "tunnelled" : "untunnelled", &local, &s->peer,
            i == VIDEO_SLOT_PC ? "PC" : "Video", static_cast<int>(s->id));
  }
  slot->luff = luff;
  if (s->direction == MEDIA_DIRECTION_RX) {
    error_code err = qzloop_luff_set_callbacks(luff, video_forward_network_packet, nullptr, nullptr, slot);
    QZ_ASSERT(err == ERROR_SUCCESS, "read callback installed");
  }
  slot->pending.valid = 0;
  s->valid = 1;
  slot->ever_ran = true;
}

// A restart closes and opens in one call and returns RESTARTED; if the new socket fails, the
// CLOSED from the first half is returned. Pending values for an open slot without `restart` only
// replace the stream's fields and return NONE, so lip sync and the sender copies are left alone.
change setup_stream(int i) {
  video_stream_slot *slot = &svs.slots[i];
  change c = NONE;
  qzloop_luff *kept = nullptr;
  if (slot->stream.valid && slot->updated && (!slot->pending.valid || slot->restart)) {
    // A socket is kept only for a valid pending stream, so the code below is sure to reach
    // open_stream, which takes it over. Otherwise the socket would be left without an owner.
    kept = close_stream(i, slot->pending.valid && same_socket_values(&slot->stream, &slot->pending));
    c = CLOSED;
  }
  slot->updated = false;
  if (!slot->pending.valid) return c;
  if (slot->stream.valid) {
    QZ_INFO(DEBUG_PVIDEO, "Update video %s stream (%i)", video_slot_name(i), static_cast<int>(slot->stream.id));
    model_copy_media_stream(&slot->stream, &slot->pending);
    slot->pending.valid = 0;
    return c;
  }
  open_stream(i, kept);
  if (!slot->stream.valid) return c;
  return c == CLOSED ? RESTARTED : OPENED;
}

// For a stream that is received with no sender beside it, registers a twin with RTCP as a sender
// under a random ssrc. When that no longer applies, the copy is withdrawn and reset.
void renew_copy(int which, const video_stream_slot *receiving, bool receive_only) {
  rtcp_sender_copy *copy = &svs.copies[which];
  const uint32_t source = which == 0 ? 1 : 2;
  // The old copy is unregistered with the values it was added with, so this comes before the copy
  // is overwritten.
  if (copy->added) {
    rtcp_remove(source, &copy->stream);
    copy->added = false;
  }
  if (receive_only && receiving->stream.valid && receiving->stream.direction == MEDIA_DIRECTION_RX) {
    model_copy_media_stream(&copy->stream, &receiving->stream);
    copy->stream.direction = MEDIA_DIRECTION_TX;
    // Clearing the top bit limits the value to 0..2147483647; 0x80000005, for example, becomes 5.
    copy->ssrc = system_rand32() & 0x7FFFFFFFu;
    copy->added = rtcp_add(source, &copy->stream, copy->ssrc, VIDEO_CLOCK);
  } else {
    model_reset_media_stream(&copy->stream);
    copy->ssrc = 0;
  }
}

void log_descriptor(const video_link_position &p, const char *kind) {
  if (!p.stream || !p.running) {
    QZ_INFO(DEBUG_PVIDEO, "\t{ OFF }");
    return;
  }
  const media_stream_t *s = p.stream;
  QZ_INFO(DEBUG_PVIDEO, "\t{ %-5s - ID=%i, Dir=%s, Codec=%i, Enc=%s, ConfigSize=%i, Started=%i }", kind,
          static_cast<int>(s->id), media_stream_direction_to_string(s->direction), static_cast<int>(s->codec),
          s->value16_present ? "ON" : "OFF", static_cast<int>(s->config_length), static_cast<int>(s->start));
}

void send_config() {
  video_link_position positions[VIDEO_SLOTS];
  // A slot that never ran gives a null stream; one that ran and closed gives its last stream with
  // running false.
  for (int i = 0; i < VIDEO_SLOTS; i++)
    positions[i] = {svs.slots[i].ever_ran ? &svs.slots[i].stream : nullptr, svs.slots[i].stream.valid != 0};
  static uint8_t frame[PCOMMS_FRAME_SIZE];
  if (video_link_build_video_config(frame, positions) != ERROR_SUCCESS) return;
  // Only the descriptors' plain fields: the payload carries the media keys.
  QZ_INFO(DEBUG_PVIDEO, "Video config:");
  log_descriptor(positions[0], "Video");
  log_descriptor(positions[1], "Video");
  log_descriptor(positions[2], "PC");
  QZ_INFO(DEBUG_PVIDEO, "\t{ OFF }");
  pcomms *link = phone_pcomms_context();
  error_code err = link ? pcomms_send(link, frame, 0) : ERROR_NOT_INITIALISED;
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_PVIDEO, "pcomms_frame_send_ext failed (res=%i)", static_cast<int>(err));
}

}  // namespace

void video_setup_streams() {
  change changes[VIDEO_SLOTS];
  for (int i = 0; i < VIDEO_SLOTS; i++) {
    changes[i] = svs.slots[i].updated ? setup_stream(i) : NONE;
    if (i != VIDEO_SLOT_RX) continue;
    // Stored before lip sync is configured, so its callback finds the new id from the start.
    svs.rx_stream_id = svs.slots[i].stream.id;
    if (!svs.lipsync) continue;
    if (changes[i] == CLOSED) lipsync_video_reset(svs.lipsync);
    if (changes[i] == OPENED || changes[i] == RESTARTED)
      lipsync_video_configure(svs.lipsync, VIDEO_CLOCK, qz_dur_from_ms(VIDEO_PROCESSING_DELAY_MS),
                              video_lipsync_callback, &svs.slots[VIDEO_SLOT_RX]);
  }
  const video_stream_slot *tx = &svs.slots[VIDEO_SLOT_TX], *rx = &svs.slots[VIDEO_SLOT_RX],
                          *pc = &svs.slots[VIDEO_SLOT_PC];
  // Copy 0 stands in only while the tx slot is closed. When tx opens it is withdrawn, when tx
  // closes it is built from rx, and a change of rx alone matters only while tx is closed.
  if (changes[VIDEO_SLOT_TX] != NONE || (!tx->stream.valid && changes[VIDEO_SLOT_RX] != NONE))
    renew_copy(0, rx, !tx->stream.valid);
  // The slot has no separate sender to ask about, so it passes true and renew_copy decides by the
  // stream's direction.
  if (changes[VIDEO_SLOT_PC] != NONE) renew_copy(1, pc, true);
  svs.running = tx->stream.valid || rx->stream.valid || pc->stream.valid;
  if (svs.running)
    QZ_INFO(DEBUG_PVIDEO, "At least 1 video stream to run (tx=%i, rx=%i, pc=%i)", tx->stream.valid, rx->stream.valid,
            pc->stream.valid);
  else
    QZ_INFO(DEBUG_PVIDEO, "No video streams to run");
  video_reset_tx_latency();
  debug_ratelimit_init(&svs.read_failures, qz_dur_from_secs(2));
  debug_ratelimit_init(&svs.transport_full, qz_dur_from_secs(2));
  send_config();
  svs.streams_changed = false;
}
