// The H.264 decoder as codecs 3 "h264" and 4 "qzv" of the video codec
// registry: the same operations behind both ids; only the defaults and the
// depacketiser differ.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_printf.h"
#include "codecs/video/h264/decoder/h264_decode_memory.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"

namespace {

// Before init the private pointer is the record; after init the context,
// whose first member is the record.
h264_decoder_config_t *config_of(video_codec_t *codec) {
  // Null once destroy has run, since destroy clears the private pointer. No caller may keep the
  // result across init, which replaces the record with the context.
  return static_cast<h264_decoder_config_t *>(codec->priv);
}

// The flag can be read before the type is known because the record sits at the start of both
// layouts. A null result means there is no private data or init has not succeeded yet, and callers
// use it as their "not initialised" test.
h264_decode_context_t *context_of(video_codec_t *codec) {
  h264_decoder_config_t *c = config_of(codec);
  return c && c->initialised ? reinterpret_cast<h264_decode_context_t *>(c) : nullptr;
}

// The zeroed record leaves pointers and callbacks null before the defaults are filled in. The cpu
// set is initialised after the memset, which would otherwise wipe it, and decoder_destroy is its
// counterpart for a decoder that never reached init.
error_code decoder_create(video_codec_t *codec, uint32_t id) {
  auto *c = static_cast<h264_decoder_config_t *>(small_alloc_aligned(16, sizeof(h264_decoder_config_t)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(c), 0, sizeof *c);
  h264_decoder_config_defaults(c, id == VIDEO_CODEC_QZV);
  qz_cpu_set_init(&c->cpus);
  codec->priv = c;
  return ERROR_SUCCESS;
}

// The record is changed first and the context then picks the change up. Before init there is no
// context and the value simply waits in the record. The context is refreshed even when the setter
// failed, and the setter's own result is what the caller gets.
error_code decoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  error_code rc = h264_decoder_set_parameter_internal(config_of(codec), name, value);
  if (h264_decode_context_t *ctx = context_of(codec)) h264_decode_context_apply_config(ctx);
  return rc;
}

// Same two steps as decoder_set_parameter, for values such as callbacks that have no text form.
error_code decoder_set_parameter_pointer(video_codec_t *codec, const char *name, void *pointer) {
  error_code rc = h264_decoder_set_parameter_pointer_internal(config_of(codec), name, pointer);
  if (h264_decode_context_t *ctx = context_of(codec)) h264_decode_context_apply_config(ctx);
  return rc;
}

// One line of the report, cut at 79 characters and ended by a newline.
void stats_line(char *out, size_t size, size_t *at, const char *line) {
  char cut[80];
  qz_sprintf(cut, sizeof cut, "%s", line);
  *at += static_cast<size_t>(qz_sprintf(out + *at, size - *at, "%s\n", cut));
}

error_code debug_stats(h264_decode_context_t *ctx, char *out, size_t size) {
  // The report has at most six lines of up to 80 bytes with their newlines, 480 bytes in total, so
  // a buffer of 2000 leaves ample room.
  if (size < 2000) return ERROR_OUT_OF_MEMORY;
  const h264_decoder_config_t &c = ctx->config;
  char line[256];
  size_t at = 0;
  out[0] = '\0';
  qz_sprintf(line, sizeof line, "%s decoder. Threads: %-2d Level: %-2d MaxFSinMB: %-4d RTCP-PLI: %s",
             c.quorvane_video ? "QZV" : "H264", qz_cpu_set_size(&ctx->config.cpus), c.level,
             c.max_frame_size_in_macroblocks, c.rtcp_pli ? "on" : "off");
  stats_line(out, size, &at, line);
  qz_sprintf(line, sizeof line, "Resolution: %4dx%-4d Frames - correct: %-6lli error: %-6lli",
             ctx->pic_info.width, ctx->pic_info.height, static_cast<long long>(ctx->frames_correct),
             static_cast<long long>(ctx->frames_error));
  stats_line(out, size, &at, line);
  // The rolling frame rate is consulted only while receiving; otherwise the line shows 0.0. The
  // bit rate is divided down to kb/s, so 1500000 prints as 1500.
  qz_sprintf(line, sizeof line, "Frame rate: %4.1f Bit rate: %5d kb/s",
             ctx->receiving ? framerate_rolling(&ctx->frame_rate) : 0.0,
             static_cast<int>(bitrate_rolling(&ctx->rtp.bitrate_meter) / 1000));
  stats_line(out, size, &at, line);
  qz_sprintf(line, sizeof line, "NAL units: %-6lli Syntax errors: %-6lli Decode errors: %-6lli",
             static_cast<long long>(ctx->nal_units), static_cast<long long>(ctx->syntax_errors),
             static_cast<long long>(ctx->decode_errors));
  stats_line(out, size, &at, line);
  if (c.quorvane_video) {
    const bool fec = ctx->qzv_rtp.fec_open;
    qz_sprintf(line, sizeof line, "Detected bandwidth:FEC: %s (%d)", fec ? "on" : "off",
               fec ? ctx->qzv_rtp.prev_m : 0);
    stats_line(out, size, &at, line);
  }
  // Stream statistics may be asked for before a stream is attached; the numbers are then zero and
  // the null pointer is never followed.
  lump_stream_t *s = ctx->stream;
  const int count = s ? static_cast<int>(s->lump_count) : 0;
  const int start = s ? static_cast<int>(s->lump_start % s->lump_count) : 0;
  const int end = s ? static_cast<int>(s->lump_end % s->lump_count) : 0;
  qz_sprintf(line, sizeof line, "Stream: start %d end %d used %d size %d", start, end, end - start,
             count);
  stats_line(out, size, &at, line);
  return ERROR_SUCCESS;
}

error_code decoder_get_parameter(video_codec_t *codec, const char *name, char *out, size_t size) {
  h264_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_UNKNOWN;
  if (!name || !out) return ERROR_INVALID_ARGUMENT;
  // Handled ahead of the numeric names because its size is that of a text buffer, while the others
  // demand exactly four bytes.
  if (!strcmp(name, "debug_stats")) return debug_stats(ctx, out, size);
  int32_t value;
  // The rate is returned as an integer in 1/256 frames per second: 29.97 times 256 is 7672.32,
  // stored as 7672.
  if (!strcmp(name, "fps"))
    value = ctx->receiving ? static_cast<int32_t>(framerate_rolling(&ctx->frame_rate) * 256) : 0;
  else if (!strcmp(name, "receiving"))
    value = ctx->receiving ? 1 : 0;
  else if (!strcmp(name, "width"))
    value = ctx->pic_info.width;
  else if (!strcmp(name, "height"))
    value = ctx->pic_info.height;
  else
    return ERROR_INVALID_ARGUMENT;
  // A larger buffer is refused as well, so the caller must pass exactly the size of an int32_t.
  // The copy goes through memcpy because a char buffer need not be aligned for one.
  if (size != sizeof value) return ERROR_INVALID_ARGUMENT;
  memcpy(out, &value, sizeof value);
  return ERROR_SUCCESS;
}

error_code decoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  h264_decoder_config_t *c = config_of(codec);
  qz_cpu_set_copy(&c->cpus, cpus);
  char text[256];
  qz_cpu_set_describe(&c->cpus, text, sizeof text);
  QZ_INFO(DEBUG_VIDEO, "Decoder using cpu set: %s", text);
  return ERROR_SUCCESS;
}

