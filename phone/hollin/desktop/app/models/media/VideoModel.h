#pragma once
// The video mute state and who shares a screen, told to the screens by
// broadcast when they change.

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class VideoModel {
 public:
  enum class VideoProperties { Initialised };
  Event<VideoProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = -1;
  bool muted = false;
  uint32_t shareStatus = 0;  // ECAPI_PC_SHARE_STATUS: 0 none, 1 this user, 2 a remote party

  void consumeState(const State::Video &video);
};
