#pragma once
// The start-up screen, shown while the core is not ready: the program's
// name and a line that says what it waits for, or that the core is
// unavailable.

#include <QLabel>
#include <QWidget>

class StartupViewController : public QWidget {
 public:
  StartupViewController();
  // The core's port is held by another user's program.
  void showCoreUnavailable();
  QLabel *status;
};
