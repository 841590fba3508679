// The encode process: pictures in, RTP packets out. One 16 MiB page holds
// the state, the message slots and the encoder's lump stream, so nothing is
// allocated per picture but the packet buffers the engine supplies.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/debug_prefix_scope.h"
#include "base/qzc/ds/ts_mqueue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/time/time_measure.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/voodoo/video_process_common.h"

namespace {

constexpr size_t SLOTS = 128;
constexpr size_t LUMP_AREA = 512 * 1024;
constexpr uint32_t MAX_LUMP = 512 * 1024;
constexpr uint64_t RATE_BUCKETS = 400;
// Mode-0 encryption pads the payload to whole AES blocks.
constexpr uint32_t ENCRYPTION_ROOM = 16;

struct slot_t {
  dlist_node link;
  union {
    voodoo_message_header_t header;
    video_process_config_msg_t config;
    video_process_rtcp_msg_t rtcp;
    video_process_image_msg_t image;
    video_process_value_msg_t value;
  } msg;
  uint8_t rtcp[VIDEO_ENCODE_MAX_RTCP];
};

struct encode_state {
  video_codec_t encoder;  // first: the registry's encoder operations receive it
  lump_stream_t stream;
  uint32_t payload_type;
  uint16_t seq;
  uint32_t ssrc;
  video_process_config_msg_t config;
  bool initialised, started;
  volatile bool stop;
  image_t *pending;
  int64_t last_rtp_ticks;
  int64_t phone_ts;
  int64_t phone_offset;
  voodoo_pin_t *pout;
  voodoo_process_t *owner;
  debug_ratelimit rtcp_size_limit, rtcp_refused_limit;
  ts_mqueue queue;
  video_slot_pool_t slots;
  qz_time last_stats;
  uint64_t dropped;
  os_lock stats_lock;
  bool have_cpus;
  qz_cpu_set cpus;
  bool have_block_tasks;
  block_task_pool *block_tasks;
  int32_t block_task_priority, block_task_async;
  bool run_until_stopped;
  video_process_alloc_packet_fn alloc_packet;
  video_process_free_packet_fn free_packet;
  bool accounting;
  qz_time last_exceeded, last_rate_log;
  uint32_t max_bitrate;
  time_measure rate;
  time_measure_bucket rate_buckets[RATE_BUCKETS];
  uint8_t *stream_memory;
  size_t stream_memory_size;
};

encode_state *state_of(voodoo_process_t *p) { return static_cast<encode_state *>(p->priv); }

void count_drop(encode_state *s) {
  os_lock_obtain(&s->stats_lock);
  s->dropped++;
  os_lock_release(&s->stats_lock);
}

void give_slot(encode_state *s, slot_t *slot) { video_slot_pool_give(&s->slots, slot); }

void message_received(voodoo_pin_t *, const void *message, void *context) {
  auto *s = static_cast<encode_state *>(context);
  const auto *h = static_cast<const voodoo_message_header_t *>(message);
  auto *slot = static_cast<slot_t *>(video_slot_pool_take(&s->slots, true));
  if (s->stop) {
    give_slot(s, slot);
    return;
  }
  switch (h->type) {
    case VIDEO_ENCODE_MSG_CONFIGURE:
    case VIDEO_ENCODE_MSG_CONFIGURE_EMPTY:
    case VIDEO_ENCODE_MSG_TIME_OFFSET:
    case VIDEO_ENCODE_MSG_START:
    case VIDEO_ENCODE_MSG_STOP:
    case VIDEO_ENCODE_MSG_FAST_UPDATE: {
      const size_t n = h->length < sizeof slot->msg ? h->length : sizeof slot->msg;
      memcpy(&slot->msg, message, n);
      ts_mqueue_push_i(&s->queue, 0, slot);
      return;
    }
    case VIDEO_ENCODE_MSG_RTCP: {
      const auto *m = static_cast<const video_process_rtcp_msg_t *>(message);
      if (m->length > VIDEO_ENCODE_MAX_RTCP) {
        QZ_LOG_RATELIMIT(&s->rtcp_size_limit, DEBUG_VMENC, DEBUG_LEVEL_ERROR, "RTCP too large! RTCP size %d > %d",
                         static_cast<int>(m->length), static_cast<int>(VIDEO_ENCODE_MAX_RTCP));
        give_slot(s, slot);
        return;
      }
      slot->msg.rtcp = *m;
      memcpy(slot->rtcp, m->data, m->length);
      slot->msg.rtcp.data = slot->rtcp;
      ts_mqueue_push_i(&s->queue, 0, slot);
      return;
    }
    case VIDEO_ENCODE_MSG_IMAGE: {
      slot->msg.image = *static_cast<const video_process_image_msg_t *>(message);
      image_pool_inc_ref(slot->msg.image.image);
      // The newest picture always wins the one-entry queue.
      while (ts_mqueue_push_i(&s->queue, 1, slot) == ERROR_TRY_AGAIN) {
        auto *old = static_cast<slot_t *>(ts_mqueue_pop_specific(&s->queue, 1));
        if (old == nullptr) continue;
        image_pool_dec_ref(old->msg.image.image);
        give_slot(s, old);
        count_drop(s);
      }
      return;
    }
    default:
      give_slot(s, slot);
      return;
  }
}

void take_max_bitrate(encode_state *s) {
  s->max_bitrate = video_process_param_u32(&s->config.config, CODEC_P_VIDEO_MAX_BITRATE);
}

void apply_configure(encode_state *s, const video_process_config_msg_t *m) {
  if (!s->initialised) {
    s->config = *m;
    return;
  }
  if (m->codec_id != s->config.codec_id) {
    QZ_WARN(DEBUG_VMENC, "Change of codec id from %d to %d invalid", static_cast<int>(s->config.codec_id),
            static_cast<int>(m->codec_id));
    return;
  }
  if (!video_process_same_params(&m->config, &s->config.config)) {
    QZ_INFO(DEBUG_VMENC, "Reconfiguring encoder with config:");
    codec_config_print_terse(&m->config);
    const error_code err = video_encoder_configure(&s->encoder, &m->config);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMENC, "video_encoder_configure failed: error %d", static_cast<int>(err));
      return;
    }
    s->config = *m;
    take_max_bitrate(s);
    return;
  }
  s->config = *m;  // takes over a new key or encryption flag
}

