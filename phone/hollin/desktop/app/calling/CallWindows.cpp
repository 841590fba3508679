/*
 * Hands out the call windows: each maker method passes its weak model to the function it was
 * given, or makes a window whose methods do nothing, so callers without makers still get a window
 * to call.
 */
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

std::shared_ptr<CallWindowProtocol> CallWindowMakers::makeCallWindow(
    std::weak_ptr<SwitchboardViewModel> switchboard) const {
  // Tested first because calling an empty std::function throws.
  if (callWindow) return callWindow(std::move(switchboard));
  return std::make_shared<SilentCallWindow>();
}

std::shared_ptr<WindowProtocol> CallWindowMakers::makeIncomingWindow(std::weak_ptr<CallViewModel> viewModel) const {
  if (incomingWindow) return incomingWindow(std::move(viewModel));
  return std::make_shared<SilentIncomingWindow>();
}
