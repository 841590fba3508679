#pragma once
// The call window and the incoming-call window as the switchboard and the
// call view models use them, and the makers the switchboard is given: the
// program gives the call screens' makers; without them (the view models
// alone) the windows are silent and nothing is shown.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SwitchboardViewModel;
class CallViewModel;

// The call window's object name, by which the shell and the main window
// find it among the top-level windows.
inline constexpr char callWindowObjectName[] = "callWindow";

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

// The makers the switchboard calls: one call window when it is made, one
// incoming-call window per call it learns of. Empty: silent windows.
struct CallWindowMakers {
  // The switchboard is passed weakly: it owns the window for good.
  std::function<std::shared_ptr<CallWindowProtocol>(std::weak_ptr<SwitchboardViewModel>)> callWindow;
  // The view model, likewise: it holds its window.
  std::function<std::shared_ptr<WindowProtocol>(std::weak_ptr<CallViewModel>)> incomingWindow;

  std::shared_ptr<CallWindowProtocol> makeCallWindow(std::weak_ptr<SwitchboardViewModel> switchboard) const;
  std::shared_ptr<WindowProtocol> makeIncomingWindow(std::weak_ptr<CallViewModel> viewModel) const;
};
