/*
 * Folds two mute flags into one and broadcasts only when the combined value or the error differs,
 * storing each before its broadcast.
 */
#include "phone/hollin/desktop/app/models/media/AudioModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

void AudioModel::consumeState(const State::Audio &audio) {
  if (counter >= audio.counter) return;
  deviceMuted = audio.mute;
  systemMuted = audio.systemMute;
  const bool m = audio.mute || audio.systemMute;
  if (m != muted) {
    muted = m;
    broadcast(Broadcasts::audioMuteChanged(), MuteState{m});
  }
  if (audio.error != error) {
    error = audio.error;
    broadcast(Broadcasts::audioErrorChanged(), AudioError{error});
  }
  // Observers called by the broadcasts above still see the old counter.
  initialised = true;
  counter = audio.counter;
}
