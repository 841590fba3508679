/*
 * Carries a digit from a key to the call. A key hands its own digit to the controller nearest
 * above it, and the controller appends it to the number field before passing it to the sendDigits
 * callback. Keys look up that controller and make their highlight when shown, not in their
 * constructor, so a key must sit under its parents by then.
 */
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

KeypadImageView::KeypadImageView(QWidget *parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedSize(48, 40);
  setStyleSheet("font-size: 18px;");
}

// Runs at every show, but an existing highlight box marks the work as done, so no second box is
// made. A key without a parent is left as it is and tried again at the next show.
void KeypadImageView::viewDidMoveToWindow() {
  if (highlightBox || !parentWidget()) return;
  // The keypad is the nearest keypad controller among the key's parents.
  keypadController = nullptr;
  for (QWidget *w = parentWidget(); w; w = w->parentWidget())
    if (auto *k = qobject_cast<KeypadController *>(w)) {
      keypadController = k;
      break;
    }
  // The box is a sibling of the key, not its child, so the key's own geometry fits it unchanged.
  auto *box = new BoxView(parentWidget());
  box->setFillColor(QColor::fromRgbF(0, 127 / 255.0f, 199 / 255.0f, 1));
  box->setAlphaValue(0.15);
  box->setCornerRadius(5);
  box->setGeometry(geometry());
  // The box is raised over the key while pressed, so it lets mouse events through to what lies
  // beneath.
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->hide();
  highlightBox = box;
}

void KeypadImageView::showEvent(QShowEvent *event) {
  QLabel::showEvent(event);
  viewDidMoveToWindow();
  // The layout may have moved the key since the box was made.
  if (highlightBox) highlightBox->setGeometry(geometry());
}

void KeypadImageView::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (highlightBox) {
    highlightBox->setGeometry(geometry());
    highlightBox->show();
    highlightBox->raise();
  }
}

void KeypadImageView::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  if (highlightBox) highlightBox->hide();
  // The key goes out wherever the pointer is let go.
  if (keypadController) keypadController->keypadPressed(DTMF);
}

KeypadController::KeypadController(QWidget *parent) : QWidget(parent), numberTextField(new QLineEdit(this)) {
  setObjectName("keypad");
  numberTextField->setObjectName("keypadNumber");
  numberTextField->setReadOnly(true);
  numberTextField->setFocusPolicy(Qt::NoFocus);
  numberTextField->setAlignment(Qt::AlignCenter);
  auto *grid = new QGridLayout;
  grid->setSpacing(6);
  const char *keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
  for (int i = 0; i < 12; ++i) {
    auto *k = new KeypadImageView(this);
    k->DTMF = keys[i];
    k->setText(keys[i]);
    k->setObjectName(QString("key") + keys[i]);
    // Three keys to a row: index 9, the star, lands in row 3, column 0, and index 10, the zero,
    // beside it in column 1.
    grid->addWidget(k, i / 3, i % 3);
  }
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(numberTextField);
  layout->addLayout(grid);
}

// Matches the exact digit text and gives null when no key carries it.
KeypadImageView *KeypadController::key(const QString &dtmf) const {
  for (KeypadImageView *k : findChildren<KeypadImageView *>())
    if (k->DTMF == dtmf) return k;
  return nullptr;
}

void KeypadController::keypadPressed(const QString &dtmf) {
  numberTextField->setText(numberTextField->text() + dtmf);
  logInfo("CALL VIEW", "keypadPressed", "Dialing digit");
  // With no callback set, the digit still shows in the field but goes nowhere.
  if (sendDigits) sendDigits(dtmf.toStdString());
}
