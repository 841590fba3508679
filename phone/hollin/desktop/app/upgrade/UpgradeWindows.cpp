/*
 * Shows the progress of a firmware upgrade and offers the restart into a downloaded one. On a
 * startupUpgradeProgress broadcast the window reads the percentage from its view model, and
 * upgradeBarState() turns it into what the bar shows. The restart view stands apart: its button
 * goes straight to restartForUpgrade(), which does not return.
 */
#include "phone/hollin/desktop/app/upgrade/UpgradeWindows.h"

#include <unistd.h>

#include <QVBoxLayout>
#include <algorithm>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
constexpr int exitRestart = 42;
}

UpgradeBarState upgradeBarState(int64_t percent) {
  if (percent == 101) return {true, 0};
  // Clamped while still 64 bits wide, so the cast to int cannot overflow: -3 gives 0 and 250 gives
  // 100.
  return {false, static_cast<int>(std::clamp<int64_t>(percent, 0, 100))};
}

UpgradeFirmwareController::UpgradeFirmwareController() {
  setObjectName("UpgradeFirmware");
  auto *content = new QWidget;
  auto *layout = new QVBoxLayout(content);
  mainText = new QLabel(l10n::localized("login_incompatibleVersion_upgrading"));
  mainText->setObjectName("mainText");
  QFont title = mainText->font();
  title.setPointSizeF(title.pointSizeF() * 1.4);
  title.setBold(true);
  mainText->setFont(title);
  descriptionText = new QLabel(l10n::localized("login_incompatibleVersion_upgrading_description"));
  descriptionText->setObjectName("descriptionText");
  descriptionText->setWordWrap(true);
  updateProgressBar = new QProgressBar;
  updateProgressBar->setObjectName("updateProgressBar");
  updateProgressBar->setRange(0, 100);
  updateProgressBar->setValue(0);
  layout->addWidget(mainText);
  layout->addWidget(descriptionText);
  layout->addWidget(updateProgressBar);
  layout->addStretch();
  setCentralWidget(content);
  resize(480, 200);
  token_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::startupUpgradeProgress(), nullptr,
                                                           [this](const Notification &) { progressChanged(); });
}

void UpgradeFirmwareController::progressChanged() {
  // The window does not own the view model: before one is set, or after it is gone, a broadcast
  // changes nothing.
  std::shared_ptr<ProvisioningViewModel> vm = viewModel.lock();
  if (!vm) return;
  const int64_t p = vm->upgradeProgressPercent;
  UpgradeBarState state = upgradeBarState(p);
  if (state.busy) {
    logInfo("VIEW", "windowDidLoad()", "Upgrade: unpacking...");
    // A range of 0..0 is Qt's busy display, and the maximum of 0 also marks that state for the
    // check below: after 101, a 60 is logged but not shown.
    updateProgressBar->setRange(0, 0);
  } else {
    logInfo("VIEW", "windowDidLoad()", "Upgrade: progress at " + std::to_string(p) + "%");
    // Once busy, the bar stays so.
    if (updateProgressBar->maximum() != 0) updateProgressBar->setValue(state.value);
  }
}

void restartForUpgrade() {
  // _exit runs no exit handlers and flushes no stream buffers, so the flush has to come first.
  Logger::shared().flush();
  _exit(exitRestart);
}

UpgradeAvailableController::UpgradeAvailableController() {
  setObjectName("UpgradeAvailable");
  auto *layout = new QVBoxLayout(this);
  label = new QLabel(l10n::localized("desktop_updateDownloaded_text"));
  label->setWordWrap(true);
  button = new QPushButton(l10n::localized("desktop_updateDownloaded_restart_button"));
  button->setObjectName("restartButton");
  layout->addWidget(label);
  layout->addWidget(button);
  QObject::connect(button, &QPushButton::clicked, [] { restartForUpgrade(); });
}
