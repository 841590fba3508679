#pragma once
// Splits one picture operation into block tasks: task i of n runs
// work(dst, src, i, n); the last to finish submits the completion task.
// With no task to issue the work runs on the caller's thread and completes
// the same way. A null done_task makes the call wait, running queued tasks
// itself; 4 when the shared record cannot be allocated (no task issued).

#include "base/image/image.h"
#include "base/qzc/os/block_task.h"

typedef error_code (*image_block_work)(image_t *dst, const image_t *src, int worker, int workers);

struct image_block_names {
  const char *task;
  const char *complete;
};

error_code image_block_run(block_task_pool *pool, image_t *dst, const image_t *src, int tasks,
                           image_block_work work, image_block_names names, block_task *done_task,
                           uint32_t priority, intptr_t extra);
