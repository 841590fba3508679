// One picture through the encoder: rate control and sizing at the frame
// start, GOBs coded as parallel block tasks with a mode decision per
// macroblock, and the frame end that joins the GOBs into one lump and makes
// the reconstruction the next reference.

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/image/image_scale.h"
#include "base/qzc/debug/debug.h"
#include "codecs/video/h263/h263_encoder.h"
#include "codecs/video/h263/h263_vlc.h"

namespace {

// Gives up one reference and clears the pointer, so a null or already released picture is
// harmless. Two pointers that share one reference are not covered: the callers null f->source
// first where it equals f->input.
void release(image_t **picture) {
  if (*picture) image_pool_dec_ref(*picture);
  *picture = nullptr;
}

// Lays a pool picture out for a coded size: rows and pitches rounded up to
// whole macroblocks, the real size in the record.
void layout_picture(image_t *picture, int width, int height) {
  // For 176x144 the luma pitch is 176 and the chroma pitch 96: 88 samples rounded up to a multiple
  // of 16.
  const int w16 = (width + 15) & ~15, h16 = (height + 15) & ~15;
  const int chroma = ((w16 / 2) + 15) & ~15;
  const int pitches[3] = {w16, chroma, chroma};
  image_make_aligned_helper(picture, IMAGE_FORMAT_I420, w16, h16, 16, picture->raw, picture->raw_size, 3, pitches);
  // Set after the helper, which is given the rounded size; the real size is what pad_picture and
  // the frame code work from.
  picture->width = width;
  picture->height = height;
}

// Whole macroblocks: zero luma and neutral chroma right of the picture, and
// the last row repeated below it.
void pad_picture(image_t *p) {
  // At 180x100 the luma grows to 192x112 and each chroma plane from 90x50 to 96x56.
  const int w = p->width, h = p->height, w16 = (w + 15) & ~15, h16 = (h + 15) & ~15;
  const int cw = w / 2, cw16 = w16 / 2, ch = (h + 1) / 2, ch16 = h16 / 2;
  if (w != w16) {
    for (int y = 0; y < h; y++) memset(p->plane[0] + y * p->pitch[0] + w, 0, static_cast<size_t>(w16 - w));
    for (int plane = 1; plane < 3; plane++)
      for (int y = 0; y < ch; y++) memset(p->plane[plane] + y * p->pitch[plane] + cw, 128, static_cast<size_t>(cw16 - cw));
  }
  // This has to follow the padding on the right, because the last row is copied at its full
  // rounded width, with the padding in it.
  for (int y = h; y < h16; y++)
    memcpy(p->plane[0] + y * p->pitch[0], p->plane[0] + (h - 1) * p->pitch[0], static_cast<size_t>(w16));
  for (int plane = 1; plane < 3; plane++)
    for (int y = ch; y < ch16; y++)
      memcpy(p->plane[plane] + y * p->pitch[plane], p->plane[plane] + (ch - 1) * p->pitch[plane], static_cast<size_t>(cw16));
}

void issue(h263_encode_t *ctx, const char *name, block_task_function function, void *data, int arg) {
  block_task_issue(ctx->tasks, name, function, data, arg, ctx->priority, static_cast<intptr_t>(ctx->group_id));
}

// Declared ahead because it and hand_over refer to each other: a finished picture starts the next,
// and a failed start hands over at once.
error_code frame_start_task(void *data, int);

// The picture in flight is done (coded, dropped or refused): the queued
// picture, if any, starts and inherits the pending count.
void hand_over(h263_encode_t *ctx) {
  // The lock covers the choice between starting the queued picture and going idle, so
  // h263_encode_issue_image cannot slip a picture in between the two.
  os_lock_obtain(&ctx->pipeline_lock);
  if (!ctx->async) {
    ctx->pending--;
    os_lock_release(&ctx->pipeline_lock);
    return;
  }
  ctx->running = 0;
  bool start = false;
  if (!ctx->destroying && ctx->queued) {
    // The queue's reference moves to `current`. The count is left alone, since the one held by the
    // finished picture now stands for the new start task.
    ctx->current = ctx->queued;
    ctx->current_timestamp = ctx->queued_timestamp;
    ctx->queued = nullptr;
    ctx->running = 1;
    start = true;
  } else {
    ctx->pending--;
  }
  os_lock_release(&ctx->pipeline_lock);
  // Issued outside the lock. `running` was set under it, so a picture arriving meanwhile is queued
  // and does not start a second frame.
  if (start) issue(ctx, "H.263 encode frame start", frame_start_task, ctx, 0);
}

// When the start fails, no GOB task exists and no frame end will come, so hand_over is called here
// to let a queued picture proceed. On success the GOBs hold counts of their own, and the task
// gives back just its own one. The task reports success either way.
error_code frame_start_task(void *data, int) {
  auto *ctx = static_cast<h263_encode_t *>(data);
  if (h263_encode_image(ctx) != ERROR_SUCCESS) {
    hand_over(ctx);
    return ERROR_SUCCESS;
  }
  os_lock_obtain(&ctx->pipeline_lock);
  ctx->pending--;
  os_lock_release(&ctx->pipeline_lock);
  return ERROR_SUCCESS;
}

// One frame record serves every picture, so what the last one left is wiped here. The contents of
// the macroblock array stay on purpose: decide_mb takes the previous picture's vectors from it as
// search starts.
void reset_frame(h263_encode_t *ctx, h263_encode_frame_t *f) {
  f->ctx = ctx;
  f->finished_gobs = 0;
  f->frame_end_task = nullptr;
  f->timestamp = 0;
  f->picture_type = 0;
  f->input = f->source = f->reference = f->reconstruction = nullptr;
  // Matches no column, so nothing is forced intra unless the refresh step picks a column.
  f->forced_column = -1;
  f->width = f->height = f->source_format = 0;
  f->mb_columns = f->mb_rows = f->rows_per_gob = f->gobs = 0;
  f->pquant = f->gquant = 0;
  f->overflow = 0;
  f->mbs = ctx->mbs;
  memset(&f->header, 0, sizeof f->header);
}

// Ends a picture before any GOB was issued. The context's reference is left untouched, so the next
// picture still predicts from the last one that was kept.
error_code drop_at_start(h263_encode_t *ctx, h263_encode_frame_t *f) {
  // Source and input may be one picture with a single reference, which must be given up once.
  if (f->source == f->input) f->source = nullptr;
  release(&f->input);
  release(&f->source);
  release(&f->reconstruction);
  ctx->dropped_frames++;
  QZ_WARN(DEBUG_VIDEO, "Frame dropped at frame start (%d).", ERROR_INSUFFICIENT_RESOURCES);
  return ERROR_INSUFFICIENT_RESOURCES;
}

// The caller owns the one reference returned, or gets null when the pool has nothing left; the
// picture is then dropped.
image_t *pool_picture(h263_encode_t *ctx, int width, int height) {
  image_t *p = image_pool_alloc(&ctx->pool);
  if (p) layout_picture(p, width, height);
  return p;
}

// Chooses what is coded and at which size; false when the picture cannot
// be coded (it is then dropped like a rate-control drop).
bool frame_size(h263_encode_t *ctx, h263_encode_frame_t *f) {
  image_t *in = f->input;
  const int iw = in->width, ih = in->height, mw = ctx->max_width, mh = ctx->max_height;
  int tw = ctx->width, th = ctx->height;
  if (in->format != IMAGE_FORMAT_I420) {
    QZ_WARN(DEBUG_VIDEO, "Image format %s cannot be encoded.", image_format_to_string(in->format));
    return false;
  }
  // With a fixed size the input is coded at its own dimensions, which therefore need a source
  // format; otherwise it is fitted into the configured size below.
  if (ctx->fixed_size) {
    tw = iw;
    th = ih;
    f->source_format = h263_encode_source_format(iw, ih);
    if (iw > mw || ih > mh) {
      QZ_ERROR(DEBUG_VIDEO, "Image size %dx%d at encode exceeds maximum configured size %dx%d.", iw, ih, mw, mh);
      return false;
    }
    // No decoder reads these: an unknown format, or a custom size without
    // the extended header.
    if (f->source_format == 0 || (f->source_format == 6 && !ctx->plus)) {
      QZ_WARN(DEBUG_VIDEO, "Image size %dx%d has no source format (plus %d).", iw, ih, ctx->plus);
      return false;
    }
  } else {
    f->source_format = ctx->source_format;
    if (tw > mw || th > mh) {
      QZ_ERROR(DEBUG_VIDEO, "Image size %dx%d at encode exceeds maximum configured size %dx%d.", tw, th, mw, mh);
      return false;
    }
  }
  if (iw == tw && ih == th) {
    f->source = in;
  } else {
    image_t *target = pool_picture(ctx, tw, th);
    if (!target) return false;
    // Stored in the frame at once, so that drop_at_start releases it when a later check returns
    // false.
    f->source = target;
    // The picture fits in one direction and is smaller in the other: it is centred unscaled on a
    // blanked picture. 352x240 in 352x288 gets 24 rows above and 24 below.
    if ((ih < th && iw == tw) || (ih == th && iw < tw)) {
      image_blank(target);
      image_t view;
      image_offset(&view, target, (tw - iw) / 2, (th - ih) / 2, iw, ih);
      image_copy(&view, in);
      QZ_TRACE(DEBUG_VIDEO, "Copy (mismatched aspect): %dx%d in %dx%d.", iw, ih, tw, th);
    } else if (int64_t{ih} * tw == int64_t{iw} * th) {
      // Equal aspect was found by cross-multiplying in 64 bits, free of rounding and overflow: for
      // 704x576 to 352x288 both products are 202752.
      if (th < 32) {
        QZ_WARN(DEBUG_VIDEO, "Scaled window %dx%d is lower than a scaler strip.", tw, th);
        return false;
      }
      image_scale_block(ctx->tasks, target, in, nullptr, ctx->priority, static_cast<intptr_t>(ctx->group_id));
      QZ_TRACE(DEBUG_VIDEO, "Scale (matching aspect): %dx%d -> %dx%d.", iw, ih, tw, th);
    } else {
      // The largest window with the input's aspect, centred in the target. For 640x360 in 352x288,
      // 360 * 352 is less than 640 * 288, so the width stays 352, the height becomes 126720 / 640
      // = 198, and the window starts at row 45.
      int ww, wh;
      if (int64_t{ih} * tw < int64_t{iw} * th) {
        ww = tw;
        wh = static_cast<int>(int64_t{ih} * tw / iw);
      } else {
        ww = static_cast<int>(int64_t{iw} * th / ih);
        wh = th;
      }
      if (wh < 32 || ww < 2) {
        QZ_WARN(DEBUG_VIDEO, "Scaled window %dx%d is lower than a scaler strip.", ww, wh);
        return false;
      }
      image_blank(target);
      image_t view;
      image_offset(&view, target, (tw - ww) / 2, (th - wh) / 2, ww, wh);
      image_scale_block(ctx->tasks, &view, in, nullptr, ctx->priority, static_cast<intptr_t>(ctx->group_id));
      QZ_TRACE(DEBUG_VIDEO, "Scale (mismatched aspect): %dx%d -> %dx%d in %dx%d.", iw, ih, ww, wh, tw, th);
    }
    // The target now holds all that is coded, so the input goes back early. f->input is null from
    // here on, which later code has to allow for.
    release(&f->input);
  }
  // Macroblocks are read whole, so a size that is no multiple of 16 needs defined samples beyond
  // its edges. A scaled or centred target is our own and is padded in place.
  if (tw % 16 || th % 16) {
    // The caller's picture is never written: its rows end at its own size.
    if (f->source == f->input) {
      image_t *copy = pool_picture(ctx, tw, th);
      if (!copy) return false;
      image_copy(copy, f->input);
      f->source = copy;
      release(&f->input);
    }
    pad_picture(f->source);
  }
  f->width = tw;
  f->height = th;
  QZ_DEBUG(DEBUG_VIDEO, "Frame size: max %dx%d target %dx%d input %dx%d size %dx%d.", mw, mh, ctx->width, ctx->height,
           iw, ih, tw, th);
  return true;
}

}  // namespace

