// The decode process: RTP packets in, pictures out. Packets are ordered and
// timed by the video jitter buffer (or kept in arrival order in a ring),
// decrypted, depacketised into the lump stream and decoded. One 16 MiB page
// holds the state, every slot, the buffer's heap and the lump stream.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ringbuf.h"
#include "base/qzc/ds/ts_mqueue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/os/initdata.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/generic/video_jitter_buffer.h"
#include "codecs/video/voodoo/video_process_common.h"

namespace {

// Slots in the control pool. Each queued control message occupies one slot until process_messages
// has applied it or drain has discarded it.
constexpr size_t CONTROL_SLOTS = 32;
// Larger than RING_ENTRIES so that a full ring leaves slots over: 1281 - 1024 = 257 can still
// carry packets waiting in the message queue.
constexpr size_t PACKET_SLOTS = 1281;
constexpr int RING_ENTRIES = 1024;
// Bytes cut from the front of the page's remainder for the jitter buffer. decode_init must advance
// and shrink by the same amount, or the lump array would overlap this heap.
constexpr size_t JB_HEAP = 4896;
constexpr uint64_t LUMPS = 1024;
// Passed to stream_init as the lump size limit: 512 * 1024 = 524288 bytes.
constexpr uint32_t MAX_LUMP = 512 * 1024;

// One queued control message. The link must stay first and the message directly behind it, because
// process_messages and drain read the type at sizeof(dlist_node) before they know which kind of
// slot they hold.
struct control_slot_t {
  dlist_node link;
  // The members share their leading header, and the size of the union caps how much
  // message_received copies.
  union {
    voodoo_message_header_t header;
    video_process_config_msg_t config;
    video_process_value_msg_t value;
  } msg;
};

// One packet on its way through the process. It starts with link and message like control_slot_t,
// so both kinds can share the queue. The embedded packet is what the jitter buffer handles, and
// slot_of gets from it back to the slot.
struct packet_slot_t {
  dlist_node link;
  video_decode_packet_msg_t msg;
  rtp_packet_t packet;
};

// Everything the process knows, placed at the start of its page. decode_create zeroes it, so flags
// start false, pointers null and times 0, and several tests below rely on that.
struct decode_state {
  video_codec_t decoder;  // first: the registry's decoder operations receive it
  lump_stream_t stream;
  ringbuf ring;
  video_jitter_buffer_t jb;
  debug_ratelimit overflow_limit, slot_limit, decrypt_limit, type_limit;
  qz_time last_delay_sent;
  // Running average of display time minus now, in clock ticks; 0 means no sample since the last
  // report.
  int64_t delay_average;
  // Set once a target timestamp has been accepted. Until then decoder_callback sends pictures but
  // no delay reports.
  bool have_target;
  bool receiving;
  // Last sign of video, from a picture or from the decoder's "receiving" parameter. decode_next
  // measures its ten seconds of silence from here.
  qz_time last_frame;
  uint32_t newest_ts;
  bool have_newest_ts;
  qz_time last_loss_report;
  // Sequence gaps and old packets counted since the last loss report.
  int32_t gaps;
  qz_time last_fast_update;
  bool fast_update_needed;
  // Highest lump number already given to the decoder; decode_packet moves it forward and never
  // back.
  uint64_t last_lump;
  video_process_config_msg_t config;
  // Output pin, null until decode_init fetches it near its end.
  voodoo_pin_t *pout;
  bool initialised;
  // Set by a stop message or by decode_destroy, and not cleared again.
  volatile bool stop;
  qz_time last_stats;
  ts_mqueue queue;
  video_slot_pool_t control_slots;
  video_slot_pool_t packet_slots;
  bool use_jitter_buffer, run_until_stopped, have_cpus;
  qz_cpu_set cpus;
  bool have_block_tasks;
  block_task_pool *block_tasks;
  int32_t block_task_priority, block_task_async;
  bool accounting;
  video_process_free_packet_fn free_packet;
  bool abort_on_allocation_failure;
  int32_t channel;
  qz_dur display_latency;
  void *rtp_extension_cb, *end_of_frame_cb, *resolution_change_cb;
  // Unused tail of the page after the slot pools; decode_init divides it between the jitter buffer
  // or ring and the lump stream.
  uint8_t *rest;
  size_t rest_size;
};

decode_state *state_of(voodoo_process_t *p) { return static_cast<decode_state *>(p->priv); }

// Steps back from the embedded packet to the slot around it. This holds just for packets that live
// inside a packet_slot_t, which is the case for those accept_packet inserts into the jitter
// buffer.
packet_slot_t *slot_of(rtp_packet_t *packet) {
  return reinterpret_cast<packet_slot_t *>(reinterpret_cast<uint8_t *>(packet) - offsetof(packet_slot_t, packet));
}

// The slot goes back before the buffer leaves the process.
void release_packet(decode_state *s, packet_slot_t *slot) {
  // Both values are read out first because the slot may be taken and overwritten as soon as it is
  // back in the pool.
  uint8_t *data = slot->msg.data;
  void *handle = slot->msg.handle;
  video_slot_pool_give(&s->packet_slots, slot);
  if (s->free_packet != nullptr) s->free_packet(data, handle);
}

// Given to ringbuf_init as the drop callback, so an entry the ring discards returns its slot and
// its buffer like any other packet.
void ring_drop(void *user, void *entry, int, void **) {
  release_packet(static_cast<decode_state *>(user), static_cast<packet_slot_t *>(entry));
}

// Pin callback: copies the message into a slot and queues it. Nothing is applied here; the state
// changes later, when process_messages pops the slot.
void message_received(voodoo_pin_t *, const void *message, void *context) {
  auto *s = static_cast<decode_state *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  // Packets are tested first because their type is not accepted by the control range check further
  // down.
  if (h->type == VIDEO_DECODE_MSG_PACKET) {
    const auto *m = static_cast<const video_decode_packet_msg_t *>(message);
    auto *slot = static_cast<packet_slot_t *>(video_slot_pool_take(&s->packet_slots, false));
    if (slot == nullptr) {
      QZ_LOG_RATELIMIT(&s->slot_limit, DEBUG_VMDEC, DEBUG_LEVEL_WARNING, "Failed to allocate RTP message/rtp_packet_t!");
      // With no slot to track it, the buffer goes straight back to its owner; otherwise nothing
      // would remember to return it.
      if (s->free_packet != nullptr) s->free_packet(m->data, m->handle);
      return;
    }
    // Copies the message with its data pointer and handle, not the payload. The buffer must stay
    // valid until release_packet hands it back.
    slot->msg = *m;
    ts_mqueue_push_i(&s->queue, 1, slot);
    return;
  }
  // The check relies on the control types being numbered contiguously from CONFIGURE to STOP. A
  // type added outside that span would be rejected here.
  if (h->type < VIDEO_DECODE_MSG_CONFIGURE || h->type > VIDEO_DECODE_MSG_STOP) {
    QZ_LOG_RATELIMIT(&s->type_limit, DEBUG_VMDEC, DEBUG_LEVEL_ERROR, "Invalid message type %d received!",
                     static_cast<int>(h->type));
    return;
  }
  auto *slot = static_cast<control_slot_t *>(video_slot_pool_take(&s->control_slots, true));
  // The length comes from the sender, so the copy is capped at the size of the union; a message
  // claiming more is cut off instead of running into the next slot.
  const size_t n = h->length < sizeof slot->msg ? h->length : sizeof slot->msg;
  memcpy(&slot->msg, message, n);
  ts_mqueue_push_i(&s->queue, 0, slot);
}

// Before init a configuration is just stored for decode_init to use. Afterwards the codec is
// fixed, and the decoder is reconfigured only if the parameters differ.
void apply_configure(decode_state *s, const video_process_config_msg_t *m) {
  if (!s->initialised) {
    s->config = *m;
    return;
  }
  if (m->codec_id != s->config.codec_id) {
    QZ_WARN(DEBUG_VMDEC, "Change of codec id from %d to %d invalid", static_cast<int>(s->config.codec_id),
            static_cast<int>(m->codec_id));
    return;
  }
  if (!video_process_same_params(&m->config, &s->config.config)) {
    QZ_INFO(DEBUG_VMDEC, "Reconfiguring decoder with config:");
    codec_config_print_terse(&m->config);
    const error_code err = video_decoder_configure(&s->decoder, &m->config);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMDEC, "video_decoder_configure failed: error %d", static_cast<int>(err));
      return;
    }
  }
  // Reached only when nothing was refused. After a codec mismatch or a failed reconfiguration the
  // whole previous configuration stays in force, including its key.
  s->config = *m;
}

