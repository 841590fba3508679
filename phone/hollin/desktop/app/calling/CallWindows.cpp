#include "phone/hollin/desktop/app/calling/CallWindows.h"

namespace {

class SilentCallWindow : public CallWindowProtocol {
 public:
  void viewNeedsReload() override {}
  void refresh() override {}
  void consultationChanged() override {}
  void loadChat() override {}
  void hideWindow() override {}
  void bringToFront() override {}
};

class SilentIncomingWindow : public WindowProtocol {
 public:
  void viewNeedsReload() override {}
};

}  // namespace

CallWindowMakers &CallWindowMakers::installed() {
  static CallWindowMakers makers;
  return makers;
}

std::shared_ptr<CallWindowProtocol> CallWindowMakers::makeCallWindow(std::weak_ptr<SwitchboardViewModel> switchboard) {
  if (installed().callWindow) return installed().callWindow(std::move(switchboard));
  return std::make_shared<SilentCallWindow>();
}

std::shared_ptr<WindowProtocol> CallWindowMakers::makeIncomingWindow(std::weak_ptr<CallViewModel> viewModel) {
  if (installed().incomingWindow) return installed().incomingWindow(std::move(viewModel));
  return std::make_shared<SilentIncomingWindow>();
}
