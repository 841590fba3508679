#pragma once
// Helpers shared by the image sources.

#include <cstdint>

int image_format_num_pitches(uint32_t format);