// Takes over the slot: it ends up in the ring or the jitter buffer, or is released here when the
// insert fails.
void accept_packet(decode_state *s, packet_slot_t *slot) {
  // The packet refers to the sender's buffer through the message's pointer, and its handle is
  // carried along as an integer.
  slot->packet = rtp_packet_t{static_cast<int32_t>(slot->msg.length), slot->msg.data, 0,
                              reinterpret_cast<uintptr_t>(slot->msg.handle)};
  if (!s->use_jitter_buffer) {
    // This test decides only about the warning. The write below happens either way, and ring_drop
    // is the ring's means of returning an entry it gives up.
    if (ringbuf_write_space(&s->ring) == 0)
      QZ_LOG_RATELIMIT(&s->overflow_limit, DEBUG_VMDEC, DEBUG_LEVEL_WARNING, "Ringbuffer buffer overflow, dropping packet.");
    ringbuf_write(&s->ring, slot);
    return;
  }
  const qz_time now = time_internal_clock();
  // Records the arrival time on the packet before the jitter buffer gets it.
  slot->packet.time = static_cast<uint64_t>(now);
  // The timestamp lies in the fixed RTP header, so shorter packets skip the limit update; the
  // insert below then decides what becomes of them.
  if (slot->msg.length >= RTP_FIXED_HEADER_SIZE) {
    const uint32_t ts = video_rtp_read_ts(slot->msg.data);
    // Newer is judged modulo 2^32 so that wrapping works. From 0xFFFFFFF0 to 0x00000010 the
    // difference is 0x20, which counts as newer; from 200 to 100 it is 0xFFFFFF9C, which counts as
    // older.
    if (!s->have_newest_ts || (ts != s->newest_ts && ts - s->newest_ts < 0x80000000u)) {
      s->have_newest_ts = true;
      s->newest_ts = ts;
      // The newest RTP time converted to clock ticks, plus the buffer's present target offset. One
      // update goes out per advancing timestamp, so further packets of the same frame send none.
      const int64_t limit = vjb_rtp_ticks(ts) + video_jitter_buffer_get_target_offset(&s->jb);
      QZ_LOG(DEBUG_LIPSYNC, DEBUG_LEVEL_TRACE, "Update limit: now %lld limit %lld gap %lldms.",
             static_cast<long long>(now), static_cast<long long>(limit),
             static_cast<long long>(qz_dur_to_ms(limit - now)));
      video_process_value_msg_t m{};
      video_process_msg_header(&m, VIDEO_DECODE_MSG_UPDATE_LIMIT);
      m.value = limit;
      if (s->pout != nullptr) voodoo_pin_send(s->pout, &m);
    }
  }
  const error_code err = video_jitter_buffer_insert(&s->jb, &slot->packet);
  if (err == ERROR_SUCCESS) return;
  if (err == ERROR_OUT_OF_MEMORY)
    QZ_LOG_RATELIMIT(&s->overflow_limit, DEBUG_VMDEC, DEBUG_LEVEL_WARNING, "Jitter buffer overflow, dropping packet.");
  else
    QZ_WARN(DEBUG_VMDEC, "Jitter buffer insert failed with error %d, dropping packet", static_cast<int>(err));
  release_packet(s, slot);
}