// Takes over the attached picture's reference. In synchronous mode the picture is coded before the
// call returns. In asynchronous mode it is started if the encoder is idle, or else put in a queue
// that holds one picture, where a newer one replaces it.
error_code h263_encode_issue_image(h263_encode_t *ctx) {
  image_t *image = ctx->attached;
  const int64_t timestamp = ctx->attached_timestamp;
  ctx->attached = nullptr;
  if (!ctx->async) {
    ctx->current = image;
    ctx->current_timestamp = timestamp;
    error_code rc = h263_encode_image(ctx);
    h263_encode_frame_t *f = &ctx->frame;
    // A refused or dropped picture leaves no frame-end task. Otherwise this thread waits until the
    // task is done and frees it, as in this mode it does not free itself.
    if (f->frame_end_task) {
      block_task_process_until_complete(ctx->tasks, f->frame_end_task);
      block_task_free(f->frame_end_task);
      f->frame_end_task = nullptr;
    }
    return rc;
  }
  os_lock_obtain(&ctx->pipeline_lock);
  // Nothing new may start once destruction has begun, so both the waiting picture and this one are
  // released.
  if (ctx->destroying) {
    if (ctx->queued) QZ_WARN(DEBUG_VIDEO, "Frame dropped at second issue on destroy.");
    release(&ctx->queued);
    os_lock_release(&ctx->pipeline_lock);
    release(&image);
    return ERROR_SUCCESS;
  }
  // `running` stays set from the start of a picture until its hand_over, so two pictures never
  // share the frame record.
  if (ctx->running) {
    // The newest picture wins: the one waiting is counted as dropped and released before its place
    // is taken.
    if (ctx->queued) {
      QZ_DEBUG(DEBUG_VIDEO, "Frame dropped at second issue before async encode (running).");
      ctx->dropped_frames++;
    }
    release(&ctx->queued);
    ctx->queued = image;
    ctx->queued_timestamp = timestamp;
    os_lock_release(&ctx->pipeline_lock);
    return ERROR_SUCCESS;
  }
  ctx->running = 1;
  ctx->current = image;
  ctx->current_timestamp = timestamp;
  if (ctx->queued) QZ_WARN(DEBUG_VIDEO, "Frame dropped at second issue before async encode (not running).");
  release(&ctx->queued);
  // This count stands for the start task and is taken before the task is issued, so the task
  // cannot give back a count not yet there.
  ctx->pending++;
  os_lock_release(&ctx->pipeline_lock);
  issue(ctx, "H.263 encode frame start", frame_start_task, ctx, 0);
  return ERROR_SUCCESS;
}

