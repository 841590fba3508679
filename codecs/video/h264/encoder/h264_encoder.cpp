// The encoder's codec operations: the parameter block before init, the one
// allocation init makes, the output stream and its packetisers, queries,
// and destruction.

#include "codecs/video/h264/encoder/h264_encoder.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/image/image_pool.h"
#include "base/qzc/os/alloc.h"
#include "base/rtp/rtp.h"
#include "codecs/video/h264/encoder/h264_enc_threads.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"

namespace {

// Pictures beyond the references: the one in coding, a scaling target and
// the debug picture.
constexpr int kExtraPictures = 3;
// The three I420 plane pitches of the scaling target: full width for luma, half for each chroma
// plane. They are fixed by the largest supported width, so the buffer behind them is sized by the
// same constants and not by the configured maximum.
constexpr int kTempPitches[3] = {H264_ENCODER_MAX_WIDTH, H264_ENCODER_MAX_WIDTH / 2, H264_ENCODER_MAX_WIDTH / 2};

// priv holds the bare parameter block before init and the whole context after it. Because the
// block is the context's first member, this one cast serves both states; a null codec or a codec
// without state gives null.
h264_encoder_config_t *config_of(video_codec_t *codec) {
  return codec ? static_cast<h264_encoder_config_t *>(codec->priv) : nullptr;
}

// Rounds up to a multiple of 64: 0 stays 0, 1 and 64 give 64, 65 gives 128. Init uses it so that
// regions carved one after another keep the alignment of the whole allocation.
size_t align_up(size_t n) { return (n + 63) & ~size_t{63}; }

// Binds both packetisers to the current output stream. It reads qzv_ready, so during init it must
// run after the QZV sender is set up; attaching a stream later runs it again.
void setup_packetisers(h264_encoder_ctx_t *ctx) {
  lump_stream_t *stream = ctx->output_stream;
  h264_rtp_encode_init(&ctx->rtp, stream, ctx);
  if (ctx->qzv_ready) {
    // The packetiser reports the packet range of each frame to the QZV sender and its FEC bits to
    // rate control. Both user pointers point into the context, which therefore must stay at its
    // address while the packetiser is in use.
    qzv_rtp_encode_init(
        &ctx->qzv_rtp, stream, ctx,
        [](void *user, uint32_t frame, uint16_t first, uint16_t last) {
          qzv_add_inflight_frame(static_cast<qzv_state_t *>(user), frame, first, last);
        },
        &ctx->qzv, [](void *user, int bits) { h264_rc_add_fec_overhead(static_cast<h264_rc_t *>(user), bits); },
        &ctx->rc);
  } else {
    qzv_rtp_encode_init(&ctx->qzv_rtp, stream, ctx, nullptr, nullptr, nullptr, nullptr);
  }
  for (h264_rtp_encoder_t *p : {&ctx->rtp, &ctx->qzv_rtp}) {
    p->non_interleaved = ctx->config.non_interleaved_packets != 0;
    p->stap_allowed = ctx->config.stap_packetisation_allowed != 0;
  }
}

}  // namespace

// The cast holds only once init has built a context around the block. The initialised flag tells
// the two states apart, so callers can use a null result as the test for "before init".
h264_encoder_ctx_t *h264_encoder_context(video_codec_t *codec) {
  h264_encoder_config_t *c = config_of(codec);
  return c && c->initialised ? reinterpret_cast<h264_encoder_ctx_t *>(c) : nullptr;
}

// Makes only the small parameter block; the large allocation waits for init, when the picture
// sizes and reference count are settled. On failure priv is left untouched.
error_code h264_encoder_create(video_codec_t *codec, uint32_t id) {
  auto *config = static_cast<h264_encoder_config_t *>(small_alloc(sizeof(h264_encoder_config_t)));
  if (!config) return ERROR_OUT_OF_MEMORY;
  new (config) h264_encoder_config_t{};
  h264_encoder_config_defaults(config, id);
  codec->priv = config;
  return ERROR_SUCCESS;
}

error_code h264_encoder_set_parameter(video_codec_t *codec, const char *name, const char *value) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config) return ERROR_INVALID_ARGUMENT;
  bool request_intra = false;
  error_code rc = h264_encoder_config_set_parameter(config, name, value, &request_intra);
  if (request_intra) reinterpret_cast<h264_encoder_ctx_t *>(config)->request_intra_frame = true;
  return rc;
}

