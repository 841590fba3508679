// Stand-in handlers of the "notification" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_notification_handlers[] = {
    {nullptr, "notifications", action_handler_not_built, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(notification, action_notification_handlers)
