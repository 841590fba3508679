/*
 * Takes newer video parts and broadcasts the mute and the share changes, storing each value after
 * its broadcasts, so an observer that reads the model sees the old one.
 */
#include "phone/hollin/desktop/app/models/media/VideoModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

void VideoModel::consumeState(const State::Video &video) {
  if (counter >= video.counter) return;
  if (video.mute != muted) {
    // Observers read the new value from the post: the model still holds the old one.
    broadcast(Broadcasts::videoMuteChanged(), MuteState{video.mute});
    muted = video.mute;
  }
  if (video.shareStatus && *video.shareStatus != shareStatus) {
    const uint32_t s = *video.shareStatus, o = shareStatus;
    if (s == 0) {
      broadcast(Broadcasts::screenShareEnded());
    } else if (s == 2) {
      // A direct change from 1 to 2 ends the local share first.
      if (o == 1) broadcast(Broadcasts::screenShareEnded());
      broadcast(Broadcasts::screenShareRemote());
    } else if (s == 1) {
      if (o == 2) broadcast(Broadcasts::screenShareEnded());
      broadcast(Broadcasts::screenShareLocal());
    }
    // Any other status, such as 3, is stored without a broadcast.
    shareStatus = s;
  }
  initialised = true;
  counter = video.counter;
}