error_code h264_encoder_set_parameter_pointer(video_codec_t *codec, const char *name, void *pointer) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config) return ERROR_INVALID_ARGUMENT;
  return h264_encoder_config_set_parameter_pointer(config, name, pointer);
}

// Refused after init, because init copies the set into the context, uses it to choose slice
// threads and then sets up the threads.
error_code h264_encoder_set_cpus(video_codec_t *codec, qz_cpu_set *cpus) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config || config->initialised || !cpus) return ERROR_INVALID_ARGUMENT;
  qz_cpu_set_copy(&config->cpus, cpus);
  char text[256];
  qz_cpu_set_describe(&config->cpus, text, sizeof text);
  QZ_INFO(DEBUG_VIDEO, "Encoder using cpu set: %s", text);
  return ERROR_SUCCESS;
}

// Only the pool pointer is stored, and null is not rejected. Setting block_tasks here is what lets
// an asynchronous encoder pass the check at the start of init.
error_code h264_encoder_set_block_tasks(video_codec_t *codec, block_task_pool *pool, int asynchronous) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config || config->initialised) return ERROR_INVALID_ARGUMENT;
  config->block_task_pool = pool;
  config->block_tasks = 1;
  config->asynchronous = asynchronous;
  return ERROR_SUCCESS;
}

error_code h264_encoder_configure(video_codec_t *codec, const codec_config_t *cc) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config) return ERROR_INVALID_ARGUMENT;
  error_code code;
  if (config->initialised) {
    h264_encoder_ctx_t *ctx = reinterpret_cast<h264_encoder_ctx_t *>(config);
    // An initialised encoder takes the new settings under config_lock. Before init there is no
    // context, and so no lock to hold.
    os_lock_obtain(&ctx->config_lock);
    code = h264_encoder_config_apply(config, codec->id, cc);
    os_lock_release(&ctx->config_lock);
  } else {
    code = h264_encoder_config_apply(config, codec->id, cc);
  }
  // A rejected configuration is logged, but the caller still gets success. Only a codec without
  // state returns an error, so the result does not tell whether the settings were taken.
  if (code != ERROR_SUCCESS) QZ_ERROR(DEBUG_VIDEO, "Ignoring non-fatal error (%d).", code);
  return ERROR_SUCCESS;
}

