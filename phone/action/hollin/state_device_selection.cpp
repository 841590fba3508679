// The "device_selection" part: the microphones, speakers and cameras the
// user can choose.

#include "phone/action/action.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"

namespace {

// Writes three device lists from the phone model into the state tree, each as an object of its own
// with its counters and an array of devices. render_device_selection walks the lists and calls
// render_list for each; the table at the end makes it the renderer of this part. An error stops
// all further adding and is returned, while what was added before it stays in the tree.
error_code render_list(arbitree_node *object, const char *tag, const model_device_list_t *list) {
  arbitree_node *out = nullptr, *devices = nullptr;
  error_code err = arbitree_add_object_to_object(object, &out, tag);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(out, "counter", list->counter);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(out, "current", static_cast<int32_t>(list->chosen));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(out, "preferred", list->preferred);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(out, &devices, "devices");
  // The count is capped at MODEL_DEVICE_LIST_MAX, so a larger count cannot read past the entries.
  // The error test comes first, because devices is null if an earlier step failed.
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < list->count && i < MODEL_DEVICE_LIST_MAX; i++) {
    const model_device_entry_t *d = &list->entries[i];
    arbitree_node *device = nullptr;
    err = arbitree_add_object_to_array(devices, &device);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(device, "name", d->name);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(device, "model_id", d->model_id);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(device, "unique_id", d->unique_id);
  }
  return err;
}

error_code render_device_selection(action *, arbitree_node *object) {
  const model_phone_t *phone = model_get_phone();
  const struct {
    const char *tag;
    const model_device_list_t *list;
  } lists[] = {{"microphones", &phone->microphones}, {"speakers", &phone->speakers}, {"cameras", &phone->cameras}};
  error_code err = ERROR_SUCCESS;
  // After a failed list the remaining ones are skipped, so the first error is the one returned.
  for (const auto &l : lists) {
    if (err == ERROR_SUCCESS) err = render_list(object, l.tag, l.list);
  }
  return err;
}

state_handler device_selection_parts[] = {
    {nullptr, STATE_TYPE_DEVICE_SELECTION, "device_selection", ACTION_FEATURE_ENDPOINT, true, render_device_selection,
     nullptr, 0, 0, 0, false},
};

}  // namespace

STATE_REGISTER_GROUP(device_selection, device_selection_parts)
