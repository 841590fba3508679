// The media path of the Video component: engine frames of lane 3 out to
// the sockets (RTP) or to the RTCP component (RTCP), and datagrams of the
// receiving sockets in to the engine, each with one copy into or out of a
// whole link frame and without waiting on the link.
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/rtp/rtp.h"
#include "base/transport/pcomms.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/video/video_component.h"
#include "phone/media/components/video/video_private.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"

namespace {

constexpr int ENGINE_LANE = 3;
constexpr int32_t VIDEO_CLOCK = 90000;
constexpr int MAX_READS_PER_CALLBACK = 256;

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The slot a frame's stream byte names: sending, then receiving, then screen.
int slot_of(uint8_t id) {
  for (int i = 0; i < VIDEO_SLOTS; i++)
    if (svs.slots[i].stream.valid && svs.slots[i].stream.id == id) return i;
  return -1;
}

void note_latency(const uint8_t *frame) {
  // The engine's stamp is outside input: a delay beyond a minute is a
  // clock apart, kept at a minute so the sum cannot overflow.
  const qz_dur limit = qz_dur_from_secs(60);
  qz_dur d = time_internal_clock() - qz_dur_from_us(video_link_frame_stamp_us(frame));
  if (d > limit) d = limit;
  if (d < -limit) d = -limit;
  video_tx_latency &t = svs.tx_latency;
  if (d < t.min) t.min = d;
  if (d > t.max) t.max = d;
  t.sum += d;
  t.count++;
}

void engine_rtp(int i, const uint8_t *payload, size_t length, const uint8_t *frame) {
  video_stream_slot *slot = &svs.slots[i];
  if (i == VIDEO_SLOT_RX || slot->stream.direction != MEDIA_DIRECTION_TX) {
    QZ_LOG_RATELIMIT(&svs.bad_frames, DEBUG_PVIDEO, 2, "Dropping engine RTP for a receiving stream (id=%i)",
                     static_cast<int>(slot->stream.id));
    return;
  }
  rtp_header_t header;
  size_t header_length = length;
  if (rtp_header_read(&header, payload, &header_length) != ERROR_SUCCESS) {
    QZ_LOG_RATELIMIT(&svs.bad_frames, DEBUG_PVIDEO, 2, "Dropping engine RTP without a valid header (length=%zu)",
                     length);
    return;
  }
  if (!slot->luff) return;
  size_t written = 0;
  error_code err = qzloop_luff_write(slot->luff, payload, length, &written);
  if (err != ERROR_SUCCESS || written != length) {
    QZ_LOG_RATELIMIT(&svs.read_failures, DEBUG_PVIDEO, 2, "Video %s datagram write failed (%p{error})",
                     video_slot_name(i), &err);
    return;
  }
  const uint32_t source = video_slot_source(i);
  if (!slot->rtcp_added) slot->rtcp_added = rtcp_add(source, &slot->stream, header.ssrc, VIDEO_CLOCK);
  rtcp_update_sent(source, header.timestamp, qz_dur_from_us(video_link_frame_stamp_us(frame)),
                   static_cast<uint32_t>(length - header_length));
}

// Reads the picture-in-picture pair of the first extension word, which the
// header reader has checked to lie inside the datagram.
void note_pip(const rtp_header_t &h, const uint8_t *data) {
  if (!h.extension || h.extension_length < 1) return;
  const uint8_t *word = data + RTP_FIXED_HEADER_SIZE + 4u * h.csrc_count + 4;
  const bool cloud = h.extension_profile > 0x3FFF;
  const uint32_t seq = be32(word);
  if (cloud == svs.cloud_positioned && seq == svs.seq_no) return;
  svs.cloud_positioned = cloud;
  svs.seq_no = seq;
  QZ_INFO(DEBUG_PVIDEO, "cloud_positioned=%d, seq_no=%u", cloud ? 1 : 0, seq);
  ploop_message_post_ii(PMSG_PIP_POSITIONS, seq, reinterpret_cast<void *>(static_cast<uintptr_t>(cloud)));
}

// One datagram in `frame`'s payload; false when the link refused it for
// good, which stops the video.
bool forward_datagram(video_stream_slot *slot, uint8_t *frame, size_t got) {
  const int i = static_cast<int>(slot - svs.slots);
  frame[0] = frame[1] = frame[3] = 0;
  frame[2] = 1;
  frame[4] = PCOMMS_MSG_RTP;
  frame[5] = static_cast<uint8_t>(slot->stream.id);
  frame[6] = static_cast<uint8_t>(got);
  frame[7] = static_cast<uint8_t>(got >> 8);
  memset(frame + 8, 0, PCOMMS_FRAME_HEADER_SIZE - 8);
  const qz_time arrival = time_internal_clock();
  pcomms *link = phone_pcomms_context();
  error_code err = link ? pcomms_send(link, frame, 0) : ERROR_INVALID_ARGUMENT;
  if (err == ERROR_TRY_AGAIN) {
    QZ_LOG_RATELIMIT(&svs.transport_full, DEBUG_PVIDEO, 2,
                     "Dropping packet (pcomms_frame_send_ext returned ERROR_TRY_AGAIN)");
  } else if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PVIDEO, "pcomms_frame_send_ext failed (res=%i)", static_cast<int>(err));
  }
  const uint8_t *data = frame + PCOMMS_FRAME_HEADER_SIZE;
  rtp_header_t h;
  size_t header_length = got;
  if (rtp_header_read(&h, data, &header_length) == ERROR_SUCCESS) {
    note_pip(h, data);
    const uint32_t source = video_slot_source(i);
    if (!slot->rtcp_added) slot->rtcp_added = rtcp_add(source, &slot->stream, h.ssrc, VIDEO_CLOCK);
    rtcp_update_received(source, h.ssrc, h.sequence_number, h.timestamp, static_cast<uint32_t>(got - header_length));
    if (i == VIDEO_SLOT_RX && svs.lipsync) lipsync_video_received(svs.lipsync, &h, arrival);
  }
  return err == ERROR_SUCCESS || err == ERROR_TRY_AGAIN;
}

}  // namespace

