// Audio stream setup: which stream starts, continues, restarts or stops,
// and opening each direction's socket, codec, RTP start values, jitter
// buffer and RTCP registration on the Audio thread.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/os/qz_rand.h"
#include "base/lipsync/lipsync.h"
#include "phone/common/model/model_types.h"
#include "phone/media/components/audio/audio_private.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_transport.h"


namespace {

constexpr uint32_t SOCKET_OPTIONS[3] = {0, 16384, 0};
constexpr uint32_t QUEUE_KIND_AUDIO = 3;

// A copy of the stream registered with RTCP, so that it can be removed with the same values after
// the open streams have changed. Its valid flag says whether a registration exists.
media_stream_t rtcp_stream;
uint32_t rtcp_ssrc;
int32_t rtcp_clock_rate;

// The rule for sharing one socket between the directions: local port, tunnel use, tunnel index and
// peer must all match. Opening and closing both rely on it, so a new socket property must be added
// here too.
bool same_socket(const media_stream_t *a, const media_stream_t *b) {
  return a->port == b->port && a->use_stbc == b->use_stbc && a->tunnel_index == b->tunnel_index &&
         qz_sock_addr_equals(&a->peer, &b->peer);
}

// True only when both streams are valid and their ids differ. Starting and stopping also give
// false, because the setup functions recognise those from the valid flags.
bool restart_needed(const char *name, const media_stream_t *open, const media_stream_t *pending) {
  if (!open->valid) {
    if (pending->valid) QZ_INFO(DEBUG_PAUDIO, "Audio %s stream needs starting", name);
    return false;
  }
  if (!pending->valid) {
    QZ_INFO(DEBUG_PAUDIO, "Audio %s stream needs stopping", name);
    return false;
  }
  // The id alone decides: other changed fields under the same id are taken over by an in-place
  // update, without a new socket.
  if (open->id == pending->id) {
    QZ_INFO(DEBUG_PAUDIO, "Audio %s stream can continue as it is", name);
    return false;
  }
  QZ_INFO(DEBUG_PAUDIO, "Audio %s stream needs restarting", name);
  return true;
}

// Null both for an unknown id and for a codec whose encoder or decoder could not be created.
audio_codec_row *codec_row(uint32_t id) {
  for (auto &row : sas.codecs)
    if (row.id == id && row.usable) return &row;
  return nullptr;
}

// Null marks an unsupported codec; both preparation functions refuse the stream on it.
const char *codec_text(uint32_t id) {
  switch (id) {
    case AUDIO_CODEC_G711A: return "G711 alaw";
    case AUDIO_CODEC_G711U: return "G711 mulaw";
    case AUDIO_CODEC_AAC: return "AAC-LD";
    case AUDIO_CODEC_AAC_ELD: return "AAC-ELD";
    case AUDIO_CODEC_ILBC: return "iLBC";
    case AUDIO_CODEC_G722: return "G722";
    default: return nullptr;
  }
}

// These codecs take each 10 ms frame as it comes and start with the RTP marker set; the others
// accumulate samples up to a full frame.
bool is_aac(uint32_t id) { return id == AUDIO_CODEC_AAC || id == AUDIO_CODEC_AAC_ELD; }

// Codec parameters arrive as text. Only numbers from 1 to 1000000 are accepted, which keeps zero
// rates and frame sizes out of the arithmetic below; on failure the caller's value is left as it
// was.
error_code int_parameter(audio_codec_t *codec, bool encoder, const char *name, int32_t *value) {
  char text[10] = {0};
  error_code err = encoder ? audio_encoder_get_parameter(codec, name, text, sizeof text)
                           : audio_decoder_get_parameter(codec, name, text, sizeof text);
  if (err != ERROR_SUCCESS) return err;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // An end pointer that has not moved means there were no digits. Trailing text is tolerated:
  // "8000 Hz" would give 8000.
  if (end == text || v <= 0 || v > 1000000) return ERROR_INVALID_ARGUMENT;
  *value = static_cast<int32_t>(v);
  return ERROR_SUCCESS;
}

qzloop_luff *create_socket(const media_stream_t *s) {
  uint32_t bind = 0;
  // Without a tunnel address the local address stays 0 and only the port is fixed.
  if (!tunnel_bind_ip(&bind)) bind = 0;
  qz_sock_addr local;
  qz_sock_addr_construct_addr4_port(&local, bind, static_cast<uint16_t>(s->port));
  tunnel_queue_target target{s->tunnel_index, QUEUE_KIND_AUDIO};
  qzloop_luff *luff = nullptr;
  // The queue target is passed only for a tunnelled stream; null selects the untunnelled path.
  error_code err = net_create_luff_udp(sas.loop, &local, &s->peer, SOCKET_OPTIONS, s->use_stbc ? &target : nullptr,
                                       &luff);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to create UDP socket: %p{error}", &err);
    return nullptr;
  }
  return luff;
}

