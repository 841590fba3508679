// The media session's choice of microphone, speaker and camera from a
// device list and the user's saved selection.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/media/phone_media_session.h"

// Picks an index from a device list by comparing its entries with a saved model and id, and
// carries such lists into the log and the model. The choice is only returned; the list stays
// unchanged and the caller applies the index. The functions share no state, and the change log
// needs the old list still at hand beside the new one.
int32_t phone_media_decide_device(const device_list_t *list, const device_id_t *saved, const char *name) {
  // The camera list comes from the attached device: a list that does not
  // hold together chooses nothing rather than ending the core.
  const bool empty = list->count <= 0;
  // An empty list must also have current_device -1, and preferred_device must index an entry,
  // since it is returned unchecked below.
  if ((empty && list->current_device != -1) || list->count > IO_MAX_DEVICES ||
      (!empty && (list->preferred_device < 0 || list->preferred_device >= list->count))) {
    QZ_WARN(DEBUG_PMEDIA, "%s: Device list refused (count=%i, cur=%i, pref=%i)", name, list->count,
            list->current_device, list->preferred_device);
    return -1;
  }
  if (empty) return -1;
  int32_t by_model = -1;
  for (int32_t i = 0; i < list->count; i++) {
    const device_entry_t &e = list->devices[i];
    // An equal id under another model does not count.
    if (strcmp(e.model, saved->model) == 0) {
      if (strcmp(e.id, saved->id) == 0) {
        if (i != list->current_device) QZ_INFO(DEBUG_PMEDIA, "%s: Use saved device %i (based on unique id)", name, i);
        return i;
      }
      // Keeps the first model match but searches on: with usb-1, usb-2 and saved usb-2, this holds
      // 0, then the next pass returns 1.
      if (by_model == -1) by_model = i;
    }
  }
  if (by_model != -1) {
    if (by_model != list->current_device)
      QZ_INFO(DEBUG_PMEDIA, "%s: Use saved device %i (based on model id)", name, by_model);
    return by_model;
  }
  if (list->preferred_device != list->current_device)
    QZ_INFO(DEBUG_PMEDIA, "%s: Use preferred device %i", name, list->preferred_device);
  return list->preferred_device;
}

void phone_media_print_device_list_change(const device_list_t *old_list, const device_list_t *new_list,
                                          const char *name) {
  QZ_INFO(DEBUG_PMEDIA, "%s: Device list changed %i->%i (cur=%i->%i, pref=%i->%i)", name,
          static_cast<int>(old_list->generation), static_cast<int>(new_list->generation), old_list->current_device,
          new_list->current_device, old_list->preferred_device, new_list->preferred_device);
  for (int32_t i = 0; i < new_list->count && i < IO_MAX_DEVICES; i++)
    QZ_INFO(DEBUG_PMEDIA, "%s: %i (%s, %s)", name, i, new_list->devices[i].name, new_list->devices[i].id);
}

void phone_media_copy_list_to_model(const device_list_t *list, model_device_list_t *model_list) {
  // Negative counts become 0 before the cast, which would otherwise make them huge and clamp to
  // the maximum.
  uint32_t n = list->count < 0 ? 0 : static_cast<uint32_t>(list->count);
  if (n > MODEL_DEVICE_LIST_MAX) n = MODEL_DEVICE_LIST_MAX;
  model_list->counter = list->generation;
  model_list->count = n;
  // No current device, -1, is stored as 0xFFFFFFFF; readers cast it back.
  model_list->chosen = static_cast<uint32_t>(list->current_device);
  model_list->preferred = list->preferred_device;
  // Entries from n on keep their old contents, so readers must stop at count.
  for (uint32_t i = 0; i < n; i++) {
    memcpy(model_list->entries[i].name, list->devices[i].name, MODEL_DEVICE_TEXT_SIZE);
    memcpy(model_list->entries[i].model_id, list->devices[i].model, MODEL_DEVICE_TEXT_SIZE);
    memcpy(model_list->entries[i].unique_id, list->devices[i].id, MODEL_DEVICE_TEXT_SIZE);
  }
}