// Turns the parameter block into a full context held in one allocation. If that allocation fails,
// priv still owns the old block, so the codec can be destroyed or init tried again. A second init
// is refused.
error_code h264_encoder_init(video_codec_t *codec) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config || config->initialised) return ERROR_INVALID_ARGUMENT;
  // The asynchronous slots run on block tasks only.
  if (config->asynchronous && !config->block_tasks) {
    QZ_ERROR(DEBUG_VIDEO, "Asynchronous encoding needs block tasks.");
    return ERROR_INVALID_ARGUMENT;
  }
  // The sender's reference control needs three reference frames.
  if (config->quorvane_video && config->num_ref_frames < 3) config->num_ref_frames = 3;
  // The clamp to 1..16 must come before the sizes below, since the picture count follows from it:
  // 20 becomes 16, which gives 19 pictures with the three extra ones.
  if (config->num_ref_frames < 1) config->num_ref_frames = 1;
  if (config->num_ref_frames > 16) config->num_ref_frames = 16;

  const h264_frame_size_t max = h264_encoder_max_picture_size(config);
  // Rounds up to whole 16x16 macroblocks. A 1920x1080 maximum becomes 1920x1088, which is 120 * 68
  // = 8160 macroblocks before the spare records are added.
  const int w = (max.width + 15) & ~15, h = (max.height + 15) & ~15;
  const int mbs = (w / 16) * (h / 16) + H264_ENC_SPARE_MB_RECORDS;
  const int pictures = config->num_ref_frames + kExtraPictures;
  const size_t context_size = align_up(sizeof(h264_encoder_ctx_t));
  const size_t enc_mbs_size = align_up(sizeof(h264_enc_mb_t) * static_cast<size_t>(mbs));
  const size_t info_size = align_up(sizeof(h264_decode_info_t) * static_cast<size_t>(mbs));
  const size_t slice_buffer_size = align_up(H264_SLICE_GROUP_BUFFER_SIZE);
  // Already a multiple of 64, so it needs no rounding to keep the next region aligned.
  const size_t nal_size = 1024;
  const size_t temp_size = align_up(size_t{H264_ENCODER_MAX_WIDTH} * H264_ENCODER_MAX_HEIGHT * 3 / 2);
  const size_t picture_size = h264_padded_picture_bytes(w, h) * static_cast<size_t>(pictures) + 64;
  // Each term is a region carved below. A region added or resized there must change here too, or
  // the last ones run past the end of the block.
  const size_t total = context_size + enc_mbs_size + info_size + slice_buffer_size + nal_size + temp_size +
                       align_up(sizeof(image_t)) + picture_size;
  auto *memory = static_cast<uint8_t *>(small_alloc_aligned(64, total));
  if (!memory) return ERROR_OUT_OF_MEMORY;
  QZ_DEBUG(DEBUG_VIDEO,
           "Encoder memory breakdown:\n  context: %zd bytes\n  - macro blocks: %d bytes\n  - enc macro blocks: %d "
           "bytes\n  - mb decode info: %d bytes\n  - images %zd bytes",
           context_size, static_cast<int>(sizeof(h264_macroblock_t) * static_cast<size_t>(mbs)),
           static_cast<int>(enc_mbs_size), static_cast<int>(info_size), picture_size);

  // Value-initialised, so zeroed. Of the rest only the small records are
  // zeroed now: pictures and buffers are written before they are read, and
  // the large per-macroblock decode records as picture sizes reach them.
  auto *ctx = new (memory) h264_encoder_ctx_t{};
  // Walks through the block, advancing by the same rounded sizes that went into the total. As the
  // base is 64-byte aligned, every region starts on a 64-byte boundary.
  uint8_t *at = memory + context_size;
  ctx->enc_mbs = reinterpret_cast<h264_enc_mb_t *>(at);
  memset(at, 0, enc_mbs_size);
  at += enc_mbs_size;
  ctx->mb_decode_info = reinterpret_cast<h264_decode_info_t *>(at);
  ctx->mb_decode_info_count = mbs;
  at += info_size;
  ctx->slice_buffer = at;
  ctx->slice_buffer_size = H264_SLICE_GROUP_BUFFER_SIZE;
  at += slice_buffer_size;
  ctx->nal_buffer = at;
  memset(at, 0, nal_size);
  at += nal_size;
  uint8_t *temp_raw = at;
  at += temp_size;
  ctx->input_pic_temp = reinterpret_cast<image_t *>(at);
  memset(at, 0, sizeof(image_t));
  at += align_up(sizeof(image_t));
  ctx->picture_memory = at;
  ctx->picture_memory_size = picture_size;

  // The parameter block becomes the context's first member.
  memcpy(static_cast<void *>(&ctx->config), config, sizeof *config);
  // The memcpy also copied the raw bytes of the CPU set. The context's set is initialised and
  // copied properly here, before the original is destroyed, so that it does not depend on the old
  // block.
  qz_cpu_set_init(&ctx->config.cpus);
  qz_cpu_set_copy(&ctx->config.cpus, &config->cpus);
  qz_cpu_set_destroy(&config->cpus);
  // From here on config is gone and ctx->config takes its place. priv is redirected only near the
  // end of init, so nothing in between may reach the settings through the codec.
  small_free(config);
  ctx->active_config = ctx->config;
  os_lock_init(&ctx->config_lock);
  os_lock_init(&ctx->frame_check_lock);
  os_lock_init(&ctx->recon_lock);
  ctx->frame_check_skip_frame_num = -1;
  // A configured QP of 0 starts at 40, the same fallback the "qp" query reports before init. It is
  // set before rate control is initialised, which receives the address of this field.
  ctx->qp = ctx->config.qp ? ctx->config.qp : 40;
  ctx->max_slices = H264_MAX_SLICES;
  ctx->last_lump = 0;
  h264_decoder_init_align();

  debug_ratelimit_init(&ctx->log_limit, qz_dur_from_secs(3));
  h264_encoder_feedback_init(ctx);
  h264_init_ref_pics(&ctx->ref_pics, ctx->ref_memory, sizeof ctx->ref_memory, &ctx->log_limit);
  dlist_init(&ctx->kill_list);
  image_pool_init(&ctx->image_pool);
  const int carved = image_pool_setup_pics_for_h264(&ctx->image_pool, ctx->picture_memory, picture_size, w, h);
  // The pool itself works out how many pictures fit in the memory. Fewer than the references plus
  // the three extra ones would leave the encoder short while coding.
  QZ_ASSERT(carved >= pictures, "carved %d of %d encoder pictures", carved, pictures);
  image_make_aligned_helper(ctx->input_pic_temp, IMAGE_FORMAT_I420, H264_ENCODER_MAX_WIDTH, H264_ENCODER_MAX_HEIGHT,
                            16, temp_raw, static_cast<int>(temp_size), 3, kTempPitches);
  ctx->max_width = w;
  ctx->max_height = h;

  // Lump size.
  h264_encoder_config_t &c = ctx->config;
  // In non-interleaved mode -1 becomes 0, meaning no limit of its own. Otherwise an unset size
  // follows the MTU: 1500 would give 1472. A stream attached before init has usually set a
  // positive size already, which is kept.
  if (c.non_interleaved_packets) {
    if (c.lump_size == -1) c.lump_size = 0;
  } else if (c.lump_size <= 0) {
    c.lump_size = opt_rtp_mtu - 28;
  }
  // Tests the lump size after the defaults above have been applied. Limited lumps together with a
  // non-empty CPU set select slice threads.
  if (c.lump_size > 0 && !qz_cpu_set_is_empty(&c.cpus)) c.slice_threads = 1;

  // A rate of 0 or the fixed_quality setting tells rate control to hold the quality instead of
  // following a bit rate.
  h264_rc_init(&ctx->rc, c.rate_kbps == 0 || c.fixed_quality, c.rate_control, c.quorvane_video != 0, c.low_motion,
               &ctx->qp);
  if (c.quorvane_video) {
    qzv_params_t params;
    error_code err = qzv_default_params(&params);
    params.num_ref_frames = c.num_ref_frames;
    // 16384 is 2 to the power 14, matching the 14-bit frame_num that QZV streams carry.
    params.frame_number_range = 16384;
    // Healing may use short-term references too.
    params.use_strf = true;
    if (c.qzv_time_function) params.time_function = c.qzv_time_function;
    if (err == ERROR_SUCCESS) err = qzv_init(&ctx->qzv, &params);
    QZ_ASSERT(err == ERROR_SUCCESS, "QZV sender call failed: %d", static_cast<int>(err));
    // A negative level leaves the sender without a fixed FEC setting; 0 is a real level and is
    // passed on.
    if (c.qzv_fec_level >= 0) qzv_set_fixed_fec(&ctx->qzv, static_cast<uint32_t>(c.qzv_fec_level));
    ctx->qzv_ready = true;
  }
  // Takes over a stream attached before init. This comes after the lump size and the QZV sender
  // are settled, because the packetisers are set up from both the configuration and qzv_ready.
  ctx->output_stream = c.attached_stream;
  ctx->lumps_ready_cb = c.attached_callback;
  ctx->cb_user = c.attached_user;
  if (ctx->output_stream) setup_packetisers(ctx);

  ctx->config_changed = true;
  // No picture has arrived yet, so the input size is given as 0x0.
  h264_encoder_update_from_config_change(ctx, 0, 0);
  c.initialised = true;
  // active_config was copied before the flag was set, so it needs the flag separately.
  ctx->active_config.initialised = true;
  codec->priv = ctx;
  framerate_start(&ctx->frame_rate_meter);
  // priv already points at the initialised context here, so after a failure h264_encoder_destroy
  // takes the context path and frees the whole block.
  if (h264_setup_encoder_threads(ctx) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  char cpus[256];
  qz_cpu_set_describe(&c.cpus, cpus, sizeof cpus);
  QZ_INFO(DEBUG_VIDEO,
          "Encoder initialised: image pool with %d images of size %dx%d, preferred %dx%d@%d, %d threads using %s, "
          "%d huge pages.",
          carved, w, h, ctx->preferred_width, ctx->preferred_height, ctx->preferred_fps,
          qz_cpu_set_size(&c.cpus), c.slice_threads ? "slices" : "wavefront", 0);
  return ERROR_SUCCESS;
}

