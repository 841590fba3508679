// Lumps to pictures: GOB after GOB through the parser, lost or broken GOBs
// concealed, each GOB reconstructed as its own block task, and the picture
// handed on by the frame-end task once every GOB is in.

#include <cstddef>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_decoder.h"

namespace {

void lock(h263_decode_context_t *ctx) { os_lock_obtain(&ctx->lock); }
void unlock(h263_decode_context_t *ctx) { os_lock_release(&ctx->lock); }

// Consumed lumps may be reused by the producer; the counter never goes back.
void release_lump(lump_stream_t *stream, uint64_t index) {
  os_cond_obtain(&stream->cond);
  if (index > stream->lump_start) stream->lump_start = index;
  os_cond_signal(&stream->cond);
  os_cond_release(&stream->cond);
}

// Lays a pool picture out for the picture's size. The rows are rounded up
// to whole macroblocks so that the last macroblock row stays in its plane;
// the picture says its real height.
void size_picture(image_t *picture, int width, int height) {
  const int w16 = (width + 15) & ~15, h16 = (height + 15) & ~15;
  const int chroma = ((width + 1) / 2 + 15) & ~15;
  int pitches[3] = {w16, chroma, chroma};
  image_make_aligned_helper(picture, IMAGE_FORMAT_I420, w16, h16, 16, picture->raw, picture->raw_size, 3,
                            pitches);
  picture->width = width;
  picture->height = height;
}

void issue(h263_decode_context_t *ctx, const char *name, block_task_function function, void *data, int arg) {
  block_task_issue(ctx->tasks, name, function, data, arg, ctx->priority, static_cast<intptr_t>(ctx->group_id));
}

void issue_transforms(h263_decode_context_t *ctx, h263_decode_frame_t *f, int gn, bool concealed) {
  lock(ctx);
  const bool go = !ctx->destroying;
  if (go) ctx->outstanding++;
  unlock(ctx);
  if (go)
    issue(ctx, concealed ? "H.263 decode transforms (error)" : "H.263 decode transforms",
          h263_decode_transforms_task, f, gn);
}

void mb_range(const h263_decode_frame_t *f, int gn, int *first, int *end) {
  const int per_gob = f->mb_columns * f->rows_per_gob, total = f->mb_columns * f->mb_rows;
  *first = gn * per_gob;
  *end = (gn + 1) * per_gob < total ? (gn + 1) * per_gob : total;
  if (*first > total) *first = total;
}

int median(int a, int b, int c) {
  if (a > b) std::swap(a, b);
  if (b > c) b = c;
  return a > b ? a : b;
}

void reconstruct_vectors(h263_decode_frame_t *f, int gn) {
  int first, end;
  mb_range(f, gn, &first, &end);
  const int gob_top_row = gn * f->rows_per_gob;
  for (int i = first; i < end; i++) {
    h263_mb_t *mb = &f->mbs[i];
    const int t = mb->type;
    if (t == H263_MB_INTER || t == H263_MB_INTER_Q || t == H263_MB_INTER4V || t == H263_MB_INTER4V_Q) {
      int px, py;
      const int top = mb->row == 0 || (mb->row == gob_top_row && f->gob[gn].header);
      h263_predict_mv(mb, f->mb_columns, top, f->mbs, &px, &py);
      auto wrap = [](int v) { return v < -32 ? v + 64 : v > 31 ? v - 64 : v; };
      mb->predictor[0] = px;
      mb->predictor[4] = py;
      mb->vector[0] = wrap(px + mb->mvd[0]);
      mb->vector[4] = wrap(py + mb->mvd[4]);
    } else {
      mb->vector[0] = mb->vector[4] = 0;
    }
  }
}

bool start_lump(const lump_t *lump) { return (lump->flags & LUMP_FLAG_FIRST) != 0; }

void frame_start(h263_decode_context_t *ctx, h263_decode_frame_t *f, error_code *r) {
  if (f->picture_type == 1) {
    if (ctx->last_image) {
      f->reference = ctx->last_image;
      ctx->last_image = nullptr;
    } else {
      QZ_INFO(DEBUG_VIDEO,
              "H.263 warning: Decoding non-intra frame (type %d) but no reference image - using blank frame as reference.",
              f->picture_type);
      image_t *blank = image_pool_alloc_blocking(&ctx->pool);
      size_picture(blank, f->width, f->height);
      for (int p = 0; p < 3; p++) {
        const int rows = p ? ((f->height + 15) & ~15) / 2 : (f->height + 15) & ~15;
        memset(blank->plane[p], 128, static_cast<size_t>(blank->pitch[p]) * static_cast<size_t>(rows));
      }
      f->reference = blank;
      *r = ERROR_INTRA_NEEDED;
    }
  } else {
    f->reference = nullptr;
    ctx->intra_needed = 0;
  }
  f->current = image_pool_alloc_blocking(&ctx->pool);
  size_picture(f->current, f->width, f->height);
  f->current->timestamp = static_cast<uint64_t>(f->timestamp);
  os_lock_obtain(&f->lock);
  f->completed_gobs = 0;
  os_lock_release(&f->lock);
  block_task *task = block_task_alloc(ctx->tasks);
  task->name = "H.263 decode frame end";
  task->function = h263_decode_frame_end_task;
  task->data = f;
  task->arg = 0;
  task->priority = ctx->priority;
  task->extra = static_cast<intptr_t>(ctx->group_id);
  task->free_when_done = ctx->async ? 1 : 0;
  f->frame_end_task = task;
}

void forget_frame_end(h263_decode_frame_t *f) {
  if (f->frame_end_task) block_task_free(f->frame_end_task);
  f->frame_end_task = nullptr;
}

}  // namespace

