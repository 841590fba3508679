// The scalable memory, the layer table and the parsing state each layer
// keeps while the other layer's units are read.

#include <cstring>

#include "base/qzc/os/alloc.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/svc/h264_svc.h"

namespace {

constexpr long kPages = 2;
constexpr size_t kAlign = 64;

size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

constexpr size_t layers_bytes() { return ((sizeof(h264_svc_layer_t) + 63) & ~size_t{63}) * H264_SVC_MAX_LAYERS; }
constexpr size_t infos_bytes() { return sizeof(h264_svc_macroblock_t) * H264_MAX_MACROBLOCKS * H264_SVC_MAX_LAYERS; }
constexpr size_t kept_bytes() { return ((sizeof(h264_svc_kept_levels_t) * H264_MAX_MACROBLOCKS) + 63) & ~size_t{63}; }
static_assert(layers_bytes() + kept_bytes() + infos_bytes() < kPages * HUGE_PAGE_SIZE,
              "layers fit the scalable memory");

size_t kept_offset() { return round_up(sizeof(h264_svc_layer_t) * H264_SVC_MAX_LAYERS); }

h264_svc_macroblock_t *infos_of(void *memory) {
  return reinterpret_cast<h264_svc_macroblock_t *>(static_cast<uint8_t *>(memory) +
                                                   kPages * HUGE_PAGE_SIZE - infos_bytes());
}

void init_parse_state(h264_svc_parse_state_t *s) {
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->pic_info.sps_id = -1;
  s->prev_pps_id = -1;
  s->curr_mb_addr = -1;
  s->last_decoded_mb = -1;
}

// Only the records a picture of the configured size reaches are zeroed and
// linked: the parser never reads past `max_macroblocks`. Of the slice
// headers only the first, which every record points at, is zeroed here; the
// others as the parser comes to them (h264_svc_clear_slices), since an
// input writes a few of them but clearing all 512 cost more than its layers.
void init_layer(h264_decode_context_t *ctx, h264_svc_layer_t *layer, h264_svc_macroblock_t *infos) {
  auto *start = reinterpret_cast<uint8_t *>(layer);
  auto *picture = reinterpret_cast<uint8_t *>(&layer->picture);
  auto *past = picture + sizeof layer->picture;
  memset(start, 0, static_cast<size_t>(picture - start));
  h264_picture_ctx_clear(&layer->picture, ctx->max_macroblocks, 1);
  memset(past, 0, static_cast<size_t>(start + sizeof *layer - past));
  layer->slices_clear = 1;
  dlist_init(&layer->picture.kill_list);
  h264_init_ref_pics(&layer->refs, layer->ref_memory, sizeof layer->ref_memory,
                     &ctx->parse_log_limit);
  for (int i = 0; i < ctx->max_macroblocks; i++) {
    layer->picture.macroblocks[i].svc_mb = &infos[i];
    layer->picture.macroblocks[i].slice = &layer->picture.slices[0];
  }
  init_parse_state(&layer->saved);
}

bool in_layer_memory(const h264_decode_context_t *ctx, const void *p) {
  const uint8_t *base = static_cast<const uint8_t *>(ctx->svc.memory);
  const uint8_t *at = static_cast<const uint8_t *>(p);
  return base && at >= base && at < base + kPages * HUGE_PAGE_SIZE;
}

// A picture parsed into layer memory must end before that memory goes.
void end_layer_picture(h264_decode_context_t *ctx) {
  if (ctx->cur_pic && in_layer_memory(ctx, ctx->cur_pic)) h264_end_of_frame_init(ctx);
}

}  // namespace