// Works on either side of init: before it the stream, callback and user pointer are parked in the
// parameter block, after it they take effect at once. The stream is not copied, so it must outlive
// its use by the encoder.
error_code h264_encoder_attach_stream(video_codec_t *codec, lump_stream_t *stream, video_lump_ready_callback callback,
                                      void *user) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config || !stream) return ERROR_INVALID_ARGUMENT;
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  if (ctx) {
    ctx->output_stream = stream;
    ctx->lumps_ready_cb = callback;
    ctx->cb_user = user;
  } else {
    // Init takes the stream over.
    config->attached_stream = stream;
    config->attached_callback = callback;
    config->attached_user = user;
  }
  int32_t &lump_size = config->lump_size;
  // An unset or too large lump size becomes the stream's maximum. With a maximum of 1200, -1
  // silently becomes 1200, 1400 becomes 1200 with a warning, and 1000 is kept.
  if (lump_size <= 0 || static_cast<uint32_t>(lump_size) > stream->max_lump_size) {
    if (lump_size > 0)
      QZ_WARN(DEBUG_VIDEO, "Configured lump size is %d, but stream only allows %d, so lowering maximum lump size.",
              lump_size, static_cast<int>(stream->max_lump_size));
    lump_size = static_cast<int32_t>(stream->max_lump_size);
  }
  if (ctx) setup_packetisers(ctx);
  // A stream whose lumps hold a whole slice group's output, 131072 bytes, suits every mode. A
  // smaller one is an error only in non-interleaved mode; that return does not undo the attachment
  // made above.
  if (stream->max_lump_size >= ENCODE_SLICE_GROUP_OUTPUT_SIZE) return ERROR_SUCCESS;
  if (config->non_interleaved_packets) {
    QZ_ERROR(DEBUG_VIDEO,
             "Encoder in wavefront mode can generate lumps which overflow the given stream: max_lump_size is %u, "
             "should be at least %d.",
             stream->max_lump_size, static_cast<int>(ENCODE_SLICE_GROUP_OUTPUT_SIZE));
    return ERROR_INVALID_ARGUMENT;
  }
  QZ_WARN(DEBUG_VIDEO,
          "WARNING!  Encoder output stream has smaller max_lump_size than would be required in some other "
          "configurations.  This is probably fine for now, but could cause problems in in future.");
  return ERROR_SUCCESS;
}

