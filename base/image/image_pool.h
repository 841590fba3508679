#pragma once
// Fixed pools of reference-counted pictures handed between threads. The
// owner carves pictures out of one memory block (or appends its own);
// nothing is allocated while video runs.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"

struct image_pool_t;

struct image_pool_entry_t {
  image_t image;  // first: an entry and its picture share one address
  void *last_alloc;
  void *last_inc_ref;
  void *last_dec_ref;
  image_pool_entry_t *next_all;
  // Changed only by atomic read-modify-write: one locked instruction per
  // reference where a lock would take two, and no lock to set up or tear down.
  int ref_count;
  image_pool_entry_t *next_free;
  image_pool_t *pool;
  uint32_t magic;
};

// The part of a block not carved yet: its pictures are carved one at a time
// when the pool has no free one.
struct image_pool_reserve_t {
  uint8_t *pos, *end;
  int width, height;
};

struct image_pool_t {
  image_pool_entry_t *free_head;
  os_cond cond;
  uint32_t magic;
  int free_count;
  int total_count;
  image_pool_entry_t *all_head;
  image_pool_reserve_t reserve;
};

enum : uint32_t {
  IMAGE_POOL_MAGIC = 0x696D706D,
  IMAGE_POOL_ENTRY_MAGIC = 0x6970656D,
};

error_code image_pool_init(image_pool_t *pool);
error_code image_pool_deinit(image_pool_t *pool);
error_code image_pool_append_image(image_pool_t *pool, image_pool_entry_t *entry);
image_t *image_pool_alloc(image_pool_t *pool);
image_t *image_pool_alloc_blocking(image_pool_t *pool);
image_t *image_pool_alloc_checked(image_pool_t *image_pool);
void image_pool_inc_ref(image_t *image);
void image_pool_dec_ref(image_t *image);
void image_pool_wait_for_outstanding(image_pool_t *pool);
int image_pool_num_outstanding(image_pool_t *pool);
void image_pool_enumerate_allocated_images(image_pool_t *pool);
// Padded I420 pictures with the margins the H.264 codecs predict into.
int image_pool_setup_pics_for_h264(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                   int height);
// The same pictures, each carved only when the pool first runs out of free
// ones: returns how many fit, as many as the eager carving makes. A block
// sized for many pictures then costs only those handed out.
int image_pool_reserve_pics_for_h264(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                     int height);
int image_pool_setup_pics_generic(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                  int height);