void log_socket(const char *what, qzloop_luff *luff, const media_stream_t *s, int level) {
  qz_sock_addr local{};
  qzloop_luff_get_sock_name(luff, &local);
  QZ_LOG(DEBUG_PAUDIO, level,
         "Opened audio %s socket (luff=%p,%s,local=%p{qz_sock_addr},remote=%p{qz_sock_addr},stream=%d)", what,
         static_cast<void *>(luff), s->use_stbc ? "tunnelled" : "untunnelled", &local, &s->peer,
         static_cast<int>(s->id));
}

// The other direction's socket when both use the same port, tunnel and
// peer, else a new one; null when none can be made.
qzloop_luff *socket_for(const media_stream_t *s, const media_stream_t *other, qzloop_luff *other_socket, bool tx,
                        bool *shared) {
  // The other direction must be open as well as matching, since its record keeps old values after
  // closing. The shared flag is written only on reuse, so callers start it at false.
  if (other->valid && same_socket(other, s) && other_socket) {
    QZ_LOG(DEBUG_PAUDIO, 4, tx ? "Same as RX port (luff=%p)" : "Same as TX port (luff=%p)",
           static_cast<void *>(other_socket));
    *shared = true;
    return other_socket;
  }
  qzloop_luff *sock = create_socket(s);
  if (sock) log_socket(tx ? "TX" : "RX", sock, s, tx ? 3 : 4);
  return sock;
}

void close_tx() {
  audio_tx_state *tx = &sas.tx;
  QZ_LOG(DEBUG_PAUDIO, 4, "Close audio TX stream (id=%i)", static_cast<int>(tx->open.id));
  if (tx->socket) {
    // A socket the receive side still uses is left open. Ownership then rests with that side:
    // close_rx finds the transmit stream invalid and destroys the socket itself.
    if (sas.rx.open.valid && same_socket(&sas.rx.open, &tx->open) && sas.rx.socket == tx->socket) {
      QZ_LOG(DEBUG_PAUDIO, 4, "Same as RX port (luff=%p)", static_cast<void *>(tx->socket));
    } else {
      QZ_LOG(DEBUG_PAUDIO, 4, "Close audio TX socket (luff=%p, use_tunnel=%i)", static_cast<void *>(tx->socket),
             tx->open.use_stbc);
      qzloop_luff_destroy(tx->socket);
    }
  }
  // Cleared even when the socket lives on, so that this side cannot use or destroy it later.
  tx->socket = nullptr;
  tx->open.valid = 0;
}

