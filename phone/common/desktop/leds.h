#pragma once
// The device's LEDs; the desktop has none.

int leds_open_led(const char *name);
int leds_toggle(int led);
int leds_set_brightness(int led, int brightness);
