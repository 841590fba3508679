// Picture start and completion: the output image, concealment of what is
// missing, reference marking, and output once a clean IDR picture was seen.

#include <climits>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"

namespace {

void free_pool(h264_output_pool_t *p) {
  if (!p->memory) return;
  image_pool_deinit(&p->pool);
  huge_free(p->memory, p->pages);
  *p = h264_output_pool_t{};
}

bool carve(h264_output_pool_t *p, int w, int h, int count) {
  const size_t bytes = h264_padded_picture_bytes(w, h) * static_cast<size_t>(count) + 64;
  const long pages = static_cast<long>((bytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE);
  auto *memory = static_cast<uint8_t *>(huge_alloc(pages));
  if (!memory) return false;
  image_pool_init(&p->pool);
  p->memory = memory;
  p->pages = pages;
  p->width = w;
  p->height = h;
  // Whole pages hold many more pictures than `count` at small sizes; all of
  // them stay the pool's, carved only when it first runs out, so that
  // what the output holds beyond the references costs nothing until held.
  p->count = image_pool_reserve_pics_for_h264(&p->pool, memory, static_cast<size_t>(pages) * HUGE_PAGE_SIZE,
                                              w, h);
  return p->count >= count;
}

// A pool that fits the picture: the current one, or a new carving once the
// old pictures are back (or while they wait in the other slot).
image_pool_t *pool_for(h264_decode_context_t *ctx, const h264_picture_ctx_t *pic) {
  const int w = 16 * pic->pic_info.width_in_mbs, h = 16 * pic->pic_info.height_in_mbs;
  const int refs =
      pic->sps.num_ref_frames > ctx->num_ref_images ? pic->sps.num_ref_frames : ctx->num_ref_images;
  // The references, the picture being decoded and one held by the output.
  const int count = refs + 3;
  // The pictures carved at init serve every picture that fits them.
  // With threads a second picture is parsed while the first is processed.
  const int in_flight = h264_threads_active(ctx) ? 2 : 1;
  h264_output_pool_t &init = ctx->init_pool;
  if (init.memory && w <= init.width && h <= init.height &&
      init.count >= refs + ctx->config.max_images_outstanding + in_flight)
    return &init.pool;
  h264_output_pool_t &current = ctx->pools[ctx->current_pool];
  h264_output_pool_t &other = ctx->pools[1 - ctx->current_pool];
  if (other.memory && image_pool_num_outstanding(&other.pool) == 0) free_pool(&other);
  if (current.memory && current.width == w && current.height == h && current.count >= count)
    return &current.pool;
  if (current.memory && image_pool_num_outstanding(&current.pool) == 0) free_pool(&current);
  h264_output_pool_t *target = &current;
  if (current.memory) {
    if (other.memory) return nullptr;  // both sizes still in use
    ctx->current_pool = 1 - ctx->current_pool;
    target = &other;
  }
  if (!carve(target, w, h, count)) {
    free_pool(target);
    return nullptr;
  }
  return &target->pool;
}

const char *errors_text(bool bad) { return bad ? "frame error(s)" : "no errors"; }

void log_picture(const h264_picture_ctx_t *pic) {
  const int w = pic->pic_info.width, h = pic->pic_info.height;
  if (pic->idr) {
    QZ_LOG(DEBUG_VIDEO, pic->bad ? DEBUG_LEVEL_INFO : DEBUG_LEVEL_DEBUG,
           "Decoded IDR frame: res %dx%d id %d num %d counter %lli, with %s rtp seq %d.", w, h,
           pic->idr_pic_id, pic->frame_num, static_cast<long long>(pic->frame_counter),
           errors_text(pic->bad), pic->rtp_sequence);
    return;
  }
  const h264_ref_pic_t *ref = pic->num_slices > 0 ? pic->slices[0].ref_pic_list0[0] : nullptr;
  QZ_DEBUG(DEBUG_VIDEO,
           "Decoded P frame: res %dx%d num %d counter %lli ref %lli with %s (ref %s) rtp seq %d.", w,
           h, pic->frame_num, static_cast<long long>(pic->frame_counter),
           static_cast<long long>(ref ? ref->frame_counter : -1), errors_text(pic->bad),
           !ref ? "gap" : ref->error ? "error" : "ok", pic->rtp_sequence);
}

}  // namespace

// Bytes one padded picture of w x h (multiples of 16) takes in the carving,
// with room for a plane moved off a page edge.
size_t h264_padded_picture_bytes(int w, int h) {
  const size_t luma_pitch = static_cast<size_t>(w) + 48;
  const size_t chroma_pitch = (static_cast<size_t>(w) / 2 + 31) & ~size_t{15};
  const size_t luma = (static_cast<size_t>(h) + 40) * luma_pitch;
  const size_t chroma = (static_cast<size_t>(h) / 2 + 16) * chroma_pitch;
  return luma + 2 * chroma + 336 + sizeof(image_pool_entry_t) + 64 + luma_pitch + 2 * chroma_pitch;
}

void h264_output_init(h264_decode_context_t *ctx) {
  ctx->frame_check.checksum = h264_decoder_default_frame_check_callback;
  debug_ratelimit_init(&ctx->pool_log_limit, qz_dur_from_secs(1));
}

void h264_output_deinit(h264_decode_context_t *ctx) {
  for (h264_output_pool_t *p : {&ctx->pools[0], &ctx->pools[1]}) {
    if (p->memory && image_pool_num_outstanding(&p->pool) != 0)
      QZ_WARN(DEBUG_VIDEO, "H264 decoder closed with %d pictures still held.",
              image_pool_num_outstanding(&p->pool));
    free_pool(p);
  }
}

void h264_output_pool_free(h264_output_pool_t *p) { free_pool(p); }

bool h264_output_pool_carve(h264_output_pool_t *p, int w, int h, int count) { return carve(p, w, h, count); }

void h264_describe_picture_image(const h264_decode_context_t *ctx, h264_picture_ctx_t *picture,
                                 image_t *image) {
  const h264_picture_info_t &info = picture->pic_info;
  image->format = IMAGE_FORMAT_I420;
  image->width = info.width;
  image->height = info.height;
  image->aspect_width = info.width * (ctx->sar_width > 0 ? ctx->sar_width : 1);
  image->aspect_height = info.height * (ctx->sar_height > 0 ? ctx->sar_height : 1);
  image->crop_left = info.crop_left;
  image->crop_right = info.crop_right;
  image->crop_top = info.crop_top;
  image->crop_bottom = info.crop_bottom;
  image->frame_check_marker = 0;
  image->timestamp = static_cast<uint64_t>(picture->timestamp);
  picture->image = image;
}

void h264_setup_context_picture(h264_decode_context_t *ctx, h264_picture_ctx_t *picture) {
  picture->frame_counter = ctx->frame_counter;
  picture->deblocked_rows = 0;
  picture->deblock_behind_at = INT32_MAX;
  picture->idr_pic_id = ctx->prev_idr_pic_id;
  picture->has_image = true;
  picture->reconstruction_started = true;
  picture->image = nullptr;
  // Layers predict from the base layer's finished picture: in scalable
  // mode the parser reconstructs every picture itself, once the workers
  // have finished the ones it may read.
  const bool threaded = h264_threads_active(ctx) && !ctx->svc.mode && h264_picture_for_workers(ctx);
  if (h264_threads_active(ctx) && !threaded) h264_wait_for_processing_to_drain(ctx);
  image_pool_t *pool = pool_for(ctx, picture);
  // Unthreaded, nothing returns a picture while the decoder waits, so an
  // empty pool is an error for this picture rather than a wait. Workers
  // give pictures back: wait for them a while.
  image_t *image = pool ? image_pool_alloc(pool) : nullptr;
  for (int waited = 0; pool && !image && h264_threads_active(ctx) && waited < 1000; waited++) {
    time_sleep(qz_dur_from_ms(1));
    image = image_pool_alloc(pool);
  }
  if (!image) {
    QZ_LOG_RATELIMIT(&ctx->pool_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_ERROR,
                       "H264 decoder has no picture for %dx%d.", picture->pic_info.width,
                       picture->pic_info.height);
    picture->bad = true;
    return;
  }
  h264_describe_picture_image(ctx, picture, image);
  // Layer pictures end apart; workers deblock their own.
  if (!threaded && !ctx->svc.mode)
    picture->deblock_behind_at = (1 + H264_DEBLOCK_ROWS_AT_ONCE) * picture->pic_info.width_in_mbs;
  if (threaded) {
    // Workers fill each picture's borders in full, so references are never
    // extended lazily by two workers at once.
    for (dlist *list : {&ctx->ref_pics.short_term, &ctx->ref_pics.long_term})
      for (dlist_node *n = list->head; n; n = n->next)
        h264_set_image_duplication_flags(reinterpret_cast<h264_ref_pic_t *>(n), true);
    picture->threaded = true;
    h264_start_processing(ctx, picture);
  }
}

void h264_end_of_frame_complete(h264_decode_context_t *ctx, h264_picture_ctx_t *picture) {
  image_t *image = picture->image;
  if (!image) return;
  if (ctx->frame_check_sei) h264_decoder_set_frame_complete_for_frame_check(image);
  if (ctx->debug_callback) ctx->debug_callback(image, picture->timestamp, picture, ctx->user_data);
  if (!picture->hidden && (picture->threaded ? picture->show : h264_feedback_idr_received(ctx))) {
    if (ctx->image_callback) ctx->image_callback(image, picture->timestamp, ctx->user_data);
  } else {
    QZ_DEBUG(DEBUG_VIDEO, "Not showing frame because no I-frame received correctly.");
  }
  image_pool_dec_ref(image);
  picture->image = nullptr;
}

void h264_clean_frame_after_processing(h264_decode_context_t *ctx, h264_picture_ctx_t *picture) {
  h264_wait_for_ref_kill_list(ctx, picture);
  h264_mark_as_not_processing(&ctx->ref_pics, picture->slices, picture->num_slices);
  h264_free_ref_pic_list(&ctx->ref_pics, &picture->kill_list);
}

void h264_mark_picture_references(h264_ref_pics_t *refs, h264_picture_ctx_t *pic) {
  if (pic->nal_ref_idc == 0) return;
  pic->ref_marking.idr = pic->idr;
  pic->ref_marking.image = pic->image;
  pic->ref_marking.error = pic->bad;
  int32_t frame_num = pic->frame_num;
  h264_mark_reference_pictures(refs, &pic->kill_list, &pic->ref_marking, &frame_num, pic->frame_counter);
}

void h264_end_of_frame_init(h264_decode_context_t *ctx) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (!pic) return;
  // Scalable streams end their layer pictures apart.
  if (ctx->svc.mode && h264_layer_ops()->end_of_picture(ctx)) return;
  if (!pic->has_image) {
    // None of its slices reached slice data: nothing to show or count.
    // Its reference storage holds only entries a picture still with the
    // workers predicts from (the others went back when they were retired):
    // given back now, their images would be gone before that picture read
    // them. Such pictures come only from damaged streams, so the workers
    // are waited for rather than handed the entries.
    if (h264_threads_active(ctx) && !dlist_empty(&pic->kill_list)) h264_wait_for_processing_to_drain(ctx);
    h264_clean_frame_after_processing(ctx, pic);
    ctx->slice_count = 0;
    ctx->cur_pic = nullptr;
    h264_return_frame_context(ctx, pic);
    return;
  }
  // A new picture may already have activated another set: use this one's size.
  const int32_t size = pic->pic_info.size_in_mbs;
  if (ctx->last_decoded_mb + 1 < size && size <= ctx->max_macroblocks)
    h264_error_macroblocks(ctx, ctx->last_decoded_mb + 1, size - 1);
  // Only now is every macroblock's record this picture's own: before, the
  // concealed ones held what the picture context last decoded, which differs
  // between threaded decoders (several contexts) and the unthreaded one.
  if (ctx->svc.mode) h264_layer_ops()->base_picture_ended(ctx);
  h264_feedback_picture_ended(ctx, pic->bad, pic->idr, pic->rtp_sequence);
  ctx->slice_count = 0;
  ctx->curr_mb_addr = ctx->last_decoded_mb = -1;
  if (ctx->receiving) {
    framerate_next(&ctx->frame_rate);
  } else {
    framerate_start(&ctx->frame_rate);
    ctx->receiving = true;
  }
  log_picture(pic);
  (pic->bad ? ctx->frames_error : ctx->frames_correct)++;
  h264_mark_picture_references(&ctx->ref_pics, pic);
  if (pic->threaded) {
    // The workers deblock, clean up and hand the picture out.
    pic->show = h264_feedback_idr_received(ctx);
    h264_signal_ref_kill_list(ctx, pic);
    h264_wait_for_end_of_processing(ctx);
  } else {
    // Workers take references whose luma margins are filled in full, so a
    // picture the parser reconstructs between theirs fills them too.
    if (pic->image) h264_deblock_rows_from(pic, pic->deblocked_rows, h264_threads_active(ctx) ? 1 : 0);
    h264_clean_frame_after_processing(ctx, pic);
    h264_end_of_frame_complete(ctx, pic);
    h264_return_frame_context(ctx, pic);
  }
  ctx->pictures_finished++;
  ctx->frame_counter++;
  ctx->curr_mb_addr = 0;
  ctx->cur_pic = nullptr;
}
