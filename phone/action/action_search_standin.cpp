// Stand-in handlers of the "search" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_search_handlers[] = {
    {nullptr, "search_omni", action_handler_not_built, 15, nullptr},
    {nullptr, "search_groups", action_handler_not_built, 15, nullptr},
    {nullptr, "search_imable_contacts", action_handler_not_built, 15, nullptr},
    {nullptr, "search_callable", action_handler_not_built, 15, nullptr},
    {nullptr, "search_attachment_sendable", action_handler_not_built, 15, nullptr},
    {nullptr, "search_personal_contacts", action_handler_not_built, 15, nullptr},
    {nullptr, "search_meeting_rooms", action_handler_not_built, 15, nullptr},
    {nullptr, "search_conference_invitable", action_handler_not_built, 15, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(search, action_search_handlers)
