// Slice production on the calling thread: slice records with their
// reference lists, one slice group over the picture cut into slices that
// fit the lump size, and the slices' lumps.

#include <cstring>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_macroblock.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_threads.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

// Forced (cheap) macroblocks make a slice look smaller than coding it
// properly would have: rate control sees the size it would have had.
int64_t extrapolated_size(int64_t size, int macroblocks, int forced) {
  if (forced == 0) return size;
  // With no properly coded macroblock to scale from, 50 bytes are assumed for each. This test also
  // keeps the divisor below positive.
  if (forced >= macroblocks) return int64_t{macroblocks} * 50;
  // Scales the size up as if the forced ones had cost nothing: 1000 bytes for 100 macroblocks, 20
  // of them forced, gives 1000 x 100 / 80 = 1250.
  return size * macroblocks / (macroblocks - forced);
}

// Bits one slice costs on the wire, packet headers included.
int64_t slice_cost_bits(const h264_encoder_ctx_t *ctx, int64_t bytes) {
  const bool qzv = ctx->config.quorvane_video != 0;
  const int64_t b = 8 * bytes;
  const int64_t lump = ctx->config.lump_size;
  // Payload bits that fit one packet: a lump size of 1200 gives (1200 + 5 - 17) x 8 = 9504 without
  // quorvane_video.
  const int64_t g = (qzv ? lump - 17 : lump + 5 - 17) * 8;
  if (b <= g || !ctx->config.non_interleaved_packets || g <= 16) return b + (qzv ? 360 : 320);
  // Rounds up b / (g - 16), as each fragment gives up 16 bits of payload. With g = 9504, 20000
  // bits need 29487 / 9488 = 3 packets, so 20000 + 3 x 336 = 21008 bits. The test above keeps the
  // divisor positive, also when no lump size is set.
  const int64_t packets = (b + g - 17) / (g - 16);
  return b + packets * (qzv ? 376 : 336);
}

// Turns the finished raw bytes into a lump and charges them to frame_bits. After the first
// overflow later slices are still counted in slices_written, but produce nothing.
void h264_emit_slice(h264_encoder_ctx_t *ctx, bitstream_t *bs, const uint8_t *data, int first, int end, int forced) {
  const int64_t size = static_cast<int64_t>((bitstream_bits_written(bs) + 7) / 8);
  ctx->slices_written++;
  if (ctx->lump_overflow) return;  // the frame is discarded anyway
  lump_t *lump = h264_encoder_lump_next(ctx);
  if (!h264_encode_emulation_prevention_lump(ctx, bs, data, lump)) {
    ctx->lump_overflow = true;
    return;
  }
  const int64_t output = lump_byte_length(lump);
  const int64_t extrapolated = extrapolated_size(size, end - first, forced);
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
         "Slice output: macroblocks %d-%d raw size %d output size %d extrapolated size %d.", first, end - 1,
         static_cast<int>(size), static_cast<int>(output), static_cast<int>(extrapolated));
  // Charges the larger of the real size, emulation prevention included, and the extrapolated one.
  ctx->frame_bits += slice_cost_bits(ctx, output > extrapolated ? output : extrapolated);
}

}  // namespace

void h264_slice_output_reset(h264_slice_output_t *output) {
  output->count = 0;
  output->next_mb = 0;
}

// Takes slices in any order and emits them in macroblock order. If 40-79 arrives first it waits;
// when 0-39 follows, it is inserted ahead, both go out and next_mb becomes 80. The node is copied
// but its data pointer is not, so those bytes must stay untouched until the slice is sent.
void h264_slice_output_add(h264_encoder_ctx_t *ctx, h264_slice_output_t *output, const h264_slice_node_t &node) {
  os_lock_obtain(&output->lock);
  int at = output->count;
  while (at > 0 && output->pending[at - 1].first > node.first) {
    output->pending[at] = output->pending[at - 1];
    at--;
  }
  output->pending[at] = node;
  output->count++;
  // Whoever completes the run in macroblock order sends it; the stream sees
  // one writer at a time because the lock is held.
  int sent = 0;
  while (sent < output->count && output->pending[sent].first <= output->next_mb) {
    h264_slice_node_t &n = output->pending[sent++];
    h264_emit_slice(ctx, &n.bs, n.data, n.first, n.end, n.forced);
    output->next_mb = n.end;
  }
  if (sent > 0) {
    // Moves the slices still waiting to the front, keeping them sorted.
    for (int i = sent; i < output->count; i++) output->pending[i - sent] = output->pending[i];
    output->count -= sent;
  }
  os_lock_release(&output->lock);
}

