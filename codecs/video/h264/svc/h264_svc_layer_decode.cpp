// Layers that do not predict from another layer: their macroblocks are
// reconstructed as they are read, into the layer's own pictures, with the
// layer's own references, and never deblocked. The enhancement layer's
// pictures are the ones shown; the base layer's are kept for the layer above.

#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/svc/h264_svc.h"

namespace {

int layer_of_picture(const h264_decode_context_t *ctx, const h264_picture_ctx_t *pic) {
  for (int i = 0; i < H264_SVC_MAX_LAYERS; i++)
    if (pic == &ctx->svc.layers[i].picture) return i;
  return -1;
}

void keep(h264_svc_layer_t *layer, image_t *image, int64_t frame_counter) {
  if (layer->kept) image_pool_dec_ref(layer->kept);
  image_pool_inc_ref(image);
  layer->kept = image;
  layer->kept_frame_counter = frame_counter;
}

// A pool for the layer's size: its references, the picture being decoded,
// the kept one and those the output may hold. The size changes at an IDR
// picture, which lets go of the old references and kept picture first.
image_pool_t *layer_pool(h264_decode_context_t *ctx, h264_svc_layer_t *layer, int w, int h) {
  h264_output_pool_t *p = &layer->pool;
  if (p->memory && (p->width != w || p->height != h)) {
    if (!ctx->cur_pic->idr) return nullptr;
    if (layer->kept) image_pool_dec_ref(layer->kept);
    layer->kept = nullptr;
    h264_clear_ref_pics(&layer->refs, &ctx->cur_pic->kill_list);
    h264_free_ref_pic_list(&layer->refs, &ctx->cur_pic->kill_list);
    if (image_pool_num_outstanding(&p->pool) != 0) return nullptr;
    h264_output_pool_free(p);
  }
  if (p->memory) return &p->pool;
  const int count = H264_SVC_LAYER_REFS + 3 + ctx->config.max_images_outstanding;
  if (!h264_output_pool_carve(p, w, h, count)) {
    h264_output_pool_free(p);
    return nullptr;
  }
  return &p->pool;
}

// The reference layer's picture of this access unit: kept after the
// layer's last unit, and finished (workers may still be writing a threaded one).
const image_t *reference_picture(const h264_svc_state_t *s) {
  const h264_svc_layer_t *ref = s->ref_layer;
  if (!ref || !ref->kept || ref->kept_threaded || ref->kept_serial < ref->last_unit_serial) return nullptr;
  return ref->kept;
}

void end_layer_picture(h264_decode_context_t *ctx, h264_svc_layer_t *layer, int index) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  const int32_t size = pic->pic_info.size_in_mbs;
  if (ctx->last_decoded_mb + 1 < size && size <= ctx->max_macroblocks)
    h264_error_macroblocks(ctx, ctx->last_decoded_mb + 1, size - 1);
  // Not deblocked; the borders are filled for the pictures predicted from it.
  h264_svc_fill_margins(pic, size < ctx->max_macroblocks ? size : ctx->max_macroblocks);
  h264_feedback_picture_ended(ctx, pic->bad, pic->idr, pic->rtp_sequence);
  ctx->slice_count = 0;
  (pic->bad ? ctx->frames_error : ctx->frames_correct)++;
  h264_mark_picture_references(&layer->refs, pic);
  h264_mark_as_not_processing(&layer->refs, pic->slices, pic->num_slices);
  h264_free_ref_pic_list(&layer->refs, &pic->kill_list);
  keep(layer, pic->image, ctx->frame_counter);
  pic->hidden = index == 0;
  h264_end_of_frame_complete(ctx, pic);
  pic->has_image = false;
  ctx->pictures_finished++;
  ctx->frame_counter++;
  ctx->curr_mb_addr = 0;
  ctx->last_decoded_mb = -1;
  ctx->cur_pic = nullptr;
}

}  // namespace

// Only a row's first and last macroblock and the picture's last fill any
// margins; rows are whole multiples of the width, which parsed widths (at
// most 240 macroblocks) divide exactly as the margin filler's row does.
void h264_svc_fill_margins(h264_picture_ctx_t *pic, int32_t count) {
  const int32_t width = pic->pic_info.width_in_mbs;
  if (width <= 0) return;
  for (int32_t row_start = 0; row_start < count; row_start += width) {
    h264_duplicate_image_data_at_edges(pic, row_start, 1);
    const int32_t last = row_start + width - 1;
    if (last > row_start && last < count) h264_duplicate_image_data_at_edges(pic, last, 1);
  }
  const int32_t last_mb = pic->pic_info.size_in_mbs - 1;
  if (last_mb < count && last_mb % width != 0 && last_mb % width != width - 1)
    h264_duplicate_image_data_at_edges(pic, last_mb, 1);
}

bool h264_svc_is_layer_picture(const h264_decode_context_t *ctx, const h264_picture_ctx_t *pic) {
  return ctx->svc.layers != nullptr && layer_of_picture(ctx, pic) >= 0;
}