// Answers come in two forms: the preferred sizes and qp as decimal text, the frame rate, picture
// size and counters as raw integers. For the raw ones the caller's buffer size is checked against
// the integer's width.
error_code h264_encoder_get_parameter(video_codec_t *codec, const char *name, char *out, size_t size) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config || !name || !out) return ERROR_INVALID_ARGUMENT;
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  auto text = [&](int value, error_code too_small) {
    int n = snprintf(out, size, "%d", value);
    // snprintf returns the length without the terminator, so a result equal to size was already
    // cut short: "1280" needs 5 bytes, and 4 are too few.
    return n < 0 || static_cast<size_t>(n) >= size ? too_small : ERROR_SUCCESS;
  };
  if (!strcmp(name, "preferred_image_width") || !strcmp(name, "preferred_image_height")) {
    if (!ctx) return ERROR_INVALID_ARGUMENT;
    // "preferred_image_" is 16 characters long, so index 16 is the first letter of "width" or
    // "height".
    return text(name[16] == 'w' ? ctx->preferred_width : ctx->preferred_height, ERROR_OUT_OF_MEMORY);
  }
  if (!strcmp(name, "debug_stats")) return ctx ? h264_encoder_debug_stats(ctx, out, size) : ERROR_INVALID_ARGUMENT;
  if (!strcmp(name, "qp")) return text(ctx ? ctx->qp : (config->qp ? config->qp : 40), ERROR_UNKNOWN);
  if (!strcmp(name, "fps")) {
    if (size != 4) return ERROR_INVALID_ARGUMENT;
    // Fixed point with 8 fractional bits: 29.97 frames per second gives 7672. Before init the
    // answer is 0, not an error.
    int32_t fps = ctx ? static_cast<int32_t>(framerate_rolling(&ctx->frame_rate_meter) * 256) : 0;
    memcpy(out, &fps, 4);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "width") || !strcmp(name, "height")) {
    if (size < 4) return ERROR_INVALID_ARGUMENT;
    // Size of the current coded picture, or 0 before init. Unlike "fps", a buffer larger than 4
    // bytes is accepted, and only the first 4 are written.
    int32_t v = ctx ? (name[0] == 'w' ? ctx->pic.pic_info.width : ctx->pic.pic_info.height) : 0;
    memcpy(out, &v, 4);
    return ERROR_SUCCESS;
  }
  if (!strcmp(name, "total_frames") || !strcmp(name, "frame_drops")) {
    // The counters live in the context, so before init they are an error instead of a zero, and
    // the buffer must be exactly 8 bytes.
    if (size != 8 || !ctx) return ERROR_INVALID_ARGUMENT;
    int64_t v = name[0] == 't' ? ctx->frame_count : ctx->drop_count;
    memcpy(out, &v, 8);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_ARGUMENT;
}

