#include "phone/hollin/desktop/app/models/media/AudioModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

void AudioModel::consumeState(const State::Audio &audio) {
  if (counter >= audio.counter) return;
  deviceMuted = audio.mute;
  systemMuted = audio.systemMute;
  const bool m = audio.mute || audio.systemMute;
  if (m != muted) {
    muted = m;
    broadcast(Broadcasts::audioMuteChanged(), {{"muted", m}});
  }
  if (audio.error != error) {
    error = audio.error;
    // The key is there also when the error went away: null then.
    broadcast(Broadcasts::audioErrorChanged(), {{"error", error ? std::any(*error) : std::any()}});
  }
  initialised = true;
  counter = audio.counter;
}
