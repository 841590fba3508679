// The audio configuration the media controller keeps for the audio
// component, and the local tones: keypad digits, a ringtone heard once and
// the test tone.
#include "phone/common/controller/controller_media_tones.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/controller/media/controller_media.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/media/media_stream.h"
#include "phone/media/phone_media.h"

namespace {

// Two sources feed the audio component's configuration: the phone model's media tone and, while
// one plays, a local tone, which wins. Starting or stopping a local tone changes the shared state
// in t and then calls media_update_audio_config, which passes a configuration on only when it
// differs from the last one. A single stop timer ends both the ringtone preview and the test tone,
// so starting one replaces the other's stop time. Keypad digits bypass this state and go straight
// to the media session.
enum : uint32_t {
  TONE_KEEP_OPEN = 0,
  TONE_TEST = 17,
  TONE_NONE = 18,
  MEDIA_TONE_NULL = 0,
  MEDIA_TONE_DIAL = 1,
  MEDIA_TONE_RINGING = 4,
  MEDIA_TONE_LAST = 8,
  CAPABILITY_KEYPAD_DIGITS = 1u << 7,
  TEST_TONE_VOLUME = 6,
};

constexpr int64_t TEST_TONE_SECONDS = 60;
// A preview ends this long before its cycle does: ringtone 4 has a 4500 ms cycle and stops after
// 4400 ms.
constexpr int64_t STOP_EARLY_MS = 100;

// config is the last configuration handed over and counts only while config_valid is set.
// last_ringtone is 0 when no preview can be extended, and cycle_start belongs to the preview's
// latest cycle.
struct tone_state {
  audio_config_t config;
  bool config_valid;
  bool playing_local_tone;
  uint32_t local_tone;
  uint32_t local_tone_device;
  controller_timer stop_timer;
  uint32_t last_ringtone;
  qz_time cycle_start;
} t;

// Cycle and ring time of each ringtone, in ms.
void ringtone_times(uint32_t ringtone, int64_t *cycle, int64_t *ring) {
  static const int64_t times[8][2] = {{3000, 1000}, {3000, 1350}, {2000, 675}, {2000, 800},
                                      {4500, 2850}, {3000, 1200}, {1500, 225}, {2000, 450}};
  // Ringtone 0 and numbers above 7 use the first row.
  const int64_t *row = ringtone >= 1 && ringtone <= 7 ? times[ringtone] : times[0];
  *cycle = row[0];
  *ring = row[1];
}

uint32_t mapped_tone(const model_phone_t *phone) {
  uint32_t tone = phone->media_tone;
  // In this state only ringing gets through. Dial tone is dropped in any state, and what was
  // dropped is treated like no tone at all.
  if (phone->offhook_state == OFFHOOK_STATE_ONHOOK && tone != MEDIA_TONE_RINGING) tone = MEDIA_TONE_NULL;
  if (tone == MEDIA_TONE_DIAL) tone = MEDIA_TONE_NULL;
  switch (tone) {
    case MEDIA_TONE_NULL: return controller_media_audio_io_forced_open() ? TONE_KEEP_OPEN : TONE_NONE;
    case 2: return 2;  // secondary dial
    case 3: return 3;  // alerting
    case MEDIA_TONE_RINGING: return model_settings_ringtone_to_tone(phone->pushed.ringtone);
    case 5: return 4;  // busy
    case 6: return 5;  // reorder
    case 7: return 6;  // hold
    case 8: return 7;  // call waiting
    default:
      QZ_ERROR(DEBUG_PHONE, "Unexpected media tone %d", static_cast<int>(tone));
      return TONE_NONE;
  }
}

void stop_fired(qzloop_timer *, void *) { controller_media_stop_local_tone(); }

void arm_stop(qz_time when) {
  qzloop_timer_schedule_abs(controller_timer_get(&t.stop_timer, "stop_test_tone"), when, stop_fired, nullptr);
}

}  // namespace

// Clearing config_valid makes the next update go out even if its values equal the previous ones.
void media_tones_create() {
  t.config_valid = false;
  t.playing_local_tone = false;
  t.local_tone = 0;
  t.local_tone_device = 0;
  t.last_ringtone = 0;
  controller_timer_get(&t.stop_timer, "stop_test_tone");
}

