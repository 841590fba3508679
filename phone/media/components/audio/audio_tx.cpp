// The audio transmit path: capture (through echo control on the device's
// capture thread), conversion to the codec rate, accumulation into codec
// frames, encoding, RTP, media encryption and the datagram to the peer.

#include <cstring>

#include "base/rtp/rtp_encryption.h"
#include "phone/media/components/audio/audio_private.h"
#include "phone/media/components/rtcp/rtcp_component.h"

// Carries captured audio from the device to the peer in three stages. With callback I/O,
// audio_record_callback applies echo control or plain conversion and queues blocks of 320 samples;
// otherwise audio_main_input reads the device itself. audio_main_input places 10 ms at the codec
// rate after the samples already pending, and audio_main_tx then counts them in, encodes once a
// codec frame is full, and sends the packet. The two work on the same tx.frame, so input has to
// come first in each round. Resetting the accumulation throws away a partly filled codec frame.
void audio_tx_reset_accumulation() {
  sas.tx.pending_samples = 0;
  audio_make(&sas.tx.frame, 32000, 0, sas.tx.accumulation);
}

void audio_record_callback(void *user, io_audio_frame_t *frame) {
  (void)user;
  audio_peak_update(frame);
  auto *item = static_cast<audio_input_item *>(audio_queue_alloc(&sas.input_queue));
  // With no free item, an already queued block is given up and its item reused, so the newest
  // capture still gets in. The reader may empty the queue before the pop, hence the second
  // allocation.
  if (!item) {
    sas.overflows++;
    item = static_cast<audio_input_item *>(ts_queue_pop(&sas.input_queue));
    if (!item) item = static_cast<audio_input_item *>(audio_queue_alloc(&sas.input_queue));
    QZ_ASSERT(item != nullptr, "qi != NULL");
  }
  qz_time now = time_internal_clock();
  qz_time previous = sas.last_record_callback.exchange(now);
  item->gap = frame->first_frame ? now - previous : 0;
  audio_frame_t out;
  audio_make(&out, AUDIO_ECON_RATE, 320, item->samples);
  if (sas.format.econ_bypass != 0 || !sas.econ_made) {
    if (frame->sample_rate == AUDIO_ECON_RATE && frame->number_of_samples == 320) {
      memcpy(item->samples, frame->samples, sizeof item->samples);
    } else if (audio_resampler_dynamic_next(&sas.rs_device_to_econ, frame, &out) != ERROR_SUCCESS) {
      // A failed conversion still queues its block, as silence, so the reader is not left waiting
      // for it.
      audio_silence(&out);
    }
  } else {
    // The echo delay is the sum of both sides: 20 ms of capture latency and 60 ms of speaker delay
    // give 80.
    error_code err = econ_set_int_param(&sas.econ, ECON_PARAM_DELAY, frame->latency_ms + sas.speaker_delay_ms.load());
    QZ_ASSERT(err == ERROR_SUCCESS || !sas.econ_full, "err == ERROR_SUCCESS");
    if (econ_process(&sas.econ, frame, nullptr, &out) != ERROR_SUCCESS) audio_silence(&out);
    int32_t level = 0;
    if (econ_get_int_param(&sas.econ, ECON_PARAM_LEVEL, &level) == ERROR_SUCCESS) sas.mic_level = -level;
  }
  ts_queue_push_i(&sas.input_queue, item);
}

