// Stand-in rows of the state document's parts until their renderers are
// built: each part is registered with its type, access bit and default
// flag, counts its changes, and renders only its counter.

#include "phone/action/action_state.h"

namespace {

state_handler state_parts[] = {
    {nullptr, STATE_TYPE_FAVORITES, "favorites", 8, false, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_ZEL, "zel", 16, false, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_IM, "im", 15, true, nullptr, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NOTIFICATIONS, "notifications", 17, false, nullptr, nullptr, 0, 0, 0, false},
};

}  // namespace

STATE_REGISTER_GROUP(parts, state_parts)
