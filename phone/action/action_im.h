#pragma once
// The local API's hold on conversations: the user interface subscribes to
// the conversations it shows, and keeps a few it left loaded for a quick
// return. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"

struct action;

// A reference for the user interface: 23 when one is active already; an
// inactive one becomes active again without a new load.
error_code action_im_ref(uint64_t convid, bool super);
error_code action_im_subscribe(action *a);
error_code action_im_unsubscribe(action *a);
// A conversation's details, members and pages of messages, for the user
// interface that subscribed to it.
error_code action_im_detail(action *a);
error_code action_im_members(action *a);
error_code action_im_messages(action *a);
error_code action_im_messages_older(action *a);
error_code action_im_messages_dirty(action *a);
