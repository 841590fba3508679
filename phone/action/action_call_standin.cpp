// Stand-in handlers of the "call" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

// The number in each entry is its access bit, and the rows are grouped by it: 1 from dial to
// dial_vvm, 3 for the two transfer actions, 4 from create_conference to stop_recording, and 17
// from dial_member on. Keep each name with its number when the shared handler gives way to a real
// one, or the action changes who may use it. The last field, a function in the camera table's
// camera_control entry, is null throughout here.
action_handler action_call_handlers[] = {
    {nullptr, "dial", action_handler_not_built, 1, nullptr},
    {nullptr, "keypad", action_handler_not_built, 1, nullptr},
    {nullptr, "answer", action_handler_not_built, 1, nullptr},
    {nullptr, "ignore", action_handler_not_built, 1, nullptr},
    {nullptr, "reject", action_handler_not_built, 1, nullptr},
    {nullptr, "hold", action_handler_not_built, 1, nullptr},
    {nullptr, "resume", action_handler_not_built, 1, nullptr},
    {nullptr, "hangup", action_handler_not_built, 1, nullptr},
    {nullptr, "dial_vvm", action_handler_not_built, 1, nullptr},
    {nullptr, "start_transfer", action_handler_not_built, 3, nullptr},
    {nullptr, "complete_transfer", action_handler_not_built, 3, nullptr},
    {nullptr, "create_conference", action_handler_not_built, 4, nullptr},
    {nullptr, "cancel_conference", action_handler_not_built, 4, nullptr},
    {nullptr, "add_to_conference", action_handler_not_built, 4, nullptr},
    {nullptr, "add_participant", action_handler_not_built, 4, nullptr},
    {nullptr, "kick_participant", action_handler_not_built, 4, nullptr},
    {nullptr, "mute_participant", action_handler_not_built, 4, nullptr},
    {nullptr, "unmute_participant", action_handler_not_built, 4, nullptr},
    {nullptr, "mute_all", action_handler_not_built, 4, nullptr},
    {nullptr, "unmute_all", action_handler_not_built, 4, nullptr},
    {nullptr, "start_recording", action_handler_not_built, 4, nullptr},
    {nullptr, "stop_recording", action_handler_not_built, 4, nullptr},
    {nullptr, "dial_member", action_handler_not_built, 17, nullptr},
    {nullptr, "dial_uri", action_handler_not_built, 17, nullptr},
    {nullptr, "home", action_handler_not_built, 17, nullptr},
    {nullptr, "hangup_and_answer", action_handler_not_built, 17, nullptr},
    {nullptr, "change_layout", action_handler_not_built, 17, nullptr},
    {nullptr, "lock_conference", action_handler_not_built, 17, nullptr},
    {nullptr, "unlock_conference", action_handler_not_built, 17, nullptr},
    {nullptr, "end_conference", action_handler_not_built, 17, nullptr},
    {nullptr, "change_call_type", action_handler_not_built, 17, nullptr},
    {nullptr, "change_mailbox_greeting", action_handler_not_built, 17, nullptr},
    {nullptr, "make_presenter", action_handler_not_built, 17, nullptr},
    {nullptr, "unmake_presenter", action_handler_not_built, 17, nullptr},
};

}  // namespace

// The table has internal linkage, so this line is its only way out to the rest of the program:
// without it nothing would refer to the entries. It has to stand after the table it names.
ACTION_REGISTER_FAMILY(call, action_call_handlers)
