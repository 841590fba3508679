// The H.263 encoder as video codec 5 "h263": its parameters, configuration
// records, statistics and the entry points the encode process drives.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "codecs/video/h263/h263_codec_util.h"
#include "codecs/video/h263/h263_encoder.h"

namespace {

h263_encode_t *context_of(video_codec_t *codec) { return static_cast<h263_encode_t *>(codec->priv); }

error_code encoder_create(video_codec_t *codec, uint32_t id) {
  if (id != VIDEO_CODEC_H263) return ERROR_INVALID_ARGUMENT;
  h263_encode_t *ctx = nullptr;
  error_code rc = h263_encode_create_context(&ctx);
  if (rc != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VIDEO, "Encoder create context failed: error %d.", rc);
    return rc;
  }
  codec->priv = ctx;
  return ERROR_SUCCESS;
}

// A whole decimal number and nothing after it.
bool number(const char *text, long long *out) {
  char tail;
  return sscanf(text, "%lld%c", out, &tail) == 1;
}

error_code encoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !name || !value) return ERROR_INVALID_ARGUMENT;
  QZ_TRACE(DEBUG_VIDEO, "Set: %s <- %s.", name, value);
  long long n = 0;
  const bool numeric = number(value, &n);
  if (!strcmp(name, "packetisation")) {
    if (!strcmp(value, "rfc2190"))
      ctx->packetisation_setting = H263_PACKETISATION_RFC2190;
    else if (!strcmp(value, "rfc4629"))
      ctx->packetisation_setting = H263_PACKETISATION_RFC4629;
    else
      return ERROR_INVALID_ARGUMENT;
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "request_intra_frame")) {
    __atomic_store_n(&ctx->intra_requested, 1, __ATOMIC_RELAXED);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "qp")) {
    if (!numeric || n < 1 || n > 31) {
      QZ_WARN(DEBUG_VIDEO, "Invalid QP %d for H.263.", static_cast<int>(n));
      return ERROR_INVALID_ARGUMENT;
    }
    ctx->fixed_qp = 1;
    ctx->qp = static_cast<int32_t>(n);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "motion_search")) {
    if (!numeric || n < 0 || n > 4) {
      QZ_WARN(DEBUG_VIDEO, "Invalid motion search type %d.", static_cast<int>(n));
      return ERROR_INVALID_ARGUMENT;
    }
    ctx->motion_search_type = static_cast<int32_t>(n);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "rate_kbps")) {
    if (!numeric || n < 16 || n > 4096) {
      QZ_WARN(DEBUG_VIDEO, "Invalid bitrate %dk.", static_cast<int>(n));
      return ERROR_INVALID_ARGUMENT;
    }
    ctx->rate_kbps_setting = static_cast<int32_t>(n);
    return ERROR_SUCCESS;
  }
  int32_t *flag = !strcmp(name, "fixed_size") ? &ctx->fixed_size
                  : !strcmp(name, "hpel")     ? &ctx->half_pel
                  : !strcmp(name, "low_motion") ? &ctx->low_motion
                                                : nullptr;
  if (flag) {
    if (!numeric) return ERROR_INVALID_ARGUMENT;
    *flag = n != 0;
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "block_task_priority")) {
    unsigned value_u;
    if (sscanf(value, "%u", &value_u) != 1) return ERROR_INVALID_ARGUMENT;
    ctx->priority = value_u;
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "block_task_group_id")) {
    unsigned long long id;
    if (sscanf(value, "%llu", &id) != 1) return ERROR_INVALID_ARGUMENT;
    ctx->group_id = id;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

// Addresses are never read from text: the callback comes this way.
error_code encoder_set_parameter_pointer(video_codec_t *codec, const char *name, void *pointer) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !name) return ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "reconstructed_image_callback")) {
    ctx->reconstructed_callback = reinterpret_cast<h263_reconstructed_callback>(pointer);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

double rolling_rate(const h263_encode_t *ctx) { return ctx->total_frames > 1 ? framerate_rolling(&ctx->rate) : 0.0; }

error_code debug_stats(h263_encode_t *ctx, char *out, size_t size) {
  size_t at = 0;
  if (size > 0) out[0] = '\0';
  error_code rc = h263_stats_line(out, size, &at, "H.263 encoder\n");
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Config:  target source format %d target size %dx%d max size %dx%d\n", ctx->source_format,
              ctx->width, ctx->height, ctx->max_width, ctx->max_height);
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Config:  framerate %d/s bitrate %lldkbps plus %d packetisation %d\n",
              static_cast<int>(ctx->frame_rate), static_cast<long long>(ctx->rate_kbps), ctx->plus,
              static_cast<int>(ctx->packetisation));
  if (!rc)
    rc = ctx->static_cpus ? h263_stats_line(out, size, &at, "Threading: static %d\n", ctx->workers_started)
                          : h263_stats_line(out, size, &at, "Threading: block tasks\n");
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Frames:  size %dx%d quant %d rate %.2f/s total %llu intra %llu\n", ctx->last_width,
              ctx->last_height, ctx->last_quant, rolling_rate(ctx), static_cast<unsigned long long>(ctx->total_frames),
              static_cast<unsigned long long>(ctx->intra_frames));
  return rc;
}