// Choosing a pool also switches the threading method to 3. The pool is kept by pointer, so it must
// outlive the decoder's use of it. Any nonzero asynchronous is stored as 1.
error_code decoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool, int asynchronous) {
  h264_decoder_config_t *c = config_of(codec);
  c->block_tasks = pool;
  c->async_next = asynchronous != 0 ? 1 : 0;
  c->threading_method = 3;
  QZ_INFO(DEBUG_VIDEO, "Decoder using block task context %p in %ssynchronous mode.",
          static_cast<void *>(pool), asynchronous ? "a" : "");
  return ERROR_SUCCESS;
}

error_code decoder_configure(video_codec_t *codec, const codec_config_t *config) {
  return h264_decoder_configure_internal(codec->id, config_of(codec), config);
}

error_code decoder_init(video_codec_t *codec) {
  h264_decoder_config_t *c = config_of(codec);
  if (c->initialised) return ERROR_INVALID_ARGUMENT;
  h264_decode_context_t *ctx = nullptr;
  // On failure the private pointer still names the record, so the caller may correct a parameter
  // and try init again, or destroy the codec.
  error_code rc = h264_create_decode_context(c, &ctx);
  if (rc != ERROR_SUCCESS) return rc;
  // context_of relies on this flag to treat the private pointer as a context, so it is set in the
  // context's own record before the pointer is switched over.
  ctx->config.initialised = true;
  codec->priv = ctx;
  return ERROR_SUCCESS;
}