void h263_decode_frame_reset(h263_decode_context_t *ctx, h263_decode_frame_t *f, int64_t timestamp) {
  f->ctx = ctx;
  f->completed_gobs = 0;
  f->frame_end_task = nullptr;
  f->timestamp = timestamp;
  f->last_gn = -1;
  f->tr = f->picture_type = f->source_format = f->rounding = 0;
  f->current = f->reference = nullptr;
  f->width = f->height = f->mb_columns = f->mb_rows = f->rows_per_gob = f->gobs = 0;
  f->pquant = f->quant = 0;
  f->format = &ctx->format;
  f->format_saved = &ctx->format;
  f->mbs = ctx->mbs;
  memset(f->gob, 0, sizeof f->gob);
}

namespace {

void conceal_range(h263_decode_context_t *ctx, h263_decode_frame_t *f, int from, int to) {
  for (int gn = from; gn <= to; gn++) h263_decode_conceal_gob(ctx, f, gn);
}

// `width` bytes of each of `rows` rows. The row loop has a fixed count, so
// that it unrolls and its end is never mispredicted.
template <int rows, int width>
inline void copy_column(uint8_t *d, ptrdiff_t to_pitch, const uint8_t *s, ptrdiff_t from_pitch) {
#pragma GCC unroll 16
  for (int y = 0; y < rows; y++, s += from_pitch, d += to_pitch) memcpy(d, s, width);
}

// A plane's strip of `bytes` (a multiple of 8) across `rows` rows, a column
// of 32 bytes at a time.
template <int rows>
void copy_strip(uint8_t *d, ptrdiff_t to_pitch, const uint8_t *s, ptrdiff_t from_pitch, int bytes) {
  int x = 0;
  for (; x + 32 <= bytes; x += 32) copy_column<rows, 32>(d + x, to_pitch, s + x, from_pitch);
  if (x + 16 <= bytes) {
    copy_column<rows, 16>(d + x, to_pitch, s + x, from_pitch);
    x += 16;
  }
  if (x < bytes) copy_column<rows, 8>(d + x, to_pitch, s + x, from_pitch);
}

// Macroblocks that are not coded are the reference's; a run of them along a
// macroblock row is copied as one strip.
void copy_macroblocks(image_t *to, const image_t *from, int column, int row, int count) {
  for (int plane = 0; plane < 3; plane++) {
    const int size = plane ? 8 : 16;
    // The pitches in locals: the copies could alias them.
    const ptrdiff_t from_pitch = from->pitch[plane], to_pitch = to->pitch[plane];
    const uint8_t *s = from->plane[plane] + size * row * from_pitch + size * column;
    uint8_t *d = to->plane[plane] + size * row * to_pitch + size * column;
    if (plane == 0)
      copy_strip<16>(d, to_pitch, s, from_pitch, 16 * count);
    else
      copy_strip<8>(d, to_pitch, s, from_pitch, 8 * count);
  }
}

// Not-coded macroblocks from i on in the same macroblock row, before end.
int not_coded_run(const h263_mb_t *mbs, int i, int end) {
  int j = i + 1;
  while (j < end && mbs[j].type == H263_MB_NOT_CODED && mbs[j].row == mbs[i].row) j++;
  return j - i;
}

void inter_macroblock(h263_decode_frame_t *f, const h263_mb_t *mb) {
  const image_t *ref = f->reference;
  image_t *cur = f->current;
  const int mvx = mb->vector[0], mvy = mb->vector[4];
  int k = 0;
  // The luma as one 16x16 prediction where its window is inside, the coded
  // blocks' residuals then added onto it.
  if (h263_block_predict_inside16(ref, 16 * mb->column, 16 * mb->row, mvx, mvy)) {
    h263_block_predict_store16(ref, cur, 16 * mb->column, 16 * mb->row, mvx, mvy, f->rounding);
    for (; k < 4; k++) {
      if (mb->counts[k] <= 0) continue;
      int plane, x, y;
      h263_block_position(mb, k, &plane, &x, &y);
      int16_t residual[64];
      h263_dequant_idct_unclipped(residual, 0, 0, mb->levels[k], mb->counts[k], mb->quantiser);
      h263_block_add(cur, plane, residual, x, y);
    }
  }
  bool inside = false;
  for (; k < 6; k++) {
    int plane, x, y;
    h263_block_position(mb, k, &plane, &x, &y);
    // The second chroma block's window is the first's, in a plane of the
    // same size.
    if (k != 5) inside = h263_block_predict_inside(ref, plane, x, y, mvx, mvy);
    if (inside && mb->counts[k] == 0) {
      h263_block_predict_store(ref, cur, plane, x, y, mvx, mvy, f->rounding);
      continue;
    }
    int16_t prediction[64];
    if (inside) {
      h263_block_predict(ref, plane, prediction, x, y, mvx, mvy, f->rounding);
    } else {
      QZ_INFO(DEBUG_VIDEO, "H.263 warning: Motion vectors point outside image [8x8 block at %d,%d has MV %+d,%+d].",
              x, y, mvx, mvy);
      h263_block_load(ref, plane, prediction, x, y);
    }
    int16_t residual[64];
    const bool coded = mb->counts[k] > 0;
    if (coded) h263_dequant_idct_unclipped(residual, 0, 0, mb->levels[k], mb->counts[k], mb->quantiser);
    h263_block_store_sum(cur, plane, prediction, coded ? residual : nullptr, x, y);
  }
}

}  // namespace

