// Stand-in handlers of the "audio" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_audio_handlers[] = {
    {nullptr, "volume", action_handler_not_built, 2, nullptr},
    {nullptr, "audio_mute", action_handler_not_built, 2, nullptr},
    {nullptr, "ringer_mute", action_handler_not_built, 17, nullptr},
    {nullptr, "system_mic_mute", action_handler_not_built, 17, nullptr},
    {nullptr, "system_speaker_mute", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(audio, action_audio_handlers)
