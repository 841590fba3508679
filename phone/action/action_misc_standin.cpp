// Stand-in handlers of the "misc" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_misc_handlers[] = {
    {nullptr, "manage_conferences", action_handler_not_built, 17, nullptr},
    {nullptr, "manage_account", action_handler_not_built, 17, nullptr},
    {nullptr, "add_conference_url", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(misc, action_misc_handlers)