namespace {

error_code read_frame_from_input_queue(audio_frame_t *target) {
  auto *item = static_cast<audio_input_item *>(ts_queue_pop_blocking_timeout(&sas.input_queue, qz_dur_from_ms(30)));
  if (!item) {
    sas.underflows++;
    return ERROR_TIMEOUT;
  }
  // While the stream is closed the target asks for 0 samples; the block is still taken and freed,
  // which keeps the queue drained, and its gap is still added.
  if (target->number_of_samples > 0) {
    audio_frame_t in;
    audio_make(&in, AUDIO_ECON_RATE, 320, item->samples);
    if (target->sample_rate == AUDIO_ECON_RATE && target->number_of_samples == 320) {
      memcpy(target->samples, item->samples, sizeof item->samples);
    } else {
      error_code err = audio_resampler_dynamic_next(&sas.rs_capture_to_tx, &in, target);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_PAUDIO, "audio_resampler_dyanmic_next() failed: %p{error}", &err);
        audio_silence(target);
      }
    }
    target->timestamp = time_internal_clock();
  }
  sas.tx.accumulated_gap += item->gap;
  audio_queue_free(&sas.input_queue, item);
  sas.tx.last_capture_us = qz_dur_to_us(target->timestamp ? target->timestamp : time_internal_clock());
  return ERROR_SUCCESS;
}

}  // namespace

void audio_main_input() {
  audio_tx_state *tx = &sas.tx;
  uint64_t rate = 32000, samples = 0;
  if (tx->open.valid) {
    rate = static_cast<uint64_t>(tx->sample_rate);
    samples = rate / 100;
    QZ_LOG(DEBUG_PAUDIO, 5, "Capture audio frame (sr=%i)", static_cast<int>(rate));
  }
  int32_t start = tx->pending_samples;
  // At 8000 Hz a capture is 80 samples, so with 80 pending the new ones go to offset 80. The test
  // keeps the write inside the accumulation buffer.
  if (start < 0 || start + static_cast<int64_t>(samples) > AUDIO_ACCUMULATION_SAMPLES) start = 0;
  audio_make(&tx->frame, rate, samples, tx->accumulation + start);
  error_code err;
  if (sas.callback_io) {
    err = read_frame_from_input_queue(&tx->frame);
  } else {
    io_audio_frame_t f;
    io_audio_frame_make(&f, rate, samples, tx->accumulation + start);
    err = input_audio(&sas.io, &f);
    if (err == ERROR_SUCCESS) {
      tx->frame.number_of_samples = f.number_of_samples;
      tx->frame.timestamp = f.timestamp;
      tx->last_capture_us = qz_dur_to_us(f.timestamp);
    }
  }
  if (err != ERROR_SUCCESS) {
    QZ_LOG_RATELIMIT(&sas.rl_capture, DEBUG_PHONE, 2, "Failed to capture audio frame (err=%i)", err);
    // Zero samples make audio_main_tx add nothing to the pending count for this round.
    tx->frame.number_of_samples = 0;
    tx->last_capture_us = qz_dur_to_us(time_internal_clock());
  }
}

