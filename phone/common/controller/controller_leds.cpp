/*
 * Drops the brightness value it is given and changes nothing.
 */
#include "phone/common/controller/controller_leds.h"

void controller_leds_set_backlight_brightness(uint32_t) {}
