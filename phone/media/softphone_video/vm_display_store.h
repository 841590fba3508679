#pragma once
// The newest picture of each display layout, put by the capture and decoder
// lanes and taken by the screens. A store holds one pool reference on its
// picture; a picture handed out carries a reference of its own.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"

enum vm_pcomms_layout : uint32_t {
  VM_LAYOUT_LOCAL_CAMERA = 1,
  VM_LAYOUT_REMOTE_VIDEO = 2,
  VM_LAYOUT_LOCAL_PC = 3,
  VM_LAYOUT_REMOTE_PC = 4,
};

struct vm_display_store {
  int32_t stream_id;
  image_t *frame;
  bool enabled;
  int32_t serial;
  os_lock lock;
};

// The four stores, by layout (1..4); null for any other value.
vm_display_store *vm_display_store_for_layout(uint32_t layout);
uint32_t phone_media_get_layout_from_store(const vm_display_store *store);

void vm_display_store_init(vm_display_store *store);
void vm_display_store_start(vm_display_store *store, int32_t stream_id);
void vm_display_store_put(vm_display_store *store, image_t *picture);
error_code vm_display_store_get(vm_display_store *store, image_t **picture, int32_t *serial, int32_t *stream_id);
void vm_display_store_stop(vm_display_store *store);
void vm_display_store_release(image_t *picture);
