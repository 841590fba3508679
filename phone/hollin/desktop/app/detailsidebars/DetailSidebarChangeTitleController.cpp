/*
 * Lets the user edit a group's title and description within their limits. populateFields() copies
 * oldTitle and oldDescription into the fields, so both have to be set before it. Each change of
 * text passes through limitGraphemes(), and the title's also switches Save on or off. Save hands
 * both texts to the view model and closes the sheet, while Cancel closes it and hands over
 * nothing.
 */
#include "phone/hollin/desktop/app/detailsidebars/DetailSidebarChangeTitleController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"

DetailSidebarChangeTitleController::DetailSidebarChangeTitleController(std::function<void()> beep, QWidget *parent)
    : QDialog(parent),
      beep_(std::move(beep)),
      titleEntryField_(new InputField(this)),
      descriptionEntryField_(new InputField(this)),
      saveButton_(new QPushButton(this)) {
  setWindowTitle(l10n::localized(QStringLiteral("group_change_title_heading")));
  setModal(true);
  resize(420, 300);
  // Calling an empty std::function throws, so a beep is put in here and the slots need not check.
  if (!beep_) beep_ = [] { QApplication::beep(); };
  auto *column = new QVBoxLayout(this);
  column->addWidget(new QLabel(l10n::localized(QStringLiteral("group_change_title_title")), this));
  column->addWidget(titleEntryField_);
  column->addWidget(new QLabel(l10n::localized(QStringLiteral("group_change_title_description")), this));
  column->addWidget(descriptionEntryField_);
  column->addStretch(1);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto *cancel = new QPushButton(l10n::localized(QStringLiteral("group_change_title_cancel")), this);
  saveButton_->setText(l10n::localized(QStringLiteral("group_change_title_save")));
  buttons->addWidget(cancel);
  buttons->addWidget(saveButton_);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(saveButton_, &QPushButton::clicked, this, &DetailSidebarChangeTitleController::saveClicked);
  connect(titleEntryField_, &QLineEdit::textChanged, this, &DetailSidebarChangeTitleController::titleChanged);
  connect(descriptionEntryField_, &QLineEdit::textChanged, this,
          &DetailSidebarChangeTitleController::descriptionChanged);
  connect(titleEntryField_, &QLineEdit::returnPressed, this, &DetailSidebarChangeTitleController::returnPressed);
  connect(descriptionEntryField_, &QLineEdit::returnPressed, this,
          &DetailSidebarChangeTitleController::returnPressed);
}

// Steps from boundary to boundary, each one ending a cluster, until `limit` are counted. With
// limit 3, "abcde" reaches position 3 of 5 and becomes "abc"; "abc" itself ends there and stays
// whole. Shorter or empty text runs out of boundaries and is left alone. A limit of 0 is never
// matched, so it cuts nothing.
bool DetailSidebarChangeTitleController::limitGraphemes(QString *text, int limit) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, *text);
  int count = 0;
  while (finder.toNextBoundary() != -1) {
    if (++count == limit) {
      int end = finder.position();
      if (end < text->size()) {
        text->truncate(end);
        return true;
      }
      return false;
    }
  }
  return false;
}

void DetailSidebarChangeTitleController::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A refusal belongs to the opening it was made in.
  titleEntryField_->setError(false);
  saveButton_->setDefault(true);
}

// setText() emits textChanged when the text differs, so the old texts go through the same limits
// as typed ones, beep included.
void DetailSidebarChangeTitleController::populateFields() {
  titleEntryField_->setText(QString::fromStdString(oldTitle));
  descriptionEntryField_->setText(QString::fromStdString(oldDescription));
}

void DetailSidebarChangeTitleController::titleChanged() {
  QString text = titleEntryField_->text();
  if (limitGraphemes(&text, titleLimit)) {
    // Putting the cut text back would otherwise emit textChanged and enter this slot again. The
    // block ends with the braces, and `text` already holds the cut title for the check below.
    QSignalBlocker quiet(titleEntryField_);
    titleEntryField_->setText(text);
    beep_();
  }
  // Spaces alone count as a title here; Save empties them.
  saveButton_->setEnabled(!text.isEmpty());
}

void DetailSidebarChangeTitleController::descriptionChanged() {
  QString text = descriptionEntryField_->text();
  if (!limitGraphemes(&text, descriptionLimit)) return;
  QSignalBlocker quiet(descriptionEntryField_);
  descriptionEntryField_->setText(text);
  beep_();
}

// Nothing is saved here: the dialog itself clicks its default button on Return, and a disabled
// button is not clicked.
void DetailSidebarChangeTitleController::returnPressed() {
  // Return is Save's key; with no title Save refuses, and the title shows
  // why until the user types again.
  if (!saveButton_->isEnabled()) titleEntryField_->setError(true);
}

void DetailSidebarChangeTitleController::saveClicked() {
  // Just a title of nothing but white space is emptied; one with spaces around a word is handed on
  // with them. This comes before the fields are read below, so the view model gets the empty
  // title.
  if (titleEntryField_->text().trimmed().isEmpty()) titleEntryField_->setText(QString());
  // Asked for at this moment, so the sheet holds no view model of its own. With none to be had,
  // the sheet still closes and nothing is handed over.
  std::shared_ptr<GroupDetailSidebarViewModel> vm = viewModel ? viewModel() : nullptr;
  if (vm)
    vm->setTitleAndDescription(titleEntryField_->text().toStdString(),
                               descriptionEntryField_->text().toStdString());
  accept();
}
