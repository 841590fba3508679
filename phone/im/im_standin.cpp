#include "phone/im/im_requests.h"
#include "phone/im/im_state.h"

// Stand-in until messaging is built: messaging items are dropped.

void state_update_push_im(uint32_t, const uint8_t *, uint32_t) {}

// Nothing to acknowledge until messaging builds its requests.
controller_message_t *controller_im_acknowledge(uint32_t) { return nullptr; }
