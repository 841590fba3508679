// RGB planar to I420 as block tasks of 64 rows.
#include "base/image/image_block.h"
#include "base/image/image_convert.h"
#include "base/image/image_convert_internal.h"

// Checks formats, equal sizes and even sides before any task is issued, because image_block_run
// drops the result of each share. A 720-row picture gives 720 / 64 = 11 tasks, and worker 3 takes
// row pairs 3, 14, 25 and on.
error_code image_convert_block(block_task_pool *pool, image_t *dst, const image_t *src,
                               block_task *done_task, uint32_t priority, intptr_t extra) {
  if (src->format != IMAGE_FORMAT_RGB_PLANAR || dst->format != IMAGE_FORMAT_I420 || !image_same_size(dst, src) ||
      !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  return image_block_run(pool, dst, src, src->height / 64, image_rgb_planar_to_i420_threaded,
                         {"Image convert", "Image convert complete"}, done_task, priority, extra);
}
