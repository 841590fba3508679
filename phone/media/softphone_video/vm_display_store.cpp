#include "phone/media/softphone_video/vm_display_store.h"

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"

namespace {

// Zero-initialised, which is a valid unlocked lock; the engine runs init
// on each before a lane starts.
vm_display_store stores[4];

}  // namespace

vm_display_store *vm_display_store_for_layout(uint32_t layout) {
  return layout >= 1 && layout <= 4 ? &stores[layout - 1] : nullptr;
}

uint32_t phone_media_get_layout_from_store(const vm_display_store *store) {
  for (uint32_t i = 0; i < 4; i++)
    if (store == &stores[i]) return i + 1;
  QZ_ASSERT(0, "store not recognised");
}

void vm_display_store_init(vm_display_store *store) {
  store->stream_id = -1;
  store->frame = nullptr;
  store->enabled = false;
  store->serial = 0;
  os_lock_init(&store->lock);
}

void vm_display_store_start(vm_display_store *store, int32_t stream_id) {
  QZ_ASSERT(!store->enabled, "%s", "");
  QZ_ASSERT(!store->frame, "%s", "");
  os_lock_obtain(&store->lock);
  store->stream_id = stream_id;
  __atomic_store_n(&store->enabled, true, __ATOMIC_RELAXED);
  os_lock_release(&store->lock);
}

void vm_display_store_put(vm_display_store *store, image_t *picture) {
  if (!__atomic_load_n(&store->enabled, __ATOMIC_RELAXED)) return;
  os_lock_obtain(&store->lock);
  if (store->enabled) {
    image_t *old = store->frame;
    image_pool_inc_ref(picture);
    store->frame = picture;
    store->serial++;
    if (old != nullptr) image_pool_dec_ref(old);
  }
  os_lock_release(&store->lock);
}

error_code vm_display_store_get(vm_display_store *store, image_t **picture, int32_t *serial, int32_t *stream_id) {
  os_lock_obtain(&store->lock);
  error_code result = ERROR_SUCCESS;
  if (!store->enabled) {
    result = ERROR_UNKNOWN;
  } else if (store->frame == nullptr) {
    result = ERROR_TRY_AGAIN;
  } else {
    image_pool_inc_ref(store->frame);
    *picture = store->frame;
    *serial = store->serial;
    *stream_id = store->stream_id;
  }
  os_lock_release(&store->lock);
  return result;
}

void vm_display_store_stop(vm_display_store *store) {
  QZ_ASSERT(store->enabled, "%s", "");
  os_lock_obtain(&store->lock);
  if (store->frame != nullptr) image_pool_dec_ref(store->frame);
  store->frame = nullptr;
  __atomic_store_n(&store->enabled, false, __ATOMIC_RELAXED);
  store->stream_id = -1;
  store->serial = 0;
  os_lock_release(&store->lock);
}

void vm_display_store_release(image_t *picture) { image_pool_dec_ref(picture); }
