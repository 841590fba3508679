#pragma once
// The hand-over of messaging items from the signalling connection.

#include <cstdint>

void state_update_push_im(uint32_t key, const uint8_t *data, uint32_t length);
