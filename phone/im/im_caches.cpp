// The messaging caches beside the model: the attachment store and worker
// with the stored account row, read positions, transient member state and
// the sign-out clean-up.

#include "base/qzc/debug/debug.h"
#include "phone/action/state_offline.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/im_contact_cache.h"
#include "phone/im/im_evsip_update.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"

namespace {

// What this unit made, which it alone gives back.
im_attachment_store *made_store;
im_attachment_worker *made_worker;

}  // namespace

bool im_cache_create(qzloop *loop) {
  error_code err = im_attachment_store_create(&made_store);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Failed to create attachment store, err %p{error}", &err);
    return false;
  }
  // The worker's operations read the store from their first step on.
  im_attachment_store_set_instance(made_store);
  err = im_attachment_worker_thread_create(loop, &made_worker);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Failed to create attachment worker, err %p{error}", &err);
    im_cache_destroy();
    return false;
  }
  im_attachment_worker_set_instance(made_worker);
  phone_offline_state_load_stored();
  return true;
}

void im_cache_destroy() {
  if (made_worker) {
    im_attachment_worker_set_instance(nullptr);
    im_attachment_worker_thread_destroy(made_worker);
    made_worker = nullptr;
  }
  if (made_store) {
    im_attachment_store_set_instance(nullptr);
    im_attachment_store_destroy(made_store);
    made_store = nullptr;
  }
}

error_code im_cache_update_local_read_index(uint64_t id, uint32_t local_index) {
  QZ_TRACE(DEBUG_IM, "Setting local read_index %llu/%u", static_cast<unsigned long long>(id), local_index);
  im_model *model = im_model_get();
  im_conversation *c = im_model_find_conversation(model, id);
  im_member *self = c ? im_conversation_find_self(c) : nullptr;
  if (!self) return ERROR_NOT_FOUND;
  if (self->read_index >= local_index) return ERROR_SUCCESS;
  self->read_index = local_index;
  return im_model_update_member(model, id, self->member_index);
}

error_code im_cache_clear_transient_state() {
  im_model *model = im_model_get();
  if (!model) return ERROR_SUCCESS;
  for (auto *c = static_cast<im_conversation *>(dlist_head(&model->conversations)); c;
       c = static_cast<im_conversation *>(dlist_next_i(c))) {
    for (auto *m = static_cast<im_member *>(dlist_head(&c->members)); m; m = static_cast<im_member *>(dlist_next_i(m))) {
      if (!(m->presence & (IM_PRESENCE_DND | IM_PRESENCE_IM_ACTIVE)) && m->last_active_im == 0 &&
          !(m->flags & IM_MEMBER_FLAG_TYPING))
        continue;
      m->presence = 0;
      m->last_active_im = 0;
      m->flags &= ~IM_MEMBER_FLAG_TYPING;
      im_model_update_member(model, c->id, m->member_index);
    }
  }
  return ERROR_SUCCESS;
}

void im_cache_delete_all() {
  im_local_api_unref_all();
  im_search_delete_all();
  im_action_cache_clear(nullptr);
  im_evsip_clear_parse_state();
  if (im_contact_cache *cache = im_contact_cache_get()) im_contact_cache_remove_contact(cache, im_contact_cache_key_self());
  im_avatar_model_clear();
  // The next account must not find this one's files.
  if (im_attachment_worker *worker = im_attachment_worker_get()) {
    im_attachment_op *op = im_attachment_op_create(IM_ATT_OP_CLEAR_STORE);
    if (op && im_attachment_worker_post_op(worker, op) != ERROR_SUCCESS) im_attachment_op_free(op);
  }
  phone_offline_state_reset();
}
