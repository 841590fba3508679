// Stand-in handlers of the "open_contacts" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_open_contacts_handlers[] = {
    {nullptr, "open_contacts", action_handler_not_built, 16, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(open_contacts, action_open_contacts_handlers)