void h263_predict_mv(h263_mb_t *mb, int columns, int top_of_gob, const h263_mb_t *mbs, int *px, int *py) {
  const int i = mb->address;
  const bool first_column = mb->column == 0, last_column = mb->column == columns - 1;
  const h263_mb_t *left = first_column ? nullptr : &mbs[i - 1];
  const int l[2] = {left ? left->vector[0] : 0, left ? left->vector[4] : 0};
  if (top_of_gob) {
    *px = l[0];
    *py = l[1];
    return;
  }
  const h263_mb_t *above = &mbs[i - columns];
  const h263_mb_t *right = last_column ? nullptr : &mbs[i - columns + 1];
  const int a[2] = {above->vector[0], above->vector[4]};
  const int r[2] = {right ? right->vector[0] : 0, right ? right->vector[4] : 0};
  *px = median(l[0], a[0], r[0]);
  *py = median(l[1], a[1], r[1]);
}

void h263_decode_conceal_gob(h263_decode_context_t *ctx, h263_decode_frame_t *f, int gn) {
  int first, end;
  mb_range(f, gn, &first, &end);
  for (int i = first; i < end; i++) {
    h263_mb_t *mb = &f->mbs[i];
    mb->address = i;
    mb->column = i % f->mb_columns;
    mb->row = i / f->mb_columns;
    mb->vector[0] = mb->vector[4] = 0;
    if (f->picture_type == 1) {
      mb->type = H263_MB_NOT_CODED;
      continue;
    }
    mb->type = H263_MB_INTRA;
    mb->cbpy = mb->cbpc = 0;
    mb->intradc = 1;
    for (int k = 0; k < 6; k++) {
      mb->dc[k] = 1024;
      mb->counts[k] = 0;
    }
    mb->quantiser = 31;
  }
  issue_transforms(ctx, f, gn, true);
}

