// Stand-in handlers of the "contacts" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

void action_contacts_per_pass() {}

action_handler action_contacts_handlers[] = {
    {nullptr, "contacts", action_handler_not_built, 8, action_contacts_per_pass},
    {nullptr, "clear_recent", action_handler_not_built, 8, nullptr},
    {nullptr, "add_contact", action_handler_not_built, 9, nullptr},
    {nullptr, "delete_contact", action_handler_not_built, 9, nullptr},
    {nullptr, "update_contact", action_handler_not_built, 9, nullptr},
    {nullptr, "add_favorite", action_handler_not_built, 9, nullptr},
    {nullptr, "delete_favorite", action_handler_not_built, 9, nullptr},
    {nullptr, "refresh_contacts", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(contacts, action_contacts_handlers)