// Prepares one picture and issues its GOB tasks without waiting for them; the lump comes later,
// from the frame-end task. Every error return happens before the pending count is raised and
// before any task is issued, which frame_start_task relies on.
error_code h263_encode_image(h263_encode_t *ctx) {
  // The caller's picture goes back even so: a capture pool that lost one
  // picture for every refused call would run dry.
  if (!ctx->initialised) {
    release(&ctx->current);
    return ERROR_NOT_ALLOWED;
  }
  h263_encode_frame_t *f = &ctx->frame;
  QZ_TRACE(DEBUG_VIDEO, "(%p, %p, %lld).", static_cast<void *>(ctx), static_cast<void *>(ctx->current),
           static_cast<long long>(ctx->current_timestamp));
  reset_frame(ctx, f);
  // The picture's reference moves from the context to the frame, whose exits all release it.
  f->input = ctx->current;
  f->timestamp = ctx->current_timestamp;
  ctx->current = nullptr;
  if (!f->input) return ERROR_INVALID_ARGUMENT;
  if (!ctx->configured) {
    h263_encode_configure_context(ctx);
    __atomic_store_n(&ctx->intra_requested, 1, __ATOMIC_RELAXED);
  }
  // A fixed quantiser skips rate control altogether. Otherwise rate control either replaces this
  // value or refuses the picture, and that comes first so that no scaling is spent on a picture
  // that is dropped.
  int32_t quant = ctx->qp;
  if (!ctx->fixed_qp && !h263_rate_control_start(&ctx->rc, ctx->rate_kbps, ctx->frame_rate, f->timestamp, &quant))
    return drop_at_start(ctx, f);
  if (!frame_size(ctx, f)) return drop_at_start(ctx, f);
  f->reconstruction = pool_picture(ctx, f->width, f->height);
  if (!f->reconstruction) return drop_at_start(ctx, f);
  f->reconstruction->timestamp = static_cast<uint64_t>(f->timestamp);
  // Height 288 gives 18 GOBs of one macroblock row, 576 gives 18 of two. At 720 there are 45 rows,
  // thus 23 GOBs, the last with a single row.
  f->rows_per_gob = f->height <= 400 ? 1 : f->height <= 800 ? 2 : 4;
  f->mb_columns = (f->width + 15) / 16;
  f->mb_rows = (f->height + 15) / 16;
  f->gobs = (f->mb_rows + f->rows_per_gob - 1) / f->rows_per_gob;
  QZ_DEBUG(DEBUG_VIDEO, "Image: input %dx%d size %dx%d format %d k %d gobs %d.", f->input ? f->input->width : f->width,
           f->input ? f->input->height : f->height, f->width, f->height, f->source_format, f->rows_per_gob, f->gobs);
  if (!ctx->reference || __atomic_exchange_n(&ctx->intra_requested, 0, __ATOMIC_RELAXED)) {
    QZ_INFO(DEBUG_VIDEO, "Encoding intra frame.");
    release(&ctx->reference);
    f->picture_type = 0;
    // The coarsest quantiser H.263 has, whatever rate control or a fixed setting chose.
    f->pquant = f->gquant = 31;
  } else {
    f->picture_type = 1;
    f->pquant = f->gquant = quant;
    // Spreads the forced columns evenly over the period. With 11 columns and a period of 132, n =
    // 11 gives 121 / 132 = 0 now and 132 / 132 = 1 next, so column 0 is forced; n = 23 forces
    // column 1 and n = 131 column 10. Each column gets its turn once in a period as long as there
    // are no more columns than steps.
    const uint32_t n = ++ctx->refresh_counter % H263_REFRESH_PERIOD;
    const int32_t c = static_cast<int32_t>(uint32_t(f->mb_columns) * n / H263_REFRESH_PERIOD);
    if (static_cast<int32_t>(uint32_t(f->mb_columns) * (n + 1) / H263_REFRESH_PERIOD) != c) {
      f->forced_column = c;
      QZ_TRACE(DEBUG_VIDEO, "Force intra blocks in column %d (%d).", c, static_cast<int>(n));
    }
    // Borrowed from the context without a reference of its own, so the frame end just clears it.
    f->reference = ctx->reference;
    // All GOB tasks of the picture search through this one record, so it must be complete before
    // the first is issued.
    motion_search_t *s = &ctx->search;
    s->type = ctx->motion_search_type;
    s->range = 5;
    s->current = f->source;
    s->reference = f->reference;
    s->cost = h263_encode_vector_cost;
    s->half_pel = ctx->half_pel;
    // In quarter pixels. Halved, the vectors span -32 to 31 half pixels, which is -16 to +15.5
    // pixels.
    s->min_x = s->min_y = -64;
    s->max_x = s->max_y = 63;
    s->margin_left = s->margin_right = s->margin_top = s->margin_bottom = 0;
    motion_search_init(s);
  }
  f->header = {ctx->plus, f->source_format, f->width, f->height, f->picture_type, f->pquant};
  // Only prepared here; finish_gob submits it once the last GOB is done.
  block_task *end = block_task_alloc(ctx->tasks);
  end->name = "H.263 encode frame end";
  end->function = h263_encode_frame_end;
  end->data = f;
  end->arg = 0;
  end->priority = ctx->priority;
  end->extra = static_cast<intptr_t>(ctx->group_id);
  // In synchronous mode the record must survive the task, because h263_encode_issue_image still
  // waits on it and frees it itself.
  end->free_when_done = ctx->async ? 1 : 0;
  f->frame_end_task = end;
  os_lock_obtain(&ctx->pipeline_lock);
  // Counts every GOB before the first is issued; a quick one could otherwise give back its count
  // before it was added.
  ctx->pending += f->gobs;
  os_lock_release(&ctx->pipeline_lock);
  for (int g = 0; g < f->gobs; g++) issue(ctx, "H.263 encode GOB", h263_encode_gob, f, g);
  return ERROR_SUCCESS;
}

