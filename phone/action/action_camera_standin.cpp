// Stand-in handlers of the "camera" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

void action_camera_control_per_pass() {}

action_handler action_camera_handlers[] = {
    {nullptr, "camera_select", action_handler_not_built, 10, nullptr},
    {nullptr, "camera_control", action_handler_not_built, 10, action_camera_control_per_pass},
};

}  // namespace

ACTION_REGISTER_FAMILY(camera, action_camera_handlers)
