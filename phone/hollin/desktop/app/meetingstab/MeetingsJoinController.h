#pragma once
// The sheet that joins a meeting by the ID the user types: only decimal
// digits (of any script) stay in the field, seven or more enable Join,
// and Join dials the field's text as it stands.

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"

// The digits of a text, each a user-perceived character of one decimal-digit
// code point, in order; everything else is dropped.
QString meetingIdDigits(const QString &text);

class MeetingsJoinController : public QDialog {
  Q_OBJECT

 public:
  // Joins through the calls given, which outlive the sheet.
  explicit MeetingsJoinController(MeetingCalls &calls, QWidget *parent = nullptr);
  QLineEdit *meetingIdField = nullptr;
  QPushButton *joinButton = nullptr;
  QPushButton *cancelButton = nullptr;

  // Room in a title bar beside its text: the window's icon, its buttons
  // and the gaps between them.
  static constexpr int titleBarRoom = 160;
  // The title as a window manager writes it, the application's name after.
  QString decoratedTitle() const;

  void filterMeetingId();
  void joinClicked();
  void cancelClicked();

 protected:
  void showEvent(QShowEvent *event) override;
  void reject() override;

 private:
  void join();
  void close();

  MeetingCalls &calls_;
};