void apply(encode_state *s, slot_t *slot) {
  error_code err;
  switch (slot->msg.header.type) {
    case VIDEO_ENCODE_MSG_CONFIGURE:
      apply_configure(s, &slot->msg.config);
      break;
    case VIDEO_ENCODE_MSG_CONFIGURE_EMPTY:
      if (s->initialised && (err = video_encoder_configure(&s->encoder, nullptr)) != ERROR_SUCCESS)
        QZ_WARN(DEBUG_VMENC, "video_encoder_configure failed: error %d", static_cast<int>(err));
      break;
    case VIDEO_ENCODE_MSG_RTCP:
      if (!s->initialised) break;
      err = video_encoder_rtcp_received(&s->encoder, slot->msg.rtcp.data, slot->msg.rtcp.length);
      if (err != ERROR_SUCCESS)
        QZ_LOG_RATELIMIT(&s->rtcp_refused_limit, DEBUG_VMENC, DEBUG_LEVEL_WARNING,
                         "video_encoder_rtcp_received failed: error %d.", static_cast<int>(err));
      break;
    case VIDEO_ENCODE_MSG_IMAGE:
      if (s->pending != nullptr) {
        image_pool_dec_ref(s->pending);
        count_drop(s);
      }
      s->pending = slot->msg.image.image;
      break;
    case VIDEO_ENCODE_MSG_TIME_OFFSET:
      s->phone_offset = slot->msg.value.value;
      break;
    case VIDEO_ENCODE_MSG_START:
      s->started = true;
      if (s->initialised) video_encoder_next(&s->encoder, 0);
      break;
    case VIDEO_ENCODE_MSG_STOP:
      s->stop = true;
      break;
    case VIDEO_ENCODE_MSG_FAST_UPDATE:
      if (s->initialised && (err = video_encoder_set_parameter(&s->encoder, "request_intra_frame", "1")) !=
                                ERROR_SUCCESS)
        QZ_WARN(DEBUG_VMENC, "video_encoder_set_parameter request_intra_frame failed: error %d.",
                static_cast<int>(err));
      break;
    default:
      break;
  }
}