// Applies one control message. The slot still belongs to process_messages, which gives it back
// after this returns.
void apply_control(decode_state *s, control_slot_t *slot) {
  switch (slot->msg.header.type) {
    case VIDEO_DECODE_MSG_CONFIGURE:
      apply_configure(s, &slot->msg.config);
      break;
    case VIDEO_DECODE_MSG_TARGET: {
      // Narrowed to 32 bits, the width of an RTP timestamp.
      const auto ts = static_cast<uint32_t>(slot->msg.value.value);
      if (!s->use_jitter_buffer || !s->initialised) {
        QZ_WARN(DEBUG_VMDEC, "Cannot set target timestamp on video decoder without jitter buffer");
        break;
      }
      const error_code err = video_jitter_buffer_set_target(&s->jb, ts);
      if (err == ERROR_SUCCESS) {
        s->have_target = true;
        QZ_LOG(DEBUG_LIPSYNC, DEBUG_LEVEL_DEBUG, "Target timestamp %lld 90kHz target %lld.",
               static_cast<long long>(ts), static_cast<long long>(vjb_rtp_ticks(ts)));
      } else {
        QZ_WARN(DEBUG_VMDEC, "Target timestamp %lld invalid; video_jitter_buffer_set_target returned %d.",
                static_cast<long long>(ts), static_cast<int>(err));
      }
      break;
    }
    case VIDEO_DECODE_MSG_AUDIO_DELAY: {
      const long long ms = slot->msg.value.value;
      if (!s->use_jitter_buffer || !s->initialised) {
        QZ_WARN(DEBUG_VMDEC, "Cannot set audio delay on video decoder without jitter buffer");
        break;
      }
      // A negative delay never reaches the jitter buffer; it becomes an error here and ends in the
      // same warning as a refusal by the buffer.
      const error_code err =
          ms < 0 ? ERROR_INVALID_ARGUMENT : video_jitter_buffer_set_min_delay(&s->jb, qz_dur_from_ms(ms));
      if (err == ERROR_SUCCESS)
        QZ_DEBUG(DEBUG_VMDEC, "Audio delay set to %lldms.", ms);
      else
        QZ_WARN(DEBUG_VMDEC, "Set audio delay to %lldms failed: %p{error}.", ms, &err);
      break;
    }
    case VIDEO_DECODE_MSG_STOP:
      s->stop = true;
      // Tells the buffer as well, so that get_packet can be answered with end of file. The buffer
      // exists only once init has succeeded, hence the test.
      if (s->use_jitter_buffer && s->initialised) video_jitter_buffer_stop(&s->jb);
      break;
    default:
      break;
  }
}

// Waits until `deadline` (0: not at all) for the first message.
void process_messages(decode_state *s, qz_time deadline) {
  // Only a packet or a stop message ends the waiting. After any other control message the loop
  // keeps waiting for what is left of the deadline, and once waiting is off it empties the queue
  // and returns.
  bool wait = deadline != 0;
  for (;;) {
    void *item;
    if (wait) {
      // Recomputed on each turn, so a run of control messages cannot push the deadline out. Once
      // it has passed, the queue is polled without blocking.
      const qz_dur left = deadline - time_internal_clock();
      item = left > 0 ? ts_mqueue_pop_blocking_timeout(&s->queue, left) : ts_mqueue_pop(&s->queue);
    } else {
      item = ts_mqueue_pop(&s->queue);
    }
    if (item == nullptr) return;
    // Both slot kinds begin with the link and the message header.
    const auto *h = reinterpret_cast<const voodoo_message_header_t *>(static_cast<uint8_t *>(item) + sizeof(dlist_node));
    if (h->type == VIDEO_DECODE_MSG_PACKET) {
      accept_packet(s, static_cast<packet_slot_t *>(item));
      wait = false;
    } else {
      auto *slot = static_cast<control_slot_t *>(item);
      // Read before the slot goes back to the pool, as its contents may be replaced after that.
      const bool stop = slot->msg.header.type == VIDEO_DECODE_MSG_STOP;
      apply_control(s, slot);
      video_slot_pool_give(&s->control_slots, slot);
      if (stop) wait = false;
    }
  }
}

void send_receiving(decode_state *s, uint32_t value) {
  video_decode_u32_msg_t m{};
  video_process_msg_header(&m, VIDEO_DECODE_MSG_RECEIVING);
  m.value = value;
  voodoo_pin_send(s->pout, &m);
}