namespace {

// The slice being written. The bit writer is held by value so that a copy of it can undo a
// macroblock; run counts skipped macroblocks not yet in the stream.
struct slice_writer {
  h264_encoder_ctx_t *ctx;
  h264_slice_group_t *group;
  bitstream_t bs;
  h264_slice_header_t *slice;
  int first;
  uint32_t run;
  int forced;      // forced macroblocks of the slice
  uint32_t offset;  // where the slice starts in the group's buffer
};

void start_slice(slice_writer *w, int first) {
  h264_encoder_ctx_t *ctx = w->ctx;
  h264_slice_group_t *g = w->group;
  bitstream_from_mem(&w->bs, g->buffer + w->offset, g->size - w->offset);
  // Groups coded in parallel share the context's slice count and slice array, so allocation and
  // header writing happen under the lock. A group coded alone has none.
  if (g->slice_lock) os_lock_obtain(g->slice_lock);
  w->slice = h264_alloc_slice(ctx, first);
  h264_write_nal_unit_header(&w->bs, ctx->nal_ref_idc, ctx->nal_unit_type);
  h264_write_slice_header(&w->bs, ctx, w->slice);
  if (g->slice_lock) os_lock_release(g->slice_lock);
  g->last_qp = ctx->qp;  // what the header's slice_qp_delta gave
  w->first = first;
  w->run = 0;
  w->forced = 0;
}

// The slice's bytes, aligned for the next one behind it.
uint32_t finish_slice(slice_writer *w, int end) {
  // Skipped macroblocks at the end of a slice have no coded one after them to carry their run, so
  // it is written here, before the trailing bits.
  if (w->run > 0) h264_write_mb_skip_run(&w->bs, w->run);
  h264_write_rbsp_trailing_bits(&w->bs);
  bitstream_flush(&w->bs);
  const uint32_t size = static_cast<uint32_t>((bitstream_bits_written(&w->bs) + 7) / 8);
  QZ_ASSERT(size < ENCODE_SLICE_GROUP_OUTPUT_SIZE, "bytes < ENCODE_SLICE_GROUP_OUTPUT_SIZE: %d", static_cast<int>(size));
  const uint8_t *data = w->group->buffer + w->offset;
  // With an output queue the slice may wait, so its bytes stay and the next slice starts behind
  // them: 101 bytes take 104 + 4 = 108. Without one, the lump is made at once and the next slice
  // reuses the same offset.
  if (w->group->output) {
    h264_slice_output_add(w->ctx, w->group->output, {w->first, end, w->forced, w->bs, data});
    // A word apart: the stored writer flushes its last word again.
    const uint32_t taken = ((size + 3) & ~3u) + 4;
    w->offset += taken;
    return taken;
  }
  h264_emit_slice(w->ctx, &w->bs, data, w->first, end, w->forced);
  return size;
}

}  // namespace

