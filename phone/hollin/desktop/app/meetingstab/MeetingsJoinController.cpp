/*
 * Runs the sheet for joining by ID. Each edit goes through filterMeetingId(), which rewrites the
 * field to its digits and then sets Join's state from what is left. Join, Cancel and Escape all
 * end in close(), which empties the field and disables Join, because the same sheet object can be
 * opened again.
 */
#include "phone/hollin/desktop/app/meetingstab/MeetingsJoinController.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"

// Walks the text by grapheme cluster: "12-3a" gives "123". A digit carrying a combining mark is a
// cluster of two code points and is dropped whole.
QString meetingIdDigits(const QString &text) {
  QString kept;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype to = finder.position();
    const QString cluster = text.mid(from, to - from);
    from = to;
    const auto scalars = cluster.toUcs4();
    if (scalars.size() == 1 && QChar::category(scalars[0]) == QChar::Number_DecimalDigit) kept += cluster;
  }
  return kept;
}

MeetingsJoinController::MeetingsJoinController(MeetingCalls &calls, QWidget *parent)
    : QDialog(parent), calls_(calls) {
  setObjectName(QStringLiteral("MeetingsJoinController"));
  setWindowModality(Qt::WindowModal);
  setWindowTitle(l10n::localized(QStringLiteral("meetings_joinWithID_title")));
  setMinimumWidth(320);
  auto *layout = new QVBoxLayout(this);
  auto *title = new QLabel(this);
  title->setObjectName("title");
  title->setText("Join a meeting");
  title->setProperty(StaticFormatter::keyProperty, "meetings_joinWithID_title");
  layout->addWidget(title);
  meetingIdField = new QLineEdit(this);
  meetingIdField->setObjectName("meetingIdField");
  meetingIdField->setPlaceholderText("Meeting ID");
  meetingIdField->setProperty(StaticFormatter::keyProperty, "meetings_joinWithID_placeholder");
  layout->addWidget(meetingIdField);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("cancelButton");
  // In a dialog a push button is auto-default unless told otherwise; without this, Return could
  // press Cancel.
  cancelButton->setAutoDefault(false);
  joinButton = new QPushButton("Join", this);
  joinButton->setObjectName("joinButton");
  joinButton->setProperty(StaticFormatter::keyProperty, "meetings_join_button");
  joinButton->setEnabled(false);
  buttons->addWidget(cancelButton);
  buttons->addWidget(joinButton);
  layout->addLayout(buttons);
  // Comes after the widgets and their keys are in place, since those are what it works on.
  StaticFormatter(this).localize();
  // The window manager writes the sheet's title, with the application's
  // name after it, in its own bold face between its icon and buttons; at
  // the least width the title was cut short.
  QFont bold = font();
  bold.setBold(true);
  // The earlier minimum stays as the floor: a title 100 pixels wide needs 260 and keeps 320, one
  // of 250 gives 410.
  setMinimumWidth(std::max(minimumWidth(), QFontMetrics(bold).horizontalAdvance(decoratedTitle()) + titleBarRoom));
  // textEdited fires for the user's edits but not for setText(), so the filter's own rewrite does
  // not call it again.
  connect(meetingIdField, &QLineEdit::textEdited, this, [this] { filterMeetingId(); });
  connect(joinButton, &QPushButton::clicked, this, [this] { joinClicked(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancelClicked(); });
}

QString MeetingsJoinController::decoratedTitle() const {
  const QString name = QGuiApplication::applicationDisplayName();
  return name.isEmpty() ? windowTitle() : windowTitle() + QString::fromUtf8(" \u2014 ") + name;
}

void MeetingsJoinController::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // Return presses Join while it is enabled.
  joinButton->setDefault(true);
}

void MeetingsJoinController::filterMeetingId() {
  const QString typed = meetingIdField->text();
  const QString digits = meetingIdDigits(typed);
  // Written back only when something was dropped, as setText() moves the cursor to the end and
  // would disturb typing in the middle.
  if (digits != typed) meetingIdField->setText(digits);
  // Counts code points, not QChars: a digit outside the basic plane takes two QChars but is one
  // digit.
  joinButton->setEnabled(meetingIdField->text().toUcs4().size() > 6);
}

void MeetingsJoinController::joinClicked() { join(); }

void MeetingsJoinController::cancelClicked() { close(); }

// Escape cancels too, and leaves the sheet as clean as Cancel does.
void MeetingsJoinController::reject() { close(); }

void MeetingsJoinController::join() {
  // The text must be read before close() clears it. The false means the call is not audio only.
  calls_.initiateCall(meetingIdField->text().toStdString(), false);
  close();
}

// Hides QWidget::close() within this class. Finishes through done(), not reject(), which is
// overridden to call this method and would recurse. The result is Rejected after a join too, so it
// does not tell whether a call was started.
void MeetingsJoinController::close() {
  meetingIdField->setText(QString());
  joinButton->setEnabled(false);
  done(QDialog::Rejected);
}
