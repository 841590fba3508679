// Stand-in handlers of the "im_search" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_im_search_handlers[] = {
    {nullptr, "im_search", action_handler_not_built, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_search_clear_calls_count", action_handler_not_built, ACTION_FEATURE_MESSAGING, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(im_search, action_im_search_handlers)
