#pragma once
// The call window and the incoming-call window as the switchboard and the
// call view models use them. These forms show nothing: each keeps the
// names of the requests it was given, in order, for whoever reads them
// (the screens that draw the calls take their place).

#include <memory>
#include <string>
#include <vector>

class WindowProtocol {
 public:
  virtual ~WindowProtocol() = default;
  virtual void viewNeedsReload() = 0;
};

class CallWindowProtocol : public WindowProtocol {
 public:
  virtual void refresh() = 0;
  virtual void consultationChanged() = 0;
  virtual void loadChat() = 0;
  virtual void hideWindow() = 0;
  virtual void bringToFront() = 0;
};

class CallWindowController : public CallWindowProtocol {
 public:
  // The switchboard is held weakly: it owns the window for good, so a
  // strong hold back would keep both for the life of the process.
  static std::shared_ptr<CallWindowController> instantiate(std::weak_ptr<void> switchboard);

  void viewNeedsReload() override { requests.push_back("viewNeedsReload"); }
  void refresh() override { requests.push_back("refresh"); }
  void consultationChanged() override { requests.push_back("consultationChanged"); }
  void loadChat() override { requests.push_back("loadChat"); }
  void hideWindow() override { requests.push_back("hideWindow"); }
  void bringToFront() override { requests.push_back("bringToFront"); }

  std::weak_ptr<void> switchboard;
  std::vector<std::string> requests;
};

class IncomingCallWindow : public WindowProtocol {
 public:
  void viewNeedsReload() override { requests.push_back("viewNeedsReload"); }
  // The call's view model, held weakly for the same reason as above: the
  // view model holds its window.
  std::weak_ptr<void> viewModel;
  std::vector<std::string> requests;
};
