// The encoder's per-frame path: admission of a picture (type, size,
// drops), the prologue that writes the per-frame units, and the epilogue
// that keeps the frame or discards it for a re-encode.

#include <cstring>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "base/rtp/rtp.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_pacsi.h"
#include "codecs/video/h264/encoder/h264_enc_threads.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"

namespace {

constexpr int kNalSei = 6;

bool same_size(int w0, int h0, int w1, int h1) { return w0 == w1 && h0 == h1; }

void count_drop(h264_encoder_ctx_t *ctx, bool rate_control) {
  if (ctx->frame_dropped) return;
  ctx->frame_dropped = true;
  ctx->drop_count++;
  ctx->stats.drops++;
  if (rate_control) ctx->stats.rc_drops++;
}

// Geometry id of a coded size among the parameter sets sent so far.
int geometry_for(h264_encoder_ctx_t *ctx, int w, int h) {
  for (int i = 0; i < ctx->pic_info_count; i++)
    if (same_size(ctx->pic_info_sizes[i].width, ctx->pic_info_sizes[i].height, w, h)) {
      QZ_INFO(DEBUG_VIDEO, "Using existing pic info: id %d size %dx%d", i, w, h);
      return i;
    }
  int id = ctx->pic_info_count;
  if (id == H264_MAX_SPS) {
    QZ_WARN(DEBUG_VIDEO,
            "Warning: maximum number of sequence parametet sets reached, rewinding to 0. This should probably "
            "never happen.");
    id = 0;
  } else {
    ctx->pic_info_count++;
  }
  ctx->pic_info_sizes[id].width = w;
  ctx->pic_info_sizes[id].height = h;
  QZ_INFO(DEBUG_VIDEO, "New pic info: id %d size %dx%d", id, w, h);
  return id;
}

void setup_idr(h264_encoder_ctx_t *ctx) {
  ctx->nal_unit_type = 5;
  ctx->nal_ref_idc = 3;
  ctx->is_idr = true;
  ctx->frame_num = 0;
  ctx->idr_pic_id = (ctx->idr_pic_id + 1) % 16;
  ctx->ps_sent = false;
  ctx->request_intra_frame = false;
  ctx->last_idr_frame_count = ctx->frame_count;
  ctx->previous_idr_time = ctx->last_idr_time;
  ctx->previous_idr_sent = ctx->idr_sent;
  ctx->last_idr_time = ctx->timestamp;
  ctx->idr_sent = true;
  ctx->idr_frame_count++;
  if (!ctx->config.quorvane_video) ctx->marking.long_term_reference_flag = 0;
  QZ_INFO(DEBUG_VIDEO, "Sending IFrame (frame counter %lli) id %d size %dx%d",
          static_cast<long long>(ctx->frame_count), ctx->idr_pic_id, ctx->coding_width, ctx->coding_height);
}

void setup_p(h264_encoder_ctx_t *ctx) {
  QZ_DEBUG(DEBUG_VIDEO, "Sending PFrame (frame counter %lli) size %dx%d", static_cast<long long>(ctx->frame_count),
           ctx->coding_width, ctx->coding_height);
  ctx->nal_unit_type = 1;
  ctx->nal_ref_idc = 3;
  ctx->is_idr = false;
  if (ctx->config.disposable_p_frames && !ctx->config.quorvane_video && ctx->frame_count % 2 == 0)
    ctx->nal_ref_idc = 0;
  // frame_num counts reference frames: a picture after a non-reference one
  // keeps PrevRefFrameNum + 1, so decoders see no lost frame.
  if (!ctx->frame_numbered) ctx->frame_num = (ctx->last_ref_frame_num + 1) % ctx->max_frame_num;
}

// The per-macroblock decode records start zeroed: the first `count` are
// zeroed once, when a picture size first needs them.
void zero_decode_info(h264_encoder_ctx_t *ctx, int count) {
  if (count > ctx->mb_decode_info_count) count = ctx->mb_decode_info_count;
  if (count <= ctx->mb_decode_info_zeroed) return;
  memset(static_cast<void *>(ctx->mb_decode_info + ctx->mb_decode_info_zeroed), 0,
         sizeof(h264_decode_info_t) * static_cast<size_t>(count - ctx->mb_decode_info_zeroed));
  ctx->mb_decode_info_zeroed = count;
}

// A NAL unit written into the per-frame buffer, as a lump of its own.
void emit_unit(h264_encoder_ctx_t *ctx, bitstream_t *bs) {
  lump_t *lump = h264_encoder_lump_next(ctx);
  if (!h264_encode_emulation_prevention_lump(ctx, bs, ctx->nal_buffer, lump)) ctx->lump_overflow = true;
}

// The PACSI unit is its own lump, copied as written: its peers read it
// without emulation prevention.
void write_pacsi(h264_encoder_ctx_t *ctx) {
  bitstream_t bs;
  bitstream_from_mem(&bs, ctx->nal_buffer, 1024);
  h264_write_lync_pacsi_nal_unit(&bs, ctx);
  bitstream_flush(&bs);
  const uint32_t length = static_cast<uint32_t>((bitstream_bits_written(&bs) + 7) / 8);
  lump_t *lump = h264_encoder_lump_next(ctx);
  if (length > h264_encoder_lump_capacity(ctx)) {
    ctx->lump_overflow = true;
    return;
  }
  memcpy(lump->data, ctx->nal_buffer, length);
  lump->end_bit = length * 8;
}

void write_parameter_sets(h264_encoder_ctx_t *ctx) {
  bitstream_t bs;
  bitstream_from_mem(&bs, ctx->nal_buffer, 1024);
  h264_write_sequence_parameter_set(&bs, ctx);
  emit_unit(ctx, &bs);
  bitstream_from_mem(&bs, ctx->nal_buffer, 1024);
  h264_write_picture_parameter_set(&bs, ctx);
  emit_unit(ctx, &bs);
  ctx->ps_sent = true;
}

void apply_qzv_control(h264_encoder_ctx_t *ctx) {
  if (ctx->is_idr) {
    error_code err = qzv_force_idr_frame(&ctx->qzv, ctx->pli_received);
    QZ_ASSERT(err == ERROR_SUCCESS, "QZV sender call failed: %d", static_cast<int>(err));
    ctx->pli_received = false;
  }
  if (!ctx->keep_qzv_control || ctx->is_idr) {
    error_code err = qzv_next_control(&ctx->qzv, &ctx->qzv_control);
    QZ_ASSERT(err == ERROR_SUCCESS, "QZV sender call failed: %d", static_cast<int>(err));
  }
  uint32_t level = 0;
  error_code err = qzv_next_fec(&ctx->qzv, &level);
  QZ_ASSERT(err == ERROR_SUCCESS, "QZV sender call failed: %d", static_cast<int>(err));
  ctx->qzv_rtp.fec_level = static_cast<int32_t>(level);
  ctx->ref_list_modification = h264_ref_list_modification_t{};
  ctx->marking.adaptive_ref_pic_marking_mode_flag = 0;
  ctx->marking.mmco_count = 0;
  ctx->keep_qzv_control = false;
  const uint32_t arg = ctx->qzv_control.arg;
  switch (ctx->qzv_control.type) {
    case QZV_CONTROL_SEND_IDR:
      if (!ctx->is_idr) setup_idr(ctx);
      ctx->marking.long_term_reference_flag = 1;
      break;
    case QZV_CONTROL_SEND_LTRF:
      if (ctx->is_idr) break;
      ctx->marking.adaptive_ref_pic_marking_mode_flag = 1;
      ctx->marking.mmco[0] = {3, 0, static_cast<int32_t>(arg)};
      ctx->marking.mmco[1] = {0, 0, 0};
      ctx->marking.mmco_count = 1;
      break;
    case QZV_CONTROL_REFER_LTRF:
      if (!ctx->is_idr) ctx->ref_list_modification = {1, 2, static_cast<int32_t>(arg)};
      break;
    case QZV_CONTROL_REFER_STRF:
      if (!ctx->is_idr && arg > 0) ctx->ref_list_modification = {1, 0, static_cast<int32_t>(arg) - 1};
      break;
    default:
      break;
  }
}

void write_frame_checks(h264_encoder_ctx_t *ctx) {
  os_lock_obtain(&ctx->frame_check_lock);
  for (int k = 1; k <= 4; k++) {
    const int slot = (ctx->frame_check_index + k) % 4;
    if (!ctx->frame_check_present[slot]) continue;
    bitstream_t bs;
    bitstream_from_mem(&bs, ctx->nal_buffer, 1024);
    h264_write_nal_unit_header(&bs, 0, kNalSei);
    h264_write_frame_check_sei(&bs, &ctx->frame_check_ring[slot]);
    ctx->frame_bits += static_cast<int64_t>(bitstream_bits_written(&bs)) + 320;
    emit_unit(ctx, &bs);
    ctx->frame_check_present[slot] = false;
  }
  os_lock_release(&ctx->frame_check_lock);
}

// With threads the frame may still be deblocked beside the epilogue, and
// the deblocking tells references apart through the slices' lists: the
// lists are let go once it has ended, at the next frame's prologue or at
// the latest when the next frame starts.
void release_slices(h264_encoder_ctx_t *ctx) {
  if (ctx->threads.state)
    ctx->slices_held = true;
  else
    h264_encoder_release_held_slices(ctx);
}

}  // namespace

