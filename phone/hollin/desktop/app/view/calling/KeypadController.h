#pragma once
// The in-call keypad: twelve telephone keys that light up while pressed
// and, on release, send their tone into the call; every key sent shows in
// the number field for as long as the keypad lives. Digits may be PINs,
// so the log says only that a digit was dialled.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <functional>

class KeypadController;

class KeypadImageView : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString DTMF MEMBER DTMF)
 public:
  explicit KeypadImageView(QWidget *parent = nullptr);
  QPointer<QWidget> highlightBox;
  QPointer<KeypadController> keypadController;
  QString DTMF;
  // Makes the highlight and finds the keypad the key belongs to.
  void viewDidMoveToWindow();

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void showEvent(QShowEvent *event) override;
};

class KeypadController : public QWidget {
  Q_OBJECT
 public:
  explicit KeypadController(QWidget *parent = nullptr);
  QLineEdit *numberTextField;
  // How a key's tone goes out; the pane gives one that sends "keypad".
  std::function<void(const std::string &digits)> sendDigits;

  void keypadPressed(const QString &dtmf);
  KeypadImageView *key(const QString &dtmf) const;
};