error_code h263_decode_transforms_task(void *data, int gn) {
  auto *f = static_cast<h263_decode_frame_t *>(data);
  h263_decode_context_t *ctx = f->ctx;
  int first, end;
  mb_range(f, gn, &first, &end);
  for (int i = first; i < end; i++) {
    const h263_mb_t *mb = &f->mbs[i];
    if (mb->type == H263_MB_NOT_CODED) {
      const int run = not_coded_run(f->mbs, i, end);
      copy_macroblocks(f->current, f->reference, mb->column, mb->row, run);
      i += run - 1;
    } else if (h263_mb_is_intra(mb->type)) {
      for (int k = 0; k < 6; k++) {
        int plane, x, y;
        h263_block_position(mb, k, &plane, &x, &y);
        int16_t out[64];
        h263_dequant_idct_unclipped(out, mb->dc[k], 1, mb->levels[k], mb->counts[k], mb->quantiser);
        h263_block_store_clipped(f->current, plane, out, x, y);
      }
    } else {
      inter_macroblock(f, mb);
    }
  }
  os_lock_obtain(&f->lock);
  const bool done = ++f->completed_gobs == f->gobs;
  os_lock_release(&f->lock);
  lock(ctx);
  const bool submit = done && !ctx->destroying;
  // The frame-end task takes over this task's outstanding count.
  if (!submit) ctx->outstanding--;
  unlock(ctx);
  if (submit) block_task_submit(f->frame_end_task);
  return ERROR_SUCCESS;
}

error_code h263_decode_frame_end_task(void *data, int) {
  auto *f = static_cast<h263_decode_frame_t *>(data);
  h263_decode_context_t *ctx = f->ctx;
  if (f->picture_type == 0) ctx->intra_frames++;
  ctx->total_frames++;
  if (ctx->image_callback) ctx->image_callback(f->current, f->timestamp, ctx->callback_user);
  if (f->reference) image_pool_dec_ref(f->reference);
  f->reference = nullptr;
  if (ctx->last_image) image_pool_dec_ref(ctx->last_image);
  ctx->last_image = f->current;
  f->current = nullptr;
  ctx->delivered_width = ctx->last_image->width;
  ctx->delivered_height = ctx->last_image->height;
  if (!ctx->receiving) {
    framerate_start(&ctx->rate);
    ctx->receiving = 1;
  } else {
    framerate_next(&ctx->rate);
  }
  lock(ctx);
  ctx->outstanding--;
  bool reschedule = false;
  if (ctx->async) {
    if (ctx->lump_waiting_frame_end) {
      ctx->lump_waiting_frame_end = 0;
      ctx->lump_in_flight = 0;
      reschedule = true;
    } else {
      ctx->frame_end_done = 1;
    }
  }
  unlock(ctx);
  if (reschedule) h263_decode_schedule(ctx);
  return ERROR_SUCCESS;
}

