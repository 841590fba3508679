#include "phone/hollin/desktop/app/mainwindow/ViewController.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

ViewController::ViewController() {
  setObjectName("MainViewController");
  auto *layout = new QVBoxLayout(this);
  tabs = new QTabWidget;
  tabs->setObjectName("tabs");
  for (const char *name : {"Favourites", "Chats", "Meetings", "Calls"}) {
    auto *label = new QLabel(l10n::localized("main_tab_loaded"));
    label->setAlignment(Qt::AlignCenter);
    tabs->addTab(label, name);
  }
  tabs->setCurrentIndex(1);
  layout->addWidget(tabs);
  ready_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::appViewModelReady(), nullptr,
                                                           [this](const Notification &) { linkViewToAppViewModels(); });
}

void ViewController::setMainViewModel(std::shared_ptr<MainViewModel> viewModel) {
  mainViewModel_ = std::move(viewModel);
  linkViewToAppViewModels();
}

void ViewController::linkViewToAppViewModels() {
  if (!mainViewModel_ || !mainViewModel_->applicationViewModel) return;
  // After the switcher has finished this transition, as the tabs would load.
  QTimer::singleShot(0, this, [this] {
    std::shared_ptr<ApplicationViewModel> app = mainViewModel_ ? mainViewModel_->applicationViewModel : nullptr;
    if (!app) return;
    if (!app->chatListLoaded()) app->setChatListLoaded(true);
    if (!app->chatContentLoaded()) app->setChatContentLoaded(true);
  });
}
