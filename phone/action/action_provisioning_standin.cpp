// Stand-in handlers of the "provisioning" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_provisioning_handlers[] = {
    {nullptr, "provision", action_handler_not_built, 5, nullptr},
    {nullptr, "signin", action_handler_not_built, 6, nullptr},
    {nullptr, "signout", action_handler_not_built, 6, nullptr},
    {nullptr, "provisioning_quiesce", action_handler_not_built, 6, nullptr},
    {nullptr, "provisioning_dequiesce", action_handler_not_built, 6, nullptr},
    {nullptr, "set_zel_mac_address", action_handler_not_built, 17, nullptr},
    {nullptr, "reconnect", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(provisioning, action_provisioning_handlers)