void process_messages(encode_state *s) {
  for (;;) {
    const bool block = s->run_until_stopped && s->initialised && s->pending == nullptr && !s->stop;
    auto *slot = static_cast<slot_t *>(block ? ts_mqueue_pop_blocking(&s->queue) : ts_mqueue_pop(&s->queue));
    if (slot == nullptr) return;
    apply(s, slot);
    give_slot(s, slot);
  }
}

void release_consumed(lump_stream_t *stream, uint64_t index) { stream_release_lumps(stream, index); }

void note_rate(encode_state *s, int32_t bytes) {
  const qz_time now = time_internal_clock();
  time_measure_add_value_at(&s->rate, bytes * 8, now);
  const int64_t n1 = time_measure_rolling_count_over(&s->rate, qz_dur_from_secs(1));
  const int64_t bits1 = n1 * time_measure_rolling_average_over(&s->rate, qz_dur_from_secs(1));
  const bool exceeded = s->max_bitrate != 0 && bits1 > s->max_bitrate;
  if (exceeded) s->last_exceeded = now;
  if (now - s->last_rate_log < qz_dur_from_secs(20)) return;
  s->last_rate_log = now;
  const int64_t n20 = time_measure_rolling_count(&s->rate);
  const int64_t bits20 = n20 * time_measure_rolling_average(&s->rate);
  QZ_INFO(DEBUG_VMENC, "Send bitrate in last 1s %lldkbps (%d packets) %s target %ukbps; last 20s %lldkbps (%d packets).",
          static_cast<long long>(bits1 / 1000), static_cast<int>(n1), exceeded ? "exceeded" : "inside",
          s->max_bitrate / 1000, static_cast<long long>(bits20 / 20000), static_cast<int>(n20));
}

void encoder_callback(lump_stream_t *stream, uint64_t available, void *user) {
  auto *s = static_cast<encode_state *>(user);
  debug_prefix_scope scope(s->owner->debug_prefix);
  QZ_TRACE(DEBUG_VMENC, "available %llu.", static_cast<unsigned long long>(available));
  rtp_lump_info_t info{};
  info.seq = s->seq;
  info.payload_type = static_cast<uint8_t>(s->payload_type);
  info.ssrc = s->ssrc;
  const bool encrypted = s->config.encrypted != 0;
  do {
    uint8_t *data = nullptr;
    uint32_t capacity = 0;
    void *handle = nullptr;
    if (s->alloc_packet == nullptr || s->alloc_packet(&data, &capacity, &handle) != ERROR_SUCCESS) {
      release_consumed(stream, available);
      s->seq++;
      return;
    }
    if (encrypted) capacity = capacity > ENCRYPTION_ROOM ? capacity - ENCRYPTION_ROOM : 0;
    rtp_packet_t packet{static_cast<int32_t>(capacity), data, 0, 0};
    info.seq = s->seq;
    const uint64_t first = stream->lump_start + 1;
    const error_code err = lumps_to_rtp(&s->encoder, stream, first, available, &packet, &info);
    if (err == ERROR_SUCCESS && info.produced) {
      error_code cerr = ERROR_SUCCESS;
      if (encrypted) cerr = video_process_encrypt(s->config.key, &packet);
      if (cerr != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_VMENC, "encryption failed: error %d.", static_cast<int>(cerr));
        s->free_packet(data, handle);
        QZ_WARN(DEBUG_VMENC, "failed to packet lumps available %llu: error %d.",
                static_cast<unsigned long long>(available), static_cast<int>(cerr));
        s->seq++;
      } else {
        const int64_t ticks = int64_t{video_rtp_read_ts(data)} * 100 / 9 * time_internal_clock_mhz;
        if (ticks != s->last_rtp_ticks) {
          s->last_rtp_ticks = ticks;
          s->phone_ts = info.timestamp + s->phone_offset;
          QZ_TRACE(DEBUG_VMENC, "RTP ts %lld -> phone ts %lld.", static_cast<long long>(ticks),
                   static_cast<long long>(s->phone_ts));
        }
        video_encode_packet_msg_t out{};
        video_process_msg_header(&out, VIDEO_ENCODE_MSG_PACKET);
        out.data = data;
        out.length = static_cast<uint32_t>(packet.length);
        out.handle = handle;
        out.timestamp = s->phone_ts;
        out.time = static_cast<int64_t>(packet.time);
        voodoo_pin_send(s->pout, &out);
        s->seq++;
        note_rate(s, packet.length);
      }
    } else {
      s->free_packet(data, handle);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_VMENC, "failed to packet lumps available %llu: error %d.",
                static_cast<unsigned long long>(available), static_cast<int>(err));
        s->seq++;
      }
    }
    if (info.finished) release_consumed(stream, info.finished_index);
    if (err != ERROR_SUCCESS) break;
  } while (info.more);
}

