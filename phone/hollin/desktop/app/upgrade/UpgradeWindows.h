#pragma once
// The two screens of an upgrade the core fetches: the firmware-download
// window, which replaces every other while this build is too old to use
// and follows the download and then the unpacking; and the small view that
// offers a restart once an upgrade is downloaded (ending with status 42,
// so the supervisor and the launcher start the new build).

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class ProvisioningViewModel;

// What the bar shows for a progress value: 101 means unpacking, shown as
// busy (range 0..0); other values are kept to 0..100.
struct UpgradeBarState {
  bool busy;
  int value;
};
UpgradeBarState upgradeBarState(int64_t percent);

class UpgradeFirmwareController : public QMainWindow {
 public:
  UpgradeFirmwareController();
  std::weak_ptr<ProvisioningViewModel> viewModel;
  QProgressBar *updateProgressBar;
  QLabel *mainText, *descriptionText;

 private:
  void progressChanged();
  ObserverToken token_;
};

// Ends the process for the restart: the log first, then _exit, since an
// exit with live threads can die in static destructors and never report 42.
[[noreturn]] void restartForUpgrade();

class UpgradeAvailableController : public QWidget {
 public:
  UpgradeAvailableController();
  QLabel *label;
  QPushButton *button;
};
