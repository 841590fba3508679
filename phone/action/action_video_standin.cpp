// Stand-in handlers of the "video" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_video_handlers[] = {
    {nullptr, "share_pc", action_handler_not_built, 1, nullptr},
    {nullptr, "video_mute", action_handler_not_built, 2, nullptr},
    {nullptr, "self_view", action_handler_not_built, 2, nullptr},
    {nullptr, "pip", action_handler_not_built, 2, nullptr},
    {nullptr, "layout", action_handler_not_built, 2, nullptr},
    {nullptr, "internal_layout", action_handler_not_built, 12, nullptr},
    {nullptr, "video_adjunct", action_handler_not_built, 15, nullptr},
    {nullptr, "active_call_self_view", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(video, action_video_handlers)
