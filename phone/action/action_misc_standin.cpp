// Stand-in handlers of the "misc" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

// The fourth field is a bit number, not a mask: 2 asks for 0x4 in the client's features, 7 for
// 0x80 and 17 for 0x20000. The help action reads the same field, so these names are listed to
// clients that hold the bit although each handler only reports an error. A real handler can
// replace one row's function without changing its name or access.
action_handler action_misc_handlers[] = {
    {nullptr, "invite", action_handler_not_built, 7, nullptr},
    {nullptr, "do_not_disturb", action_handler_not_built, 2, nullptr},
    {nullptr, "forward_calls", action_handler_not_built, 2, nullptr},
    {nullptr, "set_status", action_handler_not_built, 2, nullptr},
    {nullptr, "standby", action_handler_not_built, 2, nullptr},
    {nullptr, "tv_standby", action_handler_not_built, 2, nullptr},
    {nullptr, "set_notification_token", action_handler_not_built, 17, nullptr},
    {nullptr, "dnd_timed", action_handler_not_built, 17, nullptr},
    {nullptr, "dnd_off", action_handler_not_built, 17, nullptr},
    {nullptr, "network_options", action_handler_not_built, 17, nullptr},
    {nullptr, "brightness", action_handler_not_built, 17, nullptr},
    {nullptr, "ringtone", action_handler_not_built, 17, nullptr},
    {nullptr, "ringtone_preview", action_handler_not_built, 17, nullptr},
    {nullptr, "contact_sort", action_handler_not_built, 17, nullptr},
    {nullptr, "bandwidth_test", action_handler_not_built, 17, nullptr},
    {nullptr, "play_test_tone", action_handler_not_built, 17, nullptr},
    {nullptr, "shutdown", action_handler_not_built, 17, nullptr},
};

}  // namespace

// Registration is what puts the rows among those that the help action walks through; the table
// alone does nothing.
ACTION_REGISTER_FAMILY(misc, action_misc_handlers)
