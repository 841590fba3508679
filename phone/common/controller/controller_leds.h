#pragma once
// The endpoint's lights and screen brightness.

#include <cstdint>

// A desktop has no backlight of its own to drive: no effect here.
void controller_leds_set_backlight_brightness(uint32_t value);
