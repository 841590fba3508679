#pragma once
// Reference pictures of one decoder (or encoder): numbering, list 0 and its
// modification, marking, frame_num gaps, and entries kept alive while
// slices that list them are still being reconstructed.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/sync/os_lock.h"

struct h264_slice_header_t;
struct h264_ref_marking_t;

constexpr int64_t H264_GAP_FRAME_COUNTER = -100;

struct h264_ref_pic_t {
  dlist_node links;  // short-term, long-term or a kill list
  image_t *image;
  uint8_t short_term;
  int32_t frame_num;
  int32_t long_term_frame_idx;  // also the LongTermPicNum of a frame
  int32_t pic_num;
  int64_t frame_counter;
  int32_t process_refcount;
  uint8_t error;
  uint8_t edge_flags[98];
};

struct h264_ref_pics_t {
  freelist free;
  os_cond free_cond;
  dlist short_term;
  dlist long_term;
  os_lock refcount_lock;
  int32_t max_num_ref_frames;
  int32_t max_frame_num;
  h264_ref_pic_t placeholder;
  debug_ratelimit *limiter;
};

void h264_init_ref_pics(h264_ref_pics_t *refs, void *memory, size_t size, debug_ratelimit *limiter);
void h264_destroy_ref_pics(h264_ref_pics_t *refs);
void h264_clear_ref_pics(h264_ref_pics_t *refs, dlist *kill);
void h264_remove_short_term_ref_pic(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *entry);
void h264_remove_long_term_ref_pic(h264_ref_pics_t *refs, dlist *kill, h264_ref_pic_t *entry);
void h264_free_ref_pic_list(h264_ref_pics_t *refs, dlist *kill);

void h264_number_ref_pics(h264_ref_pics_t *refs, dlist *kill, int width, int height,
                          int32_t frame_num, int32_t gap_start, int32_t gap_end, int32_t *gap_frames,
                          bool *resolution_change);
void h264_initialise_ref_pic_lists(h264_ref_pics_t *refs, int slice_type,
                                   h264_slice_header_t *slice);
// One modification command; returns the next write index.
int32_t h264_handle_ref_pic_reorder_short_term(int32_t curr_pic_num, int32_t max_pic_num,
                                               h264_ref_pics_t *refs, uint32_t idc,
                                               uint32_t abs_diff_pic_num_minus1,
                                               int32_t num_ref_idx_l0_active_minus1,
                                               h264_ref_pic_t **list, int32_t *pic_num_pred,
                                               int32_t *ref_idx);
int32_t h264_handle_ref_pic_reorder_long_term(int32_t long_term_pic_num, h264_ref_pics_t *refs,
                                              int32_t num_ref_idx_l0_active_minus1,
                                              h264_ref_pic_t **list, int32_t *ref_idx);
void h264_finalise_ref_pic_lists(h264_ref_pics_t *refs, h264_slice_header_t *slice);
void h264_mark_as_not_processing(h264_ref_pics_t *refs, h264_slice_header_t *slices, int count);
h264_ref_pic_t *h264_mark_reference_pictures(h264_ref_pics_t *refs, dlist *kill,
                                             h264_ref_marking_t *marking, int32_t *frame_num,
                                             int64_t frame_counter);
void h264_set_image_duplication_flags(h264_ref_pic_t *entry, bool on);
void h264_ref_pics_debug_enumerate(h264_ref_pics_t *refs, const char *prefix);