void h264_encoder_release_held_slices(h264_encoder_ctx_t *ctx) {
  h264_mark_as_not_processing(&ctx->ref_pics, ctx->pic.slices, ctx->slice_count);
  h264_free_ref_pic_list(&ctx->ref_pics, &ctx->kill_list);
  ctx->slice_count = 0;
  ctx->pic.num_slices = 0;
  ctx->slices_held = false;
}

void h264_encoder_begin_coding(h264_encoder_ctx_t *ctx) {
  if (ctx->slices_held) h264_encoder_release_held_slices(ctx);
  ctx->pic.image = ctx->coding_image;
}

uint32_t h264_encoder_lump_capacity(const h264_encoder_ctx_t *ctx) {
  uint32_t capacity = ctx->output_stream->max_lump_size;
  if (ctx->config.lump_size > 0 && static_cast<uint32_t>(ctx->config.lump_size) < capacity)
    capacity = static_cast<uint32_t>(ctx->config.lump_size);
  return capacity;
}

lump_t *h264_encoder_lump_next(h264_encoder_ctx_t *ctx) {
  lump_stream_t *stream = ctx->output_stream;
  stream_wait_for_lump_space(stream);
  const uint64_t index = lump_next(stream);
  lump_t *lump = stream_lump(stream, index);
  lump->timestamp = ctx->timestamp;
  lump->flags = 0;
  lump->qzv_frame = 0;
  lump->start_bit = lump->end_bit = 0;
  if (!ctx->first_lump_written) {
    lump->flags = ctx->is_idr ? LUMP_FLAG_FIRST | LUMP_FLAG_KEY : LUMP_FLAG_FIRST;
    ctx->first_lump_written = true;
  }
  ctx->last_lump = index;
  ctx->don_counter++;
  return lump;
}