// Works on either side of init. With no context yet, only the record is filled in. With one, the
// new stream and callbacks must reach the context before its RTP state is set up again.
error_code decoder_attach_stream(video_codec_t *codec, lump_stream_t *stream,
                                 video_decoded_image_callback image_callback,
                                 video_feedback_callback feedback_callback, void *user) {
  h264_decoder_config_t *c = config_of(codec);
  c->stream = stream;
  c->image_callback = image_callback;
  c->rtcp_callback = feedback_callback;
  c->user_data = user;
  if (h264_decode_context_t *ctx = context_of(codec)) {
    h264_decode_context_apply_config(ctx);
    h264_decoder_rtp_init(ctx);
  }
  return ERROR_SUCCESS;
}

error_code decoder_next(video_codec_t *codec, uint64_t last_lump) {
  h264_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_UNKNOWN;
  // Having no stream is reported differently from not being initialised, which answers
  // ERROR_UNKNOWN.
  if (!ctx->stream) return ERROR_INVALID_ARGUMENT;
  return h264_decode_lumps_threaded(ctx, last_lump);
}

// After init the context is torn down as a whole, its record included; before init the cpu set and
// the record are released here. Clearing the pointer makes a second call find neither and do
// nothing.
error_code decoder_destroy(video_codec_t *codec) {
  if (h264_decode_context_t *ctx = context_of(codec)) {
    h264_destroy_decode_context(ctx);
  } else if (h264_decoder_config_t *c = config_of(codec)) {
    qz_cpu_set_destroy(&c->cpus);
    small_free(c);
  }
  codec->priv = nullptr;
  return ERROR_SUCCESS;
}

error_code decoder_resources_required(uint32_t id, int kind, int rate, const codec_config_t *config,
                                      video_codec_resources_t *out) {
  // Answers without a codec: a temporary record gets the id's defaults and then the caller's
  // configuration, through the same function decoder_configure uses. A null configuration means
  // the defaults alone.
  h264_decoder_config_t c{};
  h264_decoder_config_defaults(&c, id == VIDEO_CODEC_QZV);
  if (config) {
    error_code rc = h264_decoder_configure_internal(id, &c, config);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return h264_decoder_resources_required_internal(&c, kind, rate, out);
}

// The stream argument goes unused; the depacketiser works from the state inside the context, so
// init must come first.
error_code h264_rtp_to_lumps(video_codec_t *codec, lump_stream_t *, const rtp_packet_t *packet,
                             uint64_t *lump_index) {
  h264_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_UNKNOWN;
  return h264_rtp_decode(&ctx->rtp, packet, lump_index);
}

error_code qzv_rtp_to_lumps(video_codec_t *codec, lump_stream_t *, const rtp_packet_t *packet,
                            uint64_t *lump_index) {
  h264_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_UNKNOWN;
  return qzv_rtp_decode(&ctx->qzv_rtp, packet, lump_index);
}

}  // namespace

// Placed between the two unnamed namespaces so that other source files can link to it.
error_code h264_decoder_reset(video_codec_t *codec) {
  h264_decode_context_t *ctx = context_of(codec);
  if (!ctx) return ERROR_UNKNOWN;
  return h264_reset_decode_context(ctx);
}

namespace {

// Leaves the names and rtp_to_lumps to the caller, since those differ between the two
// registrations.
void fill(video_codec_ops_t *ops) {
  ops->decoder_create = decoder_create;
  ops->decoder_set_parameter = decoder_set_parameter;
  ops->decoder_get_parameter = decoder_get_parameter;
  ops->decoder_set_parameter_pointer = decoder_set_parameter_pointer;
  ops->decoder_set_cpus = decoder_set_cpus;
  ops->decoder_set_block_tasks = decoder_set_block_tasks;
  ops->decoder_configure = decoder_configure;
  ops->decoder_init = decoder_init;
  ops->decoder_attach_stream = decoder_attach_stream;
  ops->decoder_next = decoder_next;
  ops->decoder_destroy = decoder_destroy;
  ops->decoder_resources_required = decoder_resources_required;
}

}  // namespace

QZ_INITDATA(registration_constructor_decoder_h264) {
  video_codec_ops_t ops{};
  ops.nice_name = "H.264 Decoder";
  ops.name = "h264";
  fill(&ops);
  ops.rtp_to_lumps = h264_rtp_to_lumps;
  video_codec_register(VIDEO_CODEC_H264, &ops);
}

QZ_INITDATA(registration_constructor_decoder_qzv) {
  video_codec_ops_t ops{};
  ops.nice_name = "Quorvane Video Decoder";
  ops.name = "qzv";
  fill(&ops);
  ops.rtp_to_lumps = qzv_rtp_to_lumps;
  video_codec_register(VIDEO_CODEC_QZV, &ops);
}