void h264_svc_prepare_layer_pool(h264_decode_context_t *ctx) {
  int32_t best_mbs = 0, w = 0, h = 0;
  for (const h264_sps_t &set : ctx->svc.subset_sps) {
    h264_picture_info_t info;
    if (!set.valid || h264_calculate_picture_info(ctx, &set, &info) != ERROR_SUCCESS) continue;
    if (info.size_in_mbs <= best_mbs) continue;
    best_mbs = info.size_in_mbs;
    w = 16 * info.width_in_mbs;
    h = 16 * info.height_in_mbs;
  }
  if (best_mbs > 0) layer_pool(ctx, &ctx->svc.layers[H264_SVC_MAX_LAYERS - 1], w, h);
}

error_code h264_svc_setup_layer_picture(h264_decode_context_t *ctx) {
  h264_svc_state_t *s = &ctx->svc;
  h264_svc_layer_t *layer = s->cur_layer;
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (pic != &layer->picture) return ERROR_SUCCESS;
  // A base picture the workers took before scalable mode began: the layer
  // predicts from it once they are done, as it would without threads.
  h264_svc_layer_t *ref = s->ref_layer;
  if (ref && ref->kept_threaded && h264_threads_active(ctx)) {
    h264_wait_for_processing_to_drain(ctx);
    // Its picture context waits in the free queue until the parser's next picture.
    if (ref->kept_from) h264_svc_note_reference_picture(ctx, ref, ref->kept_from);
    ref->kept_threaded = false;
    ref->kept_from = nullptr;
  }
  s->ref_picture = reference_picture(s);
  // The reference layer's size comes from its saved state, which a
  // parameter set sent after its picture may have changed: predicting from
  // the kept picture at another size would read past its samples.
  if (s->ref_picture) {
    const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(s->ref_layer - s->layers));
    if (rg->width != s->ref_picture->width || rg->height != s->ref_picture->height) s->ref_picture = nullptr;
  }
  if (s->ref_layer && !s->ref_picture) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: reference layer %d has no picture to predict from.",
                   s->ref_layer_dq_id);
    return ERROR_NOT_SUPPORTED;
  }
  if (pic->has_image || s->cur_layer_index == 0 || ctx->slice_count > 1) return ERROR_SUCCESS;
  const h264_picture_info_t &info = pic->pic_info;
  image_pool_t *pool = layer_pool(ctx, layer, 16 * info.width_in_mbs, 16 * info.height_in_mbs);
  image_t *image = pool ? image_pool_alloc(pool) : nullptr;
  if (!image) {
    // Read on without pictures: the layer shows nothing until one is free.
    QZ_LOG_RATELIMIT(&ctx->pool_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_ERROR,
                     "H264 decoder has no layer picture for %dx%d.", info.width, info.height);
    return ERROR_SUCCESS;
  }
  pic->frame_counter = ctx->frame_counter;
  pic->idr_pic_id = ctx->prev_idr_pic_id;
  pic->has_image = true;
  pic->reconstruction_started = true;
  pic->threaded = false;
  h264_describe_picture_image(ctx, pic, image);
  return ERROR_SUCCESS;
}

void h264_svc_number_layer_refs(h264_decode_context_t *ctx, h264_svc_layer_t *layer) {
  layer->refs.max_frame_num = ctx->ref_numbering.max_frame_num;
  layer->refs.max_num_ref_frames = H264_SVC_LAYER_REFS;
  h264_number_ref_pics(&layer->refs, &ctx->cur_pic->kill_list, 0, 0, ctx->frame_num, 0, 0, nullptr,
                       nullptr);
}

void h264_svc_base_picture_ended(h264_decode_context_t *ctx) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (!ctx->svc.layers) return;
  pic->hidden = true;
  if (!pic->image) return;
  h264_svc_layer_t *base = &ctx->svc.layers[0];
  keep(base, pic->image, ctx->frame_counter);
  // Its end, not the workers' finish: a base unit after it is newer.
  base->kept_serial = ctx->svc.unit_serial;
  // Workers still derive its motion and intra modes.
  base->kept_threaded = pic->threaded;
  base->kept_from = pic->threaded ? pic : nullptr;
  if (!pic->threaded) h264_svc_note_reference_picture(ctx, base, pic);
}

bool h264_svc_end_of_picture(h264_decode_context_t *ctx) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (!ctx->svc.layers) return false;
  const int index = layer_of_picture(ctx, pic);
  if (index < 0) return false;
  h264_svc_layer_t *layer = &ctx->svc.layers[index];
  if (pic->has_image) {
    end_layer_picture(ctx, layer, index);
    return true;
  }
  // Only parsed: its slices let go of the layer's references, and the
  // picture, which lives in the layer, never joins the frame queues.
  h264_mark_as_not_processing(&layer->refs, pic->slices, pic->num_slices);
  h264_free_ref_pic_list(&layer->refs, &pic->kill_list);
  // Its macroblocks were parsed: the next picture starts from none.
  ctx->slice_count = 0;
  ctx->curr_mb_addr = 0;
  ctx->last_decoded_mb = -1;
  ctx->cur_pic = nullptr;
  return true;
}