bool h264_encode_emulation_prevention_lump(h264_encoder_ctx_t *ctx, bitstream_t *writer, const uint8_t *data,
                                           lump_t *lump) {
  bitstream_flush(writer);
  uint32_t length = static_cast<uint32_t>((bitstream_bits_written(writer) + 7) / 8);
  if (length == 0) return true;
  // Every copy is held to the lump: escapes can grow a unit by half.
  if (h264_encode_emulation_prevention(data, &length, lump->data, h264_encoder_lump_capacity(ctx)) !=
      ERROR_SUCCESS) {
    QZ_LOG_RATELIMIT(&ctx->log_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                     "NAL unit does not fit a lump of %u bytes; the frame is coded again.",
                     h264_encoder_lump_capacity(ctx));
    lump->end_bit = 0;
    return false;
  }
  lump->start_bit = 0;
  lump->end_bit = length * 8;
  return true;
}

void h264_encoder_update_from_config_change(h264_encoder_ctx_t *ctx, int32_t input_width, int32_t input_height) {
  if (!same_size(input_width, input_height, ctx->last_input_width, ctx->last_input_height)) {
    ctx->last_input_width = input_width;
    ctx->last_input_height = input_height;
  } else if (!ctx->config_changed) {
    return;
  }
  const h264_encoder_config_t &c = ctx->active_config;
  h264_frame_size_t size = h264_encoder_choose_max_frame_size(&c, c.rate_kbps, input_width, input_height);
  if (size.width > ctx->max_width || size.height > ctx->max_height) {
    size.width = ctx->max_width;
    size.height = ctx->max_height;
  }
  ctx->preferred_width = size.width;
  ctx->preferred_height = size.height;
  ctx->preferred_fps = size.fps;
  ctx->config_changed = false;
  const int32_t rate = c.rate_kbps;
  if (!c.fixed_quality && rate != ctx->usable_rate_kbps) {
    const int32_t previous = ctx->usable_rate_kbps;
    ctx->usable_rate_kbps = rate;
    // A rate of 0 keeps the previous pacing gap.
    if (rate > 0) {
      const int64_t gap_us = int64_t{opt_rtp_mtu} * 8000000 / (int64_t{rate} * 3000);
      ctx->rtp.packet_gap = ctx->qzv_rtp.packet_gap = qz_dur_from_us(gap_us);
      const int32_t change = rate > previous ? rate - previous : previous - rate;
      if (change * 10 > previous)
        QZ_INFO(DEBUG_VIDEO, "Call rate set to: %d (usable %d) kb/s. Packet pacing inter packet gap is %lld us.",
                rate, rate, static_cast<long long>(gap_us));
    }
  }
  ctx->frame_interval = qz_dur_from_us(1000000 / (ctx->preferred_fps > 0 ? ctx->preferred_fps : 30));
  ctx->frame_tokens = ctx->frame_interval;
}