// Encoder, RTP header and accumulation of the stream being opened; false
// leaves it closed.
bool prepare_tx_codec(const media_stream_t *s) {
  audio_tx_state *tx = &sas.tx;
  const char *name = codec_text(s->codec);
  audio_codec_row *row = codec_row(s->codec);
  if (!name || !row) {
    QZ_WARN(DEBUG_PAUDIO, "Invalid Audio TX codec");
    return false;
  }
  QZ_LOG(DEBUG_PAUDIO, 4, "Audio TX codec is %s", name);
  tx->encoder = &row->encoder;
  // Starts from an empty header, so that no field of the previous stream is carried over.
  tx->header = rtp_header_t{};
  tx->header.marker = is_aac(s->codec) ? 1 : 0;
  debug_prefix_push("Audio-encoder");
  error_code err = audio_encoder_configure(tx->encoder, s->config, s->config_length);
  debug_prefix_pop();
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Failed to configure audio encoder (err=%i)", err);
    return false;
  }
  if ((err = int_parameter(tx->encoder, true, "sample_rate", &tx->sample_rate)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio sample rate (err=%i)", err);
    return false;
  }
  char text[10] = {0};
  if ((err = audio_encoder_get_parameter(tx->encoder, "rtp_payload_type", text, sizeof text)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio RTP payload type (err=%i)", err);
    return false;
  }
  int32_t pt = atoi(text);
  if ((err = int_parameter(tx->encoder, true, "frame_size", &tx->frame_ms)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio frame size (err=%i)", err);
    return false;
  }
  // A count of -1 switches accumulation off, so the frame size limit below does not apply.
  if (is_aac(s->codec)) {
    tx->samples_per_frame = -1;
  } else {
    // At 8000 Hz a 20 ms frame is 160 samples. The limit of 1600 allows 200 ms at that rate, or
    // 100 ms at 16000 Hz.
    tx->samples_per_frame = tx->frame_ms * tx->sample_rate / 1000;
    if (tx->samples_per_frame > AUDIO_MAX_SAMPLES_PER_FRAME) {
      QZ_WARN(DEBUG_PAUDIO,
              "G711 frame size exceeeds MAX_G711_SAMPLES_PER_FRAME (frame_size=%i, MAX_G711_SAMPLES_PER_FRAME=%i)",
              tx->samples_per_frame, AUDIO_MAX_SAMPLES_PER_FRAME);
      return false;
    }
  }
  audio_tx_reset_accumulation();
  if ((err = int_parameter(tx->encoder, true, "rtp_clock_rate", &tx->clock_rate)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio RTP clock rate (err=%i)", err);
    return false;
  }
  // Counted in RTP clock ticks, not samples. An encoder reporting a sample rate of 16000 and a
  // clock of 8000, as is usual for G722, has 320 samples in 20 ms but advances the timestamp by
  // 160.
  tx->ts_increment = static_cast<uint32_t>(tx->clock_rate * tx->frame_ms / 1000);
  tx->header.payload_type = static_cast<uint8_t>(pt);
  // The first number lies between 0 and 32767, so at least 32768 packets go out before the 16-bit
  // sequence wraps.
  tx->header.sequence_number = static_cast<uint16_t>(system_rand32() % 32768);
  // The mask keeps the starting timestamp below 2^31, which leaves at least half the 32-bit range
  // before it wraps.
  tx->header.timestamp = system_rand32() & 0x7FFFFFFFu;
  tx->header.ssrc = system_rand32() & 0x7FFFFFFFu;
  QZ_INFO(DEBUG_PAUDIO, "Audio TX RTP header (pt=%u, seq=%u, ts=%u, ssrc=%u)", tx->header.payload_type,
          tx->header.sequence_number, tx->header.timestamp, tx->header.ssrc);
  // Set to now, so that time measured from the last capture does not reach back before this
  // stream.
  sas.last_record_callback = time_internal_clock();
  if ((err = audio_encoder_init(tx->encoder)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Audio encoder init failed (err=%i)", err);
    return false;
  }
  // A nonzero key_length refuses the whole stream, not just its digits, even though the encoder is
  // ready by now.
  if (s->key_length != 0) {
    QZ_WARN(DEBUG_PAUDIO, "RFC-4733 DTMF encoder no longer supported");
    return false;
  }
  return true;
}

// Moves the pending stream into place but keeps it invalid until both codec and socket are ready.
// After a failure the record still holds the id, which setup_stream_tx reports as refused.
void open_tx() {
  audio_tx_state *tx = &sas.tx;
  QZ_LOG(DEBUG_PAUDIO, 4, "Open audio TX stream (%i)", static_cast<int>(tx->pending.id));
  model_copy_media_stream(&tx->open, &tx->pending);
  tx->pending.valid = 0;
  tx->open.valid = 0;
  const media_stream_t *s = &tx->open;
  QZ_LOG(DEBUG_PAUDIO, 4, "Send audio on port %u to %p{qz_sock_addr} (use_tunnel=%i,index=%i)", s->port, &s->peer,
         s->use_stbc, static_cast<int>(s->tunnel_index));
  // The codec comes first: a socket closed after a refused codec is only
  // released later, and would keep the port from the receive side.
  if (!prepare_tx_codec(s)) return;
  bool shared = false;
  qzloop_luff *sock = socket_for(s, &sas.rx.open, sas.rx.socket, true, &shared);
  if (!sock) return;
  tx->socket = sock;
  tx->open.valid = 1;
}

// Applies a requested change in one of two ways: an update in place, or a close of the old stream
// followed by an open of the new one. Either half of the second may be absent, which covers plain
// stops and starts.
void setup_stream_tx(bool *renew) {
  audio_tx_state *tx = &sas.tx;
  if (!tx->pending_flag) return;
  tx->pending_flag = false;
  // The id is unchanged, so socket, encoder and RTP header are kept and the sequence numbers run
  // on. The renew flag is left alone because the RTCP registration still fits.
  if (tx->open.valid && tx->pending.valid && !tx->restart) {
    QZ_LOG(DEBUG_PAUDIO, 4, "Update audio TX stream (%i)", static_cast<int>(tx->pending.id));
    model_copy_media_stream(&tx->open, &tx->pending);
    tx->open.valid = 1;
    tx->pending.valid = 0;
    return;
  }
  *renew = true;
  // The old stream goes first: both may need the same port and the same encoder object.
  if (tx->open.valid) close_tx();
  if (tx->pending.valid) {
    open_tx();
    if (!tx->open.valid) sas.refused_stream = tx->open.id;
  }
}

void close_rx() {
  audio_rx_state *rx = &sas.rx;
  QZ_INFO(DEBUG_PAUDIO, "Close audio RX stream (id=%i)", static_cast<int>(rx->open.id));
  // RTCP is removed while the open record still describes the registered stream.
  if (rx->rtcp_registered) {
    rtcp_remove(0, &rx->open);
    rx->rtcp_registered = false;
  }
  lipsync_audio_reset(sas.lipsync);
  if (rx->socket) {
    if (sas.tx.open.valid && same_socket(&sas.tx.open, &rx->open) && sas.tx.socket == rx->socket) {
      QZ_LOG(DEBUG_PAUDIO, 4, "Same as TX port (luff=%p)", static_cast<void *>(rx->socket));
      // The transmit side goes on sending through this socket; only the wake-ups for reading are
      // turned off.
      qzloop_luff_set_want_read(rx->socket, false);
    } else {
      QZ_LOG(DEBUG_PAUDIO, 4, "Close socket (luff=%p, use_tunnel=%i)", static_cast<void *>(rx->socket),
             rx->open.use_stbc);
      qzloop_luff_destroy(rx->socket);
    }
  }
  rx->socket = nullptr;
  rx->open.valid = 0;
  // The play callback uses the jitter buffer under this lock, and once jb_valid is false it plays
  // silence and tones only. The socket was cleared first, so audio_packet_rx can queue nothing
  // behind the flush.
  os_lock_obtain(&sas.rx_lock);
  audio_flush_packet_queue_locked();
  sas.jb_valid = false;
  os_lock_release(&sas.rx_lock);
}

// Decoder, jitter buffer and lip sync of the open receive stream; the
// socket is already in place. False leaves the stream closed.
bool start_rx_decoder(bool fresh) {
  audio_rx_state *rx = &sas.rx;
  const media_stream_t *s = &rx->open;
  const char *name = codec_text(s->codec);
  audio_codec_row *row = codec_row(s->codec);
  if (!name || !row) {
    QZ_WARN(DEBUG_PAUDIO, "Invalid Audio RX codec");
    return false;
  }
  QZ_LOG(DEBUG_PAUDIO, 4, "Audio RX codec is %s", name);
  rx->decoder = &row->decoder;
  debug_prefix_push("Audio-decoder");
  error_code err = audio_decoder_configure(rx->decoder, s->config, s->config_length);
  debug_prefix_pop();
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Failed to configure audio decoder (err=%i)", err);
    return false;
  }
  if ((err = audio_decoder_init(rx->decoder)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Audio decoder init failed (err=%i)", err);
    return false;
  }
  int32_t rate = 0;
  // Read into a local first: sas.rx_sample_rate is used by the play callback and changes only
  // under the receive lock, together with the buffer.
  if ((err = int_parameter(rx->decoder, false, "sample_rate", &rate)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio sample rate (err=%i)", err);
    return false;
  }
  // Playout runs in frames of 10 ms: a rate without a whole number of
  // samples in them (a service may name AAC at 22050 Hz) is refused here,
  // where the stream can fail, not at the first frame played.
  if (rate <= 0 || rate % 100 != 0 || rate / 100 > AUDIO_RX_FRAME_SAMPLES) {
    QZ_WARN(DEBUG_PAUDIO, "Audio RX sample rate %i Hz has no 10 ms frame", static_cast<int>(rate));
    return false;
  }
  if ((err = int_parameter(rx->decoder, false, "rtp_clock_rate", &rx->clock_rate)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Couldn't determine audio RX RTP clock rate (err=%i)", err);
    return false;
  }
  if (s->key_length != 0) {
    QZ_WARN(DEBUG_PAUDIO, "RFC-4733 DTMF decoder no longer supported");
    return false;
  }
  // Everything from the flush to jb_valid is one locked step, so the play callback sees either the
  // old buffer or the finished new one. Packets queued for the previous decoder are dropped before
  // the new one takes over.
  os_lock_obtain(&sas.rx_lock);
  audio_flush_packet_queue_locked();
  sas.jb_valid = false;
  // The release function must match the items audio_packet_rx allocates, since the buffer is
  // handed pointers into them.
  audio_jitter_buffer_init(sas.jb, rx->decoder, nullptr, audio_jb_free);
  audio_jitter_buffer_change_stats_duration(sas.jb, 0);
  audio_jitter_buffer_set_m(sas.jb, static_cast<uint32_t>(sas.jb_m));
  audio_jitter_buffer_set_c(sas.jb, static_cast<uint32_t>(sas.jb_c));
  // A playback stream gets a drop rate of -1 and no minimum latency; a live one gets the
  // configured minimum.
  if (audio_is_playback()) {
    audio_jitter_buffer_set_drop_rate(sas.jb, -1);
  } else {
    QZ_INFO(DEBUG_AUDIO, "Forcing a minimum audio latency of %dms", sas.min_latency_ms);
    audio_jitter_buffer_set_minimum_latency_ms(sas.jb, static_cast<uint32_t>(sas.min_latency_ms));
  }
  sas.rx_sample_rate = rate;
  sas.jb_valid = true;
  os_lock_release(&sas.rx_lock);
  // Nothing of this stream has been played yet, so no playout is reported until a frame is
  // fetched.
  rx->played_seq = -1;
  lipsync_audio_configure(sas.lipsync, rx->clock_rate);
  // The only place where the receive stream becomes valid. Both callers clear the flag first, so
  // each early return above leaves it closed.
  rx->open.valid = 1;
  // An update in place passes false, so only a newly opened stream is announced.
  if (fresh) sas.announce_rx = rx->open.id;
  return true;
}

// Puts the socket in place before the decoder, because start_rx_decoder marks the stream valid as
// its last act. A failure there has to undo the socket here.
void open_rx() {
  audio_rx_state *rx = &sas.rx;
  const media_stream_t *p = &rx->pending;
  QZ_LOG(DEBUG_PAUDIO, 4, "Open audio RX stream (%i)", static_cast<int>(p->id));
  QZ_LOG(DEBUG_PAUDIO, 4, "Receive audio on port %u from %p{qz_sock_addr} (use_tunnel=%i)", p->port, &p->peer,
         p->use_stbc);
  model_copy_media_stream(&rx->open, &rx->pending);
  rx->pending.valid = 0;
  rx->open.valid = 0;
  const media_stream_t *s = &rx->open;
  bool shared = false;
  qzloop_luff *sock = socket_for(s, &sas.tx.open, sas.tx.socket, false, &shared);
  if (!sock) return;
  // Set on a shared socket too: the transmit side creates it without callbacks, so reading starts
  // only when a receive stream takes it up.
  error_code err = qzloop_luff_set_callbacks(sock, audio_packet_rx, nullptr, nullptr, nullptr);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  qzloop_luff_set_want_read(sock, true);
  rx->socket = sock;
  if (!start_rx_decoder(true)) {
    // A socket made for this stream is destroyed; a shared one belongs to the transmit side too
    // and only stops reading.
    if (!shared) qzloop_luff_destroy(sock);
    else qzloop_luff_set_want_read(sock, false);
    rx->socket = nullptr;
  }
}

void setup_stream_rx(bool *renew_rtcp, bool tx_renewed) {
  audio_rx_state *rx = &sas.rx;
  if (!rx->pending_flag) return;
  rx->pending_flag = false;
  // The registration describes the transmit stream whenever one is open, so a receive change
  // matters only without one. If the transmit side was renewed in this pass, the flag is already
  // set.
  bool renew_here = !sas.tx.open.valid && !tx_renewed;
  if (rx->open.valid && rx->pending.valid && !rx->restart) {
    QZ_LOG(DEBUG_PAUDIO, 4, "Update audio RX stream (%i)", static_cast<int>(rx->pending.id));
    model_copy_media_stream(&rx->open, &rx->pending);
    rx->pending.valid = 0;
    // Invalid until the decoder has restarted; start_rx_decoder sets it again on success.
    rx->open.valid = 0;
    if (!start_rx_decoder(false)) {
      // The kept socket then reads nothing: the callback finds no stream.
      if (rx->socket && !(sas.tx.socket == rx->socket)) qzloop_luff_destroy(rx->socket);
      else if (rx->socket) qzloop_luff_set_want_read(rx->socket, false);
      rx->socket = nullptr;
    }
    return;
  }
  if (renew_here) *renew_rtcp = true;
  if (rx->open.valid) close_rx();
  if (rx->pending.valid) {
    open_rx();
    if (!rx->open.valid) sas.refused_stream = rx->open.id;
  }
}

// Keeps one registration for the local side, taken from the transmit stream if open, else from the
// receive stream. The old one is removed before its copy is overwritten, and playback has none.
void renew_rtcp_registration() {
  if (rtcp_stream.valid) rtcp_remove(0, &rtcp_stream);
  model_reset_media_stream(&rtcp_stream);
  if (audio_is_playback()) return;
  if (sas.tx.open.valid) {
    model_copy_media_stream(&rtcp_stream, &sas.tx.open);
    // Reports must carry the SSRC that the sent packets carry, so it comes from the transmit
    // header.
    rtcp_ssrc = sas.tx.header.ssrc;
    rtcp_clock_rate = sas.tx.clock_rate;
  } else if (sas.rx.open.valid) {
    model_copy_media_stream(&rtcp_stream, &sas.rx.open);
    // Changes the registered copy only; the open receive stream keeps its own direction.
    rtcp_stream.direction = 1;
    // No transmit header exists to supply an SSRC for a receive-only call, so a random one is
    // made.
    rtcp_ssrc = system_rand32() & 0x7FFFFFFFu;
    rtcp_clock_rate = sas.rx.clock_rate;
  }
  if (rtcp_stream.valid) rtcp_add(0, &rtcp_stream, rtcp_ssrc, rtcp_clock_rate);
}

}  // namespace

// Reads the applied configuration, not the pending one, which is why audio_setup_streams copies
// the playback flag before it touches a stream.
bool audio_is_playback() { return sas.config.playback != 0; }

// Runs at each stream setup, so a new stream's first failures are not held back by messages about
// the one before.
void audio_reset_rate_limiters() {
  debug_ratelimit_init(&sas.rl_capture, qz_dur_from_secs(2));
  debug_ratelimit_init(&sas.rl_encode, qz_dur_from_secs(2));
  debug_ratelimit_init(&sas.rl_receive, qz_dur_from_secs(2));
  debug_ratelimit_init(&sas.rl_output, qz_dur_from_secs(2));
  debug_ratelimit_init(&sas.rl_min_latency, qz_dur_from_secs(5));
}

// Only records the request, with the component lock held; sockets and codecs are left to
// audio_setup_streams on the Audio thread.
void audio_update_streams_locked(const phone_media_config_t *config) {
  QZ_LOG(DEBUG_PAUDIO, 5, "update streams");
  sas.pending_config.audio_on = config->audio_on;
  sas.pending_config.playout_event_id = config->playout_event_id;
  sas.pending_config.video_on = config->video_on;
  sas.pending_config.playback = config->playback;
  // A direction that is absent or unchanged keeps its pending state and flag, so an earlier
  // request not yet carried out is not lost.
  if (config->audio_tx && config->audio_tx->changed) {
    QZ_INFO(DEBUG_PAUDIO, "Audio TX stream updated (valid=%i)", config->audio_tx->valid);
    // A stream that cannot be copied counts as invalid, which turns the request into a stop.
    if (!model_copy_media_stream(&sas.tx.pending, config->audio_tx)) sas.tx.pending.valid = 0;
    sas.tx.pending_flag = true;
    sas.tx.restart = restart_needed("TX", &sas.tx.open, &sas.tx.pending);
  }
  if (config->audio_rx && config->audio_rx->changed) {
    QZ_INFO(DEBUG_PAUDIO, "Audio RX stream updated (valid=%i)", config->audio_rx->valid);
    if (!model_copy_media_stream(&sas.rx.pending, config->audio_rx)) sas.rx.pending.valid = 0;
    sas.rx.pending_flag = true;
    sas.rx.restart = restart_needed("RX", &sas.rx.open, &sas.rx.pending);
  }
  sas.streams_changed = true;
  // Set in advance to get the thread going; audio_setup_streams works out the lasting value.
  sas.running = true;
  audio_wake_locked();
}

void audio_setup_streams() {
  // The configuration's own flags hold while its streams are set up.
  sas.config.playback = sas.pending_config.playback;
  bool renew = false;
  // Transmit goes first: the receive side can then share its new socket and knows whether RTCP is
  // to be renewed anyway.
  setup_stream_tx(&renew);
  // Saved before the receive setup can set the same flag itself.
  bool tx_renewed = renew;
  setup_stream_rx(&renew, tx_renewed);
  if (renew) renew_rtcp_registration();

  bool was = sas.running;
  sas.running = false;
  // Any one reason is enough to keep running: a stream in either direction, a requested tone, a
  // key waiting or playing, or the mixed-in source.
  if (!sas.tx.open.valid && !sas.rx.open.valid && sas.req_tone == AUDIO_TONE_NONE && audio_key_queue_empty() &&
      !sas.key_playing && !sas.zav_on) {
    if (was) QZ_LOG(DEBUG_PAUDIO, 4, "No valid audio streams, tone or digit");
    audio_rewind_tone(sas.cur_tone);
  } else {
    if (!sas.io_open) QZ_LOG(DEBUG_PAUDIO, 4, "IO needs opening");
    sas.running = true;
    QZ_LOG(DEBUG_PAUDIO, 4, "Audio has been started");
  }
  audio_reset_rate_limiters();
  sas.config.audio_on = sas.pending_config.audio_on;
  sas.config.playout_event_id = sas.pending_config.playout_event_id;
  sas.config.video_on = sas.pending_config.video_on;
  sas.config.playback = sas.pending_config.playback;
  // Cleared last, once the streams and all the configuration flags have been taken over.
  sas.streams_changed = false;
}