// The price of a vector in the search: three times the bits its difference from the predictor
// takes, so that among similar matches the cheaper vector wins.
int32_t h263_encode_vector_cost(const motion_search_t *, const motion_search_request_t *r, int32_t vx, int32_t vy) {
  // Every candidate of every search asks: the code lengths of the halved
  // differences' magnitudes 0 to 127 (63 and above alike) are looked up.
  static const std::array<uint8_t, 128> lengths = [] {
    std::array<uint8_t, 128> t{};
    for (int32_t q = 0; q < 128; q++) {
      // Halves quarter pixels to the half pixels that are coded. Differences of 32 and more wrap
      // by 64, as H.263 codes them: 40 is looked up as -24.
      const int32_t n = q / 2 > 63 ? 63 : q / 2;
      t[static_cast<size_t>(q)] = static_cast<uint8_t>(h263_mvd_code(n < 32 ? n : n - 64).length);
    }
    return t;
  }();
  auto length = [](int32_t quarter) {
    const uint32_t magnitude = static_cast<uint32_t>(abs(quarter));
    return static_cast<int32_t>(lengths[magnitude < 127 ? magnitude : 127]);
  };
  return 3 * (length(vx - r->px) + length(vy - r->py));
}

namespace {


// Codes the six blocks and rebuilds each from its quantised levels, not from the source, so that
// the reconstruction holds what a decoder will get. It writes the whole macroblock, so it may
// follow a trial inter coding of the same one.
void intra_mb(h263_encode_frame_t *f, h263_mb_t *mb) {
  mb->type = H263_MB_INTRA;
  mb->quantiser = f->gquant;
  mb->intradc = 1;
  // decide_mb reads these as search starts, for neighbours in this picture and for the same
  // macroblock in the next, so a stale vector must not stay.
  mb->vector[0] = mb->vector[4] = 0;
  mb->mvd[0] = mb->mvd[4] = 0;
  for (int k = 0; k < 6; k++) {
    int plane, x, y;
    h263_block_position(mb, k, &plane, &x, &y);
    int16_t block[64], out[64];
    h263_block_load(f->source, plane, block, x, y);
    h263_fdct_quant(&mb->dc[k], 1, mb->levels[k], &mb->counts[k], block, f->gquant);
    h263_dequant_idct(out, mb->dc[k], 1, mb->levels[k], mb->counts[k], f->gquant);
    h263_block_store_clipped(f->reconstruction, plane, out, x, y);
  }
}

// What a decoder reconstructs where a GOB stopped early: the reference in
// an inter picture, mid-grey in an intra one.
void conceal_mb(h263_encode_frame_t *f, h263_mb_t *mb) {
  mb->type = H263_MB_NOT_CODED;
  mb->vector[0] = mb->vector[4] = 0;
  for (int plane = 0; plane < 3; plane++) {
    const int size = plane ? 8 : 16;
    uint8_t *d = f->reconstruction->plane[plane] + size * mb->row * f->reconstruction->pitch[plane] + size * mb->column;
    for (int y = 0; y < size; y++, d += f->reconstruction->pitch[plane]) {
      if (f->reference) {
        const uint8_t *s = f->reference->plane[plane] + (size * mb->row + y) * f->reference->pitch[plane] + size * mb->column;
        memcpy(d, s, static_cast<size_t>(size));
      } else {
        memset(d, 128, static_cast<size_t>(size));
      }
    }
  }
}

// Returns the luma SAD against the reference at the same place, and as activity the sum of
// absolute deviations from the macroblock's own mean, an estimate of its intra cost. With half the
// samples at 100 and half at 110, the sum is 26880, the rounded mean 105 and the activity 256 * 5
// = 1280.
uint32_t sad_and_activity(const h263_encode_frame_t *f, const h263_mb_t *mb, uint32_t *activity) {
  const image_t *s = f->source, *r = f->reference;
  const uint8_t *a = s->plane[0] + 16 * mb->row * s->pitch[0] + 16 * mb->column;
  const uint8_t *b = r->plane[0] + 16 * mb->row * r->pitch[0] + 16 * mb->column;
  const uint32_t sad = motion_search_sad16(a, s->pitch[0], b, r->pitch[0]);
  const int pitch = s->pitch[0];
#if defined(__SSE2__)
  // Sums of absolute differences against zero and then against the mean
  // give the same integers as the plain loops below, sixteen samples a step.
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (int y = 0; y < 16; y++)
    total = _mm_add_epi64(total, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + y * pitch)), zero));
  // The instruction leaves one sum in each 64-bit half, and both are needed. The total is at most
  // 256 * 255 = 65280, so the low 32 bits suffice.
  const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
  const int mean = static_cast<int>((sum + 128) >> 8);
  const __m128i means = _mm_set1_epi8(static_cast<char>(mean));
  __m128i deviation = zero;
  for (int y = 0; y < 16; y++)
    deviation =
        _mm_add_epi64(deviation, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + y * pitch)), means));
  *activity =
      static_cast<uint32_t>(_mm_cvtsi128_si32(deviation) + _mm_cvtsi128_si32(_mm_srli_si128(deviation, 8)));