void audio_main_tx() {
  audio_tx_state *tx = &sas.tx;
  if (!tx->open.start) return;
  audio_frame_t encode;
  if (tx->frame.number_of_samples > 0) tx->pending_samples += static_cast<int32_t>(tx->frame.number_of_samples);
  // A negative samples_per_frame means each capture is encoded whole. Clearing the pending count
  // also skips the shift further down, which needs a positive frame size.
  if (tx->samples_per_frame < 0) {
    tx->pending_samples = 0;
    encode = tx->frame;
    if (encode.number_of_samples == 0) return;
  } else {
    if (tx->pending_samples < tx->samples_per_frame) return;
    audio_make(&encode, static_cast<uint64_t>(tx->sample_rate), static_cast<uint64_t>(tx->samples_per_frame),
               tx->accumulation);
    encode.timestamp = tx->frame.timestamp;
  }
  QZ_LOG(DEBUG_PAUDIO, 5, "Encode audio frame");
  uint8_t packet[AUDIO_PACKET_BYTES];
  size_t header_size = rtp_header_get_size(&tx->header);
  size_t payload = AUDIO_PACKET_BYTES - header_size;
  // Encodes behind the space left for the header, which is written later, once its sequence number
  // and timestamp are final. Payload goes in as the room left and comes back as the encoded size.
  error_code err = audio_encoder_encode(tx->encoder, &encode, packet + header_size, &payload);
  if (err != ERROR_SUCCESS) {
    QZ_LOG_RATELIMIT(&sas.rl_encode, DEBUG_PHONE, 2, "Failed to encode frame (err=%i)", err);
    payload = 0;
  }
  // The encoded samples are removed even if encoding failed, so a bad frame is not tried again.
  // With 320 pending and 240 per frame, the last 80 move to the front.
  if (tx->pending_samples > 0) {
    tx->pending_samples -= tx->samples_per_frame;
    if (tx->pending_samples < 0) tx->pending_samples = 0;
    memmove(tx->accumulation, tx->accumulation + tx->samples_per_frame,
            static_cast<size_t>(tx->pending_samples) * sizeof(int16_t));
  }
  // Success with no bytes uses up no sequence number. A failed encode does, and returns only after
  // the header has advanced, so the peer sees it as a loss.
  if (err == ERROR_SUCCESS && payload == 0) return;
  tx->header.sequence_number++;
  if (tx->accumulated_gap > 0) {
    uint64_t delta = static_cast<uint64_t>(tx->accumulated_gap) * static_cast<uint64_t>(tx->clock_rate) /
                     static_cast<uint64_t>(qz_dur_from_secs(1));
    // The timestamp jumps over a capture gap but never by less than a normal step: 60 ms at a
    // clock rate of 8000 is 480, which replaces an increment of 160.
    uint32_t step = delta > tx->ts_increment ? static_cast<uint32_t>(delta) : tx->ts_increment;
    tx->header.timestamp += step;
    QZ_INFO(DEBUG_PAUDIO, "Audio capture discontinuity: incrementing tx rtp timestamp by %dms",
            static_cast<int>(qz_dur_to_ms(tx->accumulated_gap)));
    tx->accumulated_gap = 0;
  } else {
    tx->header.timestamp += tx->ts_increment;
  }
  tx->last_seq = tx->header.sequence_number;
  tx->last_ts = tx->header.timestamp;
  if (err != ERROR_SUCCESS) return;
  size_t written_header = AUDIO_PACKET_BYTES;
  rtp_header_write(&tx->header, packet, &written_header);
  rtp_packet_t plain{static_cast<int32_t>(header_size + payload), packet, static_cast<uint64_t>(time_internal_clock()),
                     0};
  uint8_t sealed[AUDIO_PACKET_BYTES];
  rtp_packet_t out{AUDIO_PACKET_BYTES, sealed, plain.time, 0};
  const rtp_packet_t *send = &plain;
  if (tx->open.value16_present) {
    rtp_crypt_t crypt;
    // A packet that cannot be encrypted is dropped, not sent in plain form.
    if (rtp_crypt_init(&crypt, RTP_CRYPT_MODE_AES_CBC, tx->open.value16, RTP_CRYPT_KEY_SIZE) != ERROR_SUCCESS ||
        rtp_packet_encrypt(&crypt, &plain, &out) != ERROR_SUCCESS) {
      QZ_LOG_RATELIMIT(&sas.rl_encode, DEBUG_PHONE, 2, "Failed to encrypt frame");
      return;
    }
    send = &out;
  }
  size_t written = 0;
  err = qzloop_luff_write(tx->socket, send->data, static_cast<size_t>(send->length), &written);
  if (err != ERROR_SUCCESS || written != static_cast<size_t>(send->length)) {
    // The peer sees a lost packet; nothing is retried.
    QZ_LOG_RATELIMIT(&sas.rl_write, DEBUG_PHONE, 2, "Failed to send audio packet (%zu of %d bytes)", written,
                     send->length);
    return;
  }
  QZ_LOG(DEBUG_PAUDIO, 5, "Sent audio packet (size=%i)", send->length);
  // Reached only after the whole datagram was written; the size reported is the encoded payload
  // without the RTP header.
  rtcp_update_sent(0, tx->header.timestamp, encode.timestamp, static_cast<uint32_t>(payload));
}
