#pragma once
// Direct converters between picture formats: (dst, src), 0 or 2 (a format
// or size not handled, nothing written). Both pictures are already made;
// nothing is allocated except the block-task form's shared record.
// Converters between subsampled formats need even sizes. "Source size"
// converters need a destination at least as large as the source.

#include "base/image/image.h"
#include "base/qzc/os/block_task.h"

error_code image_yuyv_to_nv12(image_t *dst, const image_t *src);
error_code image_i420_to_yuyv(image_t *dst, const image_t *src);
error_code image_yuyv_to_i420(image_t *dst, const image_t *src);
error_code image_i420_to_nv12(image_t *dst, const image_t *src);
error_code image_nv12_to_i420(image_t *dst, const image_t *src);
// Worker t of n converts the row pairs t, t + n, ...
error_code image_rgb_to_i420_threaded(image_t *dst, const image_t *src, int worker, int workers);
error_code image_rgb_to_i420(image_t *dst, const image_t *src);
error_code image_rgba_to_i420a(image_t *dst, const image_t *src);
// A negative source pitch reads a bottom-up picture.
error_code image_bgr_to_i420(image_t *dst, const image_t *src);
error_code image_bgr_to_rgba(image_t *dst, const image_t *src);
error_code image_rgb_555_to_i420(image_t *dst, const image_t *src);
error_code image_i420_to_rgb(image_t *dst, const image_t *src);
error_code image_i420_to_yuv_packed(image_t *dst, const image_t *src);
error_code image_i420a_to_rgba(image_t *dst, const image_t *src);
error_code image_rgb_planar_to_i420_threaded(image_t *dst, const image_t *src, int worker,
                                             int workers);
error_code image_rgb_planar_to_i420(image_t *dst, const image_t *src);
// Worker t of n converts the rows t, t + n, ...
error_code image_i420_to_rgb_planar_threaded(image_t *dst, const image_t *src, int worker,
                                             int workers);
error_code image_i420_to_rgb_planar(image_t *dst, const image_t *src);
error_code image_rgb_555_to_rgba(image_t *dst, const image_t *src);
error_code image_rgb_565_to_rgb(image_t *dst, const image_t *src);
error_code image_rgb_565_to_rgb_planar(image_t *dst, const image_t *src);
error_code image_rgb_planar_to_rgb_565(image_t *dst, const image_t *src);
error_code image_rgb_to_rgb_planar(image_t *dst, const image_t *src);
error_code image_rgb_planar_to_rgb(image_t *dst, const image_t *src);
error_code image_yuv_packed_to_i420(image_t *dst, const image_t *src);
error_code image_nv12_to_yuyv(image_t *dst, const image_t *src);
error_code image_uyvy_to_rgb_565(image_t *dst, const image_t *src);
error_code image_i420_to_yuv444(image_t *dst, const image_t *src);
error_code image_i420_to_yuv422(image_t *dst, const image_t *src);
error_code image_nv12_to_rgb(image_t *dst, const image_t *src);
error_code image_rgb_to_nv12(image_t *dst, const image_t *src);
error_code image_yuyv_to_rgb(image_t *dst, const image_t *src);
error_code image_yuv_packed_to_rgb(image_t *dst, const image_t *src);
error_code image_pixmap_to_yuv_packed(image_t *dst, const image_t *src);
error_code image_yuv_packed_full_range_to_rgb(image_t *dst, const image_t *src);
error_code image_rgb_to_yuv_packed_full_range(image_t *dst, const image_t *src);
error_code image_rgb_to_yuyv(image_t *dst, const image_t *src);

// RGB planar to I420 as block tasks of 64 rows. A null done_task waits for
// the work; otherwise done_task is submitted when the last task finishes.
// Pictures under 64 rows are converted on the caller's thread. 4 when the
// shared record cannot be allocated.
error_code image_convert_block(block_task_pool *pool, image_t *dst, const image_t *src,
                               block_task *done_task, uint32_t priority, intptr_t extra);