#else
  uint32_t sum = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) sum += a[y * pitch + x];
  const int mean = static_cast<int>((sum + 128) >> 8);
  uint32_t act = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) act += static_cast<uint32_t>(abs(a[y * pitch + x] - mean));
  *activity = act;
#endif
  return sad;
}

// Picks zero vector, searched vector or intra, and leaves type, vector, levels and reconstruction
// ready for the macroblock layer. The predictor must be set before the call. A later choice
// overwrites everything a trial with the zero vector left behind.
void decide_mb(h263_encode_frame_t *f, h263_mb_t *mb, bool top_of_gob) {
  h263_encode_t *ctx = f->ctx;
  // The vector this macroblock had in the last picture, and those of its
  // neighbours already decided in this GOB, in quarter pixels.
  int32_t starts[6];
  int32_t start_count = 0;
  auto add = [&](const h263_mb_t *m) {
    // Stored vectors are in half pixels, the search works in quarter pixels.
    starts[2 * start_count] = 2 * m->vector[0];
    starts[2 * start_count + 1] = 2 * m->vector[4];
    start_count++;
  };
  // Has to run before the vector is overwritten below, as it still holds the last picture's.
  add(mb);
  if (mb->column > 0) add(mb - 1);
  // The row above the top of a GOB belongs to another task that may be writing it at this moment,
  // so it is never read.
  if (!top_of_gob) add(mb - f->mb_columns);
  uint32_t activity;
  const uint32_t sad0 = sad_and_activity(f, mb, &activity);
  bool zero_coded = false;
  // Only a nearly still macroblock tries the zero vector first: a moving
  // one whose residual merely falls below the quantiser would otherwise be
  // skipped where a vector predicts it better, and coded twice.
  if (sad0 < 48u * static_cast<uint32_t>(f->gquant)) {
    // At quantiser 10 this is tried below a SAD of 480, a little under 2 per sample. The
    // difference sent is zero minus the predictor.
    mb->vector[0] = mb->vector[4] = 0;
    mb->mvd[0] = -mb->predictor[0];
    mb->mvd[4] = -mb->predictor[4];
    h263_encode_inter_mb(f, mb);
    // Nothing to send: the search is saved and the copied reference is the final reconstruction.
    if (mb->type == H263_MB_NOT_CODED) return;
    zero_coded = true;
  }
  motion_search_request_t r{};
  r.x = 16 * mb->column;
  r.y = 16 * mb->row;
  r.starts = starts;
  r.start_count = start_count;
  r.px = 2 * mb->predictor[0];
  r.py = 2 * mb->predictor[4];
  motion_search_block(&ctx->search, &r);
  // An intra macroblock costs its DC values and every coefficient at full
  // size, an inter one mostly less than its SAD says: intra must win
  // clearly.
  if (static_cast<int64_t>(activity) + 300 < r.cost) {
    intra_mb(f, mb);
    return;
  }
  // A quarter pixel halves to zero, so the search came back to the vector already coded, and the
  // trial stands.
  if (zero_coded && abs(r.vx) <= 1 && abs(r.vy) <= 1) return;
  // Division drops the fraction towards zero: 3 and -3 quarter pixels become 1 and -1 half pixels.
  mb->vector[0] = r.vx / 2;
  mb->vector[4] = r.vy / 2;
  mb->mvd[0] = mb->vector[0] - mb->predictor[0];
  mb->mvd[4] = mb->vector[4] - mb->predictor[4];
  h263_encode_inter_mb(f, mb);
}

