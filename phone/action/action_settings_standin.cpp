// Stand-in handlers of the "settings" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_settings_handlers[] = {
    {nullptr, "settings_get", action_handler_not_built, 17, nullptr},
    {nullptr, "settings_set", action_handler_not_built, 17, nullptr},
    {nullptr, "settings_unset", action_handler_not_built, 17, nullptr},
    {nullptr, "settings_clear", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(settings, action_settings_handlers)