error_code encoder_get_parameter(video_codec_t *codec, const char *name, char *out, size_t size) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !name || !out) return ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "debug_stats")) return debug_stats(ctx, out, size);
  if (!strcmp(name, "total_frames") || !strcmp(name, "frame_drops")) {
    const uint64_t v = !strcmp(name, "total_frames") ? ctx->total_frames : ctx->dropped_frames;
    if (size != sizeof v) return ERROR_INVALID_ARGUMENT;
    memcpy(out, &v, sizeof v);
    return ERROR_SUCCESS;
  }
  int32_t value;
  if (!strcmp(name, "width"))
    value = ctx->last_width;
  else if (!strcmp(name, "height"))
    value = ctx->last_height;
  else if (!strcmp(name, "fps"))
    value = static_cast<int32_t>(rolling_rate(ctx) * 256);
  else
    return ERROR_INVALID_ARGUMENT;
  return h263_int_answer(value, out, size);
}

error_code encoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !cpus) return ERROR_INVALID_ARGUMENT;
  h263_use_cpus(&ctx->cpus, cpus, &ctx->static_cpus, &ctx->async, "Encoder");
  return ERROR_SUCCESS;
}

error_code encoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool, int asynchronous) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !pool) return ERROR_INVALID_ARGUMENT;
  ctx->tasks = pool;
  ctx->external_pool = 1;
  ctx->async = asynchronous ? 1 : 0;
  return ERROR_SUCCESS;
}

error_code apply_configuration(h263_encode_t *ctx, const codec_config_t *config) {
  bool unknown = false, warned = false;
  ctx->size_count = 0;
  const uint64_t count = codec_config_used_count(config);
  for (uint64_t i = 0; i < count; i++) {
    const codec_param_t &p = config->params[i];
    const uint32_t v = p.value.u32;
    switch (p.id) {
      case CODEC_P_PAYLOAD_TYPE:
        ctx->payload_type = v;
        break;
      case CODEC_P_VIDEO_MAX_BITRATE:
        ctx->max_bitrate = v;
        break;
      case CODEC_P_VIDEO_RTCP_PLI:
        ctx->rtcp_pli = v;
        if (v) QZ_INFO(DEBUG_VIDEO, "H.263 warning: RTCP PLI configured but not supported (%d).", static_cast<int>(v));
        break;
      case CODEC_P_VIDEO_IMAGE_SIZE: {
        if (ctx->size_count >= H263_ENCODE_SIZES) {
          if (!warned) QZ_WARN(DEBUG_VIDEO, "Warning: too many image sizes in configuration.");
          warned = true;
          break;
        }
        const codec_image_size_t &s = p.value.image_size;
        ctx->sizes[ctx->size_count++] = {static_cast<int32_t>(s.size >> 16), static_cast<int32_t>(s.size & 0xFFFF),
                                         s.frame_rate, s.bit_rate, 0};
        break;
      }
      case CODEC_P_VIDEO_LOW_MOTION:
        ctx->low_motion = static_cast<int32_t>(v & 0xFF);
        break;
      case CODEC_P_VIDEO_ALLOC_IMAGE_SIZE:
        ctx->max_width = static_cast<int32_t>(v >> 16);
        ctx->max_height = static_cast<int32_t>(v & 0xFFFF);
        break;
      case CODEC_P_H263_PACKETISATION:
        ctx->packetisation_setting = v;
        break;
      case CODEC_P_H263_TS_TRADEOFF:
        ctx->ts_tradeoff = v;
        break;
      default:
        QZ_WARN(DEBUG_VIDEO, "Unknown or invalid parameter %d (value %d).", static_cast<int>(p.id), static_cast<int>(v));
        unknown = true;
    }
  }
  if (unknown) QZ_ERROR(DEBUG_VIDEO, "Ignoring non-fatal error (%d).", ERROR_INVALID_ARGUMENT);
  ctx->configured = 0;
  return ERROR_SUCCESS;
}

error_code encoder_configure(video_codec_t *codec, const codec_config_t *config) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !config) return ERROR_INVALID_ARGUMENT;
  // The maximum size sizes memory that exists once init has run.
  const int32_t max_width = ctx->max_width, max_height = ctx->max_height;
  apply_configuration(ctx, config);
  if (ctx->initialised && (ctx->max_width != max_width || ctx->max_height != max_height)) {
    QZ_WARN(DEBUG_VIDEO, "Maximum size %dx%d cannot change after init (kept %dx%d).", ctx->max_width, ctx->max_height,
            max_width, max_height);
    ctx->max_width = max_width;
    ctx->max_height = max_height;
  }
  return ERROR_SUCCESS;
}

