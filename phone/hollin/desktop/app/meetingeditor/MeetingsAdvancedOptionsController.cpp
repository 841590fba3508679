/*
 * A modal dialog for who may hold the meeting, its video layout and whether its details are
 * hidden. present() fills the controls from the details kept by the edit controller, and
 * confirmPressed() writes them back there; nothing is sent from here. The layout is held apart in
 * `layout`, which follows the clicks on the segments and may be unset.
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingsAdvancedOptionsController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"

// Looks the text up by trying text() on each layout, so the two can't drift apart. An unknown or
// empty text gives none.
std::optional<MeetingsAdvancedOptionsController::ConfLayout> MeetingsAdvancedOptionsController::layoutNamed(
    const std::string &text) {
  // The call is qualified because the parameter `text` hides the method of the same name.
  for (ConfLayout l : {ConfLayout::speaker_with_strip, ConfLayout::equal_panes, ConfLayout::speaker_only})
    if (MeetingsAdvancedOptionsController::text(l) == text) return l;
  return std::nullopt;
}

std::string MeetingsAdvancedOptionsController::text(ConfLayout layout) {
  switch (layout) {
    case ConfLayout::speaker_with_strip:
      return "speaker_with_strip";
    case ConfLayout::equal_panes:
      return "equal_panes";
    case ConfLayout::speaker_only:
      return "speaker_only";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

MeetingsAdvancedOptionsController::MeetingsAdvancedOptionsController(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("MeetingsAdvancedOptionsController"));
  setWindowFlag(Qt::FramelessWindowHint);
  setModal(true);
  auto *column = new QVBoxLayout(this);
  column->addWidget(new QLabel(l10n::localized(QStringLiteral("meeting_advanced_hold")), this));
  // The order of the items is the meaning: index 0 is anyone and index 1 the owner, as present()
  // and confirmPressed() read it.
  holdOptionsDropDown = new QComboBox(this);
  holdOptionsDropDown->addItem(l10n::localized(QStringLiteral("meeting_advanced_hold_anyone")));
  holdOptionsDropDown->addItem(l10n::localized(QStringLiteral("meeting_advanced_hold_owner")));
  column->addWidget(holdOptionsDropDown);
  column->addWidget(new QLabel(l10n::localized(QStringLiteral("meeting_advanced_layout")), this));
  auto *segments = new QHBoxLayout;
  layoutSegmentedControl = new QButtonGroup(this);
  const char *names[] = {"meeting_advanced_layout_speakerWithStrip", "meeting_advanced_layout_equalPanes",
                         "meeting_advanced_layout_speakerOnly"};
  for (int i = 0; i < 3; i++) {
    auto *button = new QPushButton(l10n::localized(QString::fromLatin1(names[i])), this);
    button->setCheckable(true);
    // The button's id is later cast straight to a ConfLayout, so the names above must stay in the
    // order of its enumerators.
    layoutSegmentedControl->addButton(button, i);
    segments->addWidget(button);
  }
  // idClicked comes from the user's clicks, not from setChecked, so selectSegment() can change the
  // buttons without touching `layout`.
  connect(layoutSegmentedControl, &QButtonGroup::idClicked, this, [this](int id) { layoutClicked(id); });
  column->addLayout(segments);
  hideDetailsPublicButton = new QCheckBox(l10n::localized(QStringLiteral("meeting_advanced_hideDetails")), this);
  column->addWidget(hideDetailsPublicButton);
  auto *buttons = new QHBoxLayout;
  cancelButton = new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this);
  confirmButton = new QPushButton(l10n::localized(QStringLiteral("dialog_ok")), this);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  buttons->addWidget(confirmButton);
  column->addLayout(buttons);
  connect(confirmButton, &QPushButton::clicked, this, &MeetingsAdvancedOptionsController::confirmPressed);
  connect(cancelButton, &QPushButton::clicked, this, &MeetingsAdvancedOptionsController::cancelPressed);
}

void MeetingsAdvancedOptionsController::selectSegment(int segment) {
  // An exclusive group refuses to uncheck its checked button, so it is lifted for a moment;
  // otherwise -1 could not clear the selection.
  layoutSegmentedControl->setExclusive(false);
  for (QAbstractButton *b : layoutSegmentedControl->buttons()) b->setChecked(layoutSegmentedControl->id(b) == segment);
  layoutSegmentedControl->setExclusive(true);
}

// Gives -1 when no segment is on.
int MeetingsAdvancedOptionsController::selectedSegment() const { return layoutSegmentedControl->checkedId(); }

void MeetingsAdvancedOptionsController::present() {
  // Points at the editor's own optional, not a copy. Both the controller and its details may be
  // absent, and each is checked before use.
  std::optional<ConferenceSettings> *details = editController ? &editController->details : nullptr;
  if (details == nullptr || !*details) {
    logError("VIEW", "viewDidAppear()", "Failed to intialise adv options: could not retreive conferences details!");
    hide();
    return;
  }
  holdOptionsDropDown->setCurrentIndex((*details)->requireOwner.value_or(false) ? 1 : 0);
  hideDetailsPublicButton->setChecked((*details)->isPrivate.value_or(false));
  // With no layout set, -1 matches no button id and leaves all segments off.
  selectSegment(layout ? static_cast<int>(*layout) : -1);
  // Returns at once; the answer arrives through the button slots.
  open();
}

void MeetingsAdvancedOptionsController::layoutClicked(int segment) {
  // The range is checked before the cast, so an id that belongs to no segment clears the layout.
  layout = segment >= 0 && segment <= 2 ? std::optional<ConfLayout>(static_cast<ConfLayout>(segment)) : std::nullopt;
}

void MeetingsAdvancedOptionsController::confirmPressed() {
  // Looked up again because the details may have gone while the dialog was open; then the choices
  // are only logged as lost and the dialog still closes.
  std::optional<ConferenceSettings> *details = editController ? &editController->details : nullptr;
  if (details == nullptr || !*details) {
    logError("VIEW", "confirmPressed", "Failed to commit changes: Conference detail is nil!");
  } else {
    // With no segment chosen the stored layout text stays as it was, including one this dialog
    // doesn't know.
    if (layout) (*details)->layout = text(*layout);
    (*details)->isPrivate = hideDetailsPublicButton->isChecked();
    (*details)->requireOwner = holdOptionsDropDown->currentIndex() == 1;
  }
  hide();
}

void MeetingsAdvancedOptionsController::cancelPressed() { hide(); }
