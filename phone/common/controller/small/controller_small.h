#pragma once
// The keypad, PC-input, LED, screensaver and peripheral controllers.

#include <cstdint>

// Key codes of the keypad: the digits, star and hash, then the function keys.
enum : uint32_t {
  KEYPAD_KEY_BACKSPACE = 8,
  KEYPAD_KEY_HANDSET = 0xFF0C,
  KEYPAD_KEY_HOME = 0xFF0D,
  KEYPAD_KEY_VOLUME_DOWN = 0xFF0E,
  KEYPAD_KEY_VOLUME_UP = 0xFF0F,
  KEYPAD_KEY_HEADSET = 0xFF10,
  KEYPAD_KEY_VIDEO_MUTE = 0xFF11,
  KEYPAD_KEY_AUDIO_MUTE = 0xFF12,
  KEYPAD_KEY_SPEAKER = 0xFF13,
  KEYPAD_KEY_SCHEDULED_CONFERENCE = 0xFF1D,
  KEYPAD_KEY_SEEN = 0xFF20,
};

// False while the keypad is disabled; true for any key otherwise.
bool controller_keypad_key_down(uint32_t key);
bool controller_keypad_enabled();
// Handset key only: toggles the handset and tells the service. Always true.
bool controller_keypad_update_modal_device_state(uint32_t key);

// The selected devices reach the service now, or at the next connection.
void controller_peripherals_mark_dirty();

// LEDs: no entry is enabled here, so these only keep values.
bool controller_leds_toggle(uint32_t id, bool on);
int32_t controller_leds_get_brightness(bool flag);
int64_t controller_leds_get_next_update_time();

void controller_screensaver_destroy();
bool controller_screensaver_is_active();

void controller_crestron_message_received(const uint8_t *data, uint32_t length);
