/*
 * Draws a line edit in one of three looks through its style sheet. look() derives the look from
 * the enabled state and error_, and restyle() rewrites the sheet from it, so a change to either
 * has to end in restyle().
 */
#include "phone/hollin/desktop/app/view/customviews/InputField.h"

#include <QEvent>

// textEdited comes from the user's edits and not from setText(), so a text the program sets leaves
// the error standing.
InputField::InputField(QWidget *parent) : QLineEdit(parent) {
  // What the user types is a new text: the refusal was of the old one.
  connect(this, &QLineEdit::textEdited, this, [this] { setError(false); });
  restyle();
}

void InputField::setError(bool error) {
  if (error_ == error) return;
  error_ = error;
  restyle();
}

InputField::Look InputField::look() const {
  if (!isEnabled()) return Look::disabled;
  return error_ ? Look::error : Look::normal;
}

QColor InputField::borderColour(Look look) {
  switch (look) {
    case Look::error:
      return QColor(0xd9, 0x30, 0x25);
    case Look::disabled:
      return QColor(0xd6, 0xd9, 0xde);
    case Look::normal:
      break;
  }
  return QColor(0xa8, 0xad, 0xb5);
}

void InputField::changeEvent(QEvent *event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) restyle();
}

void InputField::restyle() {
  const Look now = look();
  const QString background = now == Look::error ? "#fdecea" : now == Look::disabled ? "#f0f1f3" : "white";
  const QString text = now == Look::disabled ? "#8a8f98" : "#1f2328";
  setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 4px; padding: 3px 6px; "
                               "background: %2; color: %3; }")
                    .arg(borderColour(now).name(), background, text));
}
