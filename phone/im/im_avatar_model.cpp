#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action_state.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_store.h"

namespace {

bool less(const void *a, const void *b) {
  return im_avatar_key_less_than_cmp(static_cast<const im_avatar_key *>(a), static_cast<const im_avatar_key *>(b));
}

im_avatar_entry *find(const im_avatar_model *model, const im_avatar_key *key) {
  return static_cast<im_avatar_entry *>(aa_tree_find(&model->tree, key));
}

// The tree's removal answers its new root, not the node it took out.
void remove_entry(im_avatar_model *model, const im_avatar_key *key) {
  im_avatar_entry *e = find(model, key);
  if (!e) return;
  aa_tree_remove(&model->tree, key);
  small_free(e);
}

void store(const im_avatar_key *key, const im_avatar_value *value) {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return;
  auto *dto = static_cast<im_avatar_dto *>(calloc(1, sizeof(im_avatar_dto)));
  if (!dto) {
    QZ_WARN(DEBUG_IM, "Avatar of %p{im_avatar_key} not stored: out of memory", key);
    return;
  }
  dto->key.kind = key->kind;
  if (key->kind == IM_AVATAR_KIND_USER) memcpy(dto->key.user_uid, key->uid, sizeof key->uid);
  else dto->key.conversation_id = key->conversation_id;
  dto->change_sequence = value->version;
  dto->type = value->type;
  // The operation frees the record, also when it cannot be made.
  if (datastore_op_handle *op = datastore_im_store_avatar(dto, nullptr, nullptr)) datastore_worker_submit(worker, op);
}

// Records the value; false when the entry already says as much.
bool put(im_avatar_model *model, const im_avatar_value *value, const im_avatar_key *key) {
  im_avatar_entry *e = find(model, key);
  if (e && e->value.version >= value->version && e->value.type == value->type) return false;
  auto *fresh = static_cast<im_avatar_entry *>(small_alloc(sizeof(im_avatar_entry)));
  if (!fresh) {
    QZ_WARN(DEBUG_IM, "Avatar of %p{im_avatar_key} not recorded: out of memory", key);
    return false;
  }
  memset(fresh, 0, sizeof *fresh);
  if (e) remove_entry(model, key);
  fresh->key = *key;
  fresh->value = *value;
  fresh->value.change_sequence = model->change_sequence + 1;
  aa_tree_insert_i(&model->tree, fresh);
  return true;
}

// The model whose load is on the store's worker; one destroyed meanwhile
// is forgotten here, so its late answer is only freed.
im_avatar_model *loading = nullptr;

void loaded(error_code err, void *user, dlist *rows) {
  auto *model = static_cast<im_avatar_model *>(user) == loading ? loading : nullptr;
  loading = nullptr;
  size_t count = 0;
  for (dlist_node *n = rows->head; n; n = n->next) count++;
  QZ_DEBUG(DEBUG_IM, "Loaded %zu avatars, err = %p{error}", count, &err);
  while (auto *dto = static_cast<im_avatar_dto *>(dlist_pop_front(rows))) {
    if (err == ERROR_SUCCESS && model) {
      im_avatar_key key;
      if (dto->key.kind == IM_AVATAR_KIND_USER) im_avatar_key_from_uid(&key, dto->key.user_uid);
      else im_avatar_key_from_conversation_id(&key, dto->key.conversation_id);
      im_avatar_value value = {dto->change_sequence, dto->type, 0, 0};
      put(model, &value, &key);
    }
    free(dto);
  }
  if (!model) return;
  model->change_sequence++;
  state_update_push_by_type(STATE_TYPE_IM);
}

}  // namespace

error_code im_avatar_model_create(im_avatar_model **out) {
  im_avatar_key_register_printf();
  auto *model = static_cast<im_avatar_model *>(small_alloc(sizeof(im_avatar_model)));
  if (!model) return ERROR_OUT_OF_MEMORY;
  memset(model, 0, sizeof *model);
  aa_tree_init_i(&model->tree, offsetof(im_avatar_entry, key), less);
  *out = model;
  return ERROR_SUCCESS;
}

void im_avatar_model_clear_entries(im_avatar_model *model) {
  if (!model) return;
  while (!aa_tree_empty(&model->tree)) {
    auto *e = static_cast<im_avatar_entry *>(aa_tree_iter_begin(&model->tree));
    remove_entry(model, &e->key);
  }
}

void im_avatar_model_destroy(im_avatar_model *model) {
  if (!model) return;
  if (loading == model) loading = nullptr;
  im_avatar_model_clear_entries(model);
  small_free(model);
}

error_code im_avatar_model_load(im_avatar_model *model) {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return ERROR_NOT_INITIALISED;
  datastore_op_handle *op = datastore_im_load_avatars(model, loaded);
  if (!op) return ERROR_OUT_OF_MEMORY;
  loading = model;
  datastore_worker_submit(worker, op);
  return ERROR_SUCCESS;
}

void im_avatar_model_push(im_avatar_model *model, const im_avatar_value *value, const im_avatar_key *key) {
  if (!put(model, value, key)) return;
  store(key, value);
  model->change_sequence++;
  state_update_push_by_type(STATE_TYPE_IM);
}

const im_avatar_value *im_avatar_model_find(const im_avatar_model *model, const im_avatar_key *key) {
  const im_avatar_entry *e = find(model, key);
  return e ? &e->value : nullptr;
}

void im_avatar_model_evict(im_avatar_model *model, const im_avatar_key *key) { remove_entry(model, key); }

void im_avatar_model_bump_all(im_avatar_model *model) {
  for (auto *e = static_cast<im_avatar_entry *>(aa_tree_iter_begin(&model->tree)); e;
       e = static_cast<im_avatar_entry *>(aa_tree_iter_next(e)))
    e->value.change_sequence = model->change_sequence + 1;
  im_avatar_model_bump(model);
}

void im_avatar_model_bump(im_avatar_model *model) {
  model->change_sequence++;
  state_update_push_by_type(STATE_TYPE_IM);
}

uint32_t im_avatar_model_change_sequence(im_avatar_model *model) { return model ? model->change_sequence : 0; }

size_t im_avatar_model_find_dirty(const im_avatar_model *model, uint32_t since, uint32_t start, uint32_t count,
                                  im_avatar_entry *out) {
  size_t written = 0, position = 0;
  if (!model || count == 0) return 0;
  for (auto *e = static_cast<const im_avatar_entry *>(aa_tree_iter_begin(&model->tree)); e && written < count;
       e = static_cast<const im_avatar_entry *>(aa_tree_iter_next(e)), position++) {
    if (position < start || e->value.change_sequence <= since) continue;
    out[written] = *e;
    out[written].node = aa_node{};
    written++;
  }
  return written;
}
