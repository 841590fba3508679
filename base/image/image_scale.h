#pragma once
// Resizing into an already-made picture of the same format.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/os/block_task.h"

// Limits of the area tables and of the enlargement weight vectors.
enum : int { IMAGE_DOWNSCALE_MAX = 8192, IMAGE_SCALE_UP_MAX = 8192 };

// Area averaging of one plane: 15-bit coverage weights per source column and
// row, and flags where a destination column or row ends.
struct downscale_context {
  uint16_t full_x, full_y;
  int source_width, dest_width, source_height, dest_height;
  uint16_t weight_x[IMAGE_DOWNSCALE_MAX], weight_y[IMAGE_DOWNSCALE_MAX];
  uint8_t boundary_x[IMAGE_DOWNSCALE_MAX], boundary_y[IMAGE_DOWNSCALE_MAX];
};

struct downscale_thread_context {
  uint32_t acc[IMAGE_DOWNSCALE_MAX];
  int first_row, end_row, first_dest_row;
};

// Corner-aligned enlargement weights and source indexes of one plane.
struct image_scale_up_vectors {
  int src_pitch;
  const uint16_t *x_weights;  // per destination column: weight, then source index
  const uint16_t *y_weights;
};

// image_scale itself is declared with the picture type.
error_code image_scale_threaded(image_t *dst, const image_t *src, int worker, int workers);
// As image_scale_threaded split into block tasks of 32 destination rows; a
// destination under 32 rows is scaled on the caller's thread.
error_code image_scale_block(block_task_pool *pool, image_t *dst, const image_t *src,
                             block_task *done_task, uint32_t priority, intptr_t extra);

// x_weights and y_weights hold 2 * dest entries: weight and source index.
void image_scale_plane_up_precalculate_vectors(uint16_t *x_weights, uint16_t *y_weights, int dest_width,
                                               int dest_height, int source_width, int source_height);
void image_scale_plane_up_with_precalculated_vectors(uint8_t *dst, int dest_width, int dest_height, int dst_pitch,
                                                     const uint8_t *src, const image_scale_up_vectors *vectors);
void image_scale_plane_down_2x(uint8_t *dst, int width, int height, int dst_pitch, const uint8_t *src,
                               int src_pitch);
void image_scale_plane_down_4x(uint8_t *dst, int width, int height, int dst_pitch, const uint8_t *src,
                               int src_pitch);
void scale_plane_bilinear(uint8_t *dst, uint16_t dest_width, uint16_t dest_height, uint16_t dst_pitch,
                          const uint8_t *src, uint16_t source_width, uint16_t source_height, uint16_t src_pitch,
                          int first_row, int row_step);
void downscale_init_context(downscale_context *ctx, int source_width, int source_height, int dest_width,
                            int dest_height);
void downscale_init_thread_context(const downscale_context *ctx, downscale_thread_context *worker_state,
                                   int worker, int workers);
void scale_plane_down_with_context(const downscale_context *ctx, downscale_thread_context *worker_state,
                                   const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch);
