/*
 * Builds box buttons out of a layout and child labels for picture and caption. The labels are
 * children of their button, so Qt deletes them with it, and they are named after it with "Image"
 * or "Text" added, which lets them be found by object name. The text and image buttons get their
 * press darkening here; the bar buttons do not.
 */
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"

#include <QHBoxLayout>

#include "phone/hollin/desktop/app/view/calling/CallImages.h"

void pressFeedback(BoxButton *button) {
  button->setApplyMaskWhenPressed(true);
  // Creates the mask only once, so calling this again on the same button keeps the one it has.
  if (!button->pressMask()) button->createMask(button->pressMaskColor());
}

BoxButton *textBoxButton(const QString &text, const QColor &fill, const QString &name, QWidget *parent) {
  auto *button = new BoxButton(parent);
  button->setObjectName(name);
  button->setFillColor(fill);
  button->setCornerRadius(6);
  auto *label = new QLabel(text, button);
  // For example, "voiceButton" gets a label named "voiceButtonText".
  label->setObjectName(name + "Text");
  label->setStyleSheet("color: white; padding: 6px 12px;");
  auto *layout = new QHBoxLayout(button);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label);
  pressFeedback(button);
  return button;
}

BoxButton *imageBoxButton(const QString &image, const QColor &fill, const QString &name, const QString &text,
                          QWidget *parent) {
  auto *button = new BoxButton(parent);
  button->setObjectName(name);
  button->setFillColor(fill);
  button->setCornerRadius(6);
  button->setFixedSize(28, 28);
  button->setToolTip(text);
  button->setAccessibleName(text);
  auto *picture = new QLabel(button);
  picture->setObjectName(name + "Image");
  picture->setAlignment(Qt::AlignCenter);
  // Presses on the picture pass through to the button beneath it.
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  showCallImage(picture, image);
  auto *layout = new QHBoxLayout(button);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(picture);
  pressFeedback(button);
  return button;
}

// The 24 pixel picture and the 6 pixel side margins give a width of 36, equal to the minimum; in
// height 24 + 4 + 4 is only 32, so there the minimum decides. A caption widens the button.
template <class Button>
Button *barButton(const QString &name, QWidget *parent, QLabel **image, QLabel **text) {
  auto *button = new Button(parent);
  button->setObjectName(name);
  button->setCornerRadius(6);
  button->setMinimumSize(36, 36);
  auto *layout = new QHBoxLayout(button);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(4);
  auto *picture = new QLabel(button);
  picture->setObjectName(name + "Image");
  picture->setFixedSize(24, 24);
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(picture);
  // Both out pointers may be null: the picture is made anyway, the caption only when asked for.
  if (image) *image = picture;
  if (text) {
    auto *caption = new QLabel(button);
    caption->setObjectName(name + "Text");
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(caption);
    *text = caption;
  }
  return button;
}

// The template's body is visible only in this source file, so the types used elsewhere must be
// instantiated here. Another button type needs its own line or it will not link.
template BoxButton *barButton<BoxButton>(const QString &, QWidget *, QLabel **, QLabel **);
template BoxToggleButton *barButton<BoxToggleButton>(const QString &, QWidget *, QLabel **, QLabel **);