error_code encoder_init(video_codec_t *codec) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  error_code rc = h263_encode_init_context(ctx);
  if (rc != ERROR_SUCCESS) QZ_WARN(DEBUG_VIDEO, "Encoder init context failed: error %d.", rc);
  return rc;
}

error_code encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream, video_lump_ready_callback callback,
                                 void *user) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  ctx->stream = stream;
  ctx->lump_ready = callback;
  ctx->user = user;
  if (!ctx->configured) h263_encode_configure_context(ctx);
  if (ctx->packetisation != H263_PACKETISATION_NONE) h263_rtp_encode_init(&ctx->rtp, stream, ctx->packetisation);
  return ERROR_SUCCESS;
}

error_code encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !picture) return ERROR_INVALID_ARGUMENT;
  image_pool_inc_ref(picture);
  if (ctx->attached) image_pool_dec_ref(ctx->attached);
  ctx->attached = picture;
  ctx->attached_timestamp = timestamp;
  return ERROR_SUCCESS;
}

void encoder_next(video_codec_t *codec, int lines) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || lines == 0) return;
  if (!ctx->attached) {
    QZ_WARN(DEBUG_VIDEO, "No image to process in encoder_next(%d).", lines);
    return;
  }
  if (lines < ctx->attached->height) return;
  h263_encode_issue_image(ctx);
}

error_code encoder_rtcp_received(video_codec_t *, const uint8_t *, size_t) { return ERROR_SUCCESS; }

error_code encoder_destroy(video_codec_t *codec) {
  if (h263_encode_t *ctx = context_of(codec)) h263_encode_destroy_context(ctx);
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code encoder_resources_required(uint32_t, int kind, int, const codec_config_t *config,
                                      video_codec_resources_t *out) {
  if (!out) return ERROR_INVALID_ARGUMENT;
  // A scratch context: the settings and the format choice, nothing else.
  auto *scratch = static_cast<h263_encode_t *>(small_alloc(sizeof(h263_encode_t)));
  if (!scratch) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(scratch), 0, sizeof *scratch);
  scratch->rate_kbps_setting = 256;
  scratch->packetisation_setting = H263_PACKETISATION_RFC2190;
  scratch->max_width = 352;
  scratch->max_height = 288;
  if (config) apply_configuration(scratch, config);
  error_code rc = h263_encode_configure_context(scratch);
  if (rc == ERROR_SUCCESS) {
    const int64_t mbs = int64_t{scratch->frame_rate} * (int64_t{scratch->width} * scratch->height / 256);
    memset(out, 0, sizeof *out);
    if (kind == 3) {
      out->words[0] = static_cast<uint32_t>(mbs / 1100);
      out->words[1] = 100;
    } else {
      int64_t n = mbs / 11000 + 1;
      out->words[0] = static_cast<uint32_t>(n < 1 ? 1 : n > 8 ? 8 : n);
      out->words[1] = 1;
    }
    out->words[2] = 2;
    out->words[3] = static_cast<uint32_t>(scratch->width);
    out->words[4] = static_cast<uint32_t>(scratch->height);
    out->words[5] = scratch->frame_rate;
  }
  small_free(scratch);
  return rc;
}

error_code encoder_lumps_to_rtp(video_codec_t *codec, lump_stream_t *stream, uint64_t first, uint64_t last,
                                rtp_packet_t *packet, rtp_lump_info_t *info) {
  h263_encode_t *ctx = context_of(codec);
  if (!ctx || !stream || !packet || !info) return ERROR_INVALID_ARGUMENT;
  if (ctx->packetisation == H263_PACKETISATION_NONE) return ERROR_NOT_SUPPORTED;
  return h263_rtp_encode_lumps(&ctx->rtp, stream, first, last, packet, info);
}

}  // namespace

QZ_INITDATA(h263_encoder_register) {
  video_codec_ops_t ops{};
  ops.nice_name = "H.263 encoder";
  ops.name = "h263";
  ops.encoder_create = encoder_create;
  ops.encoder_set_parameter = encoder_set_parameter;
  ops.encoder_get_parameter = encoder_get_parameter;
  ops.encoder_set_parameter_pointer = encoder_set_parameter_pointer;
  ops.encoder_set_cpus = encoder_set_cpus;
  ops.encoder_set_block_tasks = encoder_set_block_tasks;
  ops.encoder_configure = encoder_configure;
  ops.encoder_init = encoder_init;
  ops.encoder_attach_stream = encoder_attach_stream;
  ops.encoder_attach_frame = encoder_attach_frame;
  ops.encoder_next = encoder_next;
  ops.encoder_rtcp_received = encoder_rtcp_received;
  ops.encoder_destroy = encoder_destroy;
  ops.encoder_resources_required = encoder_resources_required;
  ops.lumps_to_rtp = encoder_lumps_to_rtp;
  video_codec_register(VIDEO_CODEC_H263, &ops);
}
