/*
 * Keeps the user interface's references to conversations in two lists, active and inactive, with
 * an id in at most one of them. Subscribing revives an inactive reference or takes a new one from
 * the model; unsubscribing only moves it to the inactive list, and trimming later gives the oldest
 * of those back. The lists have no lock, so everything here must run on one thread.
 */
#include <cinttypes>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_im.h"
#include "phone/im/im_model.h"
#include "phone/im/im_parts.h"

namespace {

// Inactive references are returned, oldest first, while more than this
// many are held in all.
constexpr size_t REFS_KEPT = 5;

// The list functions' results are cast straight to ui_ref, so the link has to stay the first
// member.
struct ui_ref {
  dlist_node link;
  uint64_t id;
  im_conversation_ref *ref;
};

dlist make_list() {
  dlist l;
  dlist_init(&l);
  return l;
}

dlist active_refs = make_list();    // most recent first
dlist inactive_refs = make_list();  // most recent first

ui_ref *find(dlist *list, uint64_t id) {
  for (auto *r = static_cast<ui_ref *>(dlist_head(list)); r; r = static_cast<ui_ref *>(dlist_next_i(r)))
    if (r->id == id) return r;
  return nullptr;
}

// The entry is freed even when the model is gone; only the return of the reference needs a model.
void give_back(ui_ref *r) {
  if (im_model *model = im_model_get()) im_model_return_ref(model, r->ref);
  small_free(r);
}

// Only inactive references are given up, so the total can stay above the limit: 4 active and 2
// inactive lose one, while 6 active and 1 inactive lose the inactive one and stay at 6.
void trim() {
  while (!dlist_empty(&inactive_refs) && dlist_size(&active_refs) + dlist_size(&inactive_refs) > REFS_KEPT)
    give_back(static_cast<ui_ref *>(dlist_pop_back(&inactive_refs)));
}

error_code convid_arg(action *a, uint64_t *id) { return action_arg_id(a, "convid", id); }

}  // namespace

// A revived reference keeps the options it was taken with, so super counts only for a new one.
error_code action_im_ref(uint64_t convid, bool super) {
  if (find(&active_refs, convid)) return ERROR_ALREADY_EXISTS;
  if (ui_ref *r = find(&inactive_refs, convid)) {
    dlist_remove_i(&inactive_refs, r);
    dlist_push_front_i(&active_refs, r);
    return ERROR_SUCCESS;
  }
  im_model *model = im_model_get();
  if (!model) return ERROR_NOT_INITIALISED;
  auto *r = static_cast<ui_ref *>(small_alloc(sizeof(ui_ref)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  *r = {};
  r->id = convid;
  im_ref_options options = {};
  options.super = super ? 1 : 0;
  // The entry joins a list only once the model has granted the reference, so a failure needs no
  // more than freeing it.
  error_code err = im_model_take_ref(model, convid, &options, &r->ref);
  if (err != ERROR_SUCCESS) {
    small_free(r);
    return err;
  }
  dlist_push_front_i(&active_refs, r);
  trim();
  return ERROR_SUCCESS;
}

error_code action_im_subscribe(action *a) {
  uint64_t id = 0;
  error_code err = convid_arg(a, &id);
  if (err != ERROR_SUCCESS) return err;
  err = action_im_ref(id, false);
  if (err == ERROR_ALREADY_EXISTS)
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "conversation %" PRIu64 " already superscribed", id);
  else if (err != ERROR_SUCCESS)
    action_set_error(a, ACTION_ERROR_INTERNAL, "failed to subscribe to %" PRIu64 ", %p{error}", id, &err);
  if (im_model *model = im_model_get()) im_model_update_conversation(model, id);
  return err;
}

// With 6 active, the one moved here makes 5 active and 1 inactive, so the trim gives it back at
// once. With fewer it stays loaded for a quick return.
error_code action_im_unsubscribe(action *a) {
  uint64_t id = 0;
  error_code err = convid_arg(a, &id);
  if (err != ERROR_SUCCESS) return err;
  ui_ref *r = find(&active_refs, id);
  if (!r) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "conversation %" PRIu64 " not superscribed", id);
    return ERROR_NOT_FOUND;
  }
  dlist_remove_i(&active_refs, r);
  dlist_push_front_i(&inactive_refs, r);
  trim();
  return ERROR_SUCCESS;
}

// Empties both lists whatever the limit. Call it while the model still exists, or the references
// are dropped without being returned to it.
void im_local_api_unref_all() {
  for (dlist *list : {&active_refs, &inactive_refs})
    while (auto *r = static_cast<ui_ref *>(dlist_pop_front(list))) give_back(r);
}