error_code h264_encoder_rtcp_received(video_codec_t *codec, const uint8_t *packet, size_t length) {
  // The length is checked before the codec's state, so an oversized packet gets this error even
  // before init.
  if (length > H264_ENC_RTCP_MAX_PACKET) return ERROR_OUT_OF_MEMORY;
  // Before init there is no queue to hold it.
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  return ctx ? h264_encoder_rtcp_queue(ctx, packet, length) : ERROR_INVALID_ARGUMENT;
}

error_code h264_encoder_destroy(video_codec_t *codec) {
  h264_encoder_config_t *config = config_of(codec);
  if (!config) return ERROR_INVALID_ARGUMENT;
  // Must be looked up before priv is cleared, since the lookup goes through priv.
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  codec->priv = nullptr;
  // The threads go first, before the pictures, locks and rate control they work with are released.
  if (ctx) h264_unsetup_encoder_threads(ctx);
  if (!ctx) {
    qz_cpu_set_destroy(&config->cpus);
    small_free(config);
    return ERROR_SUCCESS;
  }
  // The frame pictures, the reference pictures and the kill list are let go before the pool is
  // asked what is still outstanding; otherwise the encoder's own pictures would be counted in the
  // warning.
  h264_encoder_release_frame_pictures(ctx);
  h264_destroy_ref_pics(&ctx->ref_pics);
  h264_free_ref_pic_list(&ctx->ref_pics, &ctx->kill_list);
  if (image_pool_num_outstanding(&ctx->image_pool) != 0)
    QZ_WARN(DEBUG_VIDEO, "H264 encoder closed with %d pictures still held.",
            image_pool_num_outstanding(&ctx->image_pool));
  image_pool_deinit(&ctx->image_pool);
  if (ctx->qzv_ready) qzv_deinit(&ctx->qzv);
  h264_rc_destroy(&ctx->rc);
  os_lock_deinit(&ctx->config_lock);
  os_lock_deinit(&ctx->frame_check_lock);
  if (ctx->recon_waiting) image_pool_dec_ref(ctx->recon_waiting);
  os_lock_deinit(&ctx->recon_lock);
  qz_cpu_set_destroy(&ctx->config.cpus);
  // The context was built with placement new, so its destructor is called by hand. Freeing its
  // address then releases every region carved from the same block, picture memory included.
  ctx->~h264_encoder_ctx_t();
  small_free(ctx);
  return ERROR_SUCCESS;
}

error_code h264_encoder_resources_required(uint32_t id, int kind, int mhz, const codec_config_t *cc,
                                           video_codec_resources_t *out) {
  // A temporary block on the stack, so the query needs no codec and changes no encoder. Without a
  // configuration the estimate uses the value-initialised block.
  h264_encoder_config_t config{};
  if (cc) h264_encoder_config_apply(&config, id, cc);
  return h264_encoder_resources_required_internal(&config, kind, mhz, out);
}

// The stream argument is ignored: lump numbers refer to the stream the packetiser was bound to
// when it was attached. Without a context or a stream the packetiser has not been set up, hence
// the check.
error_code h264_lumps_to_rtp(video_codec_t *codec, lump_stream_t *, uint64_t first, uint64_t last,
                             rtp_packet_t *packet, rtp_lump_info_t *info) {
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  if (!ctx || !ctx->output_stream) return ERROR_INVALID_ARGUMENT;
  return h264_rtp_encode(&ctx->rtp, first, last, packet, info);
}

// Same contract with the other packetiser. Both are initialised whenever a stream is bound, even
// when the QZV sender is not in use, so the stream check is enough here too.
error_code qzv_lumps_to_rtp(video_codec_t *codec, lump_stream_t *, uint64_t first, uint64_t last,
                            rtp_packet_t *packet, rtp_lump_info_t *info) {
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  if (!ctx || !ctx->output_stream) return ERROR_INVALID_ARGUMENT;
  return qzv_rtp_encode(&ctx->qzv_rtp, first, last, packet, info);
}
