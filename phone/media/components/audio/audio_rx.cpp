// The audio receive and playout path: the receive socket, media
// decryption, the jitter buffer, the 10 ms receive frame with tones mixed
// in, conversion to the device, the echo reference and what lip sync needs.

#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/ds/msg_bus.h"
#include "base/rtp/rtp_encryption.h"
#include "phone/media/components/audio/audio_private.h"
#include "phone/media/components/rtcp/rtcp_component.h"

namespace {

// Turns the data pointer the jitter buffer holds back into its queue item by stepping back the
// offset of data, so only a pointer to the start of an item's data array may be passed.
audio_packet_item *item_of(uint8_t *packet) {
  return reinterpret_cast<audio_packet_item *>(packet - offsetof(audio_packet_item, data));
}

// An item for a datagram, waiting up to 100 ms for the play side to give
// one back.
audio_packet_item *alloc_packet_item() {
  ts_queue *q = &sas.packet_queue;
  // The deadline is fixed once, before the loop, so a wake-up that finds the pool empty again does
  // not lengthen the wait.
  qz_time deadline = time_internal_clock() + qz_dur_from_ms(100);
  os_cond_obtain(&q->pool_cond);
  void *item = freelist_alloc_i(&q->pool);
  while (!item && time_internal_clock() < deadline) {
    os_cond_wait_timeout(&q->pool_cond, deadline);
    item = freelist_alloc_i(&q->pool);
  }
  os_cond_release(&q->pool_cond);
  // Null when the pool was still empty at the deadline; the caller must check.
  return static_cast<audio_packet_item *>(item);
}

// Carries a lip sync event from the play callback to the Audio thread, where lipsync_queue_service
// takes it. The header is read only for a received event, so a played one may pass null.
void queue_lipsync(uint32_t kind, const rtp_header_t *header, int32_t seq, uint32_t ts, qz_time when) {
  auto *rec = static_cast<audio_lipsync_item *>(audio_queue_alloc(&sas.lipsync_queue));
  // With no free record the event is dropped: lip sync misses one report and the sound goes on.
  if (!rec) return;
  rec->kind = kind;
  rec->time = when;
  // The header and the played pair share one union, so the kind written above decides which of
  // them the reader may touch.
  if (kind == AUDIO_LIPSYNC_RECEIVED) {
    rec->header = *header;
  } else {
    rec->played.seq = seq;
    rec->played.timestamp = ts;
  }
  ts_queue_push_i(&sas.lipsync_queue, rec);
}

// Feeds waiting datagrams to the jitter buffer and takes waiting keys
// (receive lock held).
int32_t drain_packet_queue(bool to_jitter_buffer) {
  int32_t key = AUDIO_KEY_NONE;
  while (auto *item = static_cast<audio_packet_item *>(ts_queue_pop(&sas.packet_queue))) {
    if (item->kind == AUDIO_PACKET_KEY) {
      // The key number travels as raw bytes in the data area. When several keys wait, each
      // overwrites the one before, and only the last is returned.
      memcpy(&key, item->data, sizeof key);
      audio_queue_free(&sas.packet_queue, item);
      continue;
    }
    QZ_ASSERT(item->kind == AUDIO_PACKET_DATAGRAM, "0");
    // Without a jitter buffer datagrams are freed unread, but the loop still runs to the end, so a
    // key queued behind them is found even with no stream.
    if (!to_jitter_buffer) {
      audio_queue_free(&sas.packet_queue, item);
      continue;
    }
    rtp_header_t h;
    size_t hl = item->length;
    // The header is read before the packet is handed over, because the jitter buffer may release
    // the item through audio_jb_free and it must not be touched afterwards.
    bool parsed = rtp_header_read(&h, item->data, &hl) == ERROR_SUCCESS;
    if (audio_jitter_buffer_add_packet(sas.jb, item->data, item->length, &sas.packet_queue) && parsed)
      queue_lipsync(AUDIO_LIPSYNC_RECEIVED, &h, 0, 0, time_internal_clock());
  }
  return key;
}

// Points the receive frame at its fixed array with 10 ms of silence, so tones have something to
// mix into when no stream fills it. A rate of 48000 gives 480 samples, the whole array; the 32000
// used without a stream gives 320.
void make_rx_frame(bool stream) {
  uint64_t rate = stream && sas.rx_sample_rate > 0 ? static_cast<uint64_t>(sas.rx_sample_rate) : 32000;
  audio_make(&sas.rx.frame, rate, rate / 100, sas.rx.frame_samples);
  audio_silence(&sas.rx.frame);
}

void fetch_rx_frame() {
  QZ_LOG(DEBUG_PAUDIO, 5, "Fetch audio frame (sr=%lu)", static_cast<unsigned long>(sas.rx.frame.sample_rate));
  uint32_t ts = 0;
  // A sequence of -1 stands for nothing to report. It is kept in 32 bits so that it cannot be
  // mistaken for a real 16-bit number such as 65535.
  sas.rx.played_seq = audio_jitter_buffer_fetch_audio(sas.jb, &sas.rx.frame, &ts, nullptr);
  sas.rx.played_ts = ts;
}

// Reports playout directly when the Audio thread itself plays the frame; in callback mode the same
// two reports are made from the lip sync queue.
void publish_played(qz_time at_speaker) {
  if (!sas.rx.open.valid || sas.rx.played_seq == -1) return;
  msg_bus_publish(sas.bus, sas.config.playout_event_id, sas.rx.played_ts);
  lipsync_audio_playing(sas.lipsync, static_cast<uint16_t>(sas.rx.played_seq), sas.rx.played_ts, at_speaker);
}

void lipsync_queue_service() {
  while (auto *rec = static_cast<audio_lipsync_item *>(ts_queue_pop(&sas.lipsync_queue))) {
    if (rec->kind == AUDIO_LIPSYNC_RECEIVED) {
      if (sas.lipsync) lipsync_audio_received(sas.lipsync, &rec->header, rec->time);
    } else {
      QZ_ASSERT(rec->kind == AUDIO_LIPSYNC_PLAYED, "0");
      // The stream may have closed since the callback queued this record, so the test is made
      // again here and a late record is only freed.
      if (sas.rx.open.valid && rec->played.seq != -1) {
        msg_bus_publish(sas.bus, sas.config.playout_event_id, rec->played.timestamp);
        lipsync_audio_playing(sas.lipsync, static_cast<uint16_t>(rec->played.seq), rec->played.timestamp, rec->time);
      }
    }
    audio_queue_free(&sas.lipsync_queue, rec);
  }
}

}  // namespace

