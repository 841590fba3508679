#pragma once
// The scheduled meetings, in the core's order, for the meetings tab.

#include <vector>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class ConferencesModel {
 public:
  enum class ConferenceProperties { Initialised, Conferences };
  Event<ConferenceProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = -1;
  std::vector<State::ScheduledConferences::Conference> knownConferences;

  void consumeState(const State::ScheduledConferences &conferences);
  // Sign-out: the list goes, the counter stays.
  void reset();
};
