#pragma once
// The invite sheet: a host that shows one child screen at a time, first
// the entry screen, then a result screen naming the invited address. The
// host keeps only the current child; each swap drops the previous one.
// Main thread only.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

class InviteViewController;

// What every child gives the host: the way back to it.
class InviteChildViews {
 public:
  virtual ~InviteChildViews() = default;
  QPointer<InviteViewController> parentController;
};

class InviteUserController : public QWidget, public InviteChildViews {
  Q_OBJECT

 public:
  explicit InviteUserController(QWidget *parent = nullptr);
  std::optional<std::string> subdomain;
  // Whether the text is a well-formed address.
  static bool isAddress(const QString &text);
  void invitePressed();
  void cancelPressed();
  QLineEdit *emailTextField() const { return emailTextField_; }
  QPushButton *inviteButton() const { return inviteButton_; }
  QPushButton *cancelButton() const { return cancelButton_; }

 private:
  QLineEdit *emailTextField_;
  QPushButton *inviteButton_, *cancelButton_;
};

// A result screen: a title, a sentence, a way back to the entry screen and
// a button that closes the sheet.
class InviteResultController : public QWidget, public InviteChildViews {
  Q_OBJECT

 public:
  void returnToInvitePressed();
  void donePressed();
  QLabel *contextText() const { return contextText_; }
  QPushButton *returnButton() const { return returnButton_; }
  QPushButton *doneButton() const { return doneButton_; }

 protected:
  InviteResultController(QWidget *parent, const char *name, const char *titleKey, const char *textKey);
  QLabel *contextText_;
  QPushButton *returnButton_, *doneButton_;
};

class InviteSuccessfulController : public InviteResultController {
  Q_OBJECT
 public:
  explicit InviteSuccessfulController(QWidget *parent = nullptr);
  // Names the invited address once the host is known.
  void viewDidLoad();
};

class InviteExistsController : public InviteResultController {
  Q_OBJECT
 public:
  explicit InviteExistsController(QWidget *parent = nullptr);
  std::optional<std::string> email;
};

class InviteFailedController : public InviteResultController {
  Q_OBJECT
 public:
  explicit InviteFailedController(QWidget *parent = nullptr);
  std::optional<std::string> email;
};

class InviteViewController : public QDialog {
  Q_OBJECT

 public:
  enum class Result { Success, Exists, Failed };

  explicit InviteViewController(QWidget *parent = nullptr);
  std::optional<std::string> email;
  std::optional<std::string> subdomain;

  // Puts a new, empty entry screen in place.
  void viewDidLoad();
  // Shows the result's screen; without an address, closes the sheet.
  void transition(Result result);
  void setCurrentViewController(QWidget *child);
  QWidget *currentViewController() const { return current_; }
  QWidget *containerView() const { return containerView_; }

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  QWidget *containerView_;
  QPointer<QWidget> current_;
};