bool audio_rx_admit(uint8_t *data, size_t *length, const uint8_t *key, rtp_header_t *h, size_t *header_length,
                    const char **why) {
  // Goes in as the bytes available and comes out as the header's size, hence the comparison with
  // the length after the read.
  size_t hl = *length;
  if (rtp_header_read(h, data, &hl) != ERROR_SUCCESS || hl > *length) {
    *why = "no RTP header";
    return false;
  }
  if (key != nullptr) {
    uint8_t clear[AUDIO_PACKET_BYTES];
    rtp_packet_t in{static_cast<int32_t>(*length), data, 0, 0};
    // The length goes in as the room in clear and comes out as the decrypted size.
    rtp_packet_t out{AUDIO_PACKET_BYTES, clear, 0, 0};
    rtp_crypt_t crypt;
    error_code err = rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, key, RTP_CRYPT_KEY_SIZE);
    if (err == ERROR_SUCCESS) err = rtp_packet_decrypt(&crypt, &in, &out);
    // The upper bound also protects the copy below, since data has room for AUDIO_PACKET_BYTES
    // only.
    if (err != ERROR_SUCCESS || out.length <= 0 || out.length > AUDIO_PACKET_BYTES) {
      *why = "it did not decrypt";
      return false;
    }
    memcpy(data, clear, static_cast<size_t>(out.length));
    *length = static_cast<size_t>(out.length);
    // The header is read again so that h and the header length describe the bytes now in data, not
    // the encrypted ones.
    hl = *length;
    if (rtp_header_read(h, data, &hl) != ERROR_SUCCESS || hl > *length) {
      *why = "no RTP header once decrypted";
      return false;
    }
  } else if (h->padding) {
    // The decryption removes its own padding; a plain packet's is removed
    // here, its count checked against the payload.
    size_t payload = *length - hl;
    // The last byte gives the padding count, itself included. With 180 bytes and a 12-byte header
    // the payload is 168: a count of 8 leaves 172 bytes, while 0 or 169 is refused.
    uint8_t count = data[*length - 1];
    if (count == 0 || count > payload) {
      *why = "bad padding";
      return false;
    }
    *length -= count;
    // Clears the padding bit in the packet itself, so that whoever parses it next does not take
    // padding off a second time.
    data[0] &= static_cast<uint8_t>(~0x20);
  }
  *header_length = hl;
  return true;
}

// Runs with the receive lock held. The returned key is ignored, so waiting key events are
// discarded along with the datagrams.
void audio_flush_packet_queue_locked() { drain_packet_queue(false); }

// The release function given to audio_jitter_buffer_init; owner is the queue passed with each
// added packet.
void audio_jb_free(void *owner, uint8_t *packet) { audio_queue_free(static_cast<ts_queue *>(owner), item_of(packet)); }

