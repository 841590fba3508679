// The H.263 decoder as video codec 5 "h263": its parameters, statistics
// and the entry points through which the decode process feeds it.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "codecs/video/h263/h263_codec_util.h"
#include "codecs/video/h263/h263_decode_plan.h"
#include "codecs/video/h263/h263_decoder.h"

namespace {

h263_decode_context_t *context_of(video_codec_t *codec) {
  return static_cast<h263_decode_context_t *>(codec->priv);
}

error_code decoder_create(video_codec_t *codec, uint32_t id) {
  if (id != VIDEO_CODEC_H263) return ERROR_INVALID_ARGUMENT;
  h263_decode_context_t *ctx = nullptr;
  error_code rc = h263_decode_create_context(&ctx);
  if (rc != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_VIDEO, "Decoder create context failed: error %d.", rc);
    return rc;
  }
  codec->priv = ctx;
  return ERROR_SUCCESS;
}

error_code decoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !name || !value) return ERROR_INVALID_ARGUMENT;
  QZ_TRACE(DEBUG_VIDEO, "Set: %s <- %s.", name, value);
  if (!strcmp(name, "packetisation")) {
    if (!strcmp(value, "rfc2190"))
      ctx->packetisation = H263_PACKETISATION_RFC2190;
    else if (!strcmp(value, "rfc4629"))
      ctx->packetisation = H263_PACKETISATION_RFC4629;
    else
      return ERROR_INVALID_ARGUMENT;
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "ssrc")) return ERROR_SUCCESS;
  if (!strcmp(name, "max_images_outstanding")) {
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    if (end == value) n = 1;
    h263_decode_plan_t plan;
    if (n < 1 || n > H263_MAX_OUTSTANDING ||
        !h263_decode_plan(ctx->max_width, ctx->max_height, static_cast<int32_t>(n), &plan)) {
      QZ_WARN(DEBUG_VIDEO, "Invalid outstanding image count %d.", static_cast<int>(n));
      return ERROR_INVALID_ARGUMENT;
    }
    ctx->max_outstanding = static_cast<int32_t>(n);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "block_task_priority")) {
    ctx->priority = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "block_task_group_id")) {
    ctx->group_id = strtoull(value, nullptr, 10);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code debug_stats(h263_decode_context_t *ctx, char *out, size_t size) {
  size_t at = 0;
  if (size > 0) out[0] = '\0';
  error_code rc = h263_stats_line(out, size, &at, "H.263 decoder\n");
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Config:  max size %dx%d max rate %dkbps packetisation %d\n", ctx->max_width,
              ctx->max_height, static_cast<int>(ctx->max_rate_kbps), static_cast<int>(ctx->packetisation));
  if (!rc)
    rc = ctx->static_cpus ? h263_stats_line(out, size, &at, "Threading: static %d\n", ctx->workers_started)
                          : h263_stats_line(out, size, &at, "Threading: block tasks\n");
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Frames:  size %dx%d rate %.2f/s total %llu intra %d\n", ctx->delivered_width,
              ctx->delivered_height, ctx->receiving ? framerate_rolling(&ctx->rate) : 0.0,
              static_cast<unsigned long long>(ctx->total_frames), static_cast<int>(ctx->intra_frames));
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Errors:  syntax %d decode %d dropped frames %d\n", static_cast<int>(ctx->syntax_errors),
              static_cast<int>(ctx->decode_errors), static_cast<int>(ctx->dropped_frames));
  if (!rc)
    rc = h263_stats_line(out, size, &at, "Packets: good %d dropped %d bitrate %.0fkbps\n", static_cast<int>(ctx->rtp.good_packets),
              static_cast<int>(ctx->rtp.dropped_packets), bitrate_rolling(&ctx->rtp.meter) / 1000);
  return rc;
}

error_code decoder_get_parameter(video_codec_t *codec, const char *name, char *out, size_t size) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !name || !out) return ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "debug_stats")) return debug_stats(ctx, out, size);
  int32_t value;
  if (!strcmp(name, "width"))
    value = ctx->delivered_width;
  else if (!strcmp(name, "height"))
    value = ctx->delivered_height;
  else if (!strcmp(name, "fps"))
    value = ctx->receiving ? static_cast<int32_t>(framerate_rolling(&ctx->rate) * 256) : 0;
  else if (!strcmp(name, "receiving"))
    value = ctx->receiving ? 1 : 0;
  else
    return ERROR_INVALID_ARGUMENT;
  return h263_int_answer(value, out, size);
}

error_code decoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !cpus) return ERROR_INVALID_ARGUMENT;
  h263_use_cpus(&ctx->cpus, cpus, &ctx->static_cpus, &ctx->async, "Decoder");
  return ERROR_SUCCESS;
}

error_code decoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool, int asynchronous) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !pool) return ERROR_INVALID_ARGUMENT;
  ctx->tasks = pool;
  ctx->external_pool = 1;
  ctx->async = asynchronous ? 1 : 0;
  return ERROR_SUCCESS;
}