void video_handle_engine_frame(uint8_t *frame) {
  if (!video_link_frame_check(frame)) return;
  const uint8_t type = video_link_frame_type(frame);
  os_cond_obtain(&svs.lock);
  if (type == PCOMMS_MSG_RTP) note_latency(frame);
  const int i = slot_of(video_link_frame_stream(frame));
  const uint8_t *payload = video_link_frame_payload(frame);
  const size_t length = video_link_frame_length(frame);
  if (i < 0) {
    // A stream that just closed: its frames are stale.
  } else if (type == PCOMMS_MSG_RTCP) {
    if (i == VIDEO_SLOT_TX)
      QZ_LOG_RATELIMIT(&svs.bad_frames, DEBUG_PVIDEO, 2, "Dropping engine RTCP for the sending stream");
    else
      rtcp_forward_video_rtcp(video_slot_source(i), payload, length);
  } else if (type == PCOMMS_MSG_RTP) {
    engine_rtp(i, payload, length, frame);
  } else {
    QZ_WARN(DEBUG_PVIDEO, "unexpected packet type (type=%i)\n", static_cast<int>(type));
  }
  os_cond_release(&svs.lock);
}

void video_drain_engine() {
  pcomms *link = phone_pcomms_context();
  if (!link) return;
  // Frames of the engine reach the queues only when the link is serviced.
  pcomms_update(link);
  static uint8_t frame[PCOMMS_FRAME_SIZE];
  while (pcomms_recv(link, frame, ENGINE_LANE, 0) == ERROR_SUCCESS) video_handle_engine_frame(frame);
}

void video_forward_network_packet(qzloop_luff *luff, void *arg) {
  auto *slot = static_cast<video_stream_slot *>(arg);
  // The datagram lands in the payload of the frame it travels in; a byte
  // beyond the largest datagram shows one the socket cut short.
  static uint8_t frame[PCOMMS_FRAME_SIZE];
  static_assert(VIDEO_MAX_DATAGRAM + 1 <= PCOMMS_FRAME_DATA_SIZE);
  for (int n = 0; n < MAX_READS_PER_CALLBACK; n++) {
    size_t got = 0;
    error_code err = qzloop_luff_read(luff, frame + PCOMMS_FRAME_HEADER_SIZE, VIDEO_MAX_DATAGRAM + 1, &got);
    if (err == ERROR_TRY_AGAIN || (err == ERROR_SUCCESS && got == 0)) return;
    if (err != ERROR_SUCCESS) {
      QZ_LOG_RATELIMIT(&svs.read_failures, DEBUG_PVIDEO, 2, "luff_read failed (%p{error})", &err);
      return;
    }
    if (got > VIDEO_MAX_DATAGRAM) {
      QZ_LOG_RATELIMIT(&svs.read_failures, DEBUG_PVIDEO, 2, "Dropping video datagram longer than %zu bytes",
                       VIDEO_MAX_DATAGRAM);
      continue;
    }
    os_cond_obtain(&svs.lock);
    const bool open = slot->stream.valid && slot->luff == luff;
    const bool kept = !open || forward_datagram(slot, frame, got);
    os_cond_release(&svs.lock);
    if (!kept) {
      video_stop();
      return;
    }
  }
}

void video_lipsync_callback(uint32_t target, void *) {
  QZ_LOG_RATELIMIT(&svs.target_log, DEBUG_PVIDEO, 3, "Target timestamp %u", target);
  uint8_t payload[4] = {static_cast<uint8_t>(target >> 24), static_cast<uint8_t>(target >> 16),
                        static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  uint8_t frame[PCOMMS_FRAME_SIZE];
  pcomms *link = phone_pcomms_context();
  if (!link) return;
  video_link_frame_init(frame, PCOMMS_MSG_LIPSYNC_TARGET, static_cast<uint8_t>(svs.rx_stream_id.load()), payload,
                        sizeof payload, true);
  pcomms_send(link, frame, 0);
}
