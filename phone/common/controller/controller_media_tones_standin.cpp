#include "phone/common/controller/controller_media_tones.h"

#include "base/qzc/debug/debug.h"

// Stand-in until the media controller is built: each request is logged and
// nothing is played. The key is not logged: in a call it is a DTMF digit.

void controller_media_keypad_pressed(uint32_t, bool in_call) {
  QZ_DEBUG(DEBUG_PHONE, "controller_media_keypad_pressed(in_call=%d)", in_call ? 1 : 0);
}

void controller_media_play_ringtone_once(uint32_t ringtone) {
  QZ_DEBUG(DEBUG_PHONE, "controller_media_play_ringtone_once(%u)", ringtone);
}

void controller_media_play_test_tone() { QZ_DEBUG(DEBUG_PHONE, "controller_media_play_test_tone()"); }

void controller_media_stop_local_tone() { QZ_DEBUG(DEBUG_PHONE, "controller_media_stop_local_tone()"); }