// Called for each decoded picture, with the state as user pointer. It stamps the display time,
// sends the picture on and, once a target is known, reports the video delay at intervals.
void decoder_callback(image_t *picture, int64_t timestamp, void *user) {
  auto *s = static_cast<decode_state *>(user);
  // Pictures still coming out of the decoder after a stop are not sent.
  if (s->stop) return;
  const qz_time now = time_internal_clock();
  if (!s->receiving) {
    QZ_INFO(DEBUG_VMDEC, "receiving video started.");
    s->receiving = true;
    send_receiving(s, 1);
  }
  s->last_frame = now;
  QZ_TRACE(DEBUG_VMDEC, "frame %p ts %lld.", static_cast<void *>(picture), static_cast<long long>(timestamp));
  // With the jitter buffer, display is the media time plus the buffer's target offset; with the
  // ring it is the bare timestamp.
  const int64_t display = timestamp + (s->use_jitter_buffer ? video_jitter_buffer_get_target_offset(&s->jb) : 0);
  // Written into the picture itself, so the receiver of the message sees the display time and not
  // the media time.
  picture->timestamp = static_cast<uint64_t>(display);
  video_process_image_msg_t m{};
  video_process_msg_header(&m, VIDEO_DECODE_MSG_IMAGE);
  m.image = picture;
  voodoo_pin_send(s->pout, &m);
  if (!s->have_target) {
    QZ_TRACE(DEBUG_LIPSYNC, "Video delay unknown: no target timestamp.");
    return;
  }
  const int64_t diff = display - now;
  // The first sample after a report starts the average, and each later one weighs half. Samples of
  // 40, 60 and 30 ms give 40, then 50, then 40 ms.
  s->delay_average = s->delay_average == 0 ? diff : (s->delay_average + diff) >> 1;
  if (now - s->last_delay_sent > qz_dur_from_ms(100)) {
    // Converts clock ticks to 90 kHz units: ticks / MHz is microseconds, and 9/100 of that is 90
    // kHz. On a 1000 MHz clock, 50 ms is 50000000 ticks; / 100 * 9 / 1000 gives 4500, sent as
    // -4500. Dividing by 100 first keeps the product small. A picture with time to spare is
    // therefore reported as negative.
    const int64_t delay = -((s->delay_average / 100) * 9 / time_internal_clock_mhz);
    QZ_LOG(DEBUG_LIPSYNC, DEBUG_LEVEL_DEBUG, "Video delay ts %lld diff %lld ms diff_avg %lld ms sending %lld 90kHz.",
           static_cast<long long>(timestamp), static_cast<long long>(qz_dur_to_ms(diff)),
           static_cast<long long>(qz_dur_to_ms(s->delay_average)), static_cast<long long>(delay));
    video_decode_u32_msg_t d{};
    video_process_msg_header(&d, VIDEO_DECODE_MSG_VIDEO_DELAY);
    // The sign travels as two's complement in the unsigned field: -4500 arrives as 4294962796 and
    // must be read back as a signed 32-bit value.
    d.value = static_cast<uint32_t>(static_cast<int32_t>(delay));
    voodoo_pin_send(s->pout, &d);
    s->delay_average = 0;
    s->last_delay_sent = now;
  } else {
    QZ_TRACE(DEBUG_LIPSYNC, "Video delay diff %lld diff_avg %lld.", static_cast<long long>(diff),
             static_cast<long long>(s->delay_average));
  }
}

// Passes the decoder's RTCP bytes to the output pin. The message holds the pointer it was given;
// no copy is made here.
void feedback_callback(const uint8_t *rtcp, size_t length, void *user) {
  auto *s = static_cast<decode_state *>(user);
  video_process_rtcp_msg_t m{};
  video_process_msg_header(&m, VIDEO_DECODE_MSG_RTCP);
  m.data = rtcp;
  m.length = static_cast<uint32_t>(length);
  voodoo_pin_send(s->pout, &m);
}

// The codecs answer these as binary 32-bit values.
uint32_t decoder_param(decode_state *s, const char *name) {
  int32_t v = 0;
  // A refused parameter reads as 0, so callers cannot tell it from a real zero.
  if (video_decoder_get_parameter(&s->decoder, name, reinterpret_cast<char *>(&v), sizeof v) != ERROR_SUCCESS) return 0;
  return static_cast<uint32_t>(v);
}

void send_stats(decode_state *s, qz_time now) {
  video_decode_stats_msg_t m{};
  video_process_msg_header(&m, VIDEO_DECODE_MSG_STATS);
  m.width = decoder_param(s, "width");
  m.height = decoder_param(s, "height");
  const uint32_t fps = decoder_param(s, "fps");
  // The decoder reports the rate with eight fractional bits: 7672 is 29 whole plus 248 / 256, or
  // 29.96875.
  m.fps = static_cast<float>(fps >> 8) + static_cast<float>(fps & 255) / 256.0f;
  // In ring mode the jitter buffer fields stay at the zeros the message was initialised with.
  if (s->use_jitter_buffer) {
    video_jitter_buffer_stats_t st{};
    video_jitter_buffer_get_stats(&s->jb, &st);
    m.jb_packets = st.packets_buffered;
    m.jb_overflows = st.overflow_count;
    m.rtp_time_buffered = st.rtp_time_buffered;
    m.packet_delay_average = st.packet_delay_average;
    m.packet_delay_min = st.packet_delay_min;
    m.packet_delay_max = st.packet_delay_max;
    m.target_delay_average = st.target_delay_average;
    m.target_delay_min = st.target_delay_min;
    m.target_delay_max = st.target_delay_max;
  }
  voodoo_pin_send(s->pout, &m);
  s->last_stats = now;
}