error_code h264_encoder_attach_frame(video_codec_t *codec, image_t *picture, int64_t timestamp) {
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  if (!ctx || !picture) return ERROR_INVALID_ARGUMENT;
  if (ctx->threads.state && ctx->threads.state->asynchronous)
    return h264_encoder_async_attach(ctx, picture, timestamp);
  return h264_encoder_attach_frame_internal(ctx, picture, timestamp);
}

error_code h264_encoder_attach_frame_internal(h264_encoder_ctx_t *ctx, image_t *picture, int64_t timestamp) {
  if (picture->width <= 0 || picture->height <= 0) {
    QZ_WARN(DEBUG_VIDEO, "Frame is zero or negative size (%dx%d).", picture->width, picture->height);
    return ERROR_INVALID_ARGUMENT;
  }
  const uint32_t format = picture->format;
  if (format != IMAGE_FORMAT_I420 && format != IMAGE_FORMAT_RGB && format != IMAGE_FORMAT_RGB_PLANAR) {
    QZ_WARN(DEBUG_VIDEO, "Frame is neither YV12 nor RGB (format=%d).", static_cast<int>(format));
    return ERROR_INVALID_ARGUMENT;
  }
  const int w = picture->width & ~15, h = picture->height & ~15;
  if (w < 16 || h < 16) {
    QZ_WARN(DEBUG_VIDEO, "Frames smaller than one macroblock not currently supported (%dx%d).", picture->width,
            picture->height);
    return ERROR_INVALID_ARGUMENT;
  }
  // A newer picture replaces one that was attached but never coded.
  h264_encoder_release_frame_pictures(ctx);
  if (ctx->config.config_pending) {
    os_lock_obtain(&ctx->config_lock);
    const bool initialised = ctx->active_config.initialised;
    ctx->active_config = ctx->config;
    ctx->active_config.initialised = initialised;
    ctx->config.config_pending = false;
    os_lock_release(&ctx->config_lock);
    ctx->config_changed = true;
  }
  const int64_t delta = ctx->timestamp_seen ? timestamp - ctx->timestamp : 0;
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG, "Attach frame %p res %dx%d ts %lli us delta_ts %lli us counter %lli",
         static_cast<void *>(picture), w, h, static_cast<long long>(qz_dur_to_us(timestamp)),
         static_cast<long long>(qz_dur_to_us(delta)), static_cast<long long>(ctx->frame_count));
  bool skip = false;
  h264_rc_pre_frame(&ctx->rc, ctx->usable_rate_kbps, delta, &skip);
  if (skip) count_drop(ctx, true);
  ctx->timestamp = timestamp;
  ctx->timestamp_seen = true;
  h264_encoder_update_from_config_change(ctx, w, h);

  int tw = w, th = h;
  if (w > ctx->preferred_width || h > ctx->preferred_height) {
    tw = ctx->preferred_width;
    th = ctx->preferred_height;
  }
  const bool resized = ctx->coding_width == 0 || !same_size(tw, th, ctx->coding_width, ctx->coding_height);
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG, "'resized' logic says: %s due to input %dx%d pref %dx%d cur %dx%d",
         resized ? "T" : "F", w, h, ctx->preferred_width, ctx->preferred_height, ctx->coding_width,
         ctx->coding_height);
  const bool idr = resized || ctx->request_intra_frame;
  if (idr && ctx->idr_sent && timestamp - ctx->last_idr_time < qz_dur_from_secs(1)) {
    if (!ctx->idr_limit_logged)
      QZ_INFO(DEBUG_VIDEO, "Not yet sending I-frame now due to I-frame limiting. Last I-frame at %lld (now %lld), resized=%d",
              static_cast<long long>(ctx->last_idr_time), static_cast<long long>(timestamp), resized ? 1 : 0);
    ctx->idr_limit_logged = true;
    count_drop(ctx, false);
  } else {
    ctx->idr_limit_logged = false;
  }
  ctx->frame_tokens += delta;
  if (ctx->frame_tokens - ctx->frame_interval < -ctx->frame_interval) {
    QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_DEBUG, "Would not encode frame now due to limit: tokens %lld - time %lld = %lld",
           static_cast<long long>(ctx->frame_tokens), static_cast<long long>(ctx->frame_interval),
           static_cast<long long>(ctx->frame_tokens - ctx->frame_interval));
    count_drop(ctx, false);
  }
  if (ctx->frame_dropped) return ERROR_SUCCESS;
  int64_t tokens = ctx->frame_tokens - ctx->frame_interval;
  const int64_t bound = 4 * ctx->frame_interval;
  ctx->frame_tokens = tokens < -bound ? -bound : tokens > bound ? bound : tokens;

  // The picture in coding: the attached one (cropped to whole macroblocks),
  // converted and scaled in the coding step when it must be.
  image_pool_inc_ref(picture);
  ctx->source_pic = picture;
  image_t cropped;
  image_offset(&cropped, picture, 0, 0, w, h);
  ctx->source_view = cropped;
  image_t *working = &ctx->source_view;
  if (format != IMAGE_FORMAT_I420) {
    ctx->convert_src = &ctx->source_view;
    image_offset(&ctx->temp_view, ctx->input_pic_temp, 0, 0, w, h);
    working = &ctx->temp_view;
  }
  ctx->input_pic = working;
  ctx->scale_src = nullptr;
  if (w > ctx->preferred_width || h > ctx->preferred_height) {
    image_t *target = image_pool_alloc(&ctx->image_pool);
    if (!target) {
      QZ_ERROR(DEBUG_VIDEO, "Ran out of images, need an extra one for rescaling input to %dx%d.", tw, th);
      h264_encoder_release_frame_pictures(ctx);
      return ERROR_OUT_OF_MEMORY;
    }
    target->width = tw;
    target->height = th;
    ctx->scale_pic = target;
    if (int64_t{th} * w == int64_t{tw} * h) {
      QZ_DEBUG(DEBUG_VIDEO, "Rescaling to %dx%d", tw, th);
      ctx->scale_dst = *target;
    } else {
      image_blank(target);
      int sw = tw, sh = th, x = 0, y = 0;
      if (int64_t{w} * th > int64_t{tw} * h) {
        sh = static_cast<int>(int64_t{tw} * h / w) & ~1;
        y = ((th - sh) / 2) & ~1;
      } else {
        sw = static_cast<int>(int64_t{th} * w / h) & ~1;
        x = ((tw - sw) / 2) & ~1;
      }
      QZ_DEBUG(DEBUG_VIDEO, "Aspect ratio mismatch: %dx%d -> %dx%d :: %d != %d . new %dx%d", w, h, tw, th,
               static_cast<int>(int64_t{th} * w), static_cast<int>(int64_t{tw} * h), sw, sh);
      image_offset(&ctx->scale_dst, target, x, y, sw, sh);
    }
    ctx->scale_src = working;
    ctx->input_pic = target;
  }
  if (resized) {
    // The geometry is the deblocking's too.
    h264_encoder_wait_deblocked(ctx);
    const int id = geometry_for(ctx, tw, th);
    ctx->coding_width = tw;
    ctx->coding_height = th;
    h264_enc_select_geometry(ctx, id, tw, th);
    zero_decode_info(ctx, ctx->pic.pic_info.size_in_mbs + H264_ENC_SPARE_MB_RECORDS);
    ctx->frame_interval = qz_dur_from_us(1000000 / (ctx->preferred_fps > 0 ? ctx->preferred_fps : 30));
    ctx->frame_tokens = ctx->frame_interval;
  }
  if (idr)
    setup_idr(ctx);
  else
    setup_p(ctx);
  ctx->pic.frame_num = ctx->frame_num;
  ctx->frame_attached = true;
  return ERROR_SUCCESS;
}

