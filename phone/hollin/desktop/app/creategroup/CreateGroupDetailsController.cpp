/*
 * Takes the group's name, description and privacy and sends each as its own command, remembering
 * what was sent so that a refusal can be undone. A text is cut while it is typed, then passes the
 * blank and duplicate checks when editing ends, and goes out through sendEdit. A refusal moves it
 * from the sent to the refused member, and resendRefusedEdits feeds it through the same entry
 * method again. Privacy follows the same path with a running count in place of the text. Replies
 * are handled on the main queue, so these members need no lock.
 */
#include "phone/hollin/desktop/app/creategroup/CreateGroupDetailsController.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

// An empty beep is replaced here, so beep_ can be called without a check.
CreateGroupDetailsController::CreateGroupDetailsController(CreateGroupController *groupController,
                                                           std::function<void()> beep)
    : QWidget(groupController),
      groupController_(groupController),
      beep_(beep ? std::move(beep) : std::function<void()>([] { QApplication::beep(); })),
      groupNameEntry_(new InputField(this)),
      descriptionEntry_(new InputField(this)),
      privacySelect_(new QComboBox(this)),
      privacyHint_(new QLabel(this)),
      cancelButton_(new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this)),
      nextButton_(new QPushButton(l10n::localized(QStringLiteral("createGroup_next")), this)) {
  setObjectName(QStringLiteral("CreateGroupDetailsController"));
  auto *column = new QVBoxLayout(this);
  auto *form = new QFormLayout();
  groupNameEntry_->setObjectName(QStringLiteral("groupNameEntry"));
  groupNameEntry_->setPlaceholderText(l10n::localized(QStringLiteral("createGroup_name_placeholder")));
  descriptionEntry_->setObjectName(QStringLiteral("descriptionEntry"));
  descriptionEntry_->setPlaceholderText(l10n::localized(QStringLiteral("createGroup_description_placeholder")));
  privacySelect_->setObjectName(QStringLiteral("privacySelect"));
  // The order matters: privacySelected takes index 0 as private and index 1 as public.
  privacySelect_->addItem(l10n::localized(QStringLiteral("group_privacy_private")));
  privacySelect_->addItem(l10n::localized(QStringLiteral("group_privacy_public")));
  privacyHint_->setObjectName(QStringLiteral("privacyHint"));
  privacyHint_->setWordWrap(true);
  privacyHint_->setText(l10n::localized(QStringLiteral("group_privacy_private_text")));
  form->addRow(l10n::localized(QStringLiteral("createGroup_name")), groupNameEntry_);
  form->addRow(l10n::localized(QStringLiteral("createGroup_description")), descriptionEntry_);
  form->addRow(l10n::localized(QStringLiteral("createGroup_privacy")), privacySelect_);
  column->addLayout(form);
  column->addWidget(privacyHint_);
  column->addStretch(1);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  nextButton_->setObjectName(QStringLiteral("nextButton"));
  nextButton_->setEnabled(false);
  // Push buttons in a QDialog are auto-default, so Enter in a field could press one of these two;
  // this way it ends the editing without that.
  nextButton_->setAutoDefault(false);
  cancelButton_->setAutoDefault(false);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(nextButton_);
  column->addLayout(buttons);

  connect(groupNameEntry_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(groupNameEntry_); });
  connect(descriptionEntry_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(descriptionEntry_); });
  connect(groupNameEntry_, &QLineEdit::editingFinished, this, &CreateGroupDetailsController::groupNameEntered);
  connect(descriptionEntry_, &QLineEdit::editingFinished, this,
          &CreateGroupDetailsController::groupDescriptionEntered);
  // activated fires for the user's choices, even of the entry already shown, and not when code
  // changes the index.
  connect(privacySelect_, &QComboBox::activated, this, &CreateGroupDetailsController::privacySelected);
  // Next only turns the page: each edit went when its field's editing
  // ended, which the field's losing the focus to Next or to the next page
  // also is.
  connect(nextButton_, &QPushButton::clicked, this, [this] { groupController_->nextPage(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { groupController_->cancel(); });
}

// Counts grapheme clusters rather than QChars, so an emoji made of several code units counts once
// and is never split. With limit 2, "abc" has boundaries at 1, 2 and 3; the third raises the count
// to 3, and the text up to 2, "ab", is returned. Empty text has no next boundary and comes back
// unchanged.
QString CreateGroupDetailsController::cut(const QString &text, int limit, bool *cutOff) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype end = 0;
  while (graphemes.toNextBoundary() != -1) {
    if (++count > limit) {
      *cutOff = true;
      return text.left(end);
    }
    end = graphemes.position();
  }
  *cutOff = false;
  return text;
}

void CreateGroupDetailsController::controlTextDidChange(QLineEdit *field) {
  int limit = field == groupNameEntry_ ? nameLimit : descriptionLimit;
  bool cutOff = false;
  QString kept = cut(field->text(), limit, &cutOff);
  if (cutOff) {
    // Without the blocker, setText would emit textChanged and enter this method again.
    const QSignalBlocker quiet(field);
    field->setText(kept);
    beep_();
  }
  if (field == groupNameEntry_) nextButton_->setEnabled(!groupNameEntry_->text().trimmed().isEmpty());
}