error_code h263_decode_lump(h263_decode_context_t *ctx, lump_t *lump, int64_t timestamp, uint64_t sequence) {
  if (!ctx->initialised) return ERROR_NOT_ALLOWED;
  QZ_TRACE(DEBUG_VIDEO, "(%p, %p, %lld, %d).", static_cast<void *>(ctx), static_cast<void *>(lump),
           static_cast<long long>(timestamp), static_cast<int>(sequence));
  h263_decode_frame_t *f = &ctx->frame;
  if (start_lump(lump)) {
    if (ctx->frame_in_progress) {
      QZ_INFO(DEBUG_VIDEO, "H.263 warning: Decoding start lump but partial frame present.");
      // The same lump is offered again; stepped back before the concealment
      // can finish the picture and let the next lump be scheduled.
      lock(ctx);
      ctx->next_lump--;
      unlock(ctx);
      conceal_range(ctx, f, f->last_gn + 1, f->gobs - 1);
      ctx->frame_in_progress = 0;
      return ERROR_TRY_AGAIN;
    }
    h263_decode_frame_reset(ctx, f, timestamp);
  } else if (!ctx->frame_in_progress) {
    QZ_WARN(DEBUG_VIDEO, "H.263 decode error: Decoding non-start lump as first in frame - giving up.");
    ctx->decode_errors++;
    ctx->picture_dropped = 1;
    return ERROR_UNKNOWN;
  }
  h263_bits_t bits;
  h263_bits_init(&bits, lump->data, lump->start_bit, lump->end_bit);
  bool ends = (lump->flags & LUMP_FLAG_LAST) != 0;
  error_code r = ERROR_SUCCESS;
  while (h263_bits_left(&bits) >= 8) {
    const int prev = f->last_gn;
    error_code rc = h263_decode_gob_layer(ctx, &bits, f);
    const int g = f->last_gn;
    const int expected = prev + 1;
    if (prev == -1) {
      if (g != 0 || rc != ERROR_SUCCESS) {
        if (g != 0) QZ_INFO(DEBUG_VIDEO, "H.263 warning: Decoding start lump but not picture start [GN %d].", g);
        ctx->dropped_frames++;
        QZ_INFO(DEBUG_VIDEO, "H.263 warning: Decode error fatal - dropping frame.");
        forget_frame_end(f);
        ctx->frame_in_progress = 0;
        ctx->picture_dropped = 1;
        return ERROR_UNKNOWN;
      }
      frame_start(ctx, f, &r);
    }
    if (g <= prev) {
      QZ_INFO(DEBUG_VIDEO, "H.263 warning: Duplicate GOBs: expected GN %d found GN %d.", expected, g);
      break;
    }
    if (g >= f->gobs) {
      QZ_INFO(DEBUG_VIDEO, "H.263 warning: Corrupted GOB: GN %d out of range - %d GOBs in frame.", g, f->gobs);
      f->last_gn = f->gobs - 1;
      conceal_range(ctx, f, expected, f->gobs - 1);
      r = ERROR_INTRA_NEEDED;
      ends = true;
      break;
    }
    if (expected < g) {
      QZ_INFO(DEBUG_VIDEO, "H.263 warning: Missed GOBs: expected GN %d found GN %d.", expected, g);
      conceal_range(ctx, f, expected, g - 1);
    }
    if (rc != ERROR_SUCCESS) {
      h263_decode_conceal_gob(ctx, f, g);
    } else {
      reconstruct_vectors(f, g);
      issue_transforms(ctx, f, g, false);
    }
    if (g == f->gobs - 1) {
      if (!ends) {
        QZ_INFO(DEBUG_VIDEO, "H.263 warning: Frame end reached in non-end lump?");
        ends = true;
      }
      if (h263_bits_left(&bits) >= 8)
        QZ_INFO(DEBUG_VIDEO, "H.263 warning: Frame completed with %d bits left in lump bitstream.",
                static_cast<int>(h263_bits_left(&bits)));
      break;
    }
    if (rc != ERROR_SUCCESS) {
      r = ERROR_INTRA_NEEDED;
      break;
    }
  }
  if (ends) {
    conceal_range(ctx, f, f->last_gn + 1, f->gobs - 1);
    ctx->frame_in_progress = 0;
  } else {
    ctx->frame_in_progress = 1;
  }
  if (r == ERROR_INTRA_NEEDED) {
    ctx->intra_needed = 1;
    return ERROR_INTRA_NEEDED;
  }
  return ctx->intra_needed ? ERROR_INTRA_NEEDED : r;
}