// The caller's picture is usually fresh from memory, and a macroblock
// reads sixteen rows of it at once, too many streams for the processor to
// foresee: a row of macroblocks is fetched while the one above is coded.
void prefetch_row(const image_t *p, int row) {
  // Steps by 64 bytes, a common cache line size, so each line is asked for about once. These are
  // only hints and change no result.
  for (int plane = 0; plane < 3; plane++) {
    const int size = plane ? 8 : 16, bytes = plane ? (p->width + 1) / 2 : p->width;
    const uint8_t *line = p->plane[plane] + size * row * p->pitch[plane];
    for (int y = 0; y < size; y++, line += p->pitch[plane])
      for (int x = 0; x < bytes; x += 64) __builtin_prefetch(line + x);
  }
}

// Called once at the end of each GOB task. Counting under the frame's lock lets exactly one task
// see that it was the last.
void finish_gob(h263_encode_frame_t *f) {
  h263_encode_t *ctx = f->ctx;
  os_lock_obtain(&f->lock);
  const bool last = ++f->finished_gobs == f->gobs;
  os_lock_release(&f->lock);
  os_lock_obtain(&ctx->pipeline_lock);
  // During destruction the frame end is not submitted, so the last GOB gives back its own count
  // and clears `running` in its place.
  const bool submit = last && !ctx->destroying;
  if (!submit) ctx->pending--;
  if (last && !submit) ctx->running = 0;
  os_lock_release(&ctx->pipeline_lock);
  // The frame-end task takes over the last GOB's pending count.
  if (submit) block_task_submit(f->frame_end_task);
}

}  // namespace

