#include "phone/common/desktop/leds.h"

int leds_open_led(const char *) { return 0; }
int leds_toggle(int) { return 0; }
int leds_set_brightness(int, int) { return 0; }
