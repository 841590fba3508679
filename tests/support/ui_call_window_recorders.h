#pragma once
// The call windows of view-model tests: each keeps the names of the requests
// it was given, in order, and is made by the switchboard through the makers
// its seams give.

#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/calling/CallWindows.h"

class CallWindowRecorder : public CallWindowProtocol {
 public:
  void viewNeedsReload() override { requests.push_back("viewNeedsReload"); }
  void refresh() override { requests.push_back("refresh"); }
  void consultationChanged() override { requests.push_back("consultationChanged"); }
  void loadChat() override { requests.push_back("loadChat"); }
  void hideWindow() override { requests.push_back("hideWindow"); }
  void bringToFront() override { requests.push_back("bringToFront"); }

  std::weak_ptr<SwitchboardViewModel> switchboard;
  std::vector<std::string> requests;
};

class IncomingCallWindowRecorder : public WindowProtocol {
 public:
  void viewNeedsReload() override { requests.push_back("viewNeedsReload"); }
  std::weak_ptr<CallViewModel> viewModel;
  std::vector<std::string> requests;
};

// The switchboard's makers of the two recorders.
inline CallWindowMakers callWindowRecorders() {
  CallWindowMakers makers;
  makers.callWindow = [](std::weak_ptr<SwitchboardViewModel> switchboard) {
    auto window = std::make_shared<CallWindowRecorder>();
    window->switchboard = std::move(switchboard);
    return std::shared_ptr<CallWindowProtocol>(window);
  };
  makers.incomingWindow = [](std::weak_ptr<CallViewModel> viewModel) {
    auto window = std::make_shared<IncomingCallWindowRecorder>();
    window->viewModel = std::move(viewModel);
    return std::shared_ptr<WindowProtocol>(window);
  };
  return makers;
}
