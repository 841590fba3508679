// Stand-in rows of the state document's parts until their renderers are
// built: each part is registered with its type, access bit and default
// flag, counts its changes, and renders only its counter.

#include "phone/action/action_state.h"

namespace {

state_handler state_parts[] = {
    {nullptr, STATE_TYPE_NONE, "time", 0, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NONE, "locale", 0, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_VERSION, "version", 0, false, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_OPTIONS, "options", 17, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_SETUP, "setup", 17, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NETWORK, "network", 0, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_PROVISIONING, "provisioning", 6, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_ENDPOINT, "endpoint", 2, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_LINE, "line", 2, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_CALLS, "calls", 1, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_SCHEDULED_CONFERENCES, "scheduled_conferences", 1, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_AUDIO, "audio", 2, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_VIDEO, "video", 2, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_DEBUG, "debug", 17, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_ACCOUNT, "account", 17, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_DEVICE_SELECTION, "device_selection", 2, true, nullptr, nullptr, 0, 0, 0, false},
};

}  // namespace

STATE_REGISTER_GROUP(parts, state_parts)