error_code h263_decode_lump_task(void *data, int) {
  auto *ctx = static_cast<h263_decode_context_t *>(data);
  const uint64_t i = ctx->lump_index;
  QZ_TRACE(DEBUG_VIDEO, "Eat: low %lld high %lld eating %lld.", static_cast<long long>(ctx->next_lump),
           static_cast<long long>(ctx->last_available), static_cast<long long>(i));
  lump_t *lump = stream_lump(ctx->stream, i);
  ctx->picture_dropped = 0;
  error_code rc = h263_decode_lump(ctx, lump, lump->timestamp, lump->rtp_seq_range);
  // A start lump that met an unfinished picture has already stepped the
  // next lump back; the lump is not done with yet.
  if (rc == ERROR_TRY_AGAIN)
    rc = ERROR_SUCCESS;
  else
    release_lump(ctx->stream, i);
  if (ctx->async) {
    lock(ctx);
    ctx->last_result = rc;
    bool next = false, reschedule = false;
    if (ctx->picture_dropped) {
      ctx->lump_in_flight = 0;
      ctx->outstanding--;
      reschedule = true;
    } else if (ctx->frame_in_progress) {
      if (!ctx->destroying && ctx->next_lump <= ctx->last_available) {
        ctx->lump_index = ctx->next_lump++;
        next = true;
      } else {
        ctx->lump_in_flight = 0;
        ctx->outstanding--;
      }
    } else {
      // This lump ended its picture: the next one waits for the frame end.
      ctx->outstanding--;
      if (ctx->frame_end_done) {
        ctx->frame_end_done = 0;
        ctx->lump_in_flight = 0;
        reschedule = true;
      } else {
        ctx->lump_waiting_frame_end = 1;
      }
    }
    unlock(ctx);
    if (next) issue(ctx, "H.263 decode lump", h263_decode_lump_task, ctx, 0);
    if (reschedule) h263_decode_schedule(ctx);
    return rc;
  }
  h263_decode_frame_t *f = &ctx->frame;
  if (!ctx->frame_in_progress && f->frame_end_task) {
    block_task_process_until_complete(ctx->tasks, f->frame_end_task);
    block_task_free(f->frame_end_task);
    f->frame_end_task = nullptr;
  }
  return rc;
}

namespace {

// The caller issues nothing meanwhile, so the count only falls.
void wait_for_tasks(h263_decode_context_t *ctx) {
  for (;;) {
    lock(ctx);
    const int n = ctx->outstanding;
    unlock(ctx);
    if (n == 0) return;
    time_sleep(qz_dur_from_ms(1));
  }
}

}  // namespace

void h263_decode_forget_stream(h263_decode_context_t *ctx) {
  if (!ctx->initialised) return;
  h263_decode_frame_t *f = &ctx->frame;
  // A picture still open is finished, as a new start lump would, but goes to
  // nobody: it belongs to the stream before.
  ctx->image_callback = nullptr;
  if (ctx->async) wait_for_tasks(ctx);
  if (ctx->frame_in_progress) {
    conceal_range(ctx, f, f->last_gn + 1, f->gobs - 1);
    ctx->frame_in_progress = 0;
  }
  if (ctx->async) {
    wait_for_tasks(ctx);
  } else if (f->frame_end_task) {
    block_task_process_until_complete(ctx->tasks, f->frame_end_task);
    forget_frame_end(f);
  }
  // Nothing of the old stream may serve the new one as a reference.
  if (ctx->last_image) image_pool_dec_ref(ctx->last_image);
  ctx->last_image = nullptr;
  h263_decode_frame_reset(ctx, f, 0);
  ctx->format = {};
  ctx->intra_needed = 0;
  ctx->last_result = ERROR_SUCCESS;
  ctx->lump_in_flight = ctx->picture_dropped = ctx->frame_end_done = ctx->lump_waiting_frame_end = 0;
}

error_code h263_decode_schedule(h263_decode_context_t *ctx) {
  if (!ctx->async) {
    error_code result = ERROR_SUCCESS;
    while (ctx->next_lump <= ctx->last_available) {
      ctx->lump_index = ctx->next_lump++;
      error_code rc = h263_decode_lump_task(ctx, 0);
      if (rc != ERROR_SUCCESS) result = rc;
    }
    return result;
  }
  lock(ctx);
  bool go = !ctx->destroying && !ctx->lump_in_flight && ctx->next_lump <= ctx->last_available;
  if (go) {
    ctx->lump_in_flight = 1;
    ctx->lump_index = ctx->next_lump++;
    ctx->outstanding++;
  }
  error_code result = ctx->last_result;
  unlock(ctx);
  if (go) issue(ctx, "H.263 decode lump", h263_decode_lump_task, ctx, 0);
  return result;
}
