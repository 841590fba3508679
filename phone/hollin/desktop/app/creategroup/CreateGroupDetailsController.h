#pragma once
// The first page of the group creation sheet: the group's name (at most 60
// characters as the user sees them), its description (at most 512) and its
// privacy. A name or description is sent when its field's editing ends
// with a text not sent before that is more than white space; a privacy is
// sent on every choice. Next goes to the member page and Cancel closes;
// neither sends anything. An edit the core refuses (it may not hold the
// new group yet) counts as unsent: the group's arrival sends it again. The
// fields show the disabled look while the flow waits for the group.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/view/customviews/InputField.h"

class CreateGroupController;

class CreateGroupDetailsController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int nameLimit = 60;
  static constexpr int descriptionLimit = 512;

  // An over-long text is cut with the beep given; empty: the desktop's.
  explicit CreateGroupDetailsController(CreateGroupController *groupController, std::function<void()> beep = {});

  InputField *groupNameEntry() const { return groupNameEntry_; }
  InputField *descriptionEntry() const { return descriptionEntry_; }
  QComboBox *privacySelect() const { return privacySelect_; }
  QLabel *privacyHint() const { return privacyHint_; }
  QPushButton *cancelButton() const { return cancelButton_; }
  QPushButton *nextButton() const { return nextButton_; }

  // The first `limit` user-perceived characters of the text.
  static QString cut(const QString &text, int limit, bool *cutOff);
  // The flow's waiting state: the controls but Cancel are off.
  void setWaiting(bool waiting);

  void groupNameEntered();
  void groupDescriptionEntered();
  void privacySelected(int index);
  // Sends again what the core refused, once it holds the group.
  void resendRefusedEdits();

 private:
  void controlTextDidChange(QLineEdit *field);
  // True when the field's text is blank, which is never sent.
  bool refuseBlank(InputField *field);
  // Sends an edit; a refusal of the text still in `sent` clears it and
  // keeps the text in `refused`.
  void sendEdit(std::shared_ptr<EcapiCommand> command, QString *sent, QString *refused);

  CreateGroupController *groupController_;
  std::function<void()> beep_;
  InputField *groupNameEntry_, *descriptionEntry_;
  QComboBox *privacySelect_;
  QLabel *privacyHint_;
  QPushButton *cancelButton_, *nextButton_;
  QString sentName_, sentDescription_;
  QString refusedName_, refusedDescription_;
  bool privacyRefused_ = false;
  int privacyChoices_ = 0;
};