// The codecs answer these as binary values of exactly their size.
uint32_t encoder_param(encode_state *s, const char *name) {
  int32_t v = 0;
  if (video_encoder_get_parameter(&s->encoder, name, reinterpret_cast<char *>(&v), sizeof v) != ERROR_SUCCESS) return 0;
  return static_cast<uint32_t>(v);
}

uint64_t encoder_param64(encode_state *s, const char *name) {
  int64_t v = 0;
  if (video_encoder_get_parameter(&s->encoder, name, reinterpret_cast<char *>(&v), sizeof v) != ERROR_SUCCESS) return 0;
  return static_cast<uint64_t>(v);
}

void send_stats(encode_state *s) {
  const qz_time now = time_internal_clock();
  if (qz_dur_to_us(now - s->last_stats) < 1001000) return;
  video_encode_stats_msg_t m{};
  video_process_msg_header(&m, VIDEO_ENCODE_MSG_STATS);
  m.width = encoder_param(s, "width");
  m.height = encoder_param(s, "height");
  m.fps = static_cast<float>(encoder_param(s, "fps")) / 256.0f;
  m.frames = encoder_param64(s, "total_frames");
  m.encoder_drops = encoder_param64(s, "frame_drops");
  os_lock_obtain(&s->stats_lock);
  m.process_drops = s->dropped;
  os_lock_release(&s->stats_lock);
  voodoo_pin_send(s->pout, &m);
  s->last_stats = now;
}

error_code encode_create(voodoo_process_t *p, int32_t) {
  auto *page = static_cast<uint8_t *>(huge_alloc(1));
  if (page == nullptr) return ERROR_OUT_OF_MEMORY;
  auto *s = reinterpret_cast<encode_state *>(page);
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->owner = p;
  p->priv = s;
  s->seq = static_cast<uint16_t>(system_rand32());
  s->ssrc = system_rand32();
  ts_mqueue_init(&s->queue, 2);
  const int bounds[2] = {0, 1};
  ts_mqueue_set_bounds(&s->queue, bounds);
  size_t used = (sizeof *s + 15) & ~size_t{15};
  used += video_slot_pool_init(&s->slots, page + used, sizeof(slot_t), SLOTS);
  s->stream_memory = page + used;
  s->stream_memory_size = HUGE_PAGE_SIZE - used;
  qz_cpu_set_init(&s->cpus);
  debug_ratelimit_init(&s->rtcp_size_limit, qz_dur_from_secs(3));
  debug_ratelimit_init(&s->rtcp_refused_limit, qz_dur_from_secs(3));
  os_lock_init(&s->stats_lock);
  voodoo_pin_t *pin = nullptr;
  error_code err = voodoo_pin_get(p, 0, &pin);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMENC, "voodoo_pin_get failed: error %d.", static_cast<int>(err));
    return err;
  }
  if ((err = voodoo_pin_register(pin, message_received, s)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMENC, "voodoo_pin_register failed: error %d.", static_cast<int>(err));
    return err;
  }
  return ERROR_SUCCESS;
}

bool parse_int(const char *value, long long *out) {
  char *end = nullptr;
  *out = strtoll(value, &end, 0);
  return end != value && *end == '\0';
}

