#include "phone/im/im_parts.h"

// Stand-in until message previews are serialised for the local API: it
// does nothing.

void im_action_serialise_preview_submit(uint64_t, const im_message *) {}