// Owns the slot from here on, and each path through the function releases it exactly once.
void decode_packet(decode_state *s, packet_slot_t *slot) {
  rtp_packet_t *packet = &slot->packet;
  QZ_TRACE(DEBUG_VMDEC, "extracted size %d data %p seq %d ts %lld.", packet->length, static_cast<void *>(packet->data),
           packet->length >= 12 ? video_rtp_read_seq(packet->data) : -1,
           packet->length >= 12 ? static_cast<long long>(video_rtp_read_ts(packet->data)) : -1LL);
  error_code result = ERROR_SUCCESS;
  bool decoded = false;
  if (s->config.encrypted != 0) {
    const error_code err = video_process_decrypt(s->config.key, packet);
    if (err != ERROR_SUCCESS) {
      // The slot and the frame still go back below: a run of bad packets
      // must never starve the pool.
      QZ_LOG_RATELIMIT(&s->decrypt_limit, DEBUG_VMDEC, DEBUG_LEVEL_WARNING, "decryption failed: error %d.",
                       static_cast<int>(err));
      release_packet(s, slot);
      return;
    }
  }
  // Room must be available before the packet's contents are written to the lump stream.
  stream_wait_for_lump_space(&s->stream);
  uint64_t newest = 0;
  const error_code err = rtp_to_lumps(&s->decoder, &s->stream, packet, &newest);
  // A packet need not yield a new lump. With last_lump at 7, a newest of 0 or 7 leaves the decoder
  // alone, while 9 calls it with 9.
  if (err == ERROR_SUCCESS && newest > s->last_lump) {
    QZ_TRACE(DEBUG_VMDEC, "lumped with rtp ts %lld.", packet->length >= 12 ? static_cast<long long>(video_rtp_read_ts(packet->data)) : -1LL);
    result = video_decoder_next(&s->decoder, newest);
    // Advanced even when decoding failed, so the same lumps are not offered again.
    s->last_lump = newest;
    decoded = true;
  }
  // The payload is in the lump stream by now. The packet must not be touched below this line,
  // because its slot and buffer may already be in use elsewhere.
  release_packet(s, slot);
  const qz_time now = time_internal_clock();
  if (decoded) {
    if (result == ERROR_INTRA_NEEDED) {
      if (!s->fast_update_needed) QZ_DEBUG(DEBUG_VMDEC, "fast update needed.");
      else QZ_TRACE(DEBUG_VMDEC, "fast update still needed.");
      s->fast_update_needed = true;
      const long long since = qz_dur_to_ms(now - s->last_fast_update);
      // The first request goes out at once, later ones only when more than two seconds have
      // passed. With one sent at 0 s, failures at 0.5 s and 1.9 s stay quiet and one at 2.1 s asks
      // again.
      if (s->last_fast_update == 0 || now - s->last_fast_update > qz_dur_from_secs(2)) {
        QZ_INFO(DEBUG_VMDEC, "sending fast update request: last %lldms.", since);
        video_process_empty_msg_t m{};
        video_process_msg_header(&m, VIDEO_DECODE_MSG_FAST_UPDATE);
        voodoo_pin_send(s->pout, &m);
        s->last_fast_update = now;
      } else {
        QZ_TRACE(DEBUG_VMDEC, "not sending fast update request: last %lldms.", since);
      }
    } else if (result == ERROR_SUCCESS) {
      // A successful decode ends the need; the time of the last request is kept, so the two-second
      // spacing still applies to a new one.
      s->fast_update_needed = false;
    } else {
      QZ_WARN(DEBUG_VMDEC, "decode error %d (%s) - ignored.", static_cast<int>(result), debug_error_string(result));
    }
  }
  // A decoder that answers nonzero counts as receiving even if no picture reached
  // decoder_callback, which keeps decode_next from announcing the end of video.
  if (decoder_param(s, "receiving") != 0) {
    s->last_frame = now;
    if (!s->receiving) {
      QZ_INFO(DEBUG_VMDEC, "receiving video started.");
      s->receiving = true;
      send_receiving(s, 1);
    }
  }
  // Checked only as packets are handled, so statistics pause while no packets come in.
  if (s->accounting && now - s->last_stats > qz_dur_from_secs(1)) send_stats(s, now);
}

// Lays out the page as state, control slots, packet slots and remainder. The decoder and the
// buffers wait for decode_init, since parameters may still change how they are built.
error_code decode_create(voodoo_process_t *p, int32_t) {
  auto *page = static_cast<uint8_t *>(huge_alloc(1));
  if (page == nullptr) return ERROR_OUT_OF_MEMORY;
  auto *s = reinterpret_cast<decode_state *>(page);
  memset(static_cast<void *>(s), 0, sizeof *s);
  // Set before the pin calls, so that decode_destroy can find the page after a failure there too.
  p->priv = s;
  ts_mqueue_init(&s->queue, 2);
  // Rounds up to a multiple of 16 so the pools start aligned: a size of 1000 becomes 1015 & ~15 =
  // 1008.
  size_t used = (sizeof *s + 15) & ~size_t{15};
  used += video_slot_pool_init(&s->control_slots, page + used, sizeof(control_slot_t), CONTROL_SLOTS);
  used += video_slot_pool_init(&s->packet_slots, page + used, sizeof(packet_slot_t), PACKET_SLOTS);
  s->rest = page + used;
  s->rest_size = HUGE_PAGE_SIZE - used;
  qz_cpu_set_init(&s->cpus);
  debug_ratelimit_init(&s->slot_limit, qz_dur_from_secs(3));
  debug_ratelimit_init(&s->decrypt_limit, qz_dur_from_secs(3));
  debug_ratelimit_init(&s->type_limit, qz_dur_from_secs(3));
  s->display_latency = qz_dur_from_ms(50);
  // The zeroed state would mean ring mode, so the default has to be set explicitly.
  s->use_jitter_buffer = true;
  voodoo_pin_t *pin = nullptr;
  error_code err = voodoo_pin_get(p, 0, &pin);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMDEC, "voodoo_pin_get failed: error %d.", static_cast<int>(err));
    return err;
  }
  // Comes last because message_received can use the queue and both pools as soon as it is
  // registered.
  if ((err = voodoo_pin_register(pin, message_received, s)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMDEC, "voodoo_pin_register failed: error %d.", static_cast<int>(err));
    return err;
  }
  return ERROR_SUCCESS;
}

// Accepts a value only if the whole string is a number, so "5ms" fails. Base 0 also takes
// prefixes: "0x10" is 16 and "010" is 8.
bool parse_int(const char *value, long long *out) {
  char *end = nullptr;
  *out = strtoll(value, &end, 0);
  return end != value && *end == '\0';
}