// The record lives in ctx->pic.slices, and macroblocks keep pointers to it. The active count is
// settled before the list modification, which takes it as an argument, and the list is finalised
// last.
h264_slice_header_t *h264_alloc_slice(h264_encoder_ctx_t *ctx, int first_mb) {
  QZ_ASSERT(ctx->slice_count < ctx->max_slices,
            "index < ti->enc_ctx->max_slices: Ran out of slice_storage! Trying to allocate slice %d, have %d avail.",
            ctx->slice_count, ctx->max_slices);
  h264_slice_header_t *slice = &ctx->pic.slices[ctx->slice_count++];
  ctx->pic.num_slices = ctx->slice_count;
  *slice = h264_slice_header_t{};
  slice->slice_type = ctx->is_idr ? 2 : 0;
  slice->first_mb_in_slice = first_mb;
  h264_initialise_ref_pic_lists(&ctx->ref_pics, slice->slice_type, slice);
  // Only the references there are: a longer list names missing pictures.
  int available = 0;
  while (available < 16 && slice->ref_pic_list0[available]) available++;
  int active = ctx->pic.pps.num_ref_idx_l0_default_active_minus1 + 1;
  // With three active by default but one reference available, one is used. With none the count is
  // still 1, as the header field stores the count minus one.
  if (active > available) active = available > 0 ? available : 1;
  slice->num_ref_idx_l0_active_minus1 = active - 1;
  const h264_ref_list_modification_t &m = ctx->ref_list_modification;
  if (m.on && !ctx->is_idr) {
    int32_t ref_idx = 0;
    // Value 2 names a long-term picture; other values are a picture number difference, counted
    // from the current frame_num.
    if (m.modification_of_pic_nums_idc == 2) {
      h264_handle_ref_pic_reorder_long_term(m.value, &ctx->ref_pics, slice->num_ref_idx_l0_active_minus1,
                                            slice->ref_pic_list0, &ref_idx);
    } else {
      int32_t pred = ctx->frame_num;
      h264_handle_ref_pic_reorder_short_term(ctx->frame_num, ctx->max_frame_num, &ctx->ref_pics,
                                             static_cast<uint32_t>(m.modification_of_pic_nums_idc),
                                             static_cast<uint32_t>(m.value), slice->num_ref_idx_l0_active_minus1,
                                             slice->ref_pic_list0, &pred, &ref_idx);
    }
    slice->ref_list_modified = 1;
  }
  h264_finalise_ref_pic_lists(&ctx->ref_pics, slice);
  return slice;
}

// Codes into the context's own buffer with no lock, queue or progress counter, so each slice is
// emitted as soon as it is finished.
void h264_encode_slice_group(h264_encoder_ctx_t *ctx, int first, int end) {
  h264_slice_group_t group{ctx->slice_buffer, ctx->slice_buffer_size, 0, nullptr, nullptr, nullptr};
  h264_encode_slice_group_in(ctx, &group, first, end);
}