error_code h264_svc_init_memory(h264_decode_context_t *ctx) {
  h264_svc_state_t *svc = &ctx->svc;
  if (svc->memory_set) return ERROR_SUCCESS;
  void *memory = svc->page_alloc ? svc->page_alloc(kPages) : huge_alloc(kPages);
  if (!memory) {
    if (svc->memory_log_limit.interval == 0)
      debug_ratelimit_init(&svc->memory_log_limit, qz_dur_from_secs(1));
    QZ_LOG_RATELIMIT(&svc->memory_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                     "H264 scalable memory unavailable, scalable NAL unit refused.");
    return ERROR_OUT_OF_MEMORY;
  }
  h264_svc_macroblock_t *infos = infos_of(memory);
  const auto used = static_cast<size_t>(ctx->max_macroblocks);
  for (int i = 0; i < H264_SVC_MAX_LAYERS; i++)
    memset(static_cast<void *>(infos + i * H264_MAX_MACROBLOCKS), 0, sizeof *infos * used);
  // No kept level belongs to a picture yet.
  memset(static_cast<uint8_t *>(memory) + kept_offset(), 0, sizeof(h264_svc_kept_levels_t) * used);
  svc->layers = static_cast<h264_svc_layer_t *>(memory);
  for (int i = 0; i < H264_SVC_MAX_LAYERS; i++)
    init_layer(ctx, &svc->layers[i], infos + i * H264_MAX_MACROBLOCKS);
  svc->memory = memory;
  svc->memory_set = true;
  svc->num_layers = 0;
  svc->next_dq_id = 0;
  svc->live_layer_index = 0;
  svc->cur_layer_index = -1;
  svc->ref_layer_dq_id = -1;
  svc->min_no_inter_layer_pred_flag = 1;
  svc->mode = true;
  return ERROR_SUCCESS;
}

h264_svc_kept_levels_t *h264_svc_kept_levels_memory(h264_decode_context_t *ctx) {
  if (!ctx->svc.memory_set) return nullptr;
  return reinterpret_cast<h264_svc_kept_levels_t *>(static_cast<uint8_t *>(ctx->svc.memory) + kept_offset());
}

uint8_t *h264_svc_pool_memory(h264_decode_context_t *ctx, size_t *size) {
  if (!ctx->svc.memory_set) {
    *size = 0;
    return nullptr;
  }
  size_t start = kept_offset() + kept_bytes();
  *size = kPages * HUGE_PAGE_SIZE - infos_bytes() - start;
  return static_cast<uint8_t *>(ctx->svc.memory) + start;
}

void h264_svc_free_memory(h264_decode_context_t *ctx) {
  h264_svc_state_t *svc = &ctx->svc;
  if (!svc->memory_set) return;
  // Back to the base layer's state, whose picture is not in layer memory.
  h264_svc_switch_parse_state(ctx, 0);
  end_layer_picture(ctx);
  for (int i = 0; i < H264_SVC_MAX_LAYERS; i++) {
    h264_svc_layer_t *layer = &svc->layers[i];
    if (layer->kept) image_pool_dec_ref(layer->kept);
    if (layer->current) image_pool_dec_ref(layer->current);
    h264_destroy_ref_pics(&layer->refs);
    h264_output_pool_free(&layer->pool);
  }
  huge_free(svc->memory, kPages);
  svc->memory = nullptr;
  svc->layers = nullptr;
  svc->cur_layer = svc->ref_layer = nullptr;
  svc->memory_set = false;
  svc->mode = false;
}

void h264_svc_clear_slices(h264_svc_layer_t *layer, int32_t index) {
  if (index >= H264_MAX_SLICES) index = H264_MAX_SLICES - 1;
  if (index < layer->slices_clear) return;
  h264_slice_header_t *first = &layer->picture.slices[layer->slices_clear];
  memset(static_cast<void *>(first), 0, sizeof *first * static_cast<size_t>(index + 1 - layer->slices_clear));
  layer->slices_clear = index + 1;
}

int h264_svc_layer_index_from_dq_id(const h264_decode_context_t *ctx, int32_t dq_id) {
  for (int i = 0; i < ctx->svc.num_layers; i++)
    if (ctx->svc.dq_ids[i] == dq_id) return i;
  return -1;
}