error_code decode_set_parameter(voodoo_process_t *p, const char *name, const char *value) {
  decode_state *s = state_of(p);
  if (name == nullptr || value == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "ssrc") == 0) return video_decoder_set_parameter(&s->decoder, "ssrc", value);
  if (strcmp(name, "mcfw_channel") == 0) {
    // atoi turns text that is not a number into 0, which decode_init treats as no channel set.
    s->channel = atoi(value);
    return ERROR_SUCCESS;
  }
  // These are read once, in decode_init, so a later change is refused instead of being silently
  // ignored.
  const bool before_init_only = strcmp(name, "block_task_priority") == 0 || strcmp(name, "block_task_async") == 0 ||
                                strcmp(name, "decode_display_latency") == 0;
  const bool known = before_init_only || strcmp(name, "run_until_stopped") == 0 || strcmp(name, "accounting") == 0 ||
                     strcmp(name, "abort_on_allocation_failure") == 0 || strcmp(name, "use_jitter_buffer") == 0;
  // An unknown name is an invalid argument at any time; the not-supported answer is kept for known
  // names that come too late.
  if (!known) return ERROR_INVALID_ARGUMENT;
  if (before_init_only && s->initialised) return ERROR_NOT_SUPPORTED;
  long long v = 0;
  if (!parse_int(value, &v)) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "block_task_priority") == 0) s->block_task_priority = static_cast<int32_t>(v);
  else if (strcmp(name, "block_task_async") == 0) s->block_task_async = static_cast<int32_t>(v);
  else if (strcmp(name, "decode_display_latency") == 0) s->display_latency = qz_dur_from_ms(v);
  else if (strcmp(name, "run_until_stopped") == 0) s->run_until_stopped = v != 0;
  else if (strcmp(name, "accounting") == 0) s->accounting = v != 0;
  else if (strcmp(name, "abort_on_allocation_failure") == 0) s->abort_on_allocation_failure = v != 0;
  else if (s->initialised) return ERROR_NOT_SUPPORTED;  // the buffer or ring is chosen at init
  else s->use_jitter_buffer = v != 0;
  return ERROR_SUCCESS;
}

error_code decode_set_pointer(voodoo_process_t *p, const char *name, void *pointer) {
  decode_state *s = state_of(p);
  if (strcmp(name, "free_packet_func") == 0) {
    s->free_packet = reinterpret_cast<video_process_free_packet_fn>(pointer);
    return ERROR_SUCCESS;
  }
  // The three hooks are stored here and handed to the decoder by decode_init, so they need to be
  // set before init.
  void **target = strcmp(name, "rtp_extension_cb") == 0      ? &s->rtp_extension_cb
                  : strcmp(name, "end_of_frame_cb") == 0      ? &s->end_of_frame_cb
                  : strcmp(name, "resolution_change_cb") == 0 ? &s->resolution_change_cb
                                                              : nullptr;
  if (target != nullptr) {
    *target = pointer;
    return ERROR_SUCCESS;
  }
  if (s->initialised) return strcmp(name, "static_cpus") == 0 || strcmp(name, "block_task_context") == 0
                                 ? ERROR_NOT_SUPPORTED
                                 : ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "static_cpus") == 0) {
    if (pointer == nullptr) return ERROR_INVALID_ARGUMENT;
    // The set goes into the process's own storage, which decode_create initialised and
    // decode_destroy releases.
    qz_cpu_set_copy(&s->cpus, static_cast<qz_cpu_set *>(pointer));
    s->have_cpus = true;
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "block_task_context") == 0) {
    // Only the pointer is kept, so the pool must outlive the decoder. Passing null withdraws an
    // earlier one.
    s->block_tasks = static_cast<block_task_pool *>(pointer);
    s->have_block_tasks = pointer != nullptr;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code decode_get_parameter(voodoo_process_t *p, const char *name, void *buffer, size_t size) {
  decode_state *s = state_of(p);
  if (name == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "media_stats") == 0) {
    if (buffer == nullptr || size < sizeof(video_media_stats_t)) return ERROR_INVALID_ARGUMENT;
    video_media_stats_t st{};
    // Before init the query still succeeds and returns zeros, because there is no decoder to ask
    // yet.
    if (s->initialised) {
      st.width = decoder_param(s, "width");
      st.height = decoder_param(s, "height");
      // Left in the decoder's form with eight fractional bits, unlike send_stats, which converts
      // it to a float.
      st.fps = decoder_param(s, "fps");
    }
    memcpy(buffer, &st, sizeof st);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "debug_stats") == 0) {
    if (!s->initialised) return ERROR_NOT_SUPPORTED;
    return video_decoder_get_parameter(&s->decoder, name, static_cast<char *>(buffer), size);
  }
  if (strcmp(name, "jitter_buffer_debug_stats") == 0) {
    if (!s->initialised || !s->use_jitter_buffer) return ERROR_NOT_SUPPORTED;
    return video_jitter_buffer_debug_stats(&s->jb, static_cast<char *>(buffer), size);
  }
  return ERROR_INVALID_ARGUMENT;
}

// Undoes a partly finished init. Pass created as false when the decoder itself could not be
// created. initialised is still false at this point, so decode_destroy will not tear the same
// objects down again.
error_code init_fail(decode_state *s, error_code err, bool created = true) {
  if (created) video_decoder_destroy(&s->decoder);
  stream_destroy(&s->stream);
  if (s->use_jitter_buffer) {
    video_jitter_buffer_stop(&s->jb);
    video_jitter_buffer_deinit(&s->jb);
  }
  return err;
}

