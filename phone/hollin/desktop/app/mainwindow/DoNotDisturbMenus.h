#pragma once
// The do-not-disturb menu the main window's button opens (a popup at the
// button's edge): fixed durations, an end time through the until sheet,
// and, while do-not-disturb is on, ending it at once. Each choice is one
// command to the core ("dnd_timed" or "dnd_off"); what is on comes back
// through the core's account state. Main thread only.

#include <QDateEdit>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimeEdit>
#include <QWidget>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class ApplicationViewModel;
class QLabel;

class DoNotDisturbUntilController : public QDialog {
 public:
  explicit DoNotDisturbUntilController(QWidget *parent);
  QDateEdit *datePicker;
  QTimeEdit *timePicker;
  QPushButton *confirmBtn, *cancelBtn;
  void confirmPressed();
  void cancelPressed();

 private:
  // A proposal from one picker, checked against now.
  void validateProposal(bool fromDatePicker);
  bool validating_ = false;
};

class DoNotDisturbContextMenuController : public QWidget {
 public:
  // A popup; `presenter` shows the until sheet.
  explicit DoNotDisturbContextMenuController(QWidget *presenter);
  // Opens at the anchor's right edge, moved as far as it must be to lie
  // wholly on the anchor's screen, now and as its rows come and go.
  void popUpBeside(QWidget *anchor);
  // Observes the view model's "dndChanged" and loads the rows.
  void setViewModel(const std::shared_ptr<ApplicationViewModel> &viewModel);
  void reload();

  QLabel *statusText;
  QWidget *endNowContainer;
  QPushButton *endNowBtn, *duration30mBtn, *duration1hBtn, *duration2hBtn, *duration8hBtn, *untilBtn;
  // The sheet last opened from this menu.
  QPointer<DoNotDisturbUntilController> untilSheet;

  void endNowPressed();
  void untilPressed();
  void durationPressed(int64_t seconds);

 private:
  void place();
  std::weak_ptr<ApplicationViewModel> viewModel_;
  QPointer<QWidget> presenter_, anchor_;
  ObserverToken dndToken_;
};
