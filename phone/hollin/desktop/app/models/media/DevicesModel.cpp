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
  microphones = devices.microphones;
  broadcast(Broadcasts::deviceMicsChanged());
  speakers = devices.speakers;
  broadcast(Broadcasts::deviceSpeakersChanged());
  cameras = devices.cameras;
  broadcast(Broadcasts::deviceCamerasChanged());
  counter = devices.counter;
}
