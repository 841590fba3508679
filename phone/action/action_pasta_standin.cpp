// Stand-in handlers of the "pasta" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_pasta_handlers[] = {
    {nullptr, "pasta_email", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_resend_email", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_activate", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_new_user", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_new_org", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_set_phone", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_invite", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_clear_error", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_next_page", action_handler_not_built, 17, nullptr},
    {nullptr, "pasta_back", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(pasta, action_pasta_handlers)
