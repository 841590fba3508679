#include "phone/im/im_state.h"

// Stand-in until messaging is built: messaging items are dropped.

void state_update_push_im(uint32_t, const uint8_t *, uint32_t) {}
