// Stand-in handlers of the "debug" actions until their module is built:
// registered with their access bits, each finishes with error 1.

#include "phone/action/action.h"

namespace {

action_handler action_debug_handlers[] = {
    {nullptr, "pcap_start", action_handler_not_built, 17, nullptr},
    {nullptr, "pcap_stop_and_upload", action_handler_not_built, 17, nullptr},
    {nullptr, "pcap_stop_and_delete", action_handler_not_built, 17, nullptr},
    {nullptr, "pcap_upload", action_handler_not_built, 17, nullptr},
    {nullptr, "debug_upload", action_handler_not_built, 17, nullptr},
    {nullptr, "send_feedback", action_handler_not_built, 17, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(debug, action_debug_handlers)