h264_svc_layer_t *h264_svc_layer_from_dq_id(h264_decode_context_t *ctx, int32_t dq_id) {
  int i = h264_svc_layer_index_from_dq_id(ctx, dq_id);
  return i < 0 ? nullptr : &ctx->svc.layers[i];
}

h264_macroblock_t *h264_svc_get_mb_from_cur_layer(h264_decode_context_t *ctx, int32_t mb_addr) {
  return &ctx->svc.cur_layer->picture.macroblocks[mb_addr];
}

error_code h264_svc_select_layer(h264_decode_context_t *ctx) {
  h264_svc_state_t *svc = &ctx->svc;
  int32_t dq_id = (svc->dependency_id << 4) + svc->quality_id;
  if (dq_id >= svc->next_dq_id) {
    if (svc->num_layers == H264_SVC_MAX_LAYERS) {
      H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: DQId %d would be a third layer.", dq_id);
      return ERROR_SYNTAX;
    }
    svc->dq_ids[svc->num_layers++] = dq_id;
    svc->next_dq_id = dq_id + 1;
    svc->newest_dependency_id = dq_id >> 4;
  }
  int index = h264_svc_layer_index_from_dq_id(ctx, dq_id);
  if (index < 0) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: DQId %d is not a known layer.", dq_id);
    return ERROR_SYNTAX;
  }
  svc->cur_dq_id = dq_id;
  svc->cur_layer_index = index;
  svc->cur_layer = &svc->layers[index];
  svc->cur_layer->dq_id = dq_id;
  return ERROR_SUCCESS;
}

#define H264_SVC_PARSE_FIELDS(X)                                                              \
  X(cur_pic) X(pic_info) X(active_pps) X(active_sps) X(ref_numbering)                         \
  X(slice_count) X(first_mb_in_slice) X(slice_type) X(frame_num) X(prev_frame_num)            \
  X(frame_num_reset) X(prev_idr_pic_id) X(prev_pps_id) X(curr_mb_addr) X(last_decoded_mb)     \
  X(gap_from_frame_num) X(gap_to_frame_num) X(qp_y)

void h264_svc_switch_parse_state(h264_decode_context_t *ctx, int index) {
  h264_svc_state_t *svc = &ctx->svc;
  if (!svc->memory_set || index == svc->live_layer_index) return;
  // A unit of another layer ends the live layer's representation.
  h264_end_of_frame_init(ctx);
  h264_svc_parse_state_t *out = &svc->layers[svc->live_layer_index].saved;
  const h264_svc_parse_state_t *in = &svc->layers[index].saved;
#define SAVE(f) out->f = ctx->f;
#define LOAD(f) ctx->f = in->f;
  H264_SVC_PARSE_FIELDS(SAVE)
  H264_SVC_PARSE_FIELDS(LOAD)
  // The feedback step reads the IDR mark from other threads.
  out->idr_received = h264_feedback_exchange_idr_received(ctx, in->idr_received);
#undef SAVE
#undef LOAD
  svc->live_layer_index = index;
  // The decoder's reference numbering follows the layer whose units come next.
  if (ctx->ref_numbering.max_frame_num > 0) {
    ctx->ref_pics.max_frame_num = ctx->ref_numbering.max_frame_num;
    ctx->ref_pics.max_num_ref_frames = ctx->ref_numbering.num_ref_frames;
  }
}

void h264_svc_sps_changed(h264_decode_context_t *ctx, int sps_id) {
  h264_svc_state_t *svc = &ctx->svc;
  if (!svc->memory_set || sps_id < 0) return;
  const h264_sps_t *set = &ctx->sps[sps_id];
  if (ctx->active_sps && ctx->active_sps != set && ctx->pic_info.sps_id == sps_id)
    h264_calculate_picture_info(ctx, ctx->active_sps, &ctx->pic_info);
  for (int i = 0; i < H264_SVC_MAX_LAYERS; i++) {
    h264_svc_parse_state_t *saved = &svc->layers[i].saved;
    if (i != svc->live_layer_index && saved->active_sps == set)
      h264_calculate_picture_info(ctx, set, &saved->pic_info);
  }
}
