#pragma once
// Stand-in until messaging is built: the hand-over of messaging items.

#include <cstdint>

void state_update_push_im(uint32_t key, const uint8_t *data, uint32_t length);
