/*
 * Builds the do-not-disturb popup and its until sheet, and turns a click into a command sent
 * asynchronously. The fixed durations and the sheet both get their end from DoNotDisturbRules and
 * send it through sendTimed(); ending at once sends DNDOff. Nothing here changes the shown state
 * after a send: the row for ending follows the view model, read again in reload() on each
 * dndChanged. Both widgets delete themselves on close, so pointers to them must not be kept
 * unguarded.
 */
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbMenus.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbRules.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

// The button is made without a parent; adding it to the layout gives it to the widget the layout
// is installed on, which then deletes it.
QPushButton *menuButton(const QString &text, const char *name, QLayout *layout) {
  auto *button = new QPushButton(text);
  button->setObjectName(name);
  button->setFlat(true);
  layout->addWidget(button);
  return button;
}

// Expects an end that endSeconds() has passed, in seconds since 1970; it checks nothing itself.
void sendTimed(uint64_t end) { DNDTimed(end).sendAsync(DispatchQos::userInitiated); }

}  // namespace

DoNotDisturbUntilController::DoNotDisturbUntilController(QWidget *parent) : QDialog(parent) {
  setObjectName("DoNotDisturbUntilController");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(l10n::localized("dnd_until_title"));
  auto *layout = new QVBoxLayout(this);
  auto *title = new QLabel(l10n::localized("dnd_until_title"));
  layout->addWidget(title);
  auto *pickers = new QHBoxLayout;
  const QDateTime now = QDateTime::currentDateTime();
  datePicker = new QDateEdit(now.date());
  datePicker->setObjectName("datePicker");
  datePicker->setCalendarPopup(true);
  datePicker->setMinimumDate(now.date());
  const QDateTime latest = now.addDays(DoNotDisturbRules::maxDaysAhead);
  // The calendar limits whole days only. The limit to the second is checked by endSeconds() on
  // confirming.
  if (latest.isValid()) datePicker->setMaximumDate(latest.date());
  // Starts a minute ahead because combine() drops the seconds: at 10:15:20 the picker holds
  // 10:16:20 and shows 10:16, and 10:16:00 is still in the future, while 10:15:00 would already be
  // past.
  timePicker = new QTimeEdit(now.addSecs(DoNotDisturbRules::snapSeconds).time());
  timePicker->setObjectName("timePicker");
  timePicker->setDisplayFormat("HH:mm");
  pickers->addWidget(datePicker);
  pickers->addWidget(timePicker);
  layout->addLayout(pickers);
  auto *buttons = new QHBoxLayout;
  cancelBtn = new QPushButton(l10n::localized("dnd_until_cancel"));
  cancelBtn->setObjectName("cancelBtn");
  confirmBtn = new QPushButton(l10n::localized("dnd_until_confirm"));
  confirmBtn->setObjectName("confirmBtn");
  confirmBtn->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(cancelBtn);
  buttons->addWidget(confirmBtn);
  layout->addLayout(buttons);
  // The window manager's title bar sets the title beside its icon and
  // buttons: a sheet only as wide as its pickers has the title cut short.
  const QFontMetrics metrics(font());
  setMinimumWidth(metrics.horizontalAdvance(windowTitle()) + 8 * metrics.height());
  // Connected only after the pickers have their first values and limits, so that setting them up
  // does not run the validation.
  connect(datePicker, &QDateEdit::dateChanged, this, [this] { validateProposal(true); });
  connect(timePicker, &QTimeEdit::timeChanged, this, [this] { validateProposal(false); });
  connect(confirmBtn, &QPushButton::clicked, this, [this] { confirmPressed(); });
  connect(cancelBtn, &QPushButton::clicked, this, [this] { cancelPressed(); });
  // accept() and reject() both delete the sheet through this, which also clears the menu's
  // untilSheet pointer.
  setAttribute(Qt::WA_DeleteOnClose);
}

void DoNotDisturbUntilController::validateProposal(bool fromDatePicker) {
  // setDate() and setTime() below emit the same change signals that lead here, before they return.
  // The flag makes those nested calls return at once, so a correction is not itself taken for a
  // new proposal.
  if (validating_) return;
  validating_ = true;
  const DoNotDisturbRules::Proposal proposal{datePicker->date(), timePicker->time()};
  const DoNotDisturbRules::Proposal kept = DoNotDisturbRules::validate(proposal, QDateTime::currentDateTime());
  if (!(kept == proposal)) {
    // The proposal is replaced in the picker that made it; the time always
    // follows.
    if (fromDatePicker) datePicker->setDate(kept.day);
    timePicker->setTime(kept.time);
  }
  validating_ = false;
}

void DoNotDisturbUntilController::confirmPressed() {
  // Now is read afresh, as the sheet may have stood open past the chosen minute. A skipped minute,
  // a time gone by or one beyond the limit leaves the end empty, and no command is sent.
  const QDateTime now = QDateTime::currentDateTime();
  std::optional<QDateTime> chosen = DoNotDisturbRules::combine(datePicker->date(), timePicker->time());
  std::optional<uint64_t> end = chosen ? DoNotDisturbRules::endSeconds(*chosen, now) : std::nullopt;
  if (end) sendTimed(*end);
  accept();
}

void DoNotDisturbUntilController::cancelPressed() { reject(); }

