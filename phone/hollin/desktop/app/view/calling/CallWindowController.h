#pragma once
// The one call window while the user is signed in: lent by the switchboard
// to the call that owns it, shown for the states that have a call screen
// (2, 4, 5, 6, 7), closed but kept between calls. Keys typed into it that
// no control took become keypad tones of the call.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"

class CallViewController;
class CallViewModel;
class SwitchboardViewModel;

class CallWindow : public QWidget {
  Q_OBJECT
 public:
  explicit CallWindow(CallViewController *content);
  CallViewController *content() const { return content_; }
  // Closes without asking the content: no hang-up.
  void closeQuietly();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  CallViewController *content_;
  bool quiet_ = false;
};

class CallWindowController : public CallWindowProtocol {
 public:
  static std::shared_ptr<CallWindowController> instantiate(std::weak_ptr<SwitchboardViewModel> switchboard,
                                                           CallScreenSeams seams = {});
  ~CallWindowController() override;

  std::weak_ptr<SwitchboardViewModel> switchboard;
  bool isVisible = false;
  std::shared_ptr<CallViewModel> viewModel;

  void setWindowVisible(bool visible);
  void viewNeedsReload() override;
  void refresh() override;
  void consultationChanged() override;
  void loadChat() override;
  void hideWindow() override;
  void bringToFront() override;

  CallWindow *window() const { return window_; }
  CallViewController *content() const;

 private:
  CallWindowController() = default;
  QPointer<CallWindow> window_;
};
