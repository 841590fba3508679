#include "phone/hollin/desktop/app/calling/CallWindows.h"

CallWindowMakers &CallWindowMakers::installed() {
  static CallWindowMakers makers;
  return makers;
}

std::shared_ptr<CallWindowProtocol> CallWindowMakers::makeCallWindow(std::weak_ptr<SwitchboardViewModel> switchboard) {
  if (installed().callWindow) return installed().callWindow(std::move(switchboard));
  auto window = std::make_shared<CallWindowRecorder>();
  window->switchboard = std::move(switchboard);
  return window;
}

std::shared_ptr<WindowProtocol> CallWindowMakers::makeIncomingWindow(std::weak_ptr<CallViewModel> viewModel) {
  if (installed().incomingWindow) return installed().incomingWindow(std::move(viewModel));
  auto window = std::make_shared<IncomingCallWindowRecorder>();
  window->viewModel = std::move(viewModel);
  return window;
}
