// Stand-in until the media session is built: the requests are remembered
// and logged; nothing reaches a sound server yet.

#include "base/qzc/debug/debug.h"
#include "phone/media/audio_mute.h"

namespace {

bool microphone_system_mute;

}  // namespace

void audio_set_ringer_mute(bool mute) {
  QZ_WARN(DEBUG_PHONE, "Set ringer %s", mute ? "muted" : "not muted");
}

void audio_set_microphone_system_mute(bool mute) {
  microphone_system_mute = mute;
  QZ_INFO(DEBUG_PHONE, "Set system microphone %s", mute ? "muted" : "not muted");
}

void audio_set_speaker_system_mute(bool mute) {
  QZ_INFO(DEBUG_PHONE, "Set system speaker %s", mute ? "muted" : "not muted");
}

bool audio_get_microphone_system_mute() { return microphone_system_mute; }
