#include "phone/hollin/desktop/app/models/media/DevicesModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

DevicesModel::DevicesModel() {
  State::Devices none;
  microphones = none.microphones;
  speakers = none.speakers;
  cameras = none.cameras;
}

void DevicesModel::consumeState(const State::Devices &devices) {
  if (counter >= devices.counter) return;
  // Observers of the broadcasts below see the model as the core reported it.
  counter = devices.counter;
  microphones = devices.microphones;
  broadcast(Broadcasts::deviceMicsChanged());
  speakers = devices.speakers;
  broadcast(Broadcasts::deviceSpeakersChanged());
  cameras = devices.cameras;
  broadcast(Broadcasts::deviceCamerasChanged());
}