void h264_encoder_release_frame_pictures(h264_encoder_ctx_t *ctx) {
  if (ctx->scale_pic) image_pool_dec_ref(ctx->scale_pic);
  if (ctx->source_pic) image_pool_dec_ref(ctx->source_pic);
  ctx->scale_pic = ctx->source_pic = nullptr;
  ctx->scale_src = ctx->convert_src = nullptr;
  ctx->input_pic = nullptr;
  ctx->frame_attached = false;
}

error_code h264_encoder_next_prologue(h264_encoder_ctx_t *ctx, int lines) {
  h264_encoder_process_rtcp(ctx);
  if (lines < 1) {
    QZ_DEBUG(DEBUG_VIDEO, "Not encoding yet due to lines of %d", lines);
    return ERROR_TRY_AGAIN;
  }
  if (ctx->frame_dropped) {
    QZ_DEBUG(DEBUG_VIDEO, "Not encoding attached frame.");
    ctx->frame_dropped = false;
    return ERROR_NOT_ALLOWED;
  }
  if (!ctx->frame_attached || !ctx->output_stream) return ERROR_TRY_AGAIN;
  // A reference the last frame let go of is then the picture taken here,
  // still in cache from its last use.
  h264_encoder_release_if_deblocked(ctx);
  image_t *image = image_pool_alloc(&ctx->image_pool);
  if (!image) {
    QZ_ERROR(DEBUG_VIDEO, "Ran out of H264 encoder images in internal image pool.");
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  image->format = IMAGE_FORMAT_I420;
  image->width = ctx->coding_width;
  image->height = ctx->coding_height;
  image->timestamp = static_cast<uint64_t>(ctx->timestamp);
  image->crop_left = image->crop_right = image->crop_top = image->crop_bottom = 0;
  image->aspect_width = image->aspect_height = 0;
  ctx->coding_image = image;
  ctx->first_lump_written = false;
  ctx->slices_written = 0;
  ctx->frame_bits = 0;
  ctx->lump_overflow = false;
  ctx->frame_start_lump = ctx->output_stream->lump_end;
  // The sender's command can turn the frame into an IDR.
  if (ctx->qzv_ready) apply_qzv_control(ctx);
  ctx->pic.idr = ctx->is_idr;
  ctx->pic.nal_ref_idc = ctx->nal_ref_idc;
  ctx->pic.timestamp = ctx->timestamp;
  ctx->pic.frame_num = ctx->frame_num;
  ctx->pic.idr_pic_id = ctx->idr_pic_id;
  // After the sender's command, so the unit's IDR flag and SEI units match
  // the frame.
  if (ctx->active_config.lync) write_pacsi(ctx);
  if (!ctx->ps_sent) write_parameter_sets(ctx);
  ctx->marking.idr = ctx->is_idr;
  ctx->marking.image = image;
  ctx->marking.error = 0;
  ctx->ref_pics.max_num_ref_frames = ctx->config.num_ref_frames;
  ctx->ref_pics.max_frame_num = ctx->max_frame_num;
  h264_rc_start_of_frame(&ctx->rc, ctx->nal_ref_idc, ctx->is_idr);
  if (!ctx->frame_numbered) {
    h264_number_ref_pics(&ctx->ref_pics, &ctx->kill_list, ctx->coding_width, ctx->coding_height, ctx->frame_num,
                         0, 0, nullptr, nullptr);
    ctx->frame_numbered = true;
  }
  return ERROR_SUCCESS;
}

void h264_encoder_next_epilogue(h264_encoder_ctx_t *ctx) {
  bool discard = false;
  if (ctx->slices_written >= H264_MAX_SLICES_PER_FRAME || ctx->lump_overflow) {
    if (ctx->lump_overflow)
      QZ_WARN(DEBUG_VIDEO, "Error encoding frame with QP=%d: a slice overflowed its lump. Re-encoding.", ctx->qp);
    else
      QZ_WARN(DEBUG_VIDEO, "Error encoding frame with QP=%d: generated too many slices: %d (>= %d). Re-encoding.",
              ctx->qp, ctx->slices_written, H264_MAX_SLICES_PER_FRAME);
    ctx->qp = ctx->qp + 5 > 51 ? 51 : ctx->qp + 5;
    if (ctx->is_idr) ctx->request_intra_frame = true;
    discard = true;
  } else if (h264_rc_reencode_frame(&ctx->rc, static_cast<int32_t>(ctx->frame_bits))) {
    discard = true;
  }
  if (discard) {
    h264_signal_reconstructed_image_re_encode(ctx);
    h264_encoder_release_frame_pictures(ctx);
    release_slices(ctx);
    image_pool_dec_ref(ctx->coding_image);
    ctx->coding_image = nullptr;
    if (ctx->qzv_ready) ctx->keep_qzv_control = true;
    if (ctx->is_idr) {
      // The IDR never left: the one coded in its place is not limited by it.
      ctx->idr_sent = ctx->previous_idr_sent;
      ctx->last_idr_time = ctx->previous_idr_time;
      ctx->idr_frame_count--;
    }
    ctx->timestamp = ctx->last_frame_timestamp;
    ctx->frame_bits = 0;
    lump_rewind(ctx->output_stream, ctx->frame_start_lump);
    ctx->last_lump = ctx->frame_start_lump;
    os_lock_obtain(&ctx->frame_check_lock);
    for (bool &present : ctx->frame_check_present) present = false;
    ctx->frame_check_skip_frame_num = ctx->frame_num;
    os_lock_release(&ctx->frame_check_lock);
    return;
  }
  h264_signal_reconstructed_image_ok(ctx);
  if (ctx->config.frame_check_sei) write_frame_checks(ctx);
  lump_t *last = stream_lump(ctx->output_stream, ctx->last_lump);
  last->flags |= LUMP_FLAG_LAST;
  if (ctx->qzv_ready) {
    uint32_t number = 0;
    error_code err = qzv_new_frame(&ctx->qzv, ctx->frame_count - ctx->last_idr_frame_count, &ctx->qzv_control, &number);
    QZ_ASSERT(err == ERROR_SUCCESS, "QZV sender call failed: %d", static_cast<int>(err));
    last->qzv_frame = number;
  }
  if (ctx->config.sad_image_callback) {
    image_t *debug = image_pool_alloc(&ctx->image_pool);
    if (debug) {
      debug->width = ctx->coding_width;
      debug->height = ctx->coding_height;
      h264_encoder_draw_debug(ctx, debug);
      ctx->config.sad_image_callback(debug, ctx->cb_user);
      image_pool_dec_ref(debug);
    }
  }
  h264_rc_end_of_frame(&ctx->rc, static_cast<int32_t>(ctx->frame_bits));
  QZ_DEBUG(DEBUG_VIDEO, "Encoded frame cnt %lli frame_num %d with lumps to %lli",
           static_cast<long long>(ctx->frame_count), ctx->frame_num, static_cast<long long>(ctx->last_lump));
  if (ctx->lumps_ready_cb) ctx->lumps_ready_cb(ctx->output_stream, ctx->last_lump, ctx->cb_user);
  h264_encoder_release_frame_pictures(ctx);
  if (ctx->nal_ref_idc != 0) {
    int32_t frame_num = ctx->frame_num;
    h264_ref_pic_t *entry =
        h264_mark_reference_pictures(&ctx->ref_pics, &ctx->kill_list, &ctx->marking, &frame_num, ctx->frame_count);
    if (entry) h264_set_image_duplication_flags(entry, true);
    ctx->last_ref_frame_num = ctx->frame_num;
  }
  release_slices(ctx);
  image_pool_dec_ref(ctx->coding_image);
  ctx->coding_image = nullptr;
  ctx->frame_count++;
  ctx->frame_numbered = false;
  ctx->last_frame_timestamp = ctx->timestamp;
  framerate_next(&ctx->frame_rate_meter);
  h264_encoder_stats_update(ctx);
}

void h264_encoder_queue_frame_check(h264_encoder_ctx_t *ctx, const image_t *image, int32_t frame_num) {
  const uint32_t line =
      h264_frame_check_line_hash(static_cast<uint32_t>(frame_num), static_cast<uint32_t>(image->height));
  uint32_t sum = 0;
  const uint8_t *row = image->plane[0] + static_cast<ptrdiff_t>(line) * image->pitch[0];
  for (int x = 0; x < image->width; x++) sum += row[x];
  os_lock_obtain(&ctx->frame_check_lock);
  bool store = true;
  if (ctx->frame_check_skip_frame_num != -1) {
    const int32_t m = ctx->max_frame_num;
    const int32_t diff = ((frame_num - ctx->frame_check_skip_frame_num) % m + m) % m;
    store = diff > 0 && diff < m / 2;
    ctx->frame_check_skip_frame_num = store || diff == 0 ? -1 : ctx->frame_check_skip_frame_num;
  }
  if (store) {
    const int slot = ctx->frame_check_index;
    ctx->frame_check_ring[slot] = {static_cast<uint16_t>(frame_num), static_cast<uint16_t>(line), sum};
    ctx->frame_check_present[slot] = true;
    ctx->frame_check_index = (slot + 1) % 4;
  }
  os_lock_release(&ctx->frame_check_lock);
}

void h264_encoder_draw_debug(const h264_encoder_ctx_t *ctx, image_t *picture) {
  const h264_picture_info_t &info = ctx->pic.pic_info;
  for (int p = 1; p < 3; p++)
    image_fill_plane(picture->plane[p], picture->width / 2, picture->height / 2, picture->pitch[p], 128);
  for (int a = 0; a < info.size_in_mbs; a++) {
    const h264_macroblock_t &mb = ctx->pic.macroblocks[a];
    const int x = a % info.width_in_mbs, y = a / info.width_in_mbs;
    const int16_t mvx = mb.mb_type >= H264_MB_P_L0_16x16 ? mb.mvd_l0[0][0][0] : 0;
    const int16_t mvy = mb.mb_type >= H264_MB_P_L0_16x16 ? mb.mvd_l0[0][0][1] : 0;
    const int value = mvx == 0 && mvy == 0 ? 255 : (mvx % 4 == 0 && mvy % 4 == 0) ? 128 : 0;
    image_fill_plane(picture->plane[0] + 16 * y * picture->pitch[0] + 16 * x, 16, 16, picture->pitch[0], value);
  }
}

error_code h264_encoder_next(video_codec_t *codec, int lines) {
  h264_encoder_ctx_t *ctx = h264_encoder_context(codec);
  if (!ctx) return ERROR_INVALID_ARGUMENT;
  h264_encoder_threads_t *threads = ctx->threads.state;
  if (threads && threads->asynchronous) return h264_encoder_async_next(ctx, lines);
  error_code rc = h264_encoder_next_prologue(ctx, lines);
  if (rc != ERROR_SUCCESS) return rc;
  QZ_DEBUG(DEBUG_VIDEO, "Encoding now.");
  if (!threads)
    h264_encode_frame_unthreaded(ctx);
  else if (threads->block_tasks)
    h264_encode_frame_with_tasks(ctx);
  else
    h264_encode_frame_with_workers(ctx);
  h264_encoder_next_epilogue(ctx);
  return ERROR_SUCCESS;
}
