// Stand-in handlers of the "account" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_account_handlers[] = {
    {nullptr, "account_set_avatar", action_handler_not_built, 17, nullptr},
    {nullptr, "account_unset_avatar", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(account, action_account_handlers)
