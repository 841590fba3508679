#pragma once
// The core's lists of microphones, speakers and cameras. Screens hear of a
// new list only through the three device broadcasts; the change event
// exists for the view models' sake and is never raised.

#include <memory>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class DevicesModel {
 public:
  enum class DevicesProperties { Initialised };
  Event<DevicesProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = -1;
  bool muted = false;
  std::shared_ptr<const State::Devices::DeviceType> microphones, speakers, cameras;

  DevicesModel();
  // All three lists are told again for every newer part, changed or not.
  void consumeState(const State::Devices &devices);
};
