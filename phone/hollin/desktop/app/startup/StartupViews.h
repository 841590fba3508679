#pragma once
// The start-up screen, shown in a window of the main window's size while
// the core is not ready: the program's name, a busy indicator that runs
// while the screen shows, and a line that says what it waits for, or that
// the core is unavailable.

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

class StartupViewController : public QWidget {
 public:
  StartupViewController();
  // The core's port is held by another user's program.
  void showCoreUnavailable();
  bool loading() const { return loadingIndicator->maximum() == 0; }
  QLabel *status;
  QProgressBar *loadingIndicator;

 protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
};
