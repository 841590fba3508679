// Playing the message's packets: the audio as paced RTP over loopback to
// the Audio component, the video into the decoder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/debug/debug.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/messages/messages_fetch.h"
#include "phone/media/components/messages/messages_private.h"
#include "phone/media/phone_media.h"

namespace {

// What the phone loop does for the message audio; the media session's
// functions belong to "main_thread".
struct audio_order {
  int64_t stop_timestamp;  // stop: -1 at once; start: unused
  bool start;
  uint32_t codec;
  uint16_t port;
  uint32_t length;
  // Carried by value inside the order, so the phone loop does not read sms.file, which the
  // Messages thread may have cleared by then.
  uint8_t params[VVM_MAX_AUDIO_PARAMS];
};

void audio_order_arrived(qzloop_message *m, void *) {
  const auto *o = reinterpret_cast<const audio_order *>(m->word1);
  if (m->word2 != sizeof(audio_order)) return;
  if (o->start)
    phone_media_update_messages_audio(o->codec, o->params, o->length, o->port);
  else
    phone_media_stop_messages_audio(o->stop_timestamp);
}

void post_order(const audio_order &o) { ploop_message_post_p_copied(PMSG_MESSAGES_AUDIO, &o, sizeof o); }

// The packet at `playout`, header included, copied out of the ring.
void copy_out(int64_t offset, uint32_t length) {
  int64_t at = offset % MESSAGES_RING_SIZE;
  // A payload that wraps is copied in two parts: with 100 bytes left before the ring's end and a
  // length of 300, 100 come from there and 200 from index 0. Without a wrap the second copy has
  // length 0.
  uint32_t first = static_cast<uint32_t>(MESSAGES_RING_SIZE - at < length ? MESSAGES_RING_SIZE - at : length);
  memcpy(sms.packet + RTP_FIXED_HEADER_SIZE, sms.ring + at, first);
  memcpy(sms.packet + RTP_FIXED_HEADER_SIZE + first, sms.ring, length - first);
}

void send_audio(const uint8_t *payload, uint32_t length, uint64_t timestamp_us) {
  // The packet's time stamp is used just for the first packet after a restart. From then on the
  // RTP clock advances by frames, 8 ticks per ms, so 20 ms frames add 160. The sequence number
  // runs on across restarts.
  if (sms.audio_restart) {
    sms.audio_rtp.timestamp = vvm_audio_rtp_timestamp(timestamp_us);
    sms.audio_restart = false;
  }
  sms.audio_rtp.timestamp += 8 * sms.frame_ms;
  sms.audio_rtp.sequence_number++;
  // The payload must sit in sms.packet behind the room copy_out() leaves, as the RTP header is
  // written right in front of it.
  uint8_t *datagram = const_cast<uint8_t *>(payload) - RTP_FIXED_HEADER_SIZE;
  size_t header = RTP_FIXED_HEADER_SIZE;
  rtp_header_write(&sms.audio_rtp, datagram, &header);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sms.audio_port);
  // A failed send is logged but still counted, so the pacing of later packets does not shift.
  if (sendto(sms.audio_fd, datagram, header + length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
    QZ_DEBUG(DEBUG_MESSAGE, "Audio send failed (%s)", strerror(errno));
  sms.last_audio_ts = sms.audio_rtp.timestamp;
  if (sms.audio_sent == 0) sms.audio_first = time_internal_clock();
  sms.audio_sent++;
}

// Whether the next audio packet may leave now; naps a little when not.
bool audio_due() {
  // The Audio component opens its socket on its own thread some time after
  // the phone loop took the order; until then the first packets, the
  // message's opening words, would go to a closed port. A second is more
  // than it ever takes.
  if (sms.audio_sent == 0 && !phone_media_messages_audio_open() &&
      time_internal_clock() - sms.audio_opened < qz_dur_from_secs(1)) {
    messages_nap(5);
    return false;
  }
  if (sms.audio_sent < static_cast<uint32_t>(MESSAGES_BURST)) return true;
  // Measured from the first packet, so delays do not add up. With 20 ms frames, once
  // MESSAGES_BURST + 3 packets are sent the next is due 60 ms after the first.
  qz_time due = sms.audio_first + qz_dur_from_ms(static_cast<int64_t>(sms.audio_sent - MESSAGES_BURST) * sms.frame_ms);
  qz_time now = time_internal_clock();
  if (now >= due) return true;
  int64_t ms = qz_dur_to_ms(due - now);
  // At most 10 ms, so that the download and a pause are looked at between naps.
  messages_nap(ms < 1 ? 1 : ms > 10 ? 10 : static_cast<int>(ms));
  return false;
}

}  // namespace

void messages_audio_init() { ploop_message_listen_simple(PMSG_MESSAGES_AUDIO, audio_order_arrived, nullptr); }

bool messages_restart_audio() {
  // The previous stop was merely posted, so the old port may still be in use. Sessions alternate
  // between 10000, sent from 10002, and 10004, sent from 10006.
  sms.audio_port = sms.audio_port == MESSAGES_AUDIO_PORT_A ? MESSAGES_AUDIO_PORT_B : MESSAGES_AUDIO_PORT_A;
  messages_close_audio();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QZ_WARN(DEBUG_MESSAGE, "Failed to create audio socket (%s)", strerror(errno));
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(sms.audio_port + 2));
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    QZ_WARN(DEBUG_MESSAGE, "Failed to bind audio socket (%s)", strerror(errno));
    close(fd);
    return false;
  }
  sms.audio_fd = fd;
  QZ_INFO(DEBUG_MESSAGE, "Opened socket for audio (port=%i, fd=%i)", sms.audio_port, fd);
  if (sms.lipsync) lipsync_audio_reset(sms.lipsync);
  sms.audio_restart = true;
  sms.audio_sent = 0;
  sms.audio_opened = time_internal_clock();
  sms.audio_rtp.payload_type = static_cast<uint8_t>(sms.audio_payload_type);
  sms.audio_rtp.ssrc = 0x12345678;
  audio_order o{};
  o.start = true;
  o.codec = sms.file.audio_codec;
  o.port = sms.audio_port;
  o.length = sms.file.audio_params_size;
  // The parameter size has to fit in VVM_MAX_AUDIO_PARAMS; it is not checked here.
  memcpy(o.params, sms.file.audio_params, o.length);
  post_order(o);
  sms.audio_running = true;
  return true;
}