error_code decoder_configure(video_codec_t *codec, const codec_config_t *config) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !config) return ERROR_INVALID_ARGUMENT;
  bool unknown = false;
  const uint64_t count = codec_config_used_count(config);
  for (uint64_t i = 0; i < count; i++) {
    const codec_param_t &p = config->params[i];
    const uint32_t v = p.value.u32;
    switch (p.id) {
      case CODEC_P_VIDEO_MAX_BITRATE:
        ctx->max_rate_kbps = v / 1000;
        break;
      case CODEC_P_VIDEO_ALLOC_IMAGE_SIZE: {
        h263_decode_plan_t plan;
        const int32_t w = static_cast<int32_t>(v >> 16), h = static_cast<int32_t>(v & 0xFFFF);
        if (!h263_decode_plan(w, h, ctx->max_outstanding, &plan)) {
          QZ_WARN(DEBUG_VIDEO, "Unknown or invalid parameter %d (value %d).", static_cast<int>(p.id),
                  static_cast<int>(v));
          return ERROR_INVALID_ARGUMENT;
        }
        ctx->max_width = w;
        ctx->max_height = h;
        break;
      }
      case CODEC_P_H263_PACKETISATION:
        ctx->packetisation = v;
        break;
      case CODEC_P_PAYLOAD_TYPE:
      case CODEC_P_VIDEO_RTCP_PLI:
      case CODEC_P_VIDEO_IMAGE_SIZE:
      case CODEC_P_VIDEO_LOW_MOTION:
      case CODEC_P_H263_TS_TRADEOFF:
        break;
      default:
        QZ_WARN(DEBUG_VIDEO, "Unknown or invalid parameter %d (value %d).", static_cast<int>(p.id),
                static_cast<int>(v));
        unknown = true;
    }
  }
  if (unknown) QZ_ERROR(DEBUG_VIDEO, "Ignoring non-fatal error (%d).", ERROR_INVALID_ARGUMENT);
  return ERROR_SUCCESS;
}

error_code decoder_init(video_codec_t *codec) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  if (ctx->initialised) return ERROR_NOT_ALLOWED;
  error_code rc = h263_decode_init_context(ctx);
  if (rc != ERROR_SUCCESS) QZ_WARN(DEBUG_VIDEO, "Decoder init failed: error %d.", rc);
  return rc;
}

error_code decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream, video_decoded_image_callback image_callback,
                                 video_feedback_callback, void *user) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  h263_decode_forget_stream(ctx);
  ctx->stream = stream;
  ctx->image_callback = image_callback;
  ctx->callback_user = user;
  ctx->next_lump = 1;
  ctx->last_available = 0;
  if (ctx->packetisation != H263_PACKETISATION_NONE) h263_rtp_decode_init(&ctx->rtp, stream, ctx->packetisation);
  return ERROR_SUCCESS;
}

error_code decoder_next(video_codec_t *codec, uint64_t available) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx || !ctx->stream) return ERROR_INVALID_ARGUMENT;
  if (!ctx->initialised) return ERROR_NOT_ALLOWED;
  QZ_TRACE(DEBUG_VIDEO, "Add: low %lld high %lld available %lld.", static_cast<long long>(ctx->next_lump),
           static_cast<long long>(ctx->last_available), static_cast<long long>(available));
  os_lock_obtain(&ctx->lock);
  ctx->last_available = available;
  os_lock_release(&ctx->lock);
  return h263_decode_schedule(ctx) != ERROR_SUCCESS ? ERROR_INTRA_NEEDED : ERROR_SUCCESS;
}

error_code decoder_destroy(video_codec_t *codec) {
  if (h263_decode_context_t *ctx = context_of(codec)) h263_decode_destroy_context(ctx);
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code decoder_resources_required(uint32_t, int platform, int, const codec_config_t *config,
                                      video_codec_resources_t *out) {
  if (!out) return ERROR_INVALID_ARGUMENT;
  uint64_t rate = 0;
  const uint64_t count = config ? codec_config_used_count(config) : 0;
  for (uint64_t i = 0; i < count; i++) {
    const codec_param_t &p = config->params[i];
    if (p.id != CODEC_P_VIDEO_ALLOC_IMAGE_SIZE && p.id != CODEC_P_VIDEO_IMAGE_SIZE) continue;
    const uint32_t size = p.value.image_size.size;
    const uint64_t mbs = uint64_t{size >> 16 >> 4} * ((size & 0xFFFF) >> 4) *
                         (p.type == CODEC_PARAM_IMAGE_SIZE ? p.value.image_size.frame_rate : 0);
    if (mbs > rate) rate = mbs;
  }
  memset(out, 0, sizeof *out);
  if (platform == 3) {
    out->words[0] = static_cast<uint32_t>(rate / 4000);
    out->words[1] = 100;
  } else {
    out->words[0] = static_cast<uint32_t>(rate / 40000 + 1);
    out->words[1] = 1;
  }
  out->words[2] = 2;
  out->words[3] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

error_code h263_rtp_to_lumps(video_codec_t *codec, lump_stream_t *stream, const rtp_packet_t *packet,
                             uint64_t *last_complete) {
  h263_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  return h263_rtp_decode_for_stream(&ctx->rtp, stream, packet, last_complete);
}

QZ_INITDATA(h263_decoder_register) {
  video_codec_ops_t ops{};
  ops.nice_name = "H.263 decoder";
  ops.name = "h263";
  ops.decoder_create = decoder_create;
  ops.decoder_set_parameter = decoder_set_parameter;
  ops.decoder_get_parameter = decoder_get_parameter;
  ops.decoder_set_cpus = decoder_set_cpus;
  ops.decoder_set_block_tasks = decoder_set_block_tasks;
  ops.decoder_configure = decoder_configure;
  ops.decoder_init = decoder_init;
  ops.decoder_attach_stream = decoder_attach_stream;
  ops.decoder_next = decoder_next;
  ops.decoder_destroy = decoder_destroy;
  ops.decoder_resources_required = decoder_resources_required;
  ops.rtp_to_lumps = h263_rtp_to_lumps;
  video_codec_register(VIDEO_CODEC_H263, &ops);
}