void CreateGroupDetailsController::groupNameEntered() {
  QString text = groupNameEntry_->text();
  // editingFinished comes on Enter and again when the focus leaves, so the comparison keeps one
  // text from being sent twice.
  if (refuseBlank(groupNameEntry_) || text == sentName_) return;
  // Has to be set before sendEdit, which copies the text from it to recognise the reply.
  sentName_ = text;
  const std::string &convid = groupController_->convid();
  logInfo("VIEW", "groupNameEntered", "CreateGroup: Setting " + convid + " title to " + text.toStdString());
  sendEdit(std::make_shared<SetChatTitleCommand>(convid, text.toStdString()), &sentName_, &refusedName_);
}

void CreateGroupDetailsController::groupDescriptionEntered() {
  QString text = descriptionEntry_->text();
  if (refuseBlank(descriptionEntry_) || text == sentDescription_) return;
  sentDescription_ = text;
  const std::string &convid = groupController_->convid();
  logInfo("VIEW", "groupDescriptionEntered",
          "CreateGroup: Setting " + convid + " description to " + text.toStdString());
  sendEdit(std::make_shared<SetChatDescriptionCommand>(convid, text.toStdString()), &sentDescription_, &refusedDescription_);
}

bool CreateGroupDetailsController::refuseBlank(InputField *field) {
  const QString text = field->text();
  if (!text.trimmed().isEmpty()) return false;
  // White space alone is typed but not taken: the field says so until the
  // user types again. Nothing typed is no refusal.
  if (!text.isEmpty()) field->setError(true);
  return true;
}

// `sent` and `refused` point at members of this page, so the reply checks self before it touches
// them. A reply counts only while `sent` still holds its text: if "Team" and then "Team A" went
// out, a late refusal of "Team" is ignored.
void CreateGroupDetailsController::sendEdit(std::shared_ptr<EcapiCommand> command, QString *sent, QString *refused) {
  QPointer<CreateGroupDetailsController> self(this);
  // Taken at sending time. A refusal of an edit sent with the group already held is stored without
  // an immediate resend, which keeps a lasting refusal from looping.
  const bool groupHeld = groupController_->detailViewModel() != nullptr;
  CreateGroupController::send(std::move(command), [self, sent, refused, text = *sent, groupHeld](bool accepted) {
    if (accepted || !self || *sent != text) return;
    logInfo("VIEW", "sendEdit", "CreateGroup: The core refused an edit of " + self->groupController_->convid() +
                                    "; it goes again once the group is here");
    // An empty `sent` lets the same text pass the duplicate check when it goes again.
    sent->clear();
    *refused = text;
    // Refused before the group arrived, which it has since: at once.
    if (!groupHeld && self->groupController_->detailViewModel()) self->resendRefusedEdits();
  });
}

void CreateGroupDetailsController::resendRefusedEdits() {
  // Only a refused text still in its field: one being typed goes when its
  // editing ends.
  if (!refusedName_.isEmpty() && groupNameEntry_->text() == refusedName_) groupNameEntered();
  if (!refusedDescription_.isEmpty() && descriptionEntry_->text() == refusedDescription_) groupDescriptionEntered();
  // Cleared whether or not a text went again; a new refusal arrives in a later reply and fills
  // them anew.
  refusedName_.clear();
  refusedDescription_.clear();
  // Sends the privacy shown now; privacySelected resets the flag itself.
  if (privacyRefused_) privacySelected(privacySelect_->currentIndex());
}

void CreateGroupDetailsController::privacySelected(int index) {
  const std::string &convid = groupController_->convid();
  // A new choice replaces a refused one, so nothing of the old one is left to resend.
  privacyRefused_ = false;
  // Numbers the choice so that its reply can be told from older ones. If private is choice 1 and
  // public choice 2, a refusal of 1 arrives with the count at 2 and is dropped.
  const int generation = ++privacyChoices_;
  QPointer<CreateGroupDetailsController> self(this);
  const bool groupHeld = groupController_->detailViewModel() != nullptr;
  auto refused = [self, generation, groupHeld](bool accepted) {
    if (accepted || !self || self->privacyChoices_ != generation) return;
    self->privacyRefused_ = true;
    if (!groupHeld && self->groupController_->detailViewModel()) self->resendRefusedEdits();
  };
  // An index other than 0 or 1 sends nothing, though it has already outdated earlier replies.
  if (index == 0) {
    privacyHint_->setText(l10n::localized(QStringLiteral("group_privacy_private_text")));
    logInfo("VIEW", "privacySelected", "CreateGroup: Making " + convid + " private");
    CreateGroupController::send(std::make_shared<MakeChatPrivateCommand>(convid), refused);
  } else if (index == 1) {
    privacyHint_->setText(l10n::localized(QStringLiteral("group_privacy_public_text")));
    logInfo("VIEW", "privacySelected", "CreateGroup: Making " + convid + " public");
    CreateGroupController::send(std::make_shared<MakeChatPublicCommand>(convid), refused);
  }
}

void CreateGroupDetailsController::setWaiting(bool waiting) {
  groupNameEntry_->setEnabled(!waiting);
  descriptionEntry_->setEnabled(!waiting);
  // The end of the wait does not enable Next by itself; the name must still be more than white
  // space.
  nextButton_->setEnabled(!waiting && !groupNameEntry_->text().trimmed().isEmpty());
  privacySelect_->setEnabled(!waiting);
}