// Posts an order if audio is running, so repeated calls do no harm. The socket stays open until
// messages_close_audio().
void messages_stop_audio(int64_t timestamp) {
  if (!sms.audio_running) return;
  sms.audio_running = false;
  audio_order o{};
  o.stop_timestamp = timestamp;
  post_order(o);
}

void messages_close_audio() {
  if (sms.audio_fd < 0) return;
  QZ_INFO(DEBUG_MESSAGE, "Close socket for audio (fd=%i)", sms.audio_fd);
  close(sms.audio_fd);
  sms.audio_fd = -1;
}

// Handles at most one packet per call. When it returns early, `playout` has not moved, so the same
// packet is tried again later.
void messages_play_packet() {
  vvm_packet_header header{};
  const int64_t at = sms.playout;
  const bool header_held = at >= sms.start && at + static_cast<int64_t>(VVM_PACKET_HEADER_SIZE) <= sms.end;
  uint8_t bytes[VVM_PACKET_HEADER_SIZE];
  if (header_held)
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = sms.ring[(at + static_cast<int64_t>(i)) % MESSAGES_RING_SIZE];
  const bool too_short = sms.total - at < static_cast<int64_t>(VVM_PACKET_HEADER_SIZE);
  uint32_t length = 0;
  if (header_held) {
    if (vvm_read_packet_header(bytes, &header) != ERROR_SUCCESS) {
      messages_fail();
      return;
    }
    length = header.length;
  }
  const int64_t packet_end = at + static_cast<int64_t>(VVM_PACKET_HEADER_SIZE) + length;
  // A packet cut off by the end of the message counts as the end, not as an error. With a total of
  // 1,000, position 990 leaves 10 bytes, too few for a header; at 900 a length of 100 would reach
  // 1,016.
  if (too_short || (header_held && packet_end > sms.total)) {
    messages_send_event(MESSAGES_EVENT_END);
    // The last time stamp sent is passed instead of -1, so this stop is not the immediate one.
    messages_stop_audio(sms.last_audio_ts);
    messages_set_state(MESSAGES_STATE_ENDED);
    return;
  }
  if (!header_held || packet_end > sms.end) {
    QZ_WARN(DEBUG_MESSAGE, "Out of data (have=%i, need=%zd)", static_cast<int>(sms.end - at),
            static_cast<size_t>(header_held ? packet_end - at : static_cast<int64_t>(VVM_PACKET_HEADER_SIZE)));
    messages_stop_audio(-1);
    // The ring keeps what it holds; buffering goes on from `end`.
    if (sms.state == MESSAGES_STATE_PLAYING) messages_set_state(MESSAGES_STATE_BUFFERING);
    return;
  }
  // Audio alone is paced. Video goes to the decoder as it is reached, so its place between the
  // audio packets sets when it is decoded.
  if (header.type == VVM_PACKET_AUDIO && !audio_due()) return;
  messages_lipsync_zero_reports();
  copy_out(at + static_cast<int64_t>(VVM_PACKET_HEADER_SIZE), length);
  const uint8_t *payload = sms.packet + RTP_FIXED_HEADER_SIZE;
  if (header.type == VVM_PACKET_AUDIO)
    send_audio(payload, length, header.timestamp_us);
  else if (header.type == VVM_PACKET_VIDEO)
    messages_video_packet(payload, length, header.timestamp_us);
  else
    QZ_WARN(DEBUG_MESSAGE, "Unknown packet type (%i)", header.type);
  // Moved once the packet has been handled, as this is what lets continue_download() overwrite its
  // bytes. A packet of unknown type is stepped over by its length.
  sms.playout = packet_end;
}
