#pragma once
// The media session's device choice, shared with its tests.

#include "codecs/io/io.h"
#include "phone/common/model/model.h"

struct msg_bus;

// The entry to use: the first whose model id and unique id match the saved
// ones, else the first whose model id matches, else the preferred one; -1
// for an empty list.
int32_t phone_media_decide_device(const device_list_t *list, const device_id_t *saved, const char *name);
void phone_media_print_device_list_change(const device_list_t *old_list, const device_list_t *new_list,
                                          const char *name);
void phone_media_copy_list_to_model(const device_list_t *list, model_device_list_t *model_list);
// The bus the Audio component publishes on.
msg_bus *phone_media_audio_bus();