error_code decode_init(voodoo_process_t *p) {
  decode_state *s = state_of(p);
  // Applies the messages queued so far without waiting. A configuration among them is stored and
  // then used to create the decoder below.
  process_messages(s, 0);
  const qz_time now = time_internal_clock();
  s->last_loss_report = now;
  s->last_stats = now;
  debug_ratelimit_init(&s->overflow_limit, qz_dur_from_secs(3));
  uint8_t *at = s->rest;
  size_t left = s->rest_size;
  if (s->use_jitter_buffer) {
    const error_code err = video_jitter_buffer_init(&s->jb, at, JB_HEAP, time_internal_clock);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_VMDEC, "Jitter buffer init failed: error %d.", static_cast<int>(err));
      // Nothing else has been built yet, so there is nothing for init_fail to undo.
      return err;
    }
    s->jb.first_wait = qz_dur_from_ms(10);
    s->jb.display_latency = s->display_latency;
    s->jb.min_target_wait = qz_dur_from_ms(1);
    s->jb.max_wait = qz_dur_from_secs(1);
    at += JB_HEAP;
    left -= JB_HEAP;
  } else {
    QZ_INFO(DEBUG_VMDEC, "Video ringbuf initialised with %d entries", RING_ENTRIES);
    ringbuf_init(&s->ring, reinterpret_cast<void **>(at), RING_ENTRIES, ring_drop, s);
    // The ring's pointer array takes the front of the remainder: 1024 entries of 8 bytes are 8192
    // bytes on a 64-bit machine.
    at += RING_ENTRIES * sizeof(void *);
    left -= RING_ENTRIES * sizeof(void *);
  }
  auto *lumps = reinterpret_cast<lump_t *>(at);
  const size_t lump_bytes = (LUMPS * sizeof(lump_t) + 15) & ~size_t{15};
  uint8_t *data = at + lump_bytes;
  // Padding to the next multiple of 16: an address ending in 8 needs 8 bytes. The outer remainder
  // turns 16 into 0 for an address that is already aligned.
  const size_t align = (16 - reinterpret_cast<uintptr_t>(data) % 16) % 16;
  data += align;
  // The lump data gets all that is left, less the descriptor array and the padding, so the stream
  // ends with the page.
  stream_init(&s->stream, data, static_cast<uint32_t>(left - lump_bytes - align), MAX_LUMP, lumps, LUMPS);
  QZ_INFO(DEBUG_VMDEC, "Initialising decoder with config:");
  codec_config_print_terse(&s->config.config);
  // Writing the default back matters, because apply_configure compares later messages with this
  // stored id.
  if (s->config.codec_id == 0) s->config.codec_id = VIDEO_CODEC_H264;
  error_code err = video_decoder_create_with_debug_prefix(&s->decoder, s->config.codec_id, p->debug_prefix);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMDEC, "video_decoder_create failed: error %d.", static_cast<int>(err));
    return init_fail(s, err, false);
  }
  if ((err = video_decoder_configure(&s->decoder, &s->config.config)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VMDEC, "video_decoder_configure failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  // A fixed CPU set wins over a block task pool; if both were supplied, the pool is not used.
  if (s->have_cpus) {
    if ((err = video_decoder_set_cpus(&s->decoder, &s->cpus)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMDEC, "video_decoder_set_cpus failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
  } else if (s->have_block_tasks) {
    if ((err = video_decoder_set_block_tasks(&s->decoder, s->block_tasks, s->block_task_async)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMDEC, "video_decoder_set_block_tasks failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
    char text[16];
    snprintf(text, sizeof text, "%d", s->block_task_priority);
    if ((err = video_decoder_set_parameter(&s->decoder, "block_task_priority", text)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMDEC, "video_decoder_set_parameter failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
  }
  // Codecs without a picture limit or these hooks refuse them harmlessly.
  video_decoder_set_parameter(&s->decoder, "max_images_outstanding", "4");
  if (s->rtp_extension_cb != nullptr)
    video_decoder_set_parameter_pointer(&s->decoder, "rtp_extension_cb", s->rtp_extension_cb);
  if (s->end_of_frame_cb != nullptr)
    video_decoder_set_parameter_pointer(&s->decoder, "end_of_frame_cb", s->end_of_frame_cb);
  if (s->resolution_change_cb != nullptr)
    video_decoder_set_parameter_pointer(&s->decoder, "resolution_change_cb", s->resolution_change_cb);
  if (s->channel != 0) {
    char text[8];
    // The remainder limits the text to three digits and a sign, which fits the eight bytes; 1234
    // becomes "234".
    snprintf(text, sizeof text, "%d", s->channel % 1000);
    if ((err = video_decoder_set_parameter(&s->decoder, "mcfw_channel", text)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_VMDEC, "video_decoder_set_parameter(mcfw_channel) failed: error %d", static_cast<int>(err));
      return init_fail(s, err);
    }
  }
  if ((err = video_decoder_init(&s->decoder)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VMDEC, "video_decoder_init failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  // The state is the user pointer for both callbacks, which is how they reach the output pin and
  // the jitter buffer.
  if ((err = video_decoder_attach_stream(&s->decoder, &s->stream, decoder_callback, feedback_callback, s)) !=
      ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VMDEC, "video_decoder_attach_stream failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  voodoo_pout_get(p, 0, &s->pout);
  // Set after everything has succeeded. decode_next refuses to run without it, and decode_destroy
  // uses it to decide what to tear down.
  s->initialised = true;
  return ERROR_SUCCESS;
}

// 0 with a packet, or the result that ends this pass, and the deadline to wait for.
error_code get_packet(decode_state *s, packet_slot_t **out, qz_time *deadline) {
  const qz_time now = time_internal_clock();
  if (!s->use_jitter_buffer) {
    void *entry = nullptr;
    if (ringbuf_read(&s->ring, &entry) == ERROR_SUCCESS) {
      *out = static_cast<packet_slot_t *>(entry);
      return ERROR_SUCCESS;
    }
    // Checked after the read, so packets already in the ring are still decoded before the end is
    // reported.
    if (s->stop) return ERROR_END_OF_FILE;
    *deadline = now + qz_dur_from_secs(60);
    return ERROR_NO_DATA;
  }
  // Loops only past old packets; every other result returns.
  for (;;) {
    rtp_packet_t *packet = nullptr;
    qz_dur wait = 0;
    const error_code r = video_jitter_buffer_get_next(&s->jb, &packet, 1, &wait);
    QZ_TRACE(DEBUG_VMDEC, "extracting packet: vjb_get_next = %d (%p).", static_cast<int>(r), static_cast<void *>(packet));
    switch (r) {
      case ERROR_SUCCESS:
        *out = slot_of(packet);
        return ERROR_SUCCESS;
      case ERROR_SEQUENCE_GAP:
      case ERROR_OLD_SEQUENCE:
        QZ_TRACE(DEBUG_VMDEC, "Out of sequence: %d = %s.", static_cast<int>(r), debug_error_string(r));
        // Old packets are counted together with real gaps, so the figure in the warning covers
        // both.
        s->gaps++;
        if (now - s->last_loss_report > qz_dur_from_secs(10)) {
          QZ_WARN(DEBUG_VMDEC, "Packet loss: %d sequence gaps since %lld ms ago", s->gaps,
                  static_cast<long long>(qz_dur_to_ms(now - s->last_loss_report)));
          s->gaps = 0;
          s->last_loss_report = now;
        }
        // A gap still comes with a packet, the one after the hole, and it is decoded. An old
        // packet is released and the next one is fetched.
        if (r == ERROR_SEQUENCE_GAP) {
          *out = slot_of(packet);
          return ERROR_SUCCESS;
        }
        if (!s->stop)
          QZ_INFO(DEBUG_VMDEC, "extracted old packet size %d data %p seq %d ts %lld: dropping it.", packet->length,
                  static_cast<void *>(packet->data), packet->length >= 12 ? video_rtp_read_seq(packet->data) : -1,
                  packet->length >= 12 ? static_cast<long long>(video_rtp_read_ts(packet->data)) : -1LL);
        release_packet(s, slot_of(packet));
        continue;
      case ERROR_NO_DATA:
        *deadline = now + qz_dur_from_secs(1);
        return r;
      case ERROR_NO_DATA_YET:
        *deadline = now + (wait > 0 ? wait : 1);
        return r;
      case ERROR_END_OF_FILE:
        QZ_INFO(DEBUG_VMDEC, "Jitter buffer returned stream end.");
        return r;
      default:
        QZ_WARN(DEBUG_VMDEC, "Jitter buffer get next failed: %d = %s.", static_cast<int>(r), debug_error_string(r));
        return r;
    }
  }
}

// Alternates between handling messages and decoding one packet. With run_until_stopped it sleeps
// here until work arrives; otherwise it returns when there is no data and the caller calls again.
error_code decode_next(voodoo_process_t *p) {
  decode_state *s = state_of(p);
  if (!s->initialised) return ERROR_NOT_INITIALISED;
  qz_time deadline = 0;
  for (;;) {
    process_messages(s, deadline);
    deadline = 0;
    const qz_time now = time_internal_clock();
    // The end of video is announced once, since receiving goes false; the next picture announces a
    // start again.
    if (s->receiving && now - s->last_frame > qz_dur_from_secs(10)) {
      s->receiving = false;
      send_receiving(s, 0);
    }
    packet_slot_t *slot = nullptr;
    const error_code r = get_packet(s, &slot, &deadline);
    if (r == ERROR_SUCCESS) {
      decode_packet(s, slot);
      // While packets keep coming, messages are polled without blocking between them.
      deadline = 0;
      continue;
    }
    // End of file and unexpected buffer errors end the call even with run_until_stopped.
    if (r != ERROR_NO_DATA && r != ERROR_NO_DATA_YET) return r;
    if (!s->run_until_stopped) return r;
  }
}

void drain(decode_state *s) {
  // Nothing may stay with the process: queued packets and buffered ones go back.
  while (void *item = ts_mqueue_pop(&s->queue)) {
    const auto *h = reinterpret_cast<const voodoo_message_header_t *>(static_cast<uint8_t *>(item) + sizeof(dlist_node));
    if (h->type == VIDEO_DECODE_MSG_PACKET)
      release_packet(s, static_cast<packet_slot_t *>(item));
    else
      video_slot_pool_give(&s->control_slots, item);
  }
  // Without a completed init there is no ring or jitter buffer to empty.
  if (!s->initialised) return;
  if (s->use_jitter_buffer) {
    video_jitter_buffer_stop(&s->jb);
    rtp_packet_t *packet = nullptr;
    qz_dur wait = 0;
    for (;;) {
      const error_code r = video_jitter_buffer_get_next(&s->jb, &packet, 1, &wait);
      // These three results each come with a packet to give back; any other means there is nothing
      // more to fetch.
      if (r != ERROR_SUCCESS && r != ERROR_SEQUENCE_GAP && r != ERROR_OLD_SEQUENCE) break;
      release_packet(s, slot_of(packet));
    }
  } else {
    void *entry = nullptr;
    while (ringbuf_read(&s->ring, &entry) == ERROR_SUCCESS) release_packet(s, static_cast<packet_slot_t *>(entry));
  }
}

// Accepts a process without state, so calling it a second time does nothing.
error_code decode_destroy(voodoo_process_t *p) {
  decode_state *s = state_of(p);
  if (s == nullptr) return ERROR_SUCCESS;
  s->stop = true;
  // Must run while the queue and pools still exist, because returning packets uses both.
  drain(s);
  if (s->initialised) {
    const error_code err = video_decoder_destroy(&s->decoder);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_VMDEC, "video_decoder_destroy failed: error %d", static_cast<int>(err));
    stream_destroy(&s->stream);
    if (s->use_jitter_buffer) video_jitter_buffer_deinit(&s->jb);
  }
  qz_cpu_set_destroy(&s->cpus);
  ts_mqueue_destroy(&s->queue);
  video_slot_pool_deinit(&s->control_slots);
  video_slot_pool_deinit(&s->packet_slots);
  p->priv = nullptr;
  // The state lies inside this page, so the page is freed last and priv is cleared beforehand.
  huge_free(s, 1);
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_voodoo_video_decode) {
  // The entries are positional; each function has to stay in the place of its operation.
  const voodoo_ops_t ops = {"video_decode",      "Video decode process", decode_create, decode_get_parameter,
                            decode_set_parameter, decode_init,           decode_next,   decode_destroy};
  voodoo_register(VOODOO_KIND_DECODE, &ops);
  // The operations table has no entry for pointer parameters, so that setter is registered
  // separately for the same kind.
  voodoo_register_pointer_setter(VOODOO_KIND_DECODE, decode_set_pointer);
}