void audio_packet_rx(qzloop_luff *luff, void *arg) {
  (void)arg;
  audio_rx_state *rx = &sas.rx;
  // Once the receive stream has let go of a socket, including one the transmit side still uses, a
  // late wake-up ends here.
  if (!rx->socket || luff != rx->socket) return;
  audio_packet_item *item = alloc_packet_item();
  if (!item) {
    QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Failed to allocate item from sas.packet_queue");
    return;
  }
  item->kind = AUDIO_PACKET_DATAGRAM;
  size_t got = 0;
  // One byte more than the largest datagram shows a longer one as cut.
  error_code err = qzloop_luff_read(luff, item->data, AUDIO_PACKET_BYTES + 1, &got);
  // Taken before decryption, so that the time spent on it does not count as network delay.
  qz_time arrival = time_internal_clock();
  if (err == ERROR_TRY_AGAIN) {
    // Nothing to read: the wake-up was a port-unreachable report on a
    // datagram sent (the peer does not listen yet), which the read took.
    audio_queue_free(&sas.packet_queue, item);
    return;
  }
  if (err != ERROR_SUCCESS || got == 0) {
    QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Failed to receive packet (%p{error})", &err);
    audio_queue_free(&sas.packet_queue, item);
    return;
  }
  if (got > AUDIO_PACKET_BYTES) {
    QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Dropped an oversized audio datagram");
    audio_queue_free(&sas.packet_queue, item);
    return;
  }
  size_t length = got;
  rtp_header_t h;
  size_t hl = 0;
  const char *why = nullptr;
  if (!audio_rx_admit(item->data, &length, rx->open.value16_present ? rx->open.value16 : nullptr, &h, &hl, &why)) {
    QZ_LOG_RATELIMIT(&sas.rl_receive, DEBUG_PHONE, 2, "Dropped an audio packet: %s", why);
    audio_queue_free(&sas.packet_queue, item);
    return;
  }
  item->length = static_cast<uint32_t>(length);
  // In callback mode the play callback feeds the jitter buffer under the receive lock, so the
  // packet is only queued here; otherwise it is added at once. Either way the item is given away,
  // and the code below uses local copies only.
  if (sas.callback_io) {
    ts_queue_push_i(&sas.packet_queue, item);
  } else if (audio_jitter_buffer_add_packet(sas.jb, item->data, length, &sas.packet_queue)) {
    lipsync_audio_received(sas.lipsync, &h, arrival);
  }
  QZ_LOG(DEBUG_PAUDIO, 5, "Received audio packet (size=%zd)", static_cast<ssize_t>(length));
  if (!audio_is_playback()) {
    // The sender's SSRC is known only from a packet, so RTCP registration waits for the first one
    // accepted.
    if (!rx->rtcp_registered) {
      rtcp_add(0, &rx->open, h.ssrc, rx->clock_rate);
      rx->rtcp_registered = true;
    }
    rtcp_update_received(0, h.ssrc, h.sequence_number, h.timestamp, static_cast<uint32_t>(length - hl));
  }
}