void h264_encode_slice_group_in(h264_encoder_ctx_t *ctx, h264_slice_group_t *group, int first, int end) {
  const int64_t lump_bits = int64_t{ctx->config.lump_size > 0 ? ctx->config.lump_size : 0} * 8;
  // hard is a limit a macroblock may not cross unless it is alone in its slice; soft, 80 bytes
  // lower, is where a slice is closed early. A lump size of 1200 gives 9600 and 8960 bits. Zero
  // turns both off.
  const int64_t hard = lump_bits, soft = lump_bits > 640 ? lump_bits - 640 : lump_bits;
  // The group fills at most two thirds of a lump, so that what emulation
  // prevention adds still fits.
  int64_t capacity = int64_t{ctx->output_stream->max_lump_size} * 2 / 3;
  if (capacity > group->size) capacity = group->size;
  const bool p_slice = !ctx->is_idr;
  slice_writer w{ctx, group, {}, nullptr, 0, 0, 0, 0};
  start_slice(&w, first);
  int64_t group_bytes = 0;  // bytes of the group's finished slices
  bool force_skip = false;
  // addr advances in the body only, because a macroblock that overflows its slice is coded again
  // at the same address.
  for (int addr = first; addr < end;) {
    if (!force_skip) {
      const int64_t left = capacity - group_bytes - static_cast<int64_t>(bitstream_bits_written(&w.bs) / 8);
      // The least the remaining macroblocks can take, at 8 bits each in an IDR picture and 1
      // otherwise: 396 left need 396 or 50 bytes. Once space runs within 60 bytes of that, the
      // rest of the group is forced.
      const int64_t need = ((ctx->is_idr ? 8 : 1) * int64_t{end - addr} + 7) / 8;
      if (left - 60 < need) {
        QZ_INFO(DEBUG_VIDEO, "Force skip: MB %d  slice %d-%d  space %d min %d.", addr, first, end - 1,
                static_cast<int>(left), static_cast<int>(need));
        force_skip = true;
      }
    }
    ctx->pic.macroblocks[addr].slice = w.slice;
    if (force_skip) {
      h264_encode_macroblock_trivial(ctx, addr);
      w.forced++;
    } else {
      h264_encode_macroblock(ctx, addr);
    }
    // Saved so that the macroblock can be taken back out if it makes the slice too big.
    const bitstream_t before = w.bs;
    const uint32_t run_before = w.run;
    const uint64_t bits_before = bitstream_bits_written(&w.bs);
    // A skipped macroblock writes nothing now; it only lengthens the run and inherits the last QP.
    if (p_slice && h264_check_skip_macroblock_at(ctx, addr, group->last_qp)) {
      w.run++;
      ctx->pic.macroblocks[addr].nz_valid = false;
      ctx->enc_mbs[addr].bits = 1;
      ctx->enc_mbs[addr].qp = static_cast<int8_t>(group->last_qp);
    } else {
      const int32_t qp_before = group->last_qp;
      if (p_slice) {
        h264_write_mb_skip_run(&w.bs, w.run);
        w.run = 0;
      }
      h264_write_macroblock_at(&w.bs, ctx, addr, &group->last_qp);
      const int64_t s = static_cast<int64_t>(bitstream_bits_written(&w.bs));
      // The first macroblock of a slice is kept whatever its size; moving it to a new slice would
      // repeat forever.
      if (hard > 0 && s > hard && addr > w.first) {
        // Too big for this slice: it starts the next one instead.
        w.bs = before;
        // The run has to come back too, since finish_slice writes the skips that preceded the
        // removed macroblock.
        w.run = run_before;
        group->last_qp = qp_before;
        group_bytes += finish_slice(&w, addr);
        start_slice(&w, addr);
        continue;
      }
    }
    const int64_t s = static_cast<int64_t>(bitstream_bits_written(&w.bs));
    // Guesses that the next macroblock will be as big as this one: with soft at 8960, s = 8700 and
    // m = 300 close the slice here.
    const int64_t m = static_cast<int64_t>(bitstream_bits_written(&w.bs) - bits_before);
    addr++;
    // Publishes progress only once the macroblock is final; one taken back never gets this far.
    if (group->coded_to) group->coded_to->store(addr, std::memory_order_release);
    // Leaves before the soft limit is tested, so no empty slice is opened at the end of the group.
    if (addr == end) break;
    if (soft > 0 && s + m > soft) {
      group_bytes += finish_slice(&w, addr);
      start_slice(&w, addr);
    }
  }
  finish_slice(&w, end);
  if (group->coded_to) group->coded_to->store(end, std::memory_order_release);
}

void h264_encoder_prepare_input(h264_encoder_ctx_t *ctx) {
  if (ctx->convert_src) {
    image_t *src = ctx->convert_src;
    // Conversion comes first: its result goes to the scaler's source if scaling follows, otherwise
    // straight to the input picture. Each pointer is cleared once used, so a second call does
    // nothing.
    image_t *dst = ctx->scale_src ? ctx->scale_src : ctx->input_pic;
    if (src->format == IMAGE_FORMAT_RGB)
      image_rgb_to_i420(dst, src);
    else
      image_rgb_planar_to_i420(dst, src);
    ctx->convert_src = nullptr;
  }
  if (ctx->scale_src) {
    image_scale(&ctx->scale_dst, ctx->scale_src);
    ctx->scale_src = nullptr;
  }
}

void h264_encode_frame_unthreaded(h264_encoder_ctx_t *ctx) {
  h264_encoder_begin_coding(ctx);
  h264_encoder_prepare_input(ctx);
  ctx->slice_count = 0;
  ctx->pic.num_slices = 0;
  h264_encode_slice_group(ctx, 0, ctx->pic.pic_info.size_in_mbs);
  // Runs only after the whole picture is coded, since intra prediction needs unfiltered
  // neighbours. The frame check and the reference then both use the filtered image.
  h264_deblocking_filter(&ctx->pic, 1);
  if (ctx->config.frame_check_sei) h264_encoder_queue_frame_check(ctx, ctx->pic.image, ctx->pic.frame_num);
  h264_reconstructed_image_ready(ctx, ctx->pic.image);
}