// Codes the macroblock with the vector already in mb->vector and updates the reconstruction to
// match. The type ends as not coded if the vector is zero and no block has coefficients.
void h263_encode_inter_mb(h263_encode_frame_t *f, h263_mb_t *mb) {
  mb->type = H263_MB_INTER;
  mb->quantiser = f->gquant;
  mb->intradc = 0;
  const int mvx = mb->vector[0], mvy = mb->vector[4];
  // The prediction goes straight into the reconstruction, which then needs
  // no more where the residual quantises to nothing, as most do. A vector
  // that leaves the picture predicts as the decoder does.
  int32_t sads[6];
  for (int k = 0; k < 6; k++) {
    int plane, x, y;
    h263_block_position(mb, k, &plane, &x, &y);
    // A zero vector needs no interpolation and is a plain copy; so is a block for which
    // h263_block_predict_inside says no.
    const bool moved = (mvx != 0 || mvy != 0) && h263_block_predict_inside(f->reference, plane, x, y, mvx, mvy);
    if (moved)
      h263_block_predict_store(f->reference, f->reconstruction, plane, x, y, mvx, mvy, 0);
    else
      h263_block_copy(f->reference, f->reconstruction, plane, x, y);
    // Chroma only; the four luma sums come from one call after the loop, when the whole luma
    // prediction is in place.
    if (k >= 4) sads[k] = h263_block_sad(f->source, f->reconstruction, plane, x, y);
  }
  h263_macroblock_sads(f->source, f->reconstruction, 16 * mb->column, 16 * mb->row, sads);
  bool coded = false;
  for (int k = 0; k < 6; k++) {
    // Cleared first, because each early exit below leaves the block without coefficients.
    mb->counts[k] = 0;
    // Two cheap tests, first on the SAD and then on the residual's energy, spare most still blocks
    // the transform. A block that passes neither is transformed and may still quantise to nothing.
    if (h263_block_sum_quantises_to_nothing(sads[k], f->gquant)) continue;
    int plane, x, y;
    h263_block_position(mb, k, &plane, &x, &y);
    int16_t residual[64], out[64];
    if (h263_block_energy_quantises_to_nothing(
            h263_block_difference(f->source, f->reconstruction, plane, residual, x, y), f->gquant))
      continue;
    h263_fdct_quant_residual(mb->levels[k], &mb->counts[k], residual, f->gquant);
    if (mb->counts[k] == 0) continue;
    h263_dequant_idct(out, 0, 0, mb->levels[k], mb->counts[k], f->gquant);
    h263_block_add(f->reconstruction, plane, out, x, y);
    coded = true;
  }
  // A macroblock that moved must be sent even without coefficients, or the decoder would not learn
  // its vector.
  if (!coded && mvx == 0 && mvy == 0) mb->type = H263_MB_NOT_CODED;
}

// Codes the macroblock rows of one GOB into a buffer of its own. GOBs can run in parallel since
// each writes only its own rows, predicts vectors within itself and reads the finished reference
// picture.
error_code h263_encode_gob(void *data, int g) {
  auto *f = static_cast<h263_encode_frame_t *>(data);
  h263_encode_gob_t *gob = &f->gob[g];
  bitstream_t *w = &gob->writer;
  bitstream_from_mem(w, gob->buffer, sizeof gob->buffer);
  gob->overflowed = 0;
  if (g == 0)
    h263_encode_picture_header(w, &f->header);
  else
    h263_encode_gob_header(w, &f->header, g, f->gquant, 1);
  const int first_row = g * f->rows_per_gob;
  // The last GOB may have fewer rows: of 45 rows with two to a GOB, GOB 22 holds row 44 alone.
  const int end_row = first_row + f->rows_per_gob < f->mb_rows ? first_row + f->rows_per_gob : f->mb_rows;
  for (int row = first_row; row < end_row; row++) {
    if (row + 1 < f->mb_rows) prefetch_row(f->source, row + 1);
    for (int column = 0; column < f->mb_columns; column++) {
      h263_mb_t *mb = &f->mbs[row * f->mb_columns + column];
      mb->address = row * f->mb_columns + column;
      mb->column = column;
      mb->row = row;
      // The rows are still walked to the end after an overflow, so that every macroblock of the
      // new reference has defined samples.
      if (gob->overflowed) {
        conceal_mb(f, mb);
        continue;
      }
      const uint64_t written = bitstream_bits_written(w);
      // Checked before a macroblock is written, so the buffer needs room beyond the limit for one
      // whole macroblock and the bits that close the GOB.
      if (written >= H263_GOB_LIMIT_BITS) {
        QZ_WARN(DEBUG_VIDEO, "GOB overflow: %d bits written at GOB %d MB %d.", static_cast<int>(written), g,
                mb->address);
        bitstream_write_bits(w, 0, 24);
        gob->overflowed = 1;
        // Atomic, because GOB tasks may overflow at the same time; h263_encode_frame_end reads it
        // to ask for an intra picture.
        __atomic_store_n(&f->overflow, 1, __ATOMIC_RELAXED);
        conceal_mb(f, mb);
        continue;
      }
      // Stays zero in an intra picture, which sends no vectors. Elsewhere the prediction reads
      // neighbours this task has already decided, hence the strict left-to-right, top-to-bottom
      // order.
      int px = 0, py = 0;
      if (f->picture_type == 1) h263_predict_mv(mb, f->mb_columns, row == first_row, f->mbs, &px, &py);
      mb->predictor[0] = px;
      mb->predictor[4] = py;
      if (f->picture_type == 0 || column == f->forced_column)
        intra_mb(f, mb);
      else
        decide_mb(f, mb, row == first_row);
      h263_encode_mb_layer(w, &f->header, mb);
    }
  }
  // Each GOB ends on a whole byte, which lets the frame end join them with plain copies.
  bitstream_write_byte_align(w);
  bitstream_flush(w);
  gob->bytes = static_cast<int32_t>(bitstream_bits_written(w) / 8);
  finish_gob(f);
  return ERROR_SUCCESS;
}

