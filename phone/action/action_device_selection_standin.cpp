// Stand-in handlers of the "device_selection" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_device_selection_handlers[] = {
    {nullptr, "ds_camera_select", action_handler_not_built, 2, nullptr},
    {nullptr, "ds_microphone_select", action_handler_not_built, 2, nullptr},
    {nullptr, "ds_speaker_select", action_handler_not_built, 2, nullptr},
    {nullptr, "ds_refresh_audio", action_handler_not_built, 2, nullptr},
    {nullptr, "ds_refresh_video", action_handler_not_built, 2, nullptr},
    {nullptr, "ds_force_audio_open", action_handler_not_built, 17, nullptr},
    {nullptr, "ds_set_mic_gain", action_handler_not_built, 17, nullptr},
    {nullptr, "ds_init_audio", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(device_selection, action_device_selection_handlers)
