#pragma once
// The microphone's mute state and the core's audio error, told to the
// screens by broadcast when they change.

#include <optional>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class AudioModel {
 public:
  enum class AudioProperties { Initialised };
  Event<AudioProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = -1;
  bool deviceMuted = false;
  bool systemMuted = false;
  bool muted = false;  // either of the two
  std::optional<uint32_t> error;  // ECAPI_AUDIO_ERROR

  void consumeState(const State::Audio &audio);
};
