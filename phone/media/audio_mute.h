#pragma once
// Mutes the "Audio" thread applies: the ringer and the operating system's
// microphone and speaker.

void audio_set_ringer_mute(bool mute);
void audio_set_microphone_system_mute(bool mute);
void audio_set_speaker_system_mute(bool mute);
bool audio_get_microphone_system_mute();
