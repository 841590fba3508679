// The block-task form shared by conversion and scaling.
#include "base/image/image_block.h"

#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"

namespace {

struct shared_record {
  image_t *dst;
  const image_t *src;
  int tasks;
  image_block_work work;
  os_lock lock;
  int finished;
  block_task *completion;
  bool owned;  // on the heap: freed by the last share
};

error_code do_nothing(void *, int) { return ERROR_SUCCESS; }

error_code run_share(void *data, int arg) {
  auto *r = static_cast<shared_record *>(data);
  r->work(r->dst, r->src, arg, r->tasks);
  os_lock_obtain(&r->lock);
  const bool last = ++r->finished == r->tasks;
  os_lock_release(&r->lock);
  if (last) {
    os_lock_deinit(&r->lock);
    block_task *completion = r->completion;
    if (r->owned) small_free(r);
    // A caller's own record may end once this is submitted: not touched after.
    block_task_submit(completion);
  }
  return ERROR_SUCCESS;
}

}  // namespace

error_code image_block_run(block_task_pool *pool, image_t *dst, const image_t *src, int tasks,
                           image_block_work work, image_block_names names, block_task *done_task,
                           uint32_t priority, intptr_t extra) {
  // A caller that waits here keeps the record on its stack, so a frame
  // allocates nothing; one that returns at once needs it on the heap.
  shared_record local;
  shared_record *r = nullptr;
  if (tasks > 0) {
    r = done_task ? static_cast<shared_record *>(small_alloc(sizeof *r)) : &local;
    if (!r) return ERROR_OUT_OF_MEMORY;
    *r = shared_record{dst, src, tasks, work, {}, 0, nullptr, done_task != nullptr};
    os_lock_init(&r->lock);
  }
  block_task *completion = done_task;
  if (!completion) {
    completion = block_task_alloc(pool);
    completion->name = names.complete;
    completion->function = do_nothing;
    completion->data = r;
    completion->arg = 0;
    completion->priority = priority;
    completion->extra = extra;
    completion->free_when_done = 0;
    completion->completion_queue = nullptr;
    completion->completion_callback = nullptr;
  }
  if (r) {
    r->completion = completion;
    for (int i = 0; i < tasks; i++) block_task_issue(pool, names.task, run_share, r, i, priority, extra);
  } else {
    // Too small to split: the caller's thread does it.
    work(dst, src, 0, 1);
    block_task_submit(completion);
  }
  if (!done_task) {
    block_task_process_until_complete(pool, completion);
    block_task_free(completion);
  }
  return ERROR_SUCCESS;
}
