#pragma once
// The media controller's local tones: keypad keys, a ringtone heard once,
// the test tone. Phone loop only.

#include <cstdint>

enum : uint32_t {
  KEYPAD_KEY_DIGIT_0 = 0xFF00,  // '0' to '9' follow in order
  KEYPAD_KEY_STAR = 0xFF0A,
  KEYPAD_KEY_HASH = 0xFF0B,
};

// Plays the key's tone and, in a call, sends it as DTMF.
void controller_media_keypad_pressed(uint32_t key, bool in_call);
void controller_media_play_ringtone_once(uint32_t ringtone);
void controller_media_play_test_tone();
void controller_media_stop_local_tone();