error_code h263_encode_frame_end(void *data, int) {
  auto *f = static_cast<h263_encode_frame_t *>(data);
  h263_encode_t *ctx = f->ctx;
  // The task record goes back to its pool when this returns (asynchronous
  // mode); nothing may look at it after.
  if (ctx->async) f->frame_end_task = nullptr;
  uint32_t total = 0;
  for (int g = 0; g < f->gobs; g++) total += static_cast<uint32_t>(f->gob[g].bytes);
  const bool inter = f->picture_type == 1;
  bool keep = true;
  // Rate control is told the size of every picture it started, kept or not, and may still reject
  // it now that the real size is known.
  if (ctx->fixed_qp)
    QZ_DEBUG(DEBUG_VIDEO, "Fixed QP: quant %d size %d.", f->pquant, static_cast<int>(total * 8));
  else
    keep = h263_rate_control_end(&ctx->rc, int64_t{total} * 8, f->pquant, inter);
  // Checked before any space is claimed in the stream, as the GOBs are copied without a further
  // bound.
  if (keep && (!ctx->stream || total > ctx->stream->max_lump_size)) {
    QZ_WARN(DEBUG_VIDEO, "Picture of %u bytes does not fit the output stream.", total);
    keep = false;
  }
  if (f->source == f->input) f->source = nullptr;
  if (!keep) {
    // The fifth drop counted here asks for an intra picture and starts the count again.
    if (++ctx->rc.end_drops >= 5) {
      __atomic_store_n(&ctx->intra_requested, 1, __ATOMIC_RELAXED);
      ctx->rc.end_drops = 0;
    }
    ctx->dropped_frames++;
    // The context's reference stays as it is: decoders never see this picture, so the next must
    // not predict from it.
    release(&f->input);
    release(&f->source);
    release(&f->reconstruction);
  } else {
    // May block until the stream has room; the GOBs stay in their own buffers until then.
    stream_wait_for_lump_space(ctx->stream);
    const uint64_t index = lump_next(ctx->stream);
    lump_t *lump = stream_lump(ctx->stream, index);
    uint8_t *out = lump->data;
    for (int g = 0; g < f->gobs; g++) {
      memcpy(out, f->gob[g].buffer, static_cast<size_t>(f->gob[g].bytes));
      out += f->gob[g].bytes;
    }
    lump->start_bit = 0;
    lump->end_bit = total * 8;
    lump->timestamp = f->timestamp;
    // The bit of value 4 is set for intra pictures only.
    lump->flags = inter ? 3 : 7;
    // Called once data, length, timestamp and flags are all in place.
    if (ctx->lump_ready) ctx->lump_ready(ctx->stream, index, ctx->user);
    if (ctx->reconstructed_callback) ctx->reconstructed_callback(f->reconstruction, ctx->user);
    release(&f->input);
    release(&f->source);
    release(&ctx->reference);
    // The frame's reference moves to the context and is not released here. The old reference goes
    // just before, when all GOBs have finished reading it.
    ctx->reference = f->reconstruction;
    f->reconstruction = nullptr;
    ctx->last_width = f->width;
    ctx->last_height = f->height;
    ctx->last_quant = f->gquant;
    if (ctx->total_frames == 0)
      framerate_start(&ctx->rate);
    else
      framerate_next(&ctx->rate);
    ctx->total_frames++;
    if (!inter) ctx->intra_frames++;
    // Decoders conceal what an overflowing GOB left out; only an intra
    // picture brings their pictures and this reference together again.
    if (__atomic_load_n(&f->overflow, __ATOMIC_RELAXED)) __atomic_store_n(&ctx->intra_requested, 1, __ATOMIC_RELAXED);
  }
  // The picture it pointed to may already have been released above.
  f->reference = nullptr;
  QZ_TRACE(DEBUG_VIDEO, "Frame complete.");
  // Must come last: in asynchronous mode the next picture may start at once on another thread and
  // reset this same frame record.
  hand_over(ctx);
  return ERROR_SUCCESS;
}