// Fills one device frame: packets and keys are drained, 10 ms is fetched, tone and volume are
// applied, the result is converted to the device's format, and the sound is given to the echo
// canceller.
void audio_play_callback(void *user, io_audio_frame_t *device) {
  (void)user;
  if (device->error != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PAUDIO, "Got play error: %p{error}", &device->error);
    return;
  }
  sas.speaker_delay_ms = device->latency_ms;
  // Held from the jb_valid test to the end of the fetch, so that stream setup cannot reinitialise
  // the jitter buffer in between.
  os_lock_obtain(&sas.rx_lock);
  bool jb = sas.jb_valid;
  make_rx_frame(jb);
  QZ_ASSERT(sas.rx.frame.number_of_samples != 0, "ab_rx->rx_frame.number_of_samples: 0 samples! jb valid %i  rate %i",
            jb, static_cast<int>(sas.rx.frame.sample_rate));
  int32_t key = drain_packet_queue(jb);
  if (jb) {
    fetch_rx_frame();
    QZ_ASSERT(sas.rx.frame.number_of_samples != 0, "ab_rx->rx_frame.number_of_samples: 0 samples! jb rate %i pqi size %i",
              static_cast<int>(sas.rx.frame.sample_rate), 0);
  } else {
    sas.rx.played_seq = -1;
  }
  os_lock_release(&sas.rx_lock);
  audio_main_play_tone(key);
  // Volume comes before the conversion and the echo reference, so the canceller is given the sound
  // as it will be played.
  phone_volume_process(&sas.volume, &sas.rx.frame);
  if (device->sample_rate == sas.rx.frame.sample_rate && device->number_of_samples == sas.rx.frame.number_of_samples) {
    audio_copy(device, &sas.rx.frame);
  } else {
    QZ_ASSERT(audio_duration_ms(&sas.rx.frame) == audio_duration_ms(device),
              "audio_duration_ms(source) == audio_duration_ms(dest): 10ms assumption broken: phone produced a %lums "
              "frame, but IO requested a %lums frame",
              static_cast<unsigned long>(audio_duration_ms(&sas.rx.frame)),
              static_cast<unsigned long>(audio_duration_ms(device)));
    // The requested count is kept because a failed conversion may leave another in the frame; it
    // is restored so that the whole device buffer is silenced.
    uint64_t n = device->number_of_samples;
    error_code err = audio_resampler_dynamic_next(&sas.rs_rx_to_device, &sas.rx.frame, device);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_PAUDIO, "audio_resampler_dynamic_next: %p{error} resampling from %d@%dHz to %d@%dHz", &err,
              static_cast<int>(sas.rx.frame.number_of_samples), static_cast<int>(sas.rx.frame.sample_rate),
              static_cast<int>(n), static_cast<int>(device->sample_rate));
      device->number_of_samples = n;
      audio_silence(device);
    }
    QZ_ASSERT(device->number_of_samples == n, "dest_copy.number_of_samples == dest->number_of_samples");
  }
  if (sas.format.econ_bypass == 0 && sas.econ_made) {
    int16_t ref_samples[320];
    audio_frame_t ref;
    const audio_frame_t *reference = nullptr;
    // Uses a frame already at 32 kHz if there is one. With a 48000 Hz device and a 16000 Hz stream
    // neither fits, so the 480 device samples are converted to 320.
    if (device->sample_rate == AUDIO_ECON_RATE) {
      reference = device;
    } else if (sas.rx.frame.sample_rate == AUDIO_ECON_RATE) {
      reference = &sas.rx.frame;
    } else {
      audio_make(&ref, AUDIO_ECON_RATE, 320, ref_samples);
      // A failed conversion still yields 10 ms of reference, as silence, so the canceller does not
      // miss a frame.
      if (audio_resampler_dynamic_next(&sas.rs_device_to_ref, device, &ref) != ERROR_SUCCESS) audio_silence(&ref);
      reference = &ref;
    }
    econ_process(&sas.econ, nullptr, reference, nullptr);
  }
  queue_lipsync(AUDIO_LIPSYNC_PLAYED, nullptr, sas.rx.played_seq, sas.rx.played_ts,
                time_internal_clock() + qz_dur_from_ms(2));
}

void audio_rx_after_events(int32_t key) {
  if (sas.callback_io) {
    qz_time now = time_internal_clock();
    uint32_t flows = sas.overflows.load() + sas.underflows.load();
    // Warns only when the total has changed since the last report and at least 5 seconds have
    // passed.
    if (now - sas.last_stats_report >= qz_dur_from_secs(5) && flows != sas.reported_flows) {
      qz_dur since = now - sas.flows_since;
      QZ_WARN(DEBUG_AUDIO, "Audio ringbuf over/under-flows (%p{qz_dur}): input{%u,%u}", &since, sas.overflows.load(),
              sas.underflows.load());
      sas.last_stats_report = now;
      sas.reported_flows = flows;
    }
    lipsync_queue_service();
    return;
  }
  bool stream = sas.rx.open.valid && sas.jb_valid;
  make_rx_frame(stream);
  sas.rx.played_seq = -1;
  if (stream) fetch_rx_frame();
  audio_main_play_tone(key);
  audio_mix_zav_output(&sas.rx.frame, &sas.zav_local, &sas.rs_zav_to_rx);
  uint32_t tone = sas.cur_tone;
  // A frame is made on every pass, but it is sent to the device only when a tone, key, stream or
  // mixed-in source needs it.
  if (sas.io_open && (tone != AUDIO_TONE_NONE || sas.key_playing ||
                      sas.rx.open.valid || sas.zav_on)) {
    QZ_LOG(DEBUG_PAUDIO, 5, "Play audio frame (sr=%lu)", static_cast<unsigned long>(sas.rx.frame.sample_rate));
    io_audio_frame_t f;
    io_audio_frame_make(&f, sas.rx.frame.sample_rate, sas.rx.frame.number_of_samples, sas.rx.frame.samples);
    if (output_audio(&sas.io, &f) != ERROR_SUCCESS)
      QZ_LOG_RATELIMIT(&sas.rl_output, DEBUG_PHONE, 2, "Failed to output frame");
  }
  publish_played(time_internal_clock() + qz_dur_from_ms(2));
}