error_code encode_set_parameter(voodoo_process_t *p, const char *name, const char *value) {
  encode_state *s = state_of(p);
  if (name == nullptr || value == nullptr) return ERROR_INVALID_ARGUMENT;
  long long v = 0;
  const bool before_init_only = strcmp(name, "block_task_priority") == 0 || strcmp(name, "block_task_async") == 0;
  if (before_init_only && s->initialised) return ERROR_NOT_SUPPORTED;
  if (strcmp(name, "run_until_stopped") == 0 || strcmp(name, "accounting") == 0 || before_init_only) {
    if (!parse_int(value, &v)) return ERROR_INVALID_ARGUMENT;
    if (strcmp(name, "run_until_stopped") == 0) s->run_until_stopped = v != 0;
    else if (strcmp(name, "accounting") == 0) s->accounting = v != 0;
    else if (strcmp(name, "block_task_priority") == 0) s->block_task_priority = static_cast<int32_t>(v);
    else s->block_task_async = static_cast<int32_t>(v);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code encode_set_pointer(voodoo_process_t *p, const char *name, void *pointer) {
  encode_state *s = state_of(p);
  if (strcmp(name, "alloc_packet_func") == 0) {
    s->alloc_packet = reinterpret_cast<video_process_alloc_packet_fn>(pointer);
  } else if (strcmp(name, "free_packet_func") == 0) {
    s->free_packet = reinterpret_cast<video_process_free_packet_fn>(pointer);
  } else if (strcmp(name, "static_cpus") == 0) {
    if (s->initialised) return ERROR_NOT_SUPPORTED;
    if (pointer == nullptr) return ERROR_INVALID_ARGUMENT;
    qz_cpu_set_copy(&s->cpus, static_cast<qz_cpu_set *>(pointer));
    s->have_cpus = true;
  } else if (strcmp(name, "block_task_context") == 0) {
    if (s->initialised) return ERROR_NOT_SUPPORTED;
    s->block_tasks = static_cast<block_task_pool *>(pointer);
    s->have_block_tasks = pointer != nullptr;
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

error_code encode_get_parameter(voodoo_process_t *p, const char *name, void *buffer, size_t size) {
  encode_state *s = state_of(p);
  if (name == nullptr) return ERROR_INVALID_ARGUMENT;
  if (strcmp(name, "media_stats") == 0) {
    if (buffer == nullptr || size < sizeof(video_media_stats_t)) return ERROR_INVALID_ARGUMENT;
    video_media_stats_t st{};
    if (s->initialised) {
      st.width = encoder_param(s, "width");
      st.height = encoder_param(s, "height");
      st.fps = encoder_param(s, "fps");
    }
    memcpy(buffer, &st, sizeof st);
    return ERROR_SUCCESS;
  }
  if (strcmp(name, "ssrc") == 0) {
    const int n = snprintf(static_cast<char *>(buffer), size, "%u", s->ssrc);
    return n < 0 || static_cast<size_t>(n) >= size ? ERROR_OUT_OF_MEMORY : ERROR_SUCCESS;
  }
  if (strcmp(name, "debug_stats") == 0 || strcmp(name, "mcfw_channel") == 0) {
    if (!s->initialised) return ERROR_NOT_SUPPORTED;
    return video_encoder_get_parameter(&s->encoder, name, static_cast<char *>(buffer), size);
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code init_fail(encode_state *s, error_code err) {
  video_encoder_destroy(&s->encoder);
  stream_destroy(&s->stream);
  return err;
}

error_code encode_init(voodoo_process_t *p) {
  encode_state *s = state_of(p);
  process_messages(s);
  auto *lumps = reinterpret_cast<lump_t *>(s->stream_memory);
  const uint64_t lump_count = LUMP_AREA / sizeof(lump_t);
  uint8_t *data = s->stream_memory + LUMP_AREA;
  stream_init(&s->stream, data, static_cast<uint32_t>(s->stream_memory_size - LUMP_AREA), MAX_LUMP, lumps,
              lump_count);
  QZ_INFO(DEBUG_VMENC, "Initialising encoder with config:");
  codec_config_print_terse(&s->config.config);
  take_max_bitrate(s);
  error_code err = video_encoder_create_with_debug_prefix(&s->encoder, s->config.codec_id, p->debug_prefix);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMENC, "video_encoder_create failed: error %d.", static_cast<int>(err));
    stream_destroy(&s->stream);
    return err;
  }
  s->payload_type = video_process_param_u32(&s->config.config, CODEC_P_PAYLOAD_TYPE);
  if ((err = video_encoder_configure(&s->encoder, &s->config.config)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VMENC, "video_encoder_configure failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  if (s->have_cpus) {
    if ((err = video_encoder_set_cpus(&s->encoder, &s->cpus)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMENC, "video_encoder_set_cpus failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
  } else if (s->have_block_tasks) {
    if ((err = video_encoder_set_block_tasks(&s->encoder, s->block_tasks, s->block_task_async)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMENC, "video_encoder_set_block_tasks failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
    char text[16];
    snprintf(text, sizeof text, "%d", s->block_task_priority);
    if ((err = video_encoder_set_parameter(&s->encoder, "block_task_priority", text)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_VMENC, "video_encoder_set_parameter failed: error %d.", static_cast<int>(err));
      return init_fail(s, err);
    }
  }
  if ((err = video_encoder_init(&s->encoder)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VMENC, "video_encoder_init failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  if ((err = video_encoder_attach_stream(&s->encoder, &s->stream, encoder_callback, s)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMENC, "video_encoder_attach_stream failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  if ((err = voodoo_pout_get(p, 0, &s->pout)) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_VMENC, "voodoo_pout_get failed: error %d.", static_cast<int>(err));
    return init_fail(s, err);
  }
  time_measure_init_static(&s->rate, s->rate_buckets, RATE_BUCKETS, qz_dur_from_ms(50));
  s->last_rate_log = time_internal_clock();
  s->initialised = true;
  if (s->started) video_encoder_next(&s->encoder, 0);
  return ERROR_SUCCESS;
}

error_code encode_next(voodoo_process_t *p) {
  encode_state *s = state_of(p);
  for (;;) {
    process_messages(s);
    if (s->stop) return ERROR_END_OF_FILE;
    if (s->initialised && s->pending != nullptr && s->started) {
      image_t *im = s->pending;
      s->pending = nullptr;
      const error_code err = video_encoder_attach_frame(&s->encoder, im, static_cast<int64_t>(im->timestamp));
      const int height = im->height;
      image_pool_dec_ref(im);
      if (err == ERROR_SUCCESS)
        video_encoder_next(&s->encoder, height);
      else
        QZ_WARN(DEBUG_VMENC, "video_encoder_attach_frame failed: error %d.", static_cast<int>(err));
      if (s->accounting) send_stats(s);
    }
    if (!s->run_until_stopped) return ERROR_SUCCESS;
    if (!s->initialised) return ERROR_SUCCESS;
  }
}

error_code encode_destroy(voodoo_process_t *p) {
  encode_state *s = state_of(p);
  if (s == nullptr) return ERROR_SUCCESS;
  s->run_until_stopped = false;
  process_messages(s);
  if (s->initialised) {
    const error_code err = video_encoder_destroy(&s->encoder);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_VMENC, "video_encoder_destroy failed: error %d", static_cast<int>(err));
    stream_destroy(&s->stream);
  }
  if (s->pending != nullptr) image_pool_dec_ref(s->pending);
  qz_cpu_set_destroy(&s->cpus);
  ts_mqueue_destroy(&s->queue);
  video_slot_pool_deinit(&s->slots);
  os_lock_deinit(&s->stats_lock);
  p->priv = nullptr;
  huge_free(s, 1);
  return ERROR_SUCCESS;
}

}  // namespace

QZ_INITDATA(registration_constructor_voodoo_video_encode) {
  const voodoo_ops_t ops = {"video_encode",      "Video encode process", encode_create, encode_get_parameter,
                            encode_set_parameter, encode_init,           encode_next,   encode_destroy};
  voodoo_register(VOODOO_KIND_ENCODE, &ops);
  voodoo_register_pointer_setter(VOODOO_KIND_ENCODE, encode_set_pointer);
}