DoNotDisturbContextMenuController::DoNotDisturbContextMenuController(QWidget *presenter)
    : QWidget(presenter, Qt::Popup), presenter_(presenter) {
  // The style sheet below finds the popup by this name and the heading by "statusText", so a
  // rename must be made in both places.
  setObjectName("DoNotDisturbContextMenuController");
  setAttribute(Qt::WA_DeleteOnClose);
  // One body like a menu's: the heading and the items on the same ground,
  // the items left-aligned and lit under the pointer.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      "#DoNotDisturbContextMenuController { background: palette(base); border: 1px solid palette(mid); }"
      "#statusText { color: palette(placeholder-text); font-weight: bold; padding: 2px 12px 4px 12px; }"
      "QPushButton { text-align: left; padding: 5px 12px; border: none; background: transparent; }"
      "QPushButton:hover { background: palette(highlight); color: palette(highlighted-text); }");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 6, 1, 6);
  layout->setSpacing(0);
  statusText = new QLabel(l10n::localized("account_dnd_label"));
  statusText->setObjectName("statusText");
  layout->addWidget(statusText);
  // The row for ending sits in a container of its own, so that reload() can hide or show it
  // without touching the other rows.
  endNowContainer = new QWidget;
  auto *endLayout = new QVBoxLayout(endNowContainer);
  endLayout->setContentsMargins(0, 0, 0, 0);
  endNowBtn = menuButton(l10n::localized("account_dnd_option_end"), "endNowBtn", endLayout);
  layout->addWidget(endNowContainer);
  duration30mBtn = menuButton(l10n::localizedFormat("duration_minutes", {int64_t{30}}), "duration30mBtn", layout);
  duration1hBtn = menuButton(l10n::localized("duration_one_hour"), "duration1hBtn", layout);
  duration2hBtn = menuButton(l10n::localizedFormat("duration_hours", {int64_t{2}}), "duration2hBtn", layout);
  duration8hBtn = menuButton(l10n::localizedFormat("duration_hours", {int64_t{8}}), "duration8hBtn", layout);
  untilBtn = menuButton(l10n::localized("account_dnd_option_until"), "untilBtn", layout);
  connect(endNowBtn, &QPushButton::clicked, this, [this] { endNowPressed(); });
  // Durations are passed in seconds; 30 * 60 is 1800.
  connect(duration30mBtn, &QPushButton::clicked, this, [this] { durationPressed(30 * 60); });
  connect(duration1hBtn, &QPushButton::clicked, this, [this] { durationPressed(3600); });
  connect(duration2hBtn, &QPushButton::clicked, this, [this] { durationPressed(2 * 3600); });
  connect(duration8hBtn, &QPushButton::clicked, this, [this] { durationPressed(8 * 3600); });
  connect(untilBtn, &QPushButton::clicked, this, [this] { untilPressed(); });
}

// The view model is held weakly, so an open menu does not keep it alive. The reload() at the end
// loads the present state, since the observer only hears of later changes.
void DoNotDisturbContextMenuController::setViewModel(const std::shared_ptr<ApplicationViewModel> &viewModel) {
  viewModel_ = viewModel;
  dndToken_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::dndChanged(), viewModel.get(),
                                                              [this](const Notification &) { reload(); });
  reload();
}

// The row for ending shows only while the view model lives, has a do-not-disturb state and that
// state is enabled. Hiding or showing it changes the height, so the popup is resized first and
// then placed by its new size.
void DoNotDisturbContextMenuController::reload() {
  std::shared_ptr<ApplicationViewModel> viewModel = viewModel_.lock();
  endNowContainer->setVisible(viewModel && viewModel->dnd() && viewModel->dnd()->enabled);
  adjustSize();
  place();
}

// The anchor and the size must both be set before place(), which reads them; showing comes last so
// that the menu appears in its final position.
void DoNotDisturbContextMenuController::popUpBeside(QWidget *anchor) {
  anchor_ = anchor;
  adjustSize();
  place();
  show();
}

// Does nothing until popUpBeside() has given an anchor, so setViewModel() may be called first, and
// nothing once the anchor is destroyed.
void DoNotDisturbContextMenuController::place() {
  if (!anchor_) return;
  QPoint at = anchor_->mapToGlobal(QPoint(anchor_->width(), 0));
  // A button low on the screen opens it upwards instead of cutting it off.
  if (QScreen *screen = anchor_->screen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is the last pixel inside, hence the + 1: on an area 0 to 1919 a menu 200 wide
    // starts at 1720 at most, so an anchor edge at 1850 is moved there. The inner max keeps the
    // upper bound from falling below the lower, which std::clamp does not allow; a menu larger
    // than the screen then starts at its left or top edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
  }
  move(at);
}

void DoNotDisturbContextMenuController::durationPressed(int64_t seconds) {
  std::optional<uint64_t> end = DoNotDisturbRules::endAfter(seconds, QDateTime::currentDateTime());
  // Without a valid end nothing is sent and the menu stays open.
  if (!end) return;
  sendTimed(*end);
  close();
}

void DoNotDisturbContextMenuController::endNowPressed() {
  DNDOff().sendAsync(DispatchQos::userInitiated);
  close();
}

void DoNotDisturbContextMenuController::untilPressed() {
  if (!presenter_) return;
  // The sheet belongs to the presenter's window and not to this popup, which deletes its children
  // with itself when it closes. open() returns at once, without waiting for the user's choice.
  untilSheet = new DoNotDisturbUntilController(presenter_->window());
  untilSheet->open();
}
