// Which stream player draws into which of the pane's three surfaces, the
// sizes of the two small pictures, and the rearranging when a screen
// share starts, ends or is swapped with the camera.
#include <QMetaObject>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"

namespace {
constexpr const char *tag = "CALL";
}

// Scales a stream's size to the target width and hands it to the pane's thread. With a target of
// 200, a 640 by 360 picture gives 200 by 112.5.
void CallMainContentController::changeLayoutDimensions(int32_t width, int32_t height, uint32_t layout) {
  // A width of zero would divide by zero below.
  if (width <= 0 || height <= 0) return;
  const double t = selfViewTargetWidth;
  const double w = std::min(static_cast<int64_t>(t), static_cast<int64_t>(width));
  const double h = height * (t / width);
  QMetaObject::invokeMethod(this, [this, layout, w, h] { setViewDimensions(layout, w, h); }, Qt::QueuedConnection);
}

// Layout 1 sizes the self view, 2 to 4 the share view; any other number returns before the
// children are placed again.
void CallMainContentController::setViewDimensions(uint32_t layout, double width, double height) {
  if (layout == 1) {
    selfViewWidth = width;
    selfViewHeight = height;
    // Only the first size report shows the self view, and only in a running video call with the
    // camera unmuted. Later reports change its size, not its visibility.
    if (!selfHadPicture_) {
      selfHadPicture_ = true;
      std::shared_ptr<CallViewModel> vm = model();
      if (vm && vm->callInfo->state == CallState::inCall && !vm->callInfo->audioOnly) selfView->setVisible(!cameraMuted());
    }
  } else if (layout >= 2 && layout <= 4) {
    shareViewWidth = width;
    shareViewHeight = height;
  } else {
    return;
  }
  placeChildren();
}

// Sets the share view 16 pixels from the right edge, below the self view's height plus 32. In a
// pane 1000 wide, a 200 wide share view starts at x 784.
void CallMainContentController::positionShareView() {
  shareViewX = width() - shareViewWidth - 16;
  shareViewY = selfViewHeight + 32;
  placeChildren();
}

// The far end's camera keeps the main surface and the user's own screen goes into the small one.
void CallMainContentController::screenShareLocal() {
  logInfo(tag, "screenShareLocal", "Local screen share has begun");
  screenshareType = ScreenshareType::local;
  stopIfRunning(videoPlayer);
  stopIfRunning(sharePlayer);
  localPlayer.setLayer(shareView);
  videoPlayer.setLayer(videoView);
  localPlayer.start();
  videoPlayer.start();
  shareView->mainVideoIsCamera = true;
  positionShareView();
  shareView->show();
  screenShareButton->setState(true);
  placeChildren();
}

// The opposite of a local share: the shared screen takes the main surface and the camera moves to
// the small view.
void CallMainContentController::screenShareRemote() {
  logInfo(tag, "screenShareRemote", "Remote screen share has begun. Displaying");
  screenshareType = ScreenshareType::remote;
  stopIfRunning(videoPlayer);
  stopIfRunning(sharePlayer);
  videoPlayer.setLayer(shareView);
  sharePlayer.setLayer(videoView);
  videoPlayer.start();
  sharePlayer.start();
  shareView->mainVideoIsCamera = false;
  positionShareView();
  shareView->show();
  placeChildren();
}

void CallMainContentController::screenShareEnded() {
  logInfo(tag, "screenShareEnded", "Screen sharing has ended");
  screenshareType = ScreenshareType::none;
  shareView->hide();
  stopIfRunning(videoPlayer);
  stopIfRunning(sharePlayer);
  // Stopped whichever side was sharing, so no player goes on drawing into the hidden share view.
  stopIfRunning(localPlayer);
  videoPlayer.setLayer(videoView);
  // A share can end along with its call; the main video then stays stopped.
  if (std::shared_ptr<CallViewModel> vm = model(); vm && vm->callInfo->state == CallState::inCall) videoPlayer.start();
  if (screenShareButton->state()) screenShareButton->setState(false);
  placeChildren();
}

// Swaps the two surfaces. After a local share starts, the first click puts the camera in the small
// view and the screen in the main one; the second click reverses it.
void CallMainContentController::shareViewClicked() {
  if (shareView->isHidden()) return;
  logInfo(tag, "shareViewClicked()", "Switching main video with screenshare PiP");
  StreamPlayer &content = screenshareType == ScreenshareType::local ? localPlayer : sharePlayer;
  const bool c = shareView->mainVideoIsCamera;
  restart(videoPlayer, c ? static_cast<VideoLayer *>(shareView) : videoView);
  restart(content, c ? videoView : static_cast<VideoLayer *>(shareView));
  shareView->mainVideoIsCamera = !c;
}

void CallMainContentController::restartVideo() {
  selfPlayer.start();
  videoPlayer.start();
  std::shared_ptr<CallViewModel> vm = model();
  // Any one of audio-only, muted or missing camera hides the self view; without a model the call
  // does not count as audio-only.
  selfView->setVisible(!(vm && vm->callInfo->audioOnly) && !cameraMuted() && !cameraMissing());
  placeChildren();
}