void media_update_audio_config() {
  const model_phone_t *phone = model_get_phone();
  audio_config_t c{};
  c.device = t.playing_local_tone ? t.local_tone_device : AUDIO_DEVICE_SPEAKER;
  c.tone = t.playing_local_tone ? t.local_tone : mapped_tone(phone);
  c.volume = controller_volume_get_for_device(AUDIO_DEVICE_SPEAKER);
  c.muted = phone->audio_mute != 0;
  if (t.config_valid && c.device == t.config.device && c.tone == t.config.tone && c.volume == t.config.volume &&
      c.muted == t.config.muted)
    return;
  t.config = c;
  t.config_valid = true;
  QZ_DEBUG(DEBUG_PHONE, "Update audio config (device='%s' volume=%d tone=%d muted=%s)",
           model_audio_device_to_str(c.device), static_cast<int>(c.volume), static_cast<int>(c.tone),
           c.muted ? "true" : "false");
  // The copy in t is handed over, not the local one, so the pointer stays valid after this
  // returns.
  phone_media_update_audio_config(&t.config);
}

void controller_media_keypad_pressed(uint32_t key, bool send) {
  // Other keys are ignored; the check also keeps the unsigned subtraction below from wrapping.
  if (key < KEYPAD_KEY_DIGIT_0 || key > KEYPAD_KEY_HASH) return;
  uint32_t index = key - KEYPAD_KEY_DIGIT_0;
  // A volume or mute changed since the last step reaches the audio component before the digit
  // plays.
  media_update_audio_config();
  phone_media_play_dtmf(static_cast<int>(index));
  if (send && (model_get_phone()->capability_mask_1 & CAPABILITY_KEYPAD_DIGITS)) controller_pbx_send_dtmf_digit(index);
}

void controller_media_play_ringtone_once(uint32_t ringtone) {
  int64_t cycle_ms, ring_ms;
  ringtone_times(ringtone, &cycle_ms, &ring_ms);
  qz_time now = time_internal_clock();
  qz_dur cycle = qz_dur_from_ms(cycle_ms);
  // A repeat during the ring is ignored; one in the silence after it adds a cycle. For ringtone 4,
  // a repeat at 3 s moves cycle_start to 4.5 s and the stop to 8.9 s.
  if (t.playing_local_tone && t.last_ringtone == ringtone && now < t.cycle_start + cycle) {
    if (now - t.cycle_start <= qz_dur_from_ms(ring_ms)) return;
    t.cycle_start += cycle;
  } else {
    t.last_ringtone = ringtone;
    t.cycle_start = now;
  }
  arm_stop(t.cycle_start + cycle - qz_dur_from_ms(STOP_EARLY_MS));
  t.playing_local_tone = true;
  t.local_tone = model_settings_ringtone_to_tone(ringtone);
  t.local_tone_device = AUDIO_DEVICE_SPEAKER;
  // For an extended preview the configuration is the same as before, so only the timer has
  // changed.
  media_update_audio_config();
}

void controller_media_play_test_tone() {
  QZ_DEBUG(DEBUG_PHONE, "Play test tone");
  if (!model_cloud_room_system_attached()) return;
  controller_volume_set(AUDIO_DEVICE_VIDEO_ADJUNCT, TEST_TONE_VOLUME, true);
  t.playing_local_tone = true;
  // A preview started during the test tone must begin afresh and not extend an earlier one.
  t.last_ringtone = 0;
  t.local_tone = TONE_TEST;
  t.local_tone_device = AUDIO_DEVICE_VIDEO_ADJUNCT;
  arm_stop(time_internal_clock() + qz_dur_from_secs(TEST_TONE_SECONDS));
  media_update_audio_config();
}

void controller_media_stop_local_tone() {
  if (!t.playing_local_tone) return;
  QZ_DEBUG(DEBUG_PHONE, "Stop local tone");
  // Cleared before the update below, which then falls back to the model's own tone.
  t.playing_local_tone = false;
  t.local_tone = 0;
  t.local_tone_device = 0;
  // When stopped early, the timer is still armed and would cut off a tone started later.
  qzloop_timer_cancel(controller_timer_get(&t.stop_timer, "stop_test_tone"));
  media_update_audio_config();
}
