#pragma once
// The main window's content. Given the root view model, it waits for the
// signed-in application's view model, builds its tabs and reports the chat
// list and chat content loaded, which lets the main window show. The tabs
// are placeholders until their screens exist.

#include <QTabWidget>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class MainViewModel;

class ViewController : public QWidget {
 public:
  ViewController();
  void setMainViewModel(std::shared_ptr<MainViewModel> viewModel);
  QTabWidget *tabs;

 private:
  void linkViewToAppViewModels();
  std::shared_ptr<MainViewModel> mainViewModel_;
  ObserverToken ready_;
};
